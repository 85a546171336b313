#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"
#include "settings/save_config.hpp"
#include "support/scratch_home.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class SaveTest : public testing::ScratchHome {
protected:
    std::ostringstream notes;

    UserConfig stored() {
        auto config = load_config(config_file(), "/unused/");
        EXPECT_TRUE(config) << config.error();
        return config.value_or(UserConfig{});
    }
    // Everything in the configuration folder but the file itself: leftovers of a save.
    std::vector<std::string> strays() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(config_file()).parent_path()))
            if (entry.path().filename() != "config.toml") names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(SaveTest, FirstChoiceWritesTheDefaultsWithThatOneChange) {
    ASSERT_TRUE(store_grid_size(GridSize::Size4x4, notes));
    UserConfig expected = default_config("/opt/mivora/sound/");
    expected.grid_size = GridSize::Size4x4;
    EXPECT_EQ(stored(), expected);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms(0666 & ~mask));
    EXPECT_TRUE(strays().empty());
}

TEST_F(SaveTest, AThemeSaveKeepsEverythingElseOnDisk) {
    ASSERT_TRUE(resolve_data_paths(notes));
    UserConfig config = default_config("/mine/");
    config.right_sound_file = "/home/me/ding.mp3";
    config.grid_size = GridSize::Size6x6;
    config.scores_6x6 = {{{3, 1}, {4, 1}}, {{5, 9}, {2, 6}}};
    write_file(config_file(), "# my notes\nvolume = 3\n" + *config_to_toml(config));
    ::chmod(config_file().c_str(), 0600);

    ASSERT_TRUE(store_theme(AppTheme::Ferra, notes));
    config.theme = AppTheme::Ferra;
    EXPECT_EQ(read_file(config_file()), *config_to_toml(config));
    EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms(0600));
}

TEST_F(SaveTest, AGameSaveWritesTheCopyItCarries) {
    UserConfig config = default_config("/x/");
    config.scores_3x3 = {{{1, 2}, {3, 4}}};
    ASSERT_TRUE(store_config(config, notes));
    EXPECT_EQ(stored(), config);
}

TEST_F(SaveTest, ADirectoryInPlaceOfTheFileFailsWithTheSystemReason) {
    fs::create_directories(config_file());
    for (auto result :
         {store_theme(AppTheme::Light, notes), store_grid_size(GridSize::Size3x3, notes),
          store_config(UserConfig{}, notes)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "保存失败: 配置保存失败：Is a directory");
    }
    EXPECT_TRUE(fs::is_directory(config_file()));
}

TEST_F(SaveTest, AnInvalidStoredFileIsLeftUntouched) {
    ASSERT_TRUE(resolve_data_paths(notes));
    const std::string broken = "grid_size = \"Size7x7\"\n# hand-edited\n";
    write_file(config_file(), broken);
    for (auto result :
         {store_theme(AppTheme::Light, notes), store_grid_size(GridSize::Size3x3, notes)}) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("保存失败: " + config_file() + ": "))
            << result.error();
    }
    EXPECT_EQ(read_file(config_file()), broken);
    EXPECT_TRUE(strays().empty());
}

TEST_F(SaveTest, TextThatCannotBeMadeLeavesTheOldFile) {
    ASSERT_TRUE(store_theme(AppTheme::Light, notes));
    const std::string before = read_file(config_file());
    UserConfig config;
    config.scores_5x5 = {{{1, 0}, {-5, 0}}};
    auto result = store_config(config, notes);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("before 1970"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(SaveTest, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
    ASSERT_TRUE(resolve_data_paths(notes));
    fs::create_directory(dir_ / "dotfiles");
    write_file(dir_ / "dotfiles/mivora.toml", "");
    fs::create_symlink("../../dotfiles/mivora.toml", config_file());

    UserConfig config = default_config("/x/");
    ASSERT_TRUE(save_config(config, config_file()));
    EXPECT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(read_file(dir_ / "dotfiles/mivora.toml"), *config_to_toml(config));
    EXPECT_EQ(fs::directory_iterator(dir_ / "dotfiles")->path().filename(), "mivora.toml");
}

TEST_F(SaveTest, ALinkThatLeadsToItselfFailsWithTheSystemReason) {
    ASSERT_TRUE(resolve_data_paths(notes));
    fs::create_symlink("config.toml", config_file());
    auto result = save_config(default_config("/x/"), config_file());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "配置保存失败：Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(config_file()));
}

TEST_F(SaveTest, AMissingFolderFailsAndCreatesNothing) {
    auto result = save_config(UserConfig{}, dir_ / "gone/config.toml");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "配置保存失败：No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

} // namespace
} // namespace mivora
