/*
 * Sends messages through update and compares the effects it returns, written out as one line of
 * text, and the state it leaves behind. No effect is carried out: the end of a save is imitated by
 * sending its message. The fixture's state lives through a whole test, so each step builds on
 * those before it. The fixture's send also moves the clock by 100 ms, which fixes the times in the
 * expected scores.
 */
#include "game/rules.hpp"
#include "game/initial_state.hpp"
#include "game/update.hpp"
#include "game/wording.hpp"
#include "support/fake_environment.hpp"

#include <gtest/gtest.h>

namespace mivora {
namespace {

using namespace std::chrono_literals;

// Describes effects compactly so a whole table row reads as one line.
std::string describe(const Effects& effects) {
    std::string text;
    // A score's seconds are cut to four characters, not rounded: 0.7 is written "0.700000" and
    // shown as "0.70".
    for (const Effect& e : effects) {
        if (!text.empty()) text += ", ";
        // The chain ends in std::get, which throws if the effect is none of these five, so an
        // alternative added to Effect needs its own branch here before a test can describe it.
        if (auto* play = std::get_if<effect::PlaySound>(&e))
            text += "play " + play->path;
        else if (auto* size = std::get_if<effect::SaveGridSize>(&e))
            text += std::string("save size ") + grid_size_name(size->size);
        else if (auto* theme = std::get_if<effect::SaveTheme>(&e))
            text += std::string("save theme ") + theme_name(theme->theme);
        else if (auto* score = std::get_if<effect::SaveScore>(&e))
            text += std::string("save score ") + grid_size_name(score->size) + " " +
                    std::to_string(score->score.duration.seconds()).substr(0, 4) + " s";
        else
            text += "report " + std::get<effect::ReportError>(e).line;
    }
    return text;
}

class UpdateTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeWorld> world = std::make_shared<testing::FakeWorld>();
    Environment env = testing::environment_of(world);
    AppState state;

