/*
 * Runs the task runtime, and a whole Program, with real threads, a real configuration file and
 * Qt's event loop; the speaker and the world's clock and draws are faked. Effects or messages go
 * in, and results come back as messages on the thread that owns the state. Those arrive only while
 * that thread handles events, so a test waits for them before it looks at the outcome. Saves are
 * made to fail by putting a folder at the configuration file's path. Several tests load the file
 * again at the end to check what was stored.
 */
#include "game/startup.hpp"
#include "runtime/program.hpp"
#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"
#include "settings/save_config.hpp"
#include "support/fake_environment.hpp"
#include "support/scratch_home.hpp"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

namespace mivora {
namespace {

using namespace std::chrono_literals;

// Collects delivered messages, checking that each arrives on the thread that owns the state.
struct Inbox {
    std::vector<Message> messages;
    bool on_owner_thread = true;

    // The returned function keeps a pointer to this inbox, so the inbox must not move and must
    // outlive the runtime it is handed to.
    TaskRuntime::Deliver deliver() {
        return [this](Message m) {
            // A single delivery on a wrong thread stays on record: with &= later ones cannot turn
            // the flag back to true.
            on_owner_thread &= QThread::currentThread() == qApp->thread();
            messages.push_back(std::move(m));
        };
    }
    bool wait_for(std::size_t count) {
        // qWaitFor handles events while it waits, which is what lets queued messages arrive. It
        // gives up after 20 s and returns false. More messages than asked for also count.
        return QTest::qWaitFor([&] { return messages.size() >= count; }, 20'000);
    }
    std::vector<std::size_t> kinds() const {
        std::vector<std::size_t> indices;
        for (const auto& m : messages)
            indices.push_back(m.index());
        return indices;
    }
};

// Positions in the Message variant, as index() gives them. They must be changed along with the
// order of its alternatives.
constexpr std::size_t sound_finished = 6, score_saved = 9, theme_saved = 5, size_saved = 3;

// Plays nothing: remembers the paths. With `together` above one, each effect holds its thread
// until that many are playing at once (or ten seconds have passed), so effects that can overlap
// do overlap, however the threads happen to be scheduled.
struct FakeSpeaker {
    int together = 1;
    // Guards played and the two counters, which the playing threads share.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> played;
    int playing = 0, most_at_once = 0;

