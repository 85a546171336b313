/*
 * Checks that back_up_config moves a configuration file aside under a name stamped with the given
 * time, without losing an earlier backup. The fixture switches the process to UTC for each test,
 * so that the expected stamp is the same on any machine, and puts the old time zone back
 * afterwards. Files live in a temporary folder belonging to the test.
 */
#include "settings/config_backup.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// 2026-03-04 05:06:07 UTC.
constexpr std::time_t moment = 1'772'600'767;

class ConfigBackup : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied because setenv may invalidate the text from getenv; nullopt marks a variable that
        // was not set and must be unset again.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    void TearDown() override {
        saved_tz_ ? ::setenv("TZ", saved_tz_->c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }
    testing::TempDir dir_;
    std::string config = dir_ / "config.toml";
    // Built from config, so it has to be declared after it.
    std::string stamped = config + ".bak-20260304-050607";

private:
    std::optional<std::string> saved_tz_;
};

TEST_F(ConfigBackup, MovesTheFileBesideItselfByteForByte) {
    static constexpr char bytes[] = "theme = \"Ferra\"\n\xff\xfe\0 not toml\r\n";
    // The length is given because the bytes contain a zero, at which a plain C string would end;
    // the 1 taken off is the closing zero.
    const std::string broken(bytes, sizeof bytes - 1);
    write_file(config, broken);
    const auto backup = back_up_config(config, moment);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(*backup, stamped);
    EXPECT_EQ(read_file(*backup), broken);
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(ConfigBackup, NeverReplacesAnEarlierBackup) {
    write_file(stamped, "first");
    write_file(stamped + "-2", "second");
    write_file(config, "third");
    const auto backup = back_up_config(config, moment);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(*backup, stamped + "-3");
    EXPECT_EQ(read_file(stamped), "first");
    EXPECT_EQ(read_file(stamped + "-2"), "second");
    EXPECT_EQ(read_file(stamped + "-3"), "third");
    // A directory taking the name counts as taken too.
    fs::create_directory(config);
    const auto again = back_up_config(config, moment);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, stamped + "-4");
    EXPECT_TRUE(fs::is_directory(*again));
}

TEST_F(ConfigBackup, AMissingFileFailsAndCreatesNothing) {
    const auto backup = back_up_config(config, moment);
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error(), "No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

} // namespace
} // namespace mivora
