/*
 * Exercises saving and loading of config.toml with real files, links, FIFOs, locks and child
 * processes. A typical test puts something at config_file(), calls store_theme, store_grid_size,
 * store_change or save_config, and then checks the returned result, what is on disk and whether a
 * temporary file was left behind. Tests that place something in the configuration folder before
 * any save call resolve_data_paths first, because the folder has to exist by then. The later tests
 * put two copies of the game side by side, through forked writers and a held lock, and end with
 * PendingChanges, which carries failed changes over to a later save.
 */
#include "game/leaderboard.hpp"
#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"
#include "settings/file_replacement.hpp"
#include "settings/leftovers.hpp"
#include "settings/save_config.hpp"
#include "support/scratch_home.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The change itself is valid (one second long, dated two seconds after the start of 1970), so a
// save that fails with it fails because of the file.
void add_a_record(UserConfig& config) {
    config.scores_3x3.push_back({{1, 0}, {2, 0}});
}

// Shares one fixture between direct calls of save_config, which need an existing folder, and the
// store functions, which find the file on their own.
class SaveTest : public testing::ScratchHome {
protected:
    // Handed to every call that takes notes; no test here looks at its content.
    std::string notes;

    // A missing file loads as the defaults for the given sound folder, so "/unused/" makes an
    // unwritten file show up as a mismatch. A file that does not load is reported here, and the
    // empty UserConfig lets the test run on to its other checks.
    UserConfig stored() {
        auto config = load_config(config_file(), "/unused/");
        EXPECT_TRUE(config) << config.error();
        return config.value_or(UserConfig{});
    }
    // Everything in the configuration folder but the file and its lock: leftovers of a save.
    std::vector<std::string> strays() {
        // Directory order is unspecified, so a caller that compares names has to sort them first.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(config_file()).parent_path()))
            if (entry.path().filename() != "config.toml" &&
                entry.path().filename() != "config.toml.lock")
                names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(SaveTest, FirstChoiceWritesTheDefaultsWithThatOneChange) {
    // Nothing has created the folder or the file yet: this call must do both and begin from the
    // defaults, with the sound folder it works out itself.
    ASSERT_TRUE(store_grid_size(GridSize::Size4x4, notes));
    UserConfig expected = default_config("/opt/mivora/sound/");
    expected.grid_size = GridSize::Size4x4;
    EXPECT_EQ(stored(), expected);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the file must come out as 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms(0666 & ~mask));
    EXPECT_TRUE(strays().empty());
}

TEST_F(SaveTest, AThemeSaveKeepsEverythingElseOnDisk) {
    ASSERT_TRUE(resolve_data_paths(notes));
    // Values that differ from the defaults throughout, so that a save which started from the
    // defaults instead of the stored file would be noticed.
    UserConfig config = default_config("/mine/");
    config.right_sound_file = "/home/me/ding.mp3";
    config.grid_size = GridSize::Size6x6;
    config.scores_6x6 = {{{3, 1}, {4, 1}}, {{5, 9}, {2, 6}}};
    // The comment and the extra key come first, which keeps the key at the top level of the TOML.
    // Neither survives: the save writes the whole text anew from the loaded settings.
    write_file(config_file(), "# my notes\nvolume = 3\n" + *config_to_toml(config));
    ::chmod(config_file().c_str(), 0600);

    ASSERT_TRUE(store_theme(AppTheme::Ferra, notes));
    config.theme = AppTheme::Ferra;
    // Compared byte for byte, so the notes and the extra key must be gone and the scores, with
    // their sub-second parts, unchanged.
    EXPECT_EQ(read_file(config_file()), *config_to_toml(config));
    // The file's own mode is kept; the mask decides only for a file that did not exist.
    EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms(0600));
}

TEST_F(SaveTest, AChangeIsAppliedToTheStoredFileAndReturnedAsWritten) {
    ASSERT_TRUE(resolve_data_paths(notes));
    UserConfig config = default_config("/mine/");
    config.scores_3x3 = {{{1, 2}, {3, 4}}};
    write_file(config_file(), *config_to_toml(config));

    // The change gets the settings as loaded from disk, not a copy held by the caller, so the new
    // score must land behind the one already stored.
    auto written = store_change(
        [](UserConfig& c) {
            c.scores_3x3.push_back({{7, 0}, {8, 0}});
        },
        notes);
    ASSERT_TRUE(written) << written.error();
    config.scores_3x3.push_back({{7, 0}, {8, 0}});
    EXPECT_EQ(*written, config);
    EXPECT_EQ(stored(), config);
}

