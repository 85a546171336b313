/*
 * Checks where the configuration directory, the image folder and the sound folder are looked for,
 * what gets created on the way, and what is reported. The fixture tests point XDG_CONFIG_HOME or
 * HOME into a scratch directory, run the lookup, then compare the returned paths, the directories
 * on disk and the text collected in notes_. The order of sources for the home is covered by a
 * table of cases with a substitute user database; one separate test reads the real database and
 * changes nothing.
 */
#include "settings/data_paths.hpp"
#include "support/scratch_home.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class DataPathsTest : public testing::ScratchHome {
protected:
    // Clears the notes first, so a test that resolves twice compares the messages of the latest
    // call alone.
    std::expected<DataPaths, std::string> resolve() {
        notes_.clear();
        return resolve_data_paths(notes_);
    }

    std::string notes_;
};

struct HomeCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores, and must be unique in the table.
    const char* name;
    std::optional<std::string> xdg; // "$T" stands for the scratch directory
    std::optional<std::string> home;
    std::optional<std::string> account_home;        // what the user database says
    std::optional<std::string> expected_config_dir; // none: no home is found
};

class ConfigHome : public DataPathsTest, public ::testing::WithParamInterface<HomeCase> {};

// The user database is asked through a stand-in, so that no case reaches the real home.
TEST_P(ConfigHome, FollowsTheXdgOrder) {
    const auto& c = GetParam();
    // Replaces a leading "$T" with the scratch path: for /tmp/x, "$T/cfg" becomes "/tmp/x/cfg". A
    // missing value stays missing and an empty one stays empty, because the table tests the two
    // separately.
    const auto expand = [&](std::optional<std::string> text) {
        if (text && text->starts_with("$T")) text = dir_.path().string() + text->substr(2);
        return text;
    };
    set_env("XDG_CONFIG_HOME", expand(c.xdg));
    set_env("HOME", expand(c.home));
    const auto account_home = [&] { return expand(c.account_home); };

    notes_.clear();
    auto paths = resolve_data_paths(notes_, account_home);
    if (!c.expected_config_dir) {
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error(), no_home_error);
        EXPECT_EQ(notes_, "");
        return;
    }
    ASSERT_TRUE(paths) << paths.error();
    // The dereference holds because the case without an expected directory has already returned,
    // and expand keeps a present value present.
    const std::string expected = *expand(c.expected_config_dir);
    EXPECT_EQ(paths->config_dir, expected);
    EXPECT_EQ(paths->config_file, expected + "/config.toml");
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(paths->version, PROJECT_VERSION_TEXT);
}

// In the table std::nullopt means no value at all, while "" is a value that is present but empty;
// both lead to the next source. A relative XDG path is passed over in the same way.
INSTANTIATE_TEST_SUITE_P(
    DataPaths, ConfigHome,
    ::testing::Values(
        HomeCase{"AbsoluteXdg", "$T/cfg", "$T/home", "$T/account", "$T/cfg/mivora"},
        HomeCase{"RelativeXdgFallsBackToHome", "relative/dir", "$T/home", "$T/account",
                 "$T/home/.config/mivora"},
        HomeCase{"EmptyXdgFallsBackToHome", "", "$T/home", "$T/account", "$T/home/.config/mivora"},
        HomeCase{"XdgWithTrailingSlash", "$T/cfg/", "$T/home", "$T/account", "$T/cfg/mivora"},
        HomeCase{"EmptyHomeUsesUserDatabase", std::nullopt, "", "$T/account",
                 "$T/account/.config/mivora"},
        HomeCase{"NoHomeUsesUserDatabase", std::nullopt, std::nullopt, "$T/account",
                 "$T/account/.config/mivora"},
        HomeCase{"RelativeXdgAndNoHomeUseUserDatabase", "relative/dir", std::nullopt, "$T/account",
                 "$T/account/.config/mivora"},
        HomeCase{"NoHomeAnywhereFails", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        HomeCase{"EmptyUserDatabaseHomeFails", std::nullopt, "", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The real lookup, read only: it must give the account's home from the user database.
TEST(UserDatabaseHome, IsTheAccountsHome) {
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(user_database_home(), std::optional<std::string>(account->pw_dir));
}

TEST_F(DataPathsTest, FirstRunCreatesMissingParentsAndSaysSoOnce) {
    set_env("XDG_CONFIG_HOME", dir_ / "fresh/account/.config");
    auto paths = resolve();
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_TRUE(fs::is_directory(dir_ / "fresh/account/.config/mivora"));
    EXPECT_EQ(notes_, "the config root dir is build complete!\n"
                      "the image dir change into /opt/mivora/image complete!\n"
                      "the sound dir change into /opt/mivora/sound complete!\n");
    // Resolving creates the directory but not the configuration file in it.
    EXPECT_FALSE(fs::exists(paths->config_file));

    // The directory exists by now, so its note is gone, while the two about the installed folders
    // come again on every run without local ones.
    ASSERT_TRUE(resolve());
    EXPECT_EQ(notes_, "the image dir change into /opt/mivora/image complete!\n"
                      "the sound dir change into /opt/mivora/sound complete!\n");
}

TEST_F(DataPathsTest, CreatesTheConfigDirWithTheUsualPermissions) {
    set_env("XDG_CONFIG_HOME", dir_.path().string());
    // With this mask a directory requested with mode 0777 ends up as 0755, whatever mask the test
    // was started with. The mask belongs to the whole process, so it is put back before the first
    // assertion, which could leave the test early.
    const mode_t old_mask = ::umask(022);
    auto paths = resolve();
    ::umask(old_mask);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(fs::status(paths->config_dir).permissions(), fs::perms(0755));
}

// Image and sound folders are chosen independently: with only work/image present, sounds still
// come from the installation, and only the folder that falls back is noted.
TEST_F(DataPathsTest, LocalFoldersWinOverTheInstallation) {
    set_env("XDG_CONFIG_HOME", dir_.path().string());
    fs::create_directory(dir_ / "work/image");
    auto paths = resolve();
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->image_dir, dir_ / "work/image/");
    EXPECT_EQ(paths->sound_dir, "/opt/mivora/sound/");
    EXPECT_EQ(notes_, "the config root dir is build complete!\n"
                      "the sound dir change into /opt/mivora/sound complete!\n");

    fs::create_directory(dir_ / "work/sound");
    paths = resolve();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->sound_dir, dir_ / "work/sound/");
    EXPECT_EQ(notes_, "");
}

TEST_F(DataPathsTest, FailsWithTheSystemReasonWhenTheConfigDirCannotBeMade) {
    // A file where the directory should be, and a file where a parent should be.
    write_file(dir_ / "mivora", "");
    write_file(dir_ / "plain", "");
    // The first base makes the target scratch/mivora, which is already a plain file; the second
    // makes it plain/mivora, whose parent is a file. Each gives its own system error, searched for
    // as a part of the message so the surrounding wording may change.
    for (auto [base, reason] : {std::pair{dir_.path().string(), "File exists"},
                                std::pair{dir_ / "plain", "Not a directory"}}) {
        set_env("XDG_CONFIG_HOME", base);
        auto paths = resolve();
        ASSERT_FALSE(paths) << base;
        EXPECT_NE(paths.error().find(reason), std::string::npos) << paths.error();
        EXPECT_EQ(notes_, "");
    }
}

} // namespace
} // namespace mivora
