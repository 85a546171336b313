// Saving on a home folder whose file system refuses locks the way network file systems do. This
// program is linked with support/file_system_faults.c, whose flock() answers as REFUSED_LOCKS says.
#include "game/leaderboard.hpp"
#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"
#include "settings/file_replacement.hpp"
#include "settings/save_config.hpp"
#include "support/lock_holder.hpp"
#include "support/scratch_home.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// From support/file_system_faults.c: how many times flock() answered that another process holds the
// lock.
extern "C" unsigned long refused_locks_busy_answers(void);

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::hold_lock_elsewhere;
using testing::let_go;
using testing::LockHolder;
using testing::read_file;
using testing::write_file;

// How the file system refuses, as REFUSED_LOCKS names it.
const char* const refusals[] = {"nfs", "ENOLCK", "EOPNOTSUPP", "ENOSYS", "EINVAL"};

class RefusedLocks : public testing::ScratchHome {
protected:
    void TearDown() override {
        ::unsetenv("REFUSED_LOCKS");
        ::unsetenv("REFUSED_WRITES");
        ::unsetenv("REFUSED_SWAPS");
        ScratchHome::TearDown();
    }
    void refuse_locks(const char* how) { ::setenv("REFUSED_LOCKS", how, 1); }
    std::string folder() const { return fs::path(config_file()).parent_path(); }

    std::string notes;
};

// One copy of the game in a child process, finishing `games` games; game i of copy c is
// stamped with the time (c, i) so that every record can be traced back.
pid_t start_copy(const std::string& file, std::uint32_t copy, int games) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    for (int i = 0; i < games; ++i) {
        const Score score{{std::uint64_t((7 * i + copy) % 13), copy},
                          {std::int64_t(copy), std::uint32_t(i)}};
        auto saved = change_stored_config(file, "/s/", [&](UserConfig& config) {
            record_score_once(config, GridSize::Size3x3, score);
        });
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            ::_exit(1);
        }
    }
    ::_exit(0);
}