    void SetUp() override {
        UserConfig config = default_config("/snd/");
        config.grid_size = GridSize::Size3x3;
        world->draws = {8, 7, 6, 5, 4, 3, 2, 1}; // the board 1 2 3 … 9
        state = initial_state("1.0.2", config, env);
    }
    std::string send(const Message& message) {
        // Time passes before the message is handled. A test that calls update itself skips this
        // step, so that message falls at the same instant as the one before.
        world->advance(100ms);
        return describe(update(state, message, env));
    }
};

TEST_F(UpdateTest, EachPressStartsTheSoundOfItsOutcome) {
    EXPECT_EQ(send(msg::CellPressed{1}), "play /snd/right_sound.wav");
    EXPECT_EQ(send(msg::CellPressed{5}), "play /snd/wrong_sound.wav");
    EXPECT_EQ(send(msg::CellPressed{1}), "play /snd/wrong_sound.wav");
    EXPECT_EQ(send(msg::CellPressed{9}), "play /snd/wrong_sound.wav");
    // The fourth wrong press ends the game. The press of 2 after it is ignored although 2 is the
    // number due, so it has no sound.
    EXPECT_EQ(send(msg::CellPressed{9}), "play /snd/failed_sound.wav");
    EXPECT_EQ(send(msg::CellPressed{2}), "");
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(state.next_number, 2);
}

TEST_F(UpdateTest, ACompletingPressRecordsSavesItsRecordThenPlaysSuccess) {
    // One record is faster than the 0.70 s to come and one slower, so the new one belongs at index
    // 1.
    state.config.scores_3x3 = {{{0, 5}, {1, 0}}, {{99, 0}, {2, 0}}};
    state.config.scores_4x4 = {{{9, 0}, {3, 0}}, {{1, 0}, {4, 0}}}; // hand-edited order
    for (std::uint8_t k = 1; k <= 8; ++k)
        send(msg::CellPressed{k});
    // Called directly to keep the effects themselves. The clock stands still for this press: the
    // first press fell at 100 ms and the eighth at 800 ms, and the ninth shares the eighth's
    // instant.
    const Effects effects = update(state, msg::CellPressed{9}, env);
    // Timed from the first press: seven steps of 100 ms.
    ASSERT_EQ(describe(effects), "save score Size3x3 0.70 s, play /snd/success_sound.wav");
    const Score& saved = std::get<effect::SaveScore>(effects[0]).score;
    EXPECT_EQ(saved.time, world->wall);
    ASSERT_EQ(state.config.scores_3x3.size(), 3u);
    EXPECT_EQ(state.config.scores_3x3[1], saved);
    // The list of a size that was not played is put in order as well: 1 s now comes before 9 s.
    EXPECT_EQ(state.config.scores_4x4[0].duration, (Duration{1, 0}));
}

TEST_F(UpdateTest, AFinishedScoreSaveShowsTheListsAsStored) {
    state.config.scores_3x3 = {{{5, 0}, {1, 0}}};
    UserConfig stored = default_config("/elsewhere/");
    stored.theme = AppTheme::Ferra;
    stored.scores_3x3 = {{{2, 0}, {9, 0}}, {{5, 0}, {1, 0}}};
    stored.scores_6x6 = {{{40, 0}, {9, 0}}};

    EXPECT_EQ(send(msg::ScoreSaved{}), "");
    EXPECT_EQ(state.config.scores_3x3.size(), 1u) << "a failed save changes nothing";
    EXPECT_EQ(send(msg::ScoreSaved{stored}), "");
    EXPECT_EQ(state.config.scores_3x3, stored.scores_3x3);
    EXPECT_EQ(state.config.scores_6x6, stored.scores_6x6);
    EXPECT_EQ(state.config.theme, AppTheme::KanagawaDragon) << "only the records are taken";
    EXPECT_EQ(state.right_sound_path, "/snd/right_sound.wav");
}

TEST_F(UpdateTest, SettingsMessagesChangeStateAndStartTheirSaves) {
    // A game under way and an open dialog show what each choice resets: the size drops the game,
    // the theme does not, and neither closes the dialog.
    send(msg::CellPressed{1});
    send(msg::ShowDonation{});
    EXPECT_EQ(send(msg::ThemeSelected{AppTheme::Light}), "save theme Light");
    EXPECT_EQ(state.selected_theme, AppTheme::Light);
    EXPECT_EQ(state.config.theme, AppTheme::Light);
    EXPECT_TRUE(state.started) << "a theme leaves the game alone";
    EXPECT_EQ(state.next_number, 2);

    // The same size again still deals a new game.
    world->draws = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(send(msg::GridSizeSelected{GridSize::Size3x3}), "save size Size3x3");
    EXPECT_EQ(state.board, (Board{2, 3, 4, 5, 6, 7, 8, 9, 1}));
    EXPECT_FALSE(state.started);
    EXPECT_EQ(send(msg::GridSizeSelected{GridSize::Size6x6}), "save size Size6x6");
    EXPECT_EQ(state.board.size(), 36u);
    EXPECT_EQ(state.config.grid_size, GridSize::Size6x6);
    EXPECT_TRUE(state.show_donation);
    EXPECT_EQ(state.selected_theme, AppTheme::Light);
}

TEST_F(UpdateTest, DialogsAndTaskEndsStartNothing) {
    send(msg::CellPressed{1});
    // Kept to compare with: send moves the clock for each message below, yet the start of the
    // stopwatch must stay where the first press put it.
    const AppState before = state;
    // Closing a dialog that is already closed is among these, as are a score save that brought no
    // lists and a theme save without an error.
    for (const Message& m : {Message{msg::ShowLeaderboard{}}, Message{msg::CloseLeaderboard{}},
                             Message{msg::CloseDonation{}}, Message{msg::ShowDonation{}},
                             Message{msg::CloseDonation{}}, Message{msg::CloseDonation{}},
                             Message{msg::GridSizeSaved{}}, Message{msg::SoundFinished{}},
                             Message{msg::ScoreSaved{}}, Message{msg::ThemeSaved{{}}}})
        EXPECT_EQ(send(m), "") << m.index();
    EXPECT_EQ(state.board, before.board);
    EXPECT_EQ(state.start_instant, before.start_instant);
    EXPECT_EQ(state.next_number, before.next_number);
    EXPECT_FALSE(state.show_leaderboard || state.show_donation);

    send(msg::ShowLeaderboard{});
    EXPECT_TRUE(state.show_leaderboard);
    EXPECT_EQ(send(msg::Restart{}), "");
    EXPECT_TRUE(state.show_leaderboard) << "a restart keeps the dialog";
    EXPECT_FALSE(state.started);
}

TEST_F(UpdateTest, AFailedThemeSaveIsOneErrorLine) {
    const Message failed =
        msg::ThemeSaved{std::unexpected("保存失败: 配置保存失败：Is a directory")};
    EXPECT_EQ(send(failed), "report ❌ 保存失败: 保存失败: 配置保存失败：Is a directory");
}

TEST(SaveFailureCause, IsTheLineLessTheWordsThatRepeatTheSummary) {
    // The mark, the summary and its repeat are taken off, and a line without the mark comes back
    // as it is. In the third case the rest is kept whole because 配置保存失败 is a longer phrase that
    // only ends in the same words.
    const struct {
        std::string_view line, cause;
    } cases[] = {
        {"❌ 保存失败: 保存失败: 配置保存失败：Is a directory", "配置保存失败：Is a directory"},
        {"❌ 保存失败: 保存失败: /home/a/config.toml: parse error",
         "/home/a/config.toml: parse error"},
        {"❌ 保存失败: 配置保存失败：No space left on device",
         "配置保存失败：No space left on device"},
        // Only the leading words go: the same words further on are part of the cause.
        {"❌ 保存失败: 保存失败: 备份 保存失败: x", "备份 保存失败: x"},
        {"no mark at all", "no mark at all"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(save_failure_cause(c.line), c.cause) << c.line;
    // The two functions must agree on the wording: what one puts in front the other takes off.
    EXPECT_EQ(save_failure_cause(save_failure_line("保存失败: x")), "x");
}

TEST_F(UpdateTest, AGameAfterASizeChoiceIsRecordedUnderThatSize) {
    send(msg::ThemeSelected{AppTheme::Ferra});
    world->draws = {8, 7, 6, 5, 4, 3, 2, 1};
    send(msg::GridSizeSelected{GridSize::Size3x3});
    for (std::uint8_t k = 1; k <= 8; ++k)
        send(msg::CellPressed{k});
    const Effects effects = update(state, msg::CellPressed{9}, env);
    EXPECT_EQ(std::get<effect::SaveScore>(effects.at(0)).size, GridSize::Size3x3);
}

// Saves hand back the lists as stored; a record of this copy whose save has not succeeded yet
// (on its way, or failed and kept for the next save) stays on the leaderboard meanwhile.
TEST_F(UpdateTest, OwnRecordsStayShownUntilAStoredListHoldsThem) {
    const Score theirs{{0, 5}, {5, 0}}; // another copy's, faster
    std::vector<Score> mine;
    // Both games take 0.70 s, so in the lists below the earlier one stands first on a tie.
    for (int game = 0; game < 2; ++game) {
        world->draws = {8, 7, 6, 5, 4, 3, 2, 1};
        send(msg::Restart{});
        for (std::uint8_t k = 1; k <= 8; ++k)
            send(msg::CellPressed{k});
        const Effects effects = update(state, msg::CellPressed{9}, env);
        mine.push_back(std::get<effect::SaveScore>(effects.at(0)).score);
    }
    UserConfig before_mine = default_config("/s/"), with_mine = before_mine;
    before_mine.scores_3x3 = {theirs};
    with_mine.scores_3x3 = {theirs, mine[0], mine[1]};
    struct Step {
        const char* what;
        msg::ScoreSaved arrives;
        ScoreList shown;
        std::size_t unconfirmed;
    };
    // The order matters: one state runs through all the steps. A stored list without this copy's
    // records adds theirs and keeps both of mine, still 2 unconfirmed. The list that holds them
    // settles both, and the three records shown are not doubled to five.
    const Step steps[] = {
        {"the first save failed", {}, {mine[0], mine[1]}, 2},
        {"lists stored before this copy's records reached the file",
         {before_mine},
         {theirs, mine[0], mine[1]},
         2},
        {"the second save, which carried the first game too",
         {with_mine},
         {theirs, mine[0], mine[1]},
         0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(send(step.arrives), "");
        EXPECT_EQ(state.config.scores_3x3, step.shown);
        EXPECT_EQ(state.unconfirmed_records.size(), step.unconfirmed);
    }
}

} // namespace
} // namespace mivora
