// A save beside another copy whose own save is slow (a disk that takes seconds to sync) or stopped
// half way (Ctrl-Z, a debugger, a frozen network mount): past the lock's patience the quick copy
// goes on, and neither copy's record may be lost, nor the file ever be anything but whole. This
// program is linked with support/file_system_faults.c, whose fsync() and open() misbehave as the
// environment says.
#include "game/leaderboard.hpp"
#include "settings/config_file.hpp"
#include "settings/file_replacement.hpp"
#include "settings/leftovers.hpp"
#include "settings/save_config.hpp"
#include "support/lock_holder.hpp"
#include "support/scratch_home.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// From support/file_system_faults.c: how often flock() answered, on a file of that name, that
// another process holds the lock.
extern "C" unsigned long refused_locks_busy_answers_on(const char* name);

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The record of copy `copy`, traceable by its time.
Score record_of(std::uint32_t copy) {
    return {{std::uint64_t(copy + 1), 0}, {1'700'000'000, copy}};
}

ConfigChange adding(Score score) {
    return [score](UserConfig& c) { record_score_once(c, GridSize::Size3x3, score); };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SlowHolders : public testing::ScratchHome {
protected:
    void SetUp() override {
        ScratchHome::SetUp();
        fs::create_directories(folder());
    }
    void TearDown() override {
        ::unsetenv("REFUSED_NEW_FILES");
        ::unsetenv("REFUSED_SWAPS");
        ScratchHome::TearDown();
    }
    std::string folder() const { return fs::path(config_file()).parent_path(); }
    std::string marks() const { return dir_ / "syncs"; }

    // The other copy: a child process that saves its record with its disk as `variable` says.
    pid_t start_holder(const char* variable, const char* value) {
        const pid_t child = ::fork();
        if (child != 0) return child;
        ::setenv(variable, value, 1);
        ::setenv("SYNC_MARKS", marks().c_str(), 1);
        auto saved = change_stored_config(config_file(), "/s/", adding(record_of(1)));
        if (!saved) std::fprintf(stderr, "the holder's save: %s\n", saved.error().c_str());
        ::_exit(saved ? 0 : 1);
    }

    // Waits until the holder has begun a slow sync: it has its text written and holds the lock.
    bool slow_sync_begun() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            if (fs::file_size(marks(), error) > 0 && !error) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Where the file is replaced: renamed into place, or, in a folder that takes no new file,
// rewritten where it stands under the lock of the file itself.
struct Place {
    const char* what;
    bool in_place;
};

void PrintTo(const Place& place, std::ostream* out) {
    *out << place.what;
}

class SlowHolder : public SlowHolders, public ::testing::WithParamInterface<Place> {
protected:
    // A file holding the first copy's record, in a folder that takes new files or not.
    void store_first_record() {
        UserConfig start = default_config("/s/");
        record_score(start, GridSize::Size3x3, record_of(0));
        write_file(config_file(), *config_to_toml(start));
        if (GetParam().in_place) ::setenv("REFUSED_NEW_FILES", folder().c_str(), 1);
    }
};

TEST_P(SlowHolder, ASlowSaveAndAQuickOneBothKeepTheirRecords) {
    store_first_record();

    const pid_t holder = start_holder("SLOW_SYNC_MS", "2500");
    ASSERT_TRUE(slow_sync_begun()) << "the holder reached its sync";
    auto saved = change_stored_config(config_file(), "/s/", adding(record_of(2)));
    ASSERT_TRUE(saved) << saved.error();
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    auto stored = load_config(config_file(), "/s/");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->scores_3x3, (ScoreList{record_of(0), record_of(1), record_of(2)}));
}

INSTANTIATE_TEST_SUITE_P(Places, SlowHolder,
                         ::testing::Values(Place{"RenamedIntoPlace", false},
                                           Place{"RewrittenInPlace", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Where the holder is stopped (SIGSTOP, as Ctrl-Z or a debugger does): at its first sync, part way
// through its save, or at its very commit, after every check it makes: right before its swap
// (or, in place, its write).
struct Stop {
    const char* what;
    const char* variable;
};

void PrintTo(const Stop& stop, std::ostream* out) {
    *out << stop.what;
}

class StoppedHolder : public SlowHolders,
                      public ::testing::WithParamInterface<std::tuple<Place, Stop>> {};

// The holder stopped while the other copy saves, and continued afterwards. In place the other
// copy finds the file's own lock held and waits rather than write over it; through a new file it
// saves after the lock's patience, and the holder's commit then displaces its text, which the
// holder merges.
TEST_P(StoppedHolder, ACopyStoppedInItsSaveAndContinuedLaterLosesNoRecord) {
    const auto [place, stop] = GetParam();
    UserConfig start = default_config("/s/");
    record_score(start, GridSize::Size3x3, record_of(0));
    write_file(config_file(), *config_to_toml(start));
    // The writers' lock file is there from an earlier save, so that a wait on the file's own lock
    // is told apart from a wait on the writers'.
    write_file(lock_file_of(config_file()), "");
    if (place.in_place) ::setenv("REFUSED_NEW_FILES", folder().c_str(), 1);

    const pid_t holder = start_holder(stop.variable, "1");
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    // A failed assertion below must not leave the holder stopped for good.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> end_holder(
        &holder, [](const pid_t* p) {
            if (::kill(*p, SIGKILL) == 0) ::waitpid(*p, nullptr, 0);
        });

    std::expected<UserConfig, std::string> saved;
    const unsigned long waits_before = refused_locks_busy_answers_on("config.toml");
    const auto begun = std::chrono::steady_clock::now();
    std::thread other(
        [&] { saved = change_stored_config(config_file(), "/s/", adding(record_of(2))); });
    if (place.in_place) {
        // It has passed the writers' lock and waits for the file's own, held by the stopped copy.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (refused_locks_busy_answers_on("config.toml") == waits_before &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(refused_locks_busy_answers_on("config.toml"), waits_before)
            << "waited on the file";
        EXPECT_EQ(load_config(config_file(), "/s/")->scores_3x3, ScoreList{record_of(0)})
            << "not written over while the holder is stopped";
    } else {
        other.join();
        ASSERT_TRUE(saved) << saved.error();
        const double waited = seconds_since(begun);
        std::printf("a save waited %.2f s for a stopped copy\n", waited);
        // The wait for a stuck lock ends after the patience, far short of the ten-second limit on
        // waiting for a holder at work.
        EXPECT_GE(waited, 0.9);
        EXPECT_LT(waited, 5.0);
        EXPECT_EQ(load_config(config_file(), "/s/")->scores_3x3.back(), record_of(2));
    }

    ASSERT_EQ(::kill(holder, SIGCONT), 0);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    if (other.joinable()) other.join();
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string text = read_file(config_file());
    auto stored = parse_any_layout(text);
    ASSERT_TRUE(stored) << stored.error() << "\n" << text;
    EXPECT_EQ(stored->scores_3x3, (ScoreList{record_of(0), record_of(1), record_of(2)}));
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_TRUE(entry.path().filename() == "config.toml" ||
                    entry.path().filename() == "config.toml.lock")
            << "nothing held beside the file: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    PlacesAndStops, StoppedHolder,
    ::testing::Combine(::testing::Values(Place{"RenamedIntoPlace", false},
                                         Place{"RewrittenInPlace", true}),
                       ::testing::Values(Stop{"AtItsFirstSync", "STOP_AT_SYNC"},
                                         Stop{"AtItsCommit", "STOP_AT_COMMIT"})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).what) + std::get<1>(info.param).what;
    });

// A file rewritten in place with a shorter text keeps its length with blank lines: at no moment
// does it hold the new text followed by the end of the old one.
TEST_F(SlowHolders, AShorterTextWrittenInPlaceIsPaddedWithBlankLines) {
    UserConfig config = default_config("/s/");
    config.theme = AppTheme::CatppuccinMocha;
    write_file(config_file(), *config_to_toml(config));
    const std::size_t old_length = read_file(config_file()).size();
    ::setenv("REFUSED_NEW_FILES", folder().c_str(), 1);
    ASSERT_TRUE(change_stored_config(config_file(), "/s/",
                                     [](UserConfig& c) { c.theme = AppTheme::Ferra; }));
    config.theme = AppTheme::Ferra;
    const std::string text = *config_to_toml(config);
    ASSERT_LT(text.size(), old_length);
    const std::string stored = read_file(config_file());
    EXPECT_EQ(stored, text + std::string(old_length - text.size(), '\n'));
    EXPECT_EQ(read_written_layout(stored), std::optional(config)) << "read by the quick reader";
}

// Another copy commits while this save writes (past a lock it took for stuck): the swap displaces
// that copy's text, which the save merges with its own change and commits again. Through a file
// system that cannot swap, the check right before the rename sees it just the same.
TEST_F(SlowHolders, AnotherCopysCommitDuringASaveIsMergedNotLost) {
    for (const bool swaps : {true, false}) {
        SCOPED_TRACE(swaps ? "swapped" : "checked before the rename");
        if (swaps)
            ::unsetenv("REFUSED_SWAPS");
        else
            ::setenv("REFUSED_SWAPS", "1", 1);
        fs::remove_all(fs::path(config_file()).parent_path());
        fs::create_directories(fs::path(config_file()).parent_path());
        UserConfig start = default_config("/s/");
        record_score(start, GridSize::Size3x3, {{5, 0}, {50, 0}});
        write_file(config_file(), *config_to_toml(start));
        UserConfig other = start;
        record_score(other, GridSize::Size3x3, {{6, 0}, {60, 0}});
        other.theme = AppTheme::Light;
        const std::string committed_meanwhile = config_file() + ".other";
        write_file(committed_meanwhile, *config_to_toml(other));

        int applied = 0;
        auto saved = change_stored_config(config_file(), "/s/", [&](UserConfig& c) {
            // The other copy commits between this save's read and its commit.
            if (applied++ == 0) fs::rename(committed_meanwhile, config_file());
            record_score_once(c, GridSize::Size3x3, {{7, 0}, {70, 0}});
        });
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(applied, 2) << "applied again to the other copy's text";
        UserConfig expected = other;
        record_score(expected, GridSize::Size3x3, {{7, 0}, {70, 0}});
        EXPECT_EQ(load_config(config_file(), "/s/"), expected);
        for (const auto& entry : fs::directory_iterator(folder()))
            EXPECT_TRUE(entry.path().filename() == "config.toml" ||
                        entry.path().filename() == "config.toml.lock")
                << entry.path();
    }
    ::unsetenv("REFUSED_SWAPS");
}

// A file that loads is saved over whatever its length, even while another process sits on the
// lock: a shorter text (a shorter theme's name, written by another copy) is no sign of a rewrite
// cut short, as no rewrite in place ever leaves one.
TEST_F(SlowHolders, AShorterFileThatLoadsIsSavedOverUnderAStuckLock) {
    UserConfig full = default_config("/s/");
    full.theme = AppTheme::CatppuccinMocha;
    for (std::uint32_t copy : {0u, 1u, 2u})
        record_score(full, GridSize::Size3x3, record_of(copy));
    write_file(config_file(), *config_to_toml(full));
    ASSERT_TRUE(change_stored_config(config_file(), "/s/", adding(record_of(3))));

    const testing::LockHolder holder = testing::hold_lock_elsewhere(lock_file_of(config_file()));
    ASSERT_GT(holder.pid, 0);
    UserConfig shorter = default_config("/s/");
    shorter.theme = AppTheme::Light;
    record_score(shorter, GridSize::Size3x3, record_of(0));
    write_file(config_file(), *config_to_toml(shorter));
    auto saved = change_stored_config(config_file(), "/s/", adding(record_of(4)));
    testing::let_go(holder);
    ASSERT_TRUE(saved) << saved.error();
    record_score(shorter, GridSize::Size3x3, record_of(4));
    EXPECT_EQ(load_config(config_file(), "/s/"), shorter);
}

} // namespace
} // namespace mivora