TEST_F(SaveTest, ADirectoryInPlaceOfTheFileFailsWithTheSystemReason) {
    fs::create_directories(config_file());
    // The list is built before the loop body first runs, so all three saves have been tried by the
    // first check. Its elements need one type, hence outcome_of around store_change, whose result
    // carries the settings.
    for (auto result :
         {store_theme(AppTheme::Light, notes), store_grid_size(GridSize::Size3x3, notes),
          outcome_of(store_change(add_a_record, notes))}) {
        ASSERT_FALSE(result);
        // The store functions put the first prefix in front; save_config called directly reports
        // only the second part.
        EXPECT_EQ(result.error(), "保存失败: 配置保存失败：Is a directory");
    }
    EXPECT_TRUE(fs::is_directory(config_file()));
}

TEST_F(SaveTest, AnInvalidStoredFileIsLeftUntouched) {
    ASSERT_TRUE(resolve_data_paths(notes));
    // Well-formed TOML with a grid size that does not exist, so it is the value that is refused,
    // not the syntax.
    const std::string broken = "grid_size = \"Size7x7\"\n# hand-edited\n";
    write_file(config_file(), broken);
    for (auto result :
         {store_theme(AppTheme::Light, notes), store_grid_size(GridSize::Size3x3, notes),
          outcome_of(store_change(add_a_record, notes))}) {
        ASSERT_FALSE(result);
        // The path after the prefix shows that the load failed: the save stops there, since
        // writing would replace the user's hand edits with defaults.
        EXPECT_TRUE(result.error().starts_with("保存失败: " + config_file() + ": "))
            << result.error();
    }
    EXPECT_EQ(read_file(config_file()), broken);
    EXPECT_TRUE(strays().empty());
}

TEST_F(SaveTest, TextThatCannotBeMadeLeavesTheOldFile) {
    ASSERT_TRUE(store_theme(AppTheme::Light, notes));
    const std::string before = read_file(config_file());
    // Minus five seconds lies before 1970 and cannot be turned into text. That must come to light
    // before the stored file is touched.
    auto result = store_change([](UserConfig& c) { c.scores_5x5 = {{{1, 0}, {-5, 0}}}; }, notes);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("before 1970"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(SaveTest, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
    ASSERT_TRUE(resolve_data_paths(notes));
    fs::create_directory(dir_ / "dotfiles");
    write_file(dir_ / "dotfiles/mivora.toml", "");
    // A relative target counts from the folder that holds the link, which is two levels below
    // dir_.
    fs::create_symlink("../../dotfiles/mivora.toml", config_file());

    UserConfig config = default_config("/x/");
    ASSERT_TRUE(save_config(config, config_file()));
    // Renaming a new file over the link's own name would turn the link into a plain file and cut
    // it off from the dotfiles folder.
    EXPECT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(read_file(dir_ / "dotfiles/mivora.toml"), *config_to_toml(config));
    EXPECT_EQ(fs::directory_iterator(dir_ / "dotfiles")->path().filename(), "mivora.toml");
}

TEST_F(SaveTest, ALinkThatLeadsToItselfFailsWithTheSystemReason) {
    ASSERT_TRUE(resolve_data_paths(notes));
    // The name resolves to itself, so following it ends in the system's limit on links.
    fs::create_symlink("config.toml", config_file());
    auto result = save_config(default_config("/x/"), config_file());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "配置保存失败：Too many levels of symbolic links");
    // is_symlink looks at the link without following it, so it works on a loop too.
    EXPECT_TRUE(fs::is_symlink(config_file()));
}

TEST_F(SaveTest, AMissingFolderFailsAndCreatesNothing) {
    // save_config does not create folders; that is left to the callers that resolve the data
    // paths.
    auto result = save_config(UserConfig{}, dir_ / "gone/config.toml");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "配置保存失败：No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// Fails the test process rather than letting it hang when a call blocks.
class Deadline {
public:
    // An alarm that goes off ends the process by default. A process has a single alarm, so a
    // second Deadline would replace the first, and the end of either cancels it.
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
};

TEST_F(SaveTest, AFifoIsRefusedAtLoadAndAtSaveWithoutBlocking) {
    ASSERT_TRUE(resolve_data_paths(notes));
    ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);
    // Opening a FIFO normally waits for the other end, which never comes here, so a blocking open
    // would hang without this.
    Deadline deadline(20);
    auto loaded = load_config(config_file(), "/s/");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), config_file() + ": not a regular file");
    for (auto result :
         {store_theme(AppTheme::Light, notes), store_grid_size(GridSize::Size3x3, notes),
          save_config(UserConfig{}, config_file())}) {
        ASSERT_FALSE(result);
        // Only the ending is compared, because save_config lacks the prefix that the store
        // functions add.
        EXPECT_TRUE(result.error().ends_with("配置保存失败：not a regular file")) << result.error();
    }
    EXPECT_TRUE(fs::is_fifo(config_file()));
}

