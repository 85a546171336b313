/*
 * Tests reading the configuration file, with parse_config and load_config, and writing it, with
 * config_to_toml. Most refused files are one valid text with a single piece changed, removed or
 * added, so the error can be traced to that piece. The same text is also the exact output expected
 * for the default configuration, which ties the reader and the writer together. Tests that touch
 * the disk use a temporary folder; the others work on strings.
 */
#include "settings/config_file.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace mivora {
namespace {

using testing::TempDir;

constexpr const char* scalar_lines = R"(right_sound_file = "/s/right_sound.wav"
wrong_sound_file = "/s/wrong_sound.wav"
failed_sound_file = "/s/failed_sound.wav"
success_sound_file = "/s/success_sound.wav"
grid_size = "Size5x5"
theme = "KanagawaDragon"
)";

constexpr const char* empty_lists = R"(scores_3x3 = []
scores_4x4 = []
scores_5x5 = []
scores_6x6 = []
)";

std::string valid_file() {
    return std::string(scalar_lines) + empty_lists;
}

// Changes the first match only. If from is missing, the call throws std::out_of_range, so a case
// that no longer fits the valid text fails instead of testing an unchanged file.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Cuts from the key up to and including the line's end. The key has to be present: without a match
// the result would be the whole text twice.
std::string without_line(const std::string& text, const std::string& key) {
    const auto start = text.find(key + " = ");
    return text.substr(0, start) + text.substr(text.find('\n', start) + 1);
}

std::string with_score_4x4(const std::string& entry) {
    return replace(valid_file(), "scores_4x4 = []", "scores_4x4 = [" + entry + "]");
}

// Four different numbers, so that fields read into each other's place would show.
const std::string good_entry = "{ duration = { secs = 1, nanos = 2 }, time = { secs_since_epoch = "
                               "3, nanos_since_epoch = 4 } }";

TEST(LoadConfig, NoFileGivesTheDefaultsAndWritesNothing) {
    TempDir dir;
    const std::string file = dir / "config.toml";
    auto config = load_config(file, "/opt/mivora/sound/");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->grid_size, GridSize::Size5x5);
    EXPECT_EQ(config->theme, AppTheme::KanagawaDragon);
    EXPECT_EQ(config->right_sound_file, "/opt/mivora/sound/right_sound.wav");
    EXPECT_EQ(config->wrong_sound_file, "/opt/mivora/sound/wrong_sound.wav");
    EXPECT_EQ(config->failed_sound_file, "/opt/mivora/sound/failed_sound.wav");
    EXPECT_EQ(config->success_sound_file, "/opt/mivora/sound/success_sound.wav");
    for (GridSize size : all_grid_sizes)
        EXPECT_TRUE(config->scores(size).empty());
    // Reading a missing file must not create it.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(LoadConfig, ADirectoryInPlaceOfTheFileIsRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.toml");
    auto config = load_config(dir / "config.toml", "/x/");
    ASSERT_FALSE(config);
    // The expected message is joined to the folder like a file name, which gives the full path
    // followed by the reason.
    EXPECT_EQ(config.error(), dir / "config.toml: Is a directory");
}

TEST(LoadConfig, AFailureNamesTheFileAndKeepsIt) {
    TempDir dir;
    const std::string file = dir / "config.toml";
    // Valid TOML with a wrong type, so it is the configuration that is refused, and the file must
    // be left as it was.
    testing::write_file(file, "theme = 3\n");
    auto config = load_config(file, "/x/");
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with(file + ": ")) << config.error();
    EXPECT_EQ(testing::read_file(file), "theme = 3\n");
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// error_part need only occur somewhere in the message.
struct BadCase {
    const char* name;
    std::string text;
    std::string error_part;
};

class RefusedFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusedFile, FailsWithAClearReason) {
    auto config = parse_config(GetParam().text);
    ASSERT_FALSE(config) << "accepted";
    EXPECT_NE(config.error().find(GetParam().error_part), std::string::npos) << config.error();
}

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, RefusedFile,
    ::testing::Values(
        BadCase{"EmptyFile", "", "missing key `right_sound_file`"},
        BadCase{"MissingTheme", without_line(valid_file(), "theme"), "missing key `theme`"},
        BadCase{"MissingScoreList", without_line(valid_file(), "scores_3x3"),
                "missing key `scores_3x3`"},
        BadCase{"ThemeInWrongCase", replace(valid_file(), "\"KanagawaDragon\"", "\"light\""),
                "unknown variant \"light\", expected one of Light, KanagawaDragon, "
                "CatppuccinMocha, Ferra"},
        BadCase{"UnknownGridSize", replace(valid_file(), "Size5x5", "Size7x7"),
                "expected one of Size3x3, Size4x4, Size5x5, Size6x6"},
        BadCase{"GridSizeAsNumber", replace(valid_file(), "\"Size5x5\"", "2"),
                "`grid_size`: expected a string"},
        BadCase{"PathNotAString", replace(valid_file(), "\"/s/right_sound.wav\"", "[]"),
                "`right_sound_file`: expected a string"},
        BadCase{"ScoresNotAnArray", replace(valid_file(), "scores_4x4 = []", "scores_4x4 = 1"),
                "`scores_4x4`: expected an array"},
        BadCase{"EntryNotATable", with_score_4x4("1"), "scores_4x4[0]: expected a table"},
        BadCase{"EntryWithoutTime", with_score_4x4("{ duration = { secs = 1, nanos = 2 } }"),
                "scores_4x4[0]: missing key `time`"},
        BadCase{"ExtraKeyInDuration",
                replace(with_score_4x4(good_entry), "nanos = 2", "nanos = 2, millis = 0"),
                "scores_4x4[0].duration: unknown key `millis`"},
        BadCase{"ExtraKeyInTime",
                replace(with_score_4x4(good_entry), "nanos_since_epoch = 4",
                        "nanos_since_epoch = 4, zone = \"UTC\""),
                "scores_4x4[0].time: unknown key `zone`"},
        BadCase{"MissingNanos", replace(with_score_4x4(good_entry), ", nanos = 2", ""),
                "scores_4x4[0].duration: missing key `nanos`"},
        BadCase{"NegativeSeconds", replace(with_score_4x4(good_entry), "secs = 1", "secs = -1"),
                "duration.secs: -1 is out of range"},
        BadCase{"NanosPastUnsigned32",
                replace(with_score_4x4(good_entry), "nanos = 2", "nanos = 4294967296"),
                "duration.nanos: 4294967296 is out of range"},
        BadCase{"FloatSeconds", replace(with_score_4x4(good_entry), "secs = 1", "secs = 1.5"),
                "duration.secs: expected an integer"},
        BadCase{"TimeCarryPastTheClock",
                replace(with_score_4x4(good_entry), "secs_since_epoch = 3, nanos_since_epoch = 4",
                        "secs_since_epoch = 9223372036854775807, nanos_since_epoch = 1000000000"),
                "beyond the largest representable clock value"},
        BadCase{"DurationCarryPastSignedSeconds",
                replace(with_score_4x4(good_entry), "secs = 1, nanos = 2",
                        "secs = 9223372036854775807, nanos = 1000000000"),
                "scores_4x4[0].duration: longer than the file can hold"},
        BadCase{"SyntaxError", valid_file() + "theme = \n", "TOML parse error at line 11"},
        BadCase{"TableHeaderWithoutKey", valid_file() + "[$scores_5x5]]\n", "saw '$'"},
        BadCase{"NonAsciiOutsideStrings", valid_file() + "\xCF\xBB = 1\n", "line 11, column 1"},
        BadCase{"NotUtf8", replace(valid_file(), "/s/right", "/s/\xff"), "not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseConfig, AcceptsAnyLayoutAndIgnoresUnknownOuterKeys) {
    // Starts with a byte order mark. The unknown key notes has to be read properly to be skipped:
    // it holds nested arrays, a bracket inside a string, and a multi-line string that ends in two
    // quotes of its own. The known keys come in another order and with other kinds of quotes.
    // Beside duration and time the unknown key rank is ignored, whereas inside those two tables an
    // unknown key is refused.
    const std::string text = "\xEF\xBB\xBF# written by hand, ϻ é\n"
                             R"(notes = [
  [+1, '''é''', """ϻ"""""],
  ["[", { a = 'ϻ' }]]
)"
                             "volume = 3\n"
                             "theme = 'Ferra'\n"
                             "grid_size = \"Size3x3\"\n"
                             "right_sound_file = 'r.mp3'\n"
                             "wrong_sound_file = \"\"\"w.ogg\"\"\"\n"
                             "failed_sound_file = \"f\\u00e9.wav\"\n"
                             "success_sound_file = \"s.flac\"\n"
                             "scores_3x3 = [" +
                             good_entry +
                             "]\n"
                             "scores_4x4 = []\nscores_5x5 = []\n"
                             "[[scores_6x6]]\nrank = 1\n"
                             "duration = { secs = 2, nanos = 1500000000 }\n"
                             "[scores_6x6.time]\nnanos_since_epoch = 0\nsecs_since_epoch = 5\n";
    auto config = parse_config(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->theme, AppTheme::Ferra);
    EXPECT_EQ(config->grid_size, GridSize::Size3x3);
    EXPECT_EQ(config->right_sound_file, "r.mp3");
    EXPECT_EQ(config->wrong_sound_file, "w.ogg");
    EXPECT_EQ(config->failed_sound_file, "f\xC3\xA9.wav");
    EXPECT_EQ(config->scores_3x3, (ScoreList{{{1, 2}, {3, 4}}}));
    // 1.5e9 nanoseconds are carried into the seconds: 3.5 s.
    EXPECT_EQ(config->scores_6x6, (ScoreList{{{3, 500'000'000}, {5, 0}}}));
}

