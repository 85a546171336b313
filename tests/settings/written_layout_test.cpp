/*
 * Checks that the quick reader, read_written_layout, accepts exactly what config_to_toml writes
 * and turns down anything else. Texts made from sample configurations must come back equal through
 * the quick reader, parse_any_layout and load_config. The departures each alter the text of
 * busy_config() in one respect; for them the quick reader must give nothing, and parse_config must
 * agree with parse_any_layout.
 */
#include "settings/config_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mivora {
namespace {

// The departures below search the text of this configuration for certain pieces, so changing a
// value here can leave them without a match.
UserConfig busy_config() {
    UserConfig config = default_config("/s/");
    // Mixes characters that need an escape in a TOML string with multi-byte ones that can stand as
    // they are.
    config.right_sound_file = "quote\" back\\slash\ttab\nline\r \x01 \x1f \x7f 米沃拉 🎉";
    config.grid_size = GridSize::Size6x6;
    config.theme = AppTheme::Ferra;
    // Score 1 yields the "secs = 1" and "nanos = 7" lines that two departures replace.
    for (std::uint64_t i = 0; i < 5; ++i)
        config.scores_3x3.push_back({{i, std::uint32_t(i * 7)}, {std::int64_t(i), 999'999'999}});
    // The largest values TOML's signed 64-bit integers can hold, though the duration's own type
    // could go higher.
    config.scores_6x6.push_back({{std::uint64_t(INT64_MAX), 999'999'999}, {INT64_MAX, 0}});
    config.scores_6x6.push_back({{0, 0}, {0, 0}});
    return config;
}

TEST(WrittenLayout, EverythingTheProgramWritesIsReadQuicklyAndExactly) {
    UserConfig one_list = default_config("/opt/mivora/sound/");
    one_list.scores_5x5.push_back({{12, 500'000'000}, {1'765'000'000, 123}});
    UserConfig all_lists = busy_config();
    all_lists.scores_4x4 = {{{3, 1}, {4, 1}}};
    // Two scores with the same duration that differ only in the nanoseconds of their time, so a
    // reader that mixed up the fields would be noticed.
    all_lists.scores_5x5 = {{{5, 9}, {2, 6}}, {{5, 9}, {2, 7}}};

    // None, one, two and four of the lists are filled here. An empty list is written as "= []" and
    // a filled one as tables, so both forms appear side by side.
    for (const UserConfig& config : {default_config("/s/"), one_list, busy_config(), all_lists}) {
        const std::string text = *config_to_toml(config);
        const auto quick = read_written_layout(text);
        ASSERT_TRUE(quick) << text;
        EXPECT_EQ(*quick, config);
        EXPECT_EQ(parse_any_layout(text), config);
    }
}

// Files larger than the reading window, so that records straddle its edges.
TEST(WrittenLayout, AFileIsReadAWindowAtATimeWithTheSameResult) {
    testing::TempDir dir;
    const std::string file = dir / "config.toml";
    UserConfig long_history = busy_config();
    // Spreads the scores over the four lists, 1,500 to each, on top of those already there.
    for (std::uint64_t i = 0; i < 6'000; ++i)
        long_history.scores(all_grid_sizes[i % 4]).push_back({{i, 7}, {std::int64_t(i), 9}});
    UserConfig long_path = default_config("/s/");
    // One string of over 300,000 characters, so a single line outgrows the window too, not just
    // the file.
    long_path.success_sound_file = "/" + std::string(300'000, 'x') + ".wav";
    long_path.scores_3x3 = {{{1, 2}, {3, 4}}};

    for (const UserConfig& config : {long_history, long_path}) {
        const std::string text = *config_to_toml(config);
        testing::write_file(file, text);
        auto loaded = load_config(file, "/unused/");
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, config);
        EXPECT_EQ(parse_any_layout(text), config);
    }
}

// Changes only the first match, in its own copy of the text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    // Names the piece that was not found; replace() then throws, since npos lies past the end of
    // the text.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

struct Departure {
    // Becomes part of the test's name, so it must be unique and made of letters and digits only.
    const char* name;
    std::string text;
};

class DepartureFromTheLayout : public ::testing::TestWithParam<Departure> {};

// Valid or not, any other text is left to the full reader, which gives the same record or the
// same error as before.
TEST_P(DepartureFromTheLayout, GoesToTheFullReader) {
    const std::string& text = GetParam().text;
    EXPECT_FALSE(read_written_layout(text));
    // Compares whole results: two equal configurations or two equal errors.
    EXPECT_EQ(parse_config(text), parse_any_layout(text));
}

std::string written() {
    return *config_to_toml(busy_config());
}

// Turns "a\nb" into "a\r\nb" and copies other bytes one by one, which leaves multi-byte characters
// intact.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Some departures are still valid TOML, such as a comment or a literal string; others are not,
// such as a leading zero or a key declared twice. The nanos of 1500000007 exceed one second, so
// with secs = 1 they amount to 2 seconds and 500000007 nanoseconds. The changed order of lists
// takes two steps: the inner call removes the scores_4x4 line and the outer one puts it back after
// scores_5x5.
INSTANTIATE_TEST_SUITE_P(
    WrittenLayout, DepartureFromTheLayout,
    ::testing::Values(
        Departure{"Comment", written() + "# mine\n"},
        Departure{"UnknownKey", replaced(written(), "theme = ", "volume = 3\ntheme = ")},
        Departure{"WindowsLineEnds", with_crlf(written())},
        Departure{"NoFinalNewline", written().substr(0, written().size() - 1)},
        Departure{"LeadingZero", replaced(written(), "secs = 1\n", "secs = 01\n")},
        Departure{"CarriedNanos", replaced(written(), "nanos = 7\n", "nanos = 1500000007\n")},
        Departure{"PastSigned64",
                  replaced(written(), "9223372036854775807", "9223372036854775808")},
        Departure{"OtherEscape", replaced(written(), "米沃拉", "\\u00e9")},
        Departure{"LiteralString",
                  replaced(written(), "\"/s/wrong_sound.wav\"", "'/s/wrong_sound.wav'")},
        Departure{"RawTab", replaced(written(), "/s/failed_sound.wav", "a\tb")},
        Departure{"UnknownVariant", replaced(written(), "\"Ferra\"", "\"Mocha\"")},
        Departure{"ListsInAnotherOrder",
                  replaced(replaced(written(), "scores_4x4 = []\n", ""), "scores_5x5 = []\n",
                           "scores_5x5 = []\nscores_4x4 = []\n")},
        Departure{"MissingBlankLine",
                  replaced(written(), "\n\n[scores_3x3.time]", "\n[scores_3x3.time]")},
        Departure{"EmptyListDeclaredTwice",
                  replaced(written(), "scores_4x4 = []\n", "scores_4x4 = []\nscores_4x4 = []\n")}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mivora