TEST_F(SaveTest, OnlyAMissingFileGivesTheDefaults) {
    ASSERT_TRUE(resolve_data_paths(notes));
    // A file where a folder should be: the path cannot even be examined.
    write_file(dir_ / "plain", "");
    // "Not a directory" is a different answer from "no such file": taking it for a missing file
    // would show defaults where settings may well exist.
    auto blocked = load_config(dir_ / "plain/config.toml", "/s/");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), dir_ / "plain/config.toml: Not a directory");

    fs::create_symlink("config.toml", config_file());
    auto looping = load_config(config_file(), "/s/");
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error(), config_file() + ": Too many levels of symbolic links");
    // The save that would reload it leaves the link alone.
    EXPECT_FALSE(store_theme(AppTheme::Light, notes));
    EXPECT_TRUE(fs::is_symlink(config_file()));

    // Removes the link itself, so the name is now truly absent and the defaults are right.
    fs::remove(config_file());
    auto missing = load_config(config_file(), "/s/");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, default_config("/s/"));
}

// A child process that writes `text` to a temporary name of its own beside `file` and then either
// ends or, given the pipe `release`, waits until its writing end closes.
pid_t leave_temporary_file(const std::string& file, const std::string& text,
                           const int* release = nullptr) {
    // Carries one byte from the child once its file is written, so the file is there when the
    // function returns.
    int written[2];
    if (::pipe(written) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Must run in the child: the temporary name contains the process id of its writer, which
        // tells a later save whether that writer is still alive.
        write_file(temporary_name(file, 7), text);
        char byte = 'w';
        (void)!::write(written[1], &byte, 1);
        // The child drops its own copy of the writing end first; while it held one, its read would
        // never see the pipe close.
        if (release != nullptr) {
            ::close(release[1]);
            (void)!::read(release[0], &byte, 1);
        }
        ::_exit(0);
    }
    char byte;
    (void)!::read(written[0], &byte, 1);
    ::close(written[0]);
    ::close(written[1]);
    // Reaping matters: an ended child that nobody waited for still occupies its process id and
    // would pass for a live copy. With a release pipe, the caller closes it and waits.
    if (release == nullptr) ::waitpid(child, nullptr, 0);
    return child;
}