// Runs two copies to their end; every save of both must have succeeded.
void run_two_copies(const std::string& file, int games) {
    const pid_t first = start_copy(file, 0, games);
    const pid_t second = start_copy(file, 1, games);
    for (pid_t child : {first, second}) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// No record twice, and the list in order.
void expect_each_once_in_order(const ScoreList& scores) {
    std::set<std::pair<std::int64_t, std::uint32_t>> seen;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        EXPECT_TRUE(
            seen.insert({scores[i].time.secs_since_epoch, scores[i].time.nanos_since_epoch}).second)
            << "a record twice at " << i;
        if (i > 0) {
            EXPECT_LE(scores[i - 1].duration, scores[i].duration) << "out of order at " << i;
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(RefusedLocks, TheFileSystemReallyRefuses) {
    ASSERT_TRUE(resolve_data_paths(notes));
    const int folder_fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder_fd, 0);
    refuse_locks("nfs");
    EXPECT_EQ(::flock(folder_fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(::flock(folder_fd, LOCK_SH | LOCK_NB), 0);
    refuse_locks("ENOLCK");
    EXPECT_EQ(::flock(folder_fd, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, ENOLCK);
    ::close(folder_fd);
}

TEST_F(RefusedLocks, AllThreeSavesAndTheStartUpReadGoThrough) {
    for (const char* how : refusals) {
        SCOPED_TRACE(how);
        refuse_locks(how);
        ASSERT_TRUE(store_theme(AppTheme::Ferra, notes));
        ASSERT_TRUE(store_grid_size(GridSize::Size3x3, notes));
        auto scored = store_change(
            [](UserConfig& c) {
                record_score_once(c, GridSize::Size3x3, {{4, 0}, {5, 0}});
            },
            notes);
        ASSERT_TRUE(scored) << scored.error();

        UserConfig expected = default_config("/opt/mivora/sound/");
        expected.theme = AppTheme::Ferra;
        expected.grid_size = GridSize::Size3x3;
        expected.scores_3x3 = {{{4, 0}, {5, 0}}};
        EXPECT_EQ(*scored, expected);
        auto read = load_stored_config(config_file(), "/opt/mivora/sound/");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, expected);
        fs::remove(config_file());
        fs::remove(lock_file_of(config_file()));
    }
}

// Another process holds the writers' lock and changes nothing (stopped in a debugger, a stale
// network lock): a save waits for it about a second, then goes on without it; the start-up read
// does not wait for it at all, as the file is only ever renamed into place here.
TEST_F(RefusedLocks, ALockHeldElsewherePastThePatienceCostsNoChange) {
    ASSERT_TRUE(resolve_data_paths(notes));
    for (const char* how : {"", "nfs"}) {
        SCOPED_TRACE(*how ? how : "local locks");
        refuse_locks(how);
        ASSERT_TRUE(store_theme(AppTheme::Ferra, notes));
        const LockHolder holder = hold_lock_elsewhere(lock_file_of(config_file()));
        ASSERT_GT(holder.pid, 0) << "the other process took the lock";

        const unsigned long busy_before = refused_locks_busy_answers();
        auto read = load_stored_config(config_file(), "/s/");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->theme, AppTheme::Ferra);
        EXPECT_EQ(refused_locks_busy_answers(), busy_before) << "the read never waited";

        const auto start = std::chrono::steady_clock::now();
        auto saved = store_change(
            [](UserConfig& c) {
                record_score_once(c, GridSize::Size4x4, {{2, 0}, {3, 0}});
            },
            notes);
        const double waited = seconds_since(start);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_GT(refused_locks_busy_answers(), busy_before) << "the lock was seen held";
        EXPECT_GE(waited, 0.9) << "a holder is given the patience";
        std::printf("a save waited %.2f s for a stuck lock\n", waited);
        let_go(holder);
        auto stored = load_config(config_file(), "/s/");
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->scores_4x4, (ScoreList{{{2, 0}, {3, 0}}}));
        EXPECT_EQ(stored->theme, AppTheme::Ferra);
        fs::remove(config_file());
    }
}

// A lock file that may not be written, in a folder that takes new files: both copies lock that
// same file (read-only, or a directory, each locked through a descriptor for reading), never the
// configuration file that the saves rename over.
TEST_F(RefusedLocks, ALockFileThatMayNotBeWrittenIsStillTheOneLock) {
    ASSERT_TRUE(resolve_data_paths(notes));
    const std::string lock = lock_file_of(config_file());
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"read-only",
         [&] {
             write_file(lock, "");
             ::setenv("REFUSED_WRITES", lock.c_str(), 1);
         }},
        {"a directory", [&] { fs::create_directory(lock); }},
        // Then the copies lock the configuration file itself and rewrite it in place.
        {"none, and none may be made",
         [&] {
             write_file(config_file(), *config_to_toml(default_config("/s/")));
             ::setenv("REFUSED_WRITES", lock.c_str(), 1);
         }},
    };
    for (const auto& lock_file : cases) {
        SCOPED_TRACE(lock_file.what);
        lock_file.make();
        struct stat before {};
        const bool rewritten_in_place = ::stat(config_file().c_str(), &before) == 0;
        constexpr int games = 40;
        run_two_copies(config_file(), games);
        auto config = load_config(config_file(), "/s/");
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->scores_3x3.size(), std::size_t(2 * games));
        if (rewritten_in_place) {
            struct stat after {};
            ASSERT_EQ(::stat(config_file().c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the file everybody locks stays in place";
            EXPECT_FALSE(fs::exists(lock));
        }
        ::unsetenv("REFUSED_WRITES");
        fs::remove(config_file());
        fs::remove(lock);
    }
}

TEST_F(RefusedLocks, TwoCopiesOnNfsLoseNoRecord) {
    ASSERT_TRUE(resolve_data_paths(notes));
    refuse_locks("nfs");
    constexpr int games = 40;
    run_two_copies(config_file(), games);
    auto config = load_config(config_file(), "/s/");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->scores_3x3.size(), std::size_t(2 * games));
}

// Without any lock the copies race, and every interleaving of their saves is one the commit must
// settle: each save swaps its file in and merges whatever other copy's text it displaced, so the
// file always loads, no record appears twice and none is lost. Where the file system cannot swap,
// the check right before the rename leaves an instant open, so there only the last save's record
// is sure to be there.
TEST_F(RefusedLocks, TwoCopiesWithoutLocksKeepEveryRecord) {
    for (const bool swaps : {true, false}) {
        SCOPED_TRACE(swaps ? "swapped" : "checked before the rename");
        fs::remove_all(folder());
        ASSERT_TRUE(resolve_data_paths(notes));
        refuse_locks("ENOLCK");
        if (!swaps) ::setenv("REFUSED_SWAPS", "1", 1);
        constexpr int games = 40;
        run_two_copies(config_file(), games);
        ::unsetenv("REFUSED_SWAPS");
        auto config = load_config(config_file(), "/s/");
        ASSERT_TRUE(config) << config.error();
        const ScoreList& scores = config->scores_3x3;
        if (swaps)
            EXPECT_EQ(scores.size(), std::size_t(2 * games));
        else
            ASSERT_GE(scores.size(), 1u) << "the last save's record";
        ASSERT_LE(scores.size(), std::size_t(2 * games));
        expect_each_once_in_order(scores);
        for (const auto& entry : fs::directory_iterator(folder()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("config.toml.tmp-"))
                << entry.path();
    }
}

// Without the lock a save leaves other copies' temporary files alone, unless they are too old to
// belong to a save still under way.
TEST_F(RefusedLocks, OnlyOldLeftoversAreRemovedWithoutTheLock) {
    ASSERT_TRUE(resolve_data_paths(notes));
    refuse_locks("ENOLCK");
    const std::string fresh = config_file() + ".tmp-1", old = config_file() + ".tmp-2";
    write_file(fresh, "being writ");
    write_file(old, "killed hal");
    const timespec long_ago[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), long_ago, 0), 0);
    ASSERT_TRUE(store_theme(AppTheme::Ferra, notes));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
}

