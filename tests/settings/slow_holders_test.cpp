// A save beside another copy whose own save is slow (a disk that takes seconds to sync) or stopped
// half way (Ctrl-Z, a debugger, a frozen network mount): past the lock's patience the quick copy
// goes on, and neither copy's record may be lost, nor the file ever be anything but whole. This
// program is linked with support/file_system_faults.c, whose fsync() and open() misbehave as the
// environment says.
#include "game/leaderboard.hpp"
#include "settings/config_file.hpp"
#include "settings/file_replacement.hpp"
#include "settings/save_config.hpp"
#include "support/lock_holder.hpp"
#include "support/scratch_home.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    return [score](UserConfig& c) { record_score(c, GridSize::Size3x3, score); };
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

// The holder stopped in the middle of its save, for as long as the other copy takes to save, and
// continued afterwards. The other copy waits for it about the patience, no longer.
TEST_P(SlowHolder, ACopyStoppedInItsSaveAndContinuedLaterLosesNoRecord) {
    store_first_record();

    const pid_t holder = start_holder("STOP_AT_SYNC", "1");
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;

    const auto begun = std::chrono::steady_clock::now();
    auto saved = change_stored_config(config_file(), "/s/", adding(record_of(2)));
    const double waited = seconds_since(begun);
    ASSERT_TRUE(saved) << saved.error();
    std::printf("a save waited %.2f s for a stopped copy\n", waited);
    // Each wait for a stuck lock ends after the patience: the writers' lock and, in place, the
    // file's own; far short of the ten-second limit on waiting for a holder at work.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    auto meanwhile = load_config(config_file(), "/s/");
    ASSERT_TRUE(meanwhile) << meanwhile.error();
    EXPECT_EQ(meanwhile->scores_3x3.back(), record_of(2));

    ASSERT_EQ(::kill(holder, SIGCONT), 0);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string text = read_file(config_file());
    auto stored = parse_any_layout(text);
    ASSERT_TRUE(stored) << stored.error() << "\n" << text;
    EXPECT_EQ(stored->scores_3x3, (ScoreList{record_of(0), record_of(1), record_of(2)}));
}

INSTANTIATE_TEST_SUITE_P(Places, SlowHolder,
                         ::testing::Values(Place{"RenamedIntoPlace", false},
                                           Place{"RewrittenInPlace", true}),
                         [](const auto& info) { return std::string(info.param.what); });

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

// A copy that finds the file shorter than it last saw it, while another process holds the lock
// without changing the file, takes it for one that process stopped half way through rewriting
// (an older copy of the game truncates before it writes): it holds its save rather than write
// its record into what is left. Once the holder is gone, saves go on. A text the copy made
// shorter itself (a shorter theme's name) is no such sign.
TEST_F(SlowHolders, AFileCutShortUnderAStuckLockIsNotWrittenOver) {
    UserConfig full = default_config("/s/");
    for (std::uint32_t copy : {0u, 1u, 2u})
        record_score(full, GridSize::Size3x3, record_of(copy));
    write_file(config_file(), *config_to_toml(full));
    SeenFile seen;
    ASSERT_TRUE(change_stored_config(config_file(), "/s/", adding(record_of(3)), seen));
    ASSERT_TRUE(change_stored_config(
        config_file(), "/s/", [](UserConfig& c) { c.theme = AppTheme::Light; }, seen));
    record_score(full, GridSize::Size3x3, record_of(3));
    full.theme = AppTheme::Light;

    const testing::LockHolder holder = testing::hold_lock_elsewhere(lock_file_of(config_file()));
    ASSERT_GT(holder.pid, 0);
    auto own = change_stored_config(config_file(), "/s/", adding(record_of(6)), seen);
    ASSERT_TRUE(own) << own.error();
    record_score(full, GridSize::Size3x3, record_of(6));
    UserConfig cut = default_config("/s/");
    record_score(cut, GridSize::Size3x3, record_of(0));
    const std::string left = *config_to_toml(cut); // cut after a whole record: it still loads
    write_file(config_file(), left);
    auto held = change_stored_config(config_file(), "/s/", adding(record_of(4)), seen);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(),
              config_file() + ": cut short by another process that still holds its lock");
    EXPECT_EQ(read_file(config_file()), left) << "left as it was";

    // The holder finishes its rewrite and lets go.
    record_score(full, GridSize::Size3x3, record_of(5));
    write_file(config_file(), *config_to_toml(full));
    testing::let_go(holder);
    auto saved = change_stored_config(config_file(), "/s/", adding(record_of(4)), seen);
    ASSERT_TRUE(saved) << saved.error();
    record_score(full, GridSize::Size3x3, record_of(4));
    EXPECT_EQ(load_config(config_file(), "/s/"), full);
}

} // namespace
} // namespace mivora