// A save takes over what this copy and copies gone left beside the file: a text that loads joins
// it with its records, and goes once the save is committed; one that does not load just goes.
// What a live copy may still be writing, and names it cannot read the writer of, stay.
TEST_F(SaveTest, ASaveTakesOverTheLeftoversOfCopiesGoneAndNoOthers) {
    ASSERT_TRUE(resolve_data_paths(notes));
    const std::string folder = fs::path(config_file()).parent_path();
    UserConfig gone = default_config("/s/");
    record_score(gone, GridSize::Size4x4, {{3, 0}, {30, 0}});
    ASSERT_GT(leave_temporary_file(config_file(), *config_to_toml(gone)), 0);
    UserConfig live = default_config("/s/");
    record_score(live, GridSize::Size4x4, {{4, 0}, {40, 0}});
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t live_writer = leave_temporary_file(config_file(), *config_to_toml(live), release);
    ASSERT_GT(live_writer, 0);
    // Carries this process's own id and holds text that does not load, so it is dropped without
    // adding anything.
    write_file(temporary_name(config_file(), 1), "half a fi");
    // This name and the one ending in 5678 lack the form with a process id and a further part, so
    // age decides: the fresh one stays, the one dated two hours back goes.
    write_file(config_file() + ".tmp-1234", "an older copy's, written just now");
    write_file(config_file() + ".tmp-", "not ours");
    write_file(folder + "/notes.txt", "mine");
    const std::string old_one = config_file() + ".tmp-5678";
    write_file(old_one, "an older copy's, written long ago");
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(old_one, long_ago);

    ASSERT_TRUE(store_theme(AppTheme::Ferra, notes));
    auto left = strays();
    ::close(release[1]);
    ::waitpid(live_writer, nullptr, 0);
    // The live writer's name, by its process id, stands for itself among the others.
    const std::string live_prefix = "config.toml.tmp-" + std::to_string(live_writer) + "-";
    // The child's process id differs from run to run, so its file is found by prefix and taken out
    // before the fixed names are compared.
    const auto live_one = std::ranges::find_if(
        left, [&](const std::string& name) { return name.starts_with(live_prefix); });
    ASSERT_NE(live_one, left.end()) << "the live copy's file stays";
    left.erase(live_one);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"config.toml.tmp-", "config.toml.tmp-1234", "notes.txt"}));
    // Only the 30-second-old record of the ended writer has joined; the live writer's score of
    // four seconds must not appear, since its file was not taken over.
    EXPECT_EQ(stored().scores_4x4, gone.scores_4x4);
    EXPECT_EQ(stored().theme, AppTheme::Ferra);
}

