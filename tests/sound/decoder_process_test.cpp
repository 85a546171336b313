// What the program makes of a decoder's answer, which it does not trust.
#include "sound/decoder_process.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace mivora::testing {
namespace {

using sound::printable_line;

const std::string replaced = "\xef\xbf\xbd";

TEST(PrintableLine, ReplacesControlsAndBrokenUtf8AndKeepsTheRest) {
    const struct {
        std::string text, line;
    } cases[] = {
        {"tone.wav: no audio format recognised", "tone.wav: no audio format recognised"},
        {"/home/玩家/声音/对.wav: 无法解码 🎉", "/home/玩家/声音/对.wav: 无法解码 🎉"},
        {"line\nforged line\r\n", "line" + replaced + "forged line" + replaced + replaced},
        {"\x1b]0;title\x07\x1b[2J", replaced + "]0;title" + replaced + replaced + "[2J"},
        {std::string("nul\0tab\tdel\x7f", 12),
         "nul" + replaced + "tab" + replaced + "del" + replaced},
        {"c1 \xc2\x9b"
         "31m \xc2\x85 but \xc2\xa0 and \xc2\xa9 stay",
         "c1 " + replaced + "31m " + replaced + " but \xc2\xa0 and \xc2\xa9 stay"},
        {"lone \xff, cut \xe7\x8e, continuation \x80",
         "lone " + replaced + ", cut " + replaced + replaced + ", continuation " + replaced},
        {"overlong \xc0\xaf \xe0\x80\xaf, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80",
         "overlong " + replaced + replaced + " " + replaced + replaced + replaced + ", surrogate " +
             replaced + replaced + replaced + ", past " + replaced + replaced + replaced +
             replaced},
        {"", ""},
    };
    for (const auto& [text, line] : cases)
        EXPECT_EQ(printable_line(text), line) << text;
}

// At most `most` characters, counted as characters: a Chinese text is not cut within one.
TEST(PrintableLine, IsCutAtTheLongestText) {
    EXPECT_EQ(printable_line(std::string(1000000, 'a')),
              std::string(sound::longest_decoder_text, 'a') + "…");
    EXPECT_EQ(printable_line("声音文件", 2), "声音…");
    EXPECT_EQ(printable_line("声音", 2), "声音");
}

std::vector<std::byte> floats(std::initializer_list<float> samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), std::data(samples), bytes.size());
    return bytes;
}

TEST(PlayableFrames, NonFiniteSamplesAreSilence) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    auto frames = floats({0.5f, std::nanf(""), -inf, inf, -0.25f, 1e30f});
    sound::make_playable(frames, {48000, 2, sound::SampleFormat::Float});
    EXPECT_EQ(frames, floats({0.5f, 0, 0, 0, -0.25f, 1e30f}));
}

TEST(PlayableFrames, AreWholeFrames) {
    std::vector<std::byte> frames(4 * 7 + 3, std::byte{1});
    sound::make_playable(frames, {48000, 2, sound::SampleFormat::S16});
    EXPECT_EQ(frames.size(), 4u * 7);
    frames.resize(24 * 2 + 23);
    sound::make_playable(frames, {44100, 6, sound::SampleFormat::S32});
    EXPECT_EQ(frames.size(), 24u * 2);
}

} // namespace
} // namespace mivora::testing