UserConfig sample_config() {
    UserConfig config = default_config("/opt/mivora/sound/");
    // One record of 12.5 s, enough to make the writer produce tables.
    config.scores_5x5.push_back({{12, 500'000'000}, {1'765'000'000, 123}});
    return config;
}

TEST(ConfigToToml, DefaultsAreSixScalarLinesThenFourEmptyLists) {
    auto text = config_to_toml(default_config("/s/"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, valid_file());
}

TEST(ConfigToToml, WritesScoreListsAsArraysOfTables) {
    auto text = config_to_toml(sample_config());
    ASSERT_TRUE(text) << text.error();
    // The list with a record comes last, after the empty 6 × 6 list. In TOML a plain key that
    // follows a table header belongs to that table, so scores_6x6 written after the 5 × 5 record
    // would become part of its time.
    EXPECT_EQ(*text, R"(right_sound_file = "/opt/mivora/sound/right_sound.wav"
wrong_sound_file = "/opt/mivora/sound/wrong_sound.wav"
failed_sound_file = "/opt/mivora/sound/failed_sound.wav"
success_sound_file = "/opt/mivora/sound/success_sound.wav"
grid_size = "Size5x5"
theme = "KanagawaDragon"
scores_3x3 = []
scores_4x4 = []
scores_6x6 = []

[[scores_5x5]]

[scores_5x5.duration]
secs = 12
nanos = 500000000

[scores_5x5.time]
secs_since_epoch = 1765000000
nanos_since_epoch = 123
)");
}

TEST(ConfigToToml, RoundTripKeepsEveryValueAndOrder) {
    UserConfig config = default_config("/s/");
    // Mixes what must be escaped in a TOML string, such as quotes, backslashes, line ends and
    // control characters, with text of two scripts and an emoji.
    config.right_sound_file = "quote\" back\\slash\ttab\nline \x01 \x7f 米沃拉 🎉";
    config.grid_size = GridSize::Size6x6;
    config.theme = AppTheme::CatppuccinMocha;
    // Durations fall from 10 s to 6 s, so a writer or reader that sorted the list would be caught.
    // 999,999,999 is the largest count of nanoseconds that is not carried into the seconds.
    for (std::uint64_t i = 0; i < 5; ++i)
        config.scores_4x4.push_back(
            {{10 - i, std::uint32_t(i * 7)}, {std::int64_t(i), 999'999'999}});
    // The largest values that still fit: one more second would be refused, as the next test shows.
    config.scores_6x6.push_back({{std::uint64_t(INT64_MAX), 999'999'999}, {INT64_MAX, 0}});

    auto text = config_to_toml(config);
    ASSERT_TRUE(text) << text.error();
    auto back = parse_config(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
}

TEST(ConfigToToml, RefusesWhatTomlCannotHold) {
    UserConfig bad_path = sample_config();
    // A lone first byte of a two-byte UTF-8 character.
    bad_path.wrong_sound_file = "/s/\xC3";
    UserConfig before_1970 = sample_config();
    before_1970.scores_5x5[0].time.secs_since_epoch = -1;
    UserConfig huge_duration = sample_config();
    // One past the signed 64-bit range of a TOML integer, though the unsigned field can hold it.
    huge_duration.scores_5x5[0].duration.secs = std::uint64_t(INT64_MAX) + 1;

    // Each configuration has a single fault, so its reason cannot be hidden by another.
    for (auto [config, reason] :
         {std::pair{bad_path, "wrong_sound_file is not valid UTF-8"},
          std::pair{before_1970, "scores_5x5[0]: a completion time before 1970"},
          std::pair{huge_duration, "cannot be written"}}) {
        auto text = config_to_toml(config);
        ASSERT_FALSE(text) << reason;
        EXPECT_NE(text.error().find(reason), std::string::npos) << text.error();
    }
}

} // namespace
} // namespace mivora