    TaskRuntime::PlaySound play() {
        return [this](const std::string& path) -> std::expected<void, std::string> {
            std::unique_lock lock(mutex);
            most_at_once = std::max(most_at_once, ++playing);
            changed.notify_all();
            // wait_for lets go of the mutex, so other sounds can come in. The condition looks at
            // most_at_once, which never falls; playing drops as soon as one thread leaves and
            // could send the others back to waiting. With together at 1 it holds at once and
            // nobody waits.
            changed.wait_for(lock, 10s, [&] { return most_at_once >= together; });
            --playing;
            played.push_back(path);
            if (path.starts_with("/missing"))
                return std::unexpected(path + ": No such file or directory");
            return {};
        };
    }
};

using RuntimeTest = testing::ScratchHome;

// The state at start-up of a 3 × 3 game with the default sounds in /snd/.
AppState three_by_three(const Environment& env) {
    UserConfig config = default_config("/snd/");
    config.grid_size = GridSize::Size3x3;
    return initial_state("1.0.2", config, env);
}

TEST_F(RuntimeTest, SoundsOverlapAndEachEndsWithSoundFinished) {
    Inbox inbox;
    FakeSpeaker speaker{.together = 3};
    // Declared last so that it is destroyed first: it holds functions that point into the inbox
    // and the speaker.
    TaskRuntime runtime(speaker.play(), inbox.deliver());
    ::testing::internal::CaptureStderr();
    runtime.start({effect::PlaySound{"/a.wav"}, effect::PlaySound{"/missing.wav"},
                   effect::PlaySound{"/c.wav"}});
    ASSERT_TRUE(inbox.wait_for(3));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // A sound that fails ends with the same message as one that played; only standard error tells
    // them apart.
    EXPECT_EQ(inbox.kinds(),
              (std::vector<std::size_t>{sound_finished, sound_finished, sound_finished}));
    EXPECT_TRUE(inbox.on_owner_thread);
    EXPECT_EQ(speaker.most_at_once, 3) << "three effects played at once";
    EXPECT_EQ(errors, "/missing.wav: No such file or directory\n");
}

TEST_F(RuntimeTest, SavesRunInTheOrderRequested) {
    Inbox inbox;
    FakeSpeaker speaker;
    TaskRuntime runtime(speaker.play(), inbox.deliver());
    const Score record{{5, 0}, {1, 0}};
    // Each save reloads the file after the one before it has written it.
    runtime.start({effect::SaveTheme{AppTheme::Light}, effect::SaveScore{GridSize::Size3x3, record},
                   effect::SaveGridSize{GridSize::Size6x6}});
    ASSERT_TRUE(inbox.wait_for(3));
    EXPECT_EQ(inbox.kinds(), (std::vector<std::size_t>{theme_saved, score_saved, size_saved}));
    EXPECT_TRUE(std::get<msg::ThemeSaved>(inbox.messages[0]).outcome);

    UserConfig expected = default_config("/opt/mivora/sound/");
    expected.theme = AppTheme::Light;
    expected.scores_3x3 = {record};
    // This is the configuration as it stood after the second save: the theme is in it, the size
    // saved third is not, so expected gets the size only afterwards.
    EXPECT_EQ(std::get<msg::ScoreSaved>(inbox.messages[1]).stored, expected);
    // The folder given here is not the expected one, so the sound paths that match were read from
    // the file.
    auto stored = load_config(config_file(), "/unused/");
    ASSERT_TRUE(stored) << stored.error();
    expected.grid_size = GridSize::Size6x6;
    EXPECT_EQ(*stored, expected);
}

TEST_F(RuntimeTest, FailedSavesAreReportedAndStillEndWithTheirMessage) {
    Inbox inbox;
    FakeSpeaker speaker;
    TaskRuntime runtime(speaker.play(), inbox.deliver());
    std::vector<std::string> shown;
    bool shown_on_owner_thread = true;
    runtime.on_failure([&](const std::string& line) {
        shown_on_owner_thread &= QThread::currentThread() == qApp->thread();
        shown.push_back(line);
    });
    // A folder where the file belongs makes all three saves fail in the same way.
    std::filesystem::create_directories(config_file());
    ::testing::internal::CaptureStderr();
    runtime.start({effect::SaveGridSize{GridSize::Size3x3}, effect::SaveTheme{AppTheme::Ferra},
                   effect::SaveScore{GridSize::Size3x3, {}}});
    ASSERT_TRUE(inbox.wait_for(3));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string line = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory";
    // The theme's failure travels in its message; the update step prints it.
    EXPECT_EQ(errors, line + "\n" + line + "\n");
    // Each failure reaches the window before its save's message, as the same line.
    EXPECT_EQ(shown, (std::vector<std::string>{line, line}));
    EXPECT_TRUE(shown_on_owner_thread);
    const auto& theme = std::get<msg::ThemeSaved>(inbox.messages[1]).outcome;
    ASSERT_FALSE(theme);
    EXPECT_EQ(theme.error(), "保存失败: 配置保存失败：Is a directory");
    EXPECT_FALSE(std::get<msg::ScoreSaved>(inbox.messages[2]).stored);
}

TEST_F(RuntimeTest, EveryFailedSaveOfAProgramReachesItsFailureHook) {
    auto world = std::make_shared<testing::FakeWorld>();
    // Eight draws deal the first board and eight more the one for the size choice below.
    world->draws = {8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1};
    const Environment env = testing::environment_of(world);
    FakeSpeaker speaker;
    Program program(three_by_three(env), env, speaker.play());
    std::vector<std::string> shown;
    program.on_save_failure([&](const std::string& line) { shown.push_back(line); });

    // A save that works shows nothing.
    program.dispatch(msg::ThemeSelected{AppTheme::Light});
    program.wait_for_saves();
    // The save's message was posted before its job ended: deliver it.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(shown.empty());

    // The save that worked left a file here; it has to go before a folder can take its name.
    std::filesystem::remove(config_file());
    std::filesystem::create_directories(config_file());
    ::testing::internal::CaptureStderr();
    program.dispatch(msg::ThemeSelected{AppTheme::Ferra});
    program.dispatch(msg::GridSizeSelected{GridSize::Size3x3});
    for (std::uint8_t k = 1; k <= 9; ++k)
        program.dispatch(msg::CellPressed{k});
    program.wait_for_saves();
    QCoreApplication::sendPostedEvents();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string line = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory";
    // One line each for the theme, the size and the score. Here the theme's line is on standard
    // error too, since the program runs the update step that reports it.
    EXPECT_EQ(shown, (std::vector<std::string>{line, line, line}));
    EXPECT_EQ(errors, line + "\n" + line + "\n" + line + "\n") << "standard error keeps its lines";
}

// A game saved while a folder stands where the file should be, then one saved after it is gone:
// both records reach the file, the failure is told once, and once the kept record is on file the
// failure is told to be mended; a later save tells nothing more.
TEST_F(RuntimeTest, AFailedSaveIsCarriedByTheNextThatSucceeds) {
    Inbox inbox;
    FakeSpeaker speaker;
    TaskRuntime runtime(speaker.play(), inbox.deliver());
    std::vector<std::string> shown;
    runtime.on_failure([&](const std::string& line) { shown.push_back(line); });
    runtime.on_saved_again([&] { shown.push_back("saved again"); });
    // The second game is the faster one, so the stored list has it in front.
    const Score first{{7, 0}, {1, 0}}, second{{6, 0}, {2, 0}};
    std::filesystem::create_directories(config_file());
    ::testing::internal::CaptureStderr();
    runtime.start({effect::SaveScore{GridSize::Size3x3, first}});
    // The folder may only go once the first save has failed; otherwise that save could find the
    // way clear.
    ASSERT_TRUE(inbox.wait_for(1));
    std::filesystem::remove(config_file());
    runtime.start({effect::SaveScore{GridSize::Size3x3, second}});
    ASSERT_TRUE(inbox.wait_for(2));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string line = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory";
    EXPECT_EQ(errors, line + "\n");
    EXPECT_EQ(shown, (std::vector<std::string>{line, "saved again"}));
    runtime.start({effect::SaveTheme{AppTheme::Ferra}});
    ASSERT_TRUE(inbox.wait_for(3));
    EXPECT_EQ(shown, (std::vector<std::string>{line, "saved again"}));
    EXPECT_FALSE(std::get<msg::ScoreSaved>(inbox.messages[0]).stored);
    const auto& stored = std::get<msg::ScoreSaved>(inbox.messages[1]).stored;
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->scores_3x3, (ScoreList{second, first}));
    auto on_disk = load_config(config_file(), "/unused/");
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(on_disk->scores_3x3, (ScoreList{second, first}));
}

// What still waits for a save when the program closes is tried once more; a failure then is
// one more line on standard error.
TEST_F(RuntimeTest, ClosingTriesFailedSavesOnceMore) {
    for (const bool mended : {true, false}) {
        SCOPED_TRACE(mended ? "mended before closing" : "still failing");
        Inbox inbox;
        FakeSpeaker speaker;
        const Score record{{3, 0}, {1, 0}};
        std::filesystem::create_directories(config_file());
        ::testing::internal::CaptureStderr();
        {
            // The inner block destroys the runtime before standard error is read, so a line
            // written while it closes is counted too.
            TaskRuntime runtime(speaker.play(), inbox.deliver());
            runtime.start({effect::SaveGridSize{GridSize::Size4x4},
                           effect::SaveScore{GridSize::Size3x3, record}});
            ASSERT_TRUE(inbox.wait_for(2));
            if (mended) std::filesystem::remove(config_file());
            runtime.save_before_closing();
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        const std::string line = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory\n";
        if (mended) {
            EXPECT_EQ(errors, line + line);
            auto stored = load_config(config_file(), "/unused/");
            ASSERT_TRUE(stored) << stored.error();
            EXPECT_EQ(stored->scores_3x3, ScoreList{record});
            EXPECT_EQ(stored->grid_size, GridSize::Size4x4);
            std::filesystem::remove(config_file());
        } else {
            // Two changes wait to be saved, yet the last try adds a single line to the two from
            // before.
            EXPECT_EQ(errors, line + line + line);
            std::filesystem::remove(config_file());
        }
    }
}

TEST_F(RuntimeTest, ClosingWaitsForSavesAlreadyRequested) {
    UserConfig config = default_config("/s/");
    // A long list makes each save slow, so the runtime is likely to be destroyed while saves are
    // still queued.
    for (std::uint64_t i = 0; i < 20'000; ++i)
        config.scores_5x5.push_back({{i, 0}, {1, 0}});
    std::string notes;
    ASSERT_TRUE(resolve_data_paths(notes));
    ASSERT_TRUE(save_config(config, config_file()));
    {
        Inbox inbox;
        FakeSpeaker speaker;
        TaskRuntime runtime(speaker.play(), inbox.deliver());
        // No wait follows: the runtime's destructor at the end of the block has to see all three
        // saves through. The extra nanosecond keeps these records different from the ones already
        // stored.
        for (std::uint64_t i = 0; i < 3; ++i)
            runtime.start({effect::SaveScore{GridSize::Size5x5, {{i, 1}, {2, 0}}}});
    }
    auto stored = load_config(config_file(), "/unused/");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->scores_5x5.size(), 20'003u);
}

TEST_F(RuntimeTest, AProgramPlaysAGameAndRedrawsOncePerBatch) {
    auto world = std::make_shared<testing::FakeWorld>();
    world->draws = {8, 7, 6, 5, 4, 3, 2, 1};
    const Environment env = testing::environment_of(world);
    FakeSpeaker speaker;
    int redraws = 0;
    {
        Program program(three_by_three(env), env, speaker.play());
        program.on_change([&] { ++redraws; });
        // The nine presses are handled without a turn of the event loop, so their redraws fold
        // into one.
        for (std::uint8_t k = 1; k <= 9; ++k)
            program.dispatch(msg::CellPressed{k});
        EXPECT_EQ(redraws, 0) << "redraws wait for the messages at hand";
        ASSERT_TRUE(QTest::qWaitFor([&] { return redraws >= 1; }, 20'000));
        EXPECT_EQ(redraws, 1);
        EXPECT_TRUE(program.state().completed);
        program.wait_for_saves();
    }
    auto stored = load_config(config_file(), "/unused/");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->scores_3x3.size(), 1u);
    // Counted after the program is gone, when its sounds must have ended: eight correct presses
    // and the completing one.
    EXPECT_EQ(speaker.played.size(), 9u);
}

// Games finish, themes and sizes change in a burst while earlier saves still run; the lists the
// saves hand back arrive while the next games are recorded.
TEST_F(RuntimeTest, ABurstOfGamesAndChoicesLosesNoRecord) {
    auto world = std::make_shared<testing::FakeWorld>();
    const Environment env = testing::environment_of(world);
    FakeSpeaker speaker;
    constexpr int games = 30;
    {
        Program program(three_by_three(env), env, speaker.play());
        for (int game = 0; game < games; ++game) {
            // Refilled for each game, since a size choice deals a new board even when the size is
            // the same.
            world->draws = {8, 7, 6, 5, 4, 3, 2, 1};
            program.dispatch(msg::GridSizeSelected{GridSize::Size3x3});
            for (std::uint8_t k = 1; k <= 9; ++k) {
                // Each game gets its own step: game 0 takes 8 × 10 = 80 ms and game 29 takes 8 ×
                // 39 = 312 ms. Distinct times are what allows the strict order checked below.
                world->advance(std::chrono::milliseconds(10 + game));
                program.dispatch(msg::CellPressed{k});
            }
            program.dispatch(msg::ThemeSelected{all_themes[game % 4]});
            // Events are handled here after every third game only, so lists from finished saves
            // arrive late and in bunches between new records.
            if (game % 3 == 0) QCoreApplication::processEvents();
        }
        program.wait_for_saves();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return program.state().config.scores_3x3.size() == std::size_t(games); },
            20'000));
        for (std::size_t i = 1; i < program.state().config.scores_3x3.size(); ++i)
            EXPECT_LT(program.state().config.scores_3x3[i - 1].duration,
                      program.state().config.scores_3x3[i].duration);
    }
    auto stored = load_config(config_file(), "/unused/");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->scores_3x3.size(), std::size_t(games));
    // The last game is number 29, and 29 % 4 = 1, so the theme at index 1 must be the one on file.
    EXPECT_EQ(stored->theme, all_themes[(games - 1) % 4]);
}

TEST_F(RuntimeTest, TheLeaderboardShowsRecordsOfAnotherCopyAfterASave) {
    auto world = std::make_shared<testing::FakeWorld>();
    const Environment env = testing::environment_of(world);
    FakeSpeaker speaker;
    Program program(three_by_three(env), env, speaker.play());
    world->draws = {8, 7, 6, 5, 4, 3, 2, 1};
    program.dispatch(msg::Restart{});

    // Another copy of the game, started at the same time, finishes a faster game first.
    std::string notes;
    const Score theirs{{1, 0}, {7, 0}};
    // Written straight to the file, so the program's own state does not know of it yet.
    ASSERT_TRUE(store_change([&](UserConfig& c) { c.scores_3x3.push_back(theirs); }, notes));

    for (std::uint8_t k = 1; k <= 9; ++k) {
        world->advance(1s);
        program.dispatch(msg::CellPressed{k});
    }
    // Only the program's own record for now: the lists from the save arrive as a message, and no
    // events have been handled since the press.
    ASSERT_EQ(program.state().config.scores_3x3.size(), 1u);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return program.state().config.scores_3x3.size() == 2; }, 20'000));
    EXPECT_EQ(program.state().config.scores_3x3[0], theirs);
    // One second passes before each of the nine presses, which makes 8 s from first to last, hence
    // the place behind the 1 s record.
    EXPECT_EQ(program.state().config.scores_3x3[1].duration, (Duration{8, 0}));
    program.wait_for_saves();
}

} // namespace
} // namespace mivora

int main(int argc, char** argv) {
    // Qt's events, waits and qApp need an application object, so it exists before the first test
    // and until the last has ended. The core one does without a display.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