// Where the folder takes no new file, not even the lock file, a save on NFS still goes through:
// it rewrites the file in place, under the lock of the file itself.
TEST_F(RefusedLocks, AFolderThatTakesNoNewFileStillSavesOnNfs) {
    ASSERT_TRUE(resolve_data_paths(notes));
    write_file(config_file(), *config_to_toml(default_config("/s/")));
    ::chmod(config_file().c_str(), 0666);
    for (const std::string& open_to_all : {dir_.path().string(), dir_ / "config", folder()})
        ::chmod(open_to_all.c_str(), 0755);
    refuse_locks("nfs");
    // Root may create files anywhere, so the save runs as an ordinary user in a child process;
    // the folder stays root's.
    const bool as_root = ::geteuid() == 0;
    if (!as_root) ::chmod(folder().c_str(), 0555);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto saved = store_theme(AppTheme::Light, notes);
        if (!saved) std::fprintf(stderr, "%s\n", saved.error().c_str());
        ::_exit(saved ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(folder().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    UserConfig expected = default_config("/s/");
    expected.theme = AppTheme::Light;
    // The shorter theme's text, kept at the old length with blank lines.
    const std::string text = *config_to_toml(expected);
    const std::size_t old_length = config_to_toml(default_config("/s/"))->size();
    EXPECT_EQ(read_file(config_file()), text + std::string(old_length - text.size(), '\n'));
    EXPECT_FALSE(fs::exists(lock_file_of(config_file())));
}

// A save that rewrites the file in place (in a folder that takes no new file) holds the file's
// own lock while the file is half written; the start-up read waits for it and sees the whole new
// text, whether it gets the lock in its patience or reads the half file, finds it broken and
// waits again.
TEST_F(RefusedLocks, TheStartUpReadWaitsForARewriteInPlace) {
    ASSERT_TRUE(resolve_data_paths(notes));
    UserConfig config = default_config("/s/");
    config.scores_5x5 = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
    const std::string text = *config_to_toml(config);
    write_file(config_file(), *config_to_toml(default_config("/s/")));
    refuse_locks("nfs");

    // The writer takes the lock on the file itself, as a save does where no lock file can be made.
    const int writer = ::open(config_file().c_str(), O_RDWR);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(writer, 0), 0);
    // Cut inside a quoted text, so that the half file does not load.
    const std::size_t cut = text.find('"', text.size() / 2) + 2;
    ASSERT_TRUE(write_all(writer, std::string_view(text).substr(0, cut)));

    const unsigned long busy_before = refused_locks_busy_answers();
    std::expected<UserConfig, std::string> read = std::unexpected("not read");
    std::thread reader([&] { read = load_stored_config(config_file(), "/s/"); });
    // The rest of the rewrite comes once the reader has found the lock held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refused_locks_busy_answers() == busy_before &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GT(refused_locks_busy_answers(), busy_before) << "the reader reached the lock";
    ASSERT_TRUE(write_all(writer, std::string_view(text).substr(cut)));
    ::close(writer);
    reader.join();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, config);
}

// A holder of the file's own lock that stays still (stopped half way through a rewrite in
// place, or a stale lock) holds the start-up read back only for the patience when the file loads.
TEST_F(RefusedLocks, AStuckHolderOfTheFileDelaysTheStartUpReadOnlyAMoment) {
    ASSERT_TRUE(resolve_data_paths(notes));
    UserConfig config = default_config("/s/");
    config.theme = AppTheme::Light;
    write_file(config_file(), *config_to_toml(config));
    const LockHolder holder = hold_lock_elsewhere(config_file());
    ASSERT_GT(holder.pid, 0);
    const auto start = std::chrono::steady_clock::now();
    auto read = load_stored_config(config_file(), "/s/");
    const double waited = seconds_since(start);
    let_go(holder);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, config);
    std::printf("the start-up read waited %.2f s for a stuck holder of the file\n", waited);
    EXPECT_LT(waited, 4.0) << "well short of the long wait for a file that does not load";
}

} // namespace
} // namespace mivora