TEST_F(SaveTest, AFolderThatRefusesNewFilesGetsTheFileRewrittenInPlace) {
    ASSERT_TRUE(resolve_data_paths(notes));
    const std::string folder = fs::path(config_file()).parent_path();
    write_file(config_file(), *config_to_toml(default_config("/s/")));
    ::chmod(config_file().c_str(), 0666);
    // The ordinary user needs to pass through every folder on the way to the file, and the file's
    // mode 0666 then lets it write there.
    for (const std::string& open_to_all : {dir_.path().string(), dir_ / "config", folder})
        ::chmod(open_to_all.c_str(), 0755);
    // Root may create files anywhere, so the save runs as an ordinary user in a child process;
    // the folder stays root's.
    const bool as_root = ::geteuid() == 0;
    // Without root, the owner's own write permission is taken away instead, which gives the same
    // refusal.
    if (!as_root) ::chmod(folder.c_str(), 0555);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Status 3
        // keeps a failed change of user apart from a failed save, which gives 1.
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(store_theme(AppTheme::Light, notes) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    UserConfig expected = default_config("/s/");
    expected.theme = AppTheme::Light;
    // The shorter theme's text, kept at the old length with blank lines.
    const std::string text = *config_to_toml(expected);
    const std::size_t old_length = config_to_toml(default_config("/s/"))->size();
    EXPECT_EQ(read_file(config_file()), text + std::string(old_length - text.size(), '\n'));
    EXPECT_TRUE(strays().empty());
}

// A lock that its holder keeps without changing the file costs a save about the patience, not
// its change: the save goes on without it, writing a whole file as ever.
TEST_F(SaveTest, ASaveWaitsOnlyAWhileForAnotherCopysLock) {
    ASSERT_TRUE(resolve_data_paths(notes));
    // flock belongs to the open file, not to the process, so a separate open of the lock file
    // within this same process is refused like another copy's.
    const int held = ::open(lock_file_of(config_file()).c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    auto result = store_theme(AppTheme::Light, notes);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(held);
    ASSERT_TRUE(result) << result.error();
    // A shorter wait would mean that the save had ignored the lock.
    EXPECT_GE(waited, lock_patience);
    // Not the ten seconds a holder at work may take, nor anything near: a stuck holder costs a
    // save about the patience, however busy the machine.
    EXPECT_LT(waited, 5 * lock_patience);
    EXPECT_EQ(stored().theme, AppTheme::Light);
    EXPECT_TRUE(strays().empty());
}

// Faults that fail a save and can be mended while the game runs.
struct Fault {
    const char* name;
    // Both receive the path of config.toml. Each make moves the good file or its folder aside and
    // mend moves it back, so the content from before the fault is there again for the next save.
    std::function<void(const std::string&config_file)> make, mend;
};

const Fault mendable_faults[] = {
    {"a folder where the file should be",
     [](const std::string& file) {
         fs::rename(file, file + ".aside");
         fs::create_directory(file);
     },
     [](const std::string& file) {
         fs::remove(file);
         fs::rename(file + ".aside", file);
     }},
    {"a plain file where the settings folder should be",
     [](const std::string& file) {
         const fs::path folder = fs::path(file).parent_path();
         fs::rename(folder, folder.string() + "-aside");
         // Every path below the folder now fails, including those of the lock and of temporary
         // files.
         write_file(folder, "");
     },
     [](const std::string& file) {
         const fs::path folder = fs::path(file).parent_path();
         fs::remove(folder);
         fs::rename(folder.string() + "-aside", folder);
     }},
    {"a stored file that does not load",
     [](const std::string& file) {
         fs::rename(file, file + ".aside");
         // The array is never closed, so this one already fails as TOML.
         write_file(file, "grid_size = [\n");
     },
     [](const std::string& file) { fs::rename(file + ".aside", file); }},
};

// Length and date both follow from secs: record(5) lasts 5 s and is dated 1'700'000'005, so a
// record can be recognised in any list.
Score record(std::uint64_t secs) {
    return {{secs, 0}, {1'700'000'000 + std::int64_t(secs), 0}};
}

// The score is captured by value, because PendingChanges may run the change long after the call
// that made it.
ConfigChange adding(Score score) {
    return [score](UserConfig& c) { record_score_once(c, GridSize::Size3x3, score); };
}

// Changes whose saves failed go, in their order, with the next save that succeeds.
TEST_F(SaveTest, AFailedSaveKeepsItsChangeForTheNextSaveThatSucceeds) {
    for (const Fault& fault : mendable_faults) {
        SCOPED_TRACE(fault.name);
        // Each round starts without a file, as the end of the loop removes it, so this writes
        // defaults with the Ferra theme for the fault to strike.
        ASSERT_TRUE(store_theme(AppTheme::Ferra, notes));
        PendingChanges changes;
        fault.make(config_file());
        EXPECT_FALSE(changes.store(adding(record(5)), notes));
        EXPECT_FALSE(changes.store([](UserConfig& c) { c.grid_size = GridSize::Size4x4; }, notes));
        EXPECT_FALSE(changes.store(adding(record(3)), notes));
        EXPECT_EQ(changes.kept(), 3u);
        fault.mend(config_file());

        // Another copy saves meanwhile; its record is kept too.
        ASSERT_TRUE(store_change(adding(record(9)), notes));
        // The kept changes run first and this one last: the grid size becomes 4x4 and then 6x6.
        auto stored = changes.store([](UserConfig& c) { c.grid_size = GridSize::Size6x6; }, notes);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(changes.kept(), 0u);
        UserConfig expected = default_config("/opt/mivora/sound/");
        expected.theme = AppTheme::Ferra;
        expected.grid_size = GridSize::Size6x6; // the later choice wins
        // Applied as 9, 5, 3 but stored by length, shortest first.
        expected.scores_3x3 = {record(3), record(5), record(9)};
        EXPECT_EQ(*stored, expected);
        // The local variable of the same name hides the fixture's method, hence this->.
        EXPECT_EQ(this->stored(), expected);
        fs::remove(config_file());
    }
}

TEST_F(SaveTest, ChangesKeptAtTheEndAreTriedOnceMore) {
    ASSERT_TRUE(resolve_data_paths(notes));
    PendingChanges changes;
    EXPECT_TRUE(changes.store_kept(notes)) << "nothing kept, nothing to do";
    EXPECT_FALSE(fs::exists(config_file())) << "and nothing written";

    fs::create_directory(config_file());
    ASSERT_FALSE(changes.store(adding(record(4)), notes));
    auto again = changes.store_kept(notes);
    ASSERT_FALSE(again) << "still a folder";
    EXPECT_EQ(again.error(), "保存失败: 配置保存失败：Is a directory");
    // A failed retry neither drops the change nor keeps it a second time.
    EXPECT_EQ(changes.kept(), 1u);
    fs::remove(config_file());
    ASSERT_TRUE(changes.store_kept(notes));
    // With the folder gone there is no stored file, so the kept change is applied to the defaults
    // and its record stands alone.
    EXPECT_EQ(stored().scores_3x3, (ScoreList{record(4)}));
    EXPECT_EQ(changes.kept(), 0u);
}

} // namespace
} // namespace mivora
