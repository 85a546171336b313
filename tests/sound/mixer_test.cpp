/*
 * Checks the mixer's sums sample by sample. Each test builds short sounds in memory, places them
 * on the stream as voices with a start frame, mixes a stretch into a byte buffer and compares the
 * samples read back. The value mix returns is checked as well: how many frames of the stretch pass
 * before the last voice in it ends.
 */
#include "sound/mixer.hpp"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <type_traits>

namespace mivora::sound {
namespace {

const OutputFormat mono16{48000, 1, SampleFormat::S16};

std::shared_ptr<const Sound> sound16(std::vector<std::int16_t> samples) {
    auto sound = std::make_shared<Sound>();
    sound->format = mono16;
    sound->frame_bytes = 2;
    sound->frames.resize(samples.size() * 2);
    std::memcpy(sound->frames.data(), samples.data(), sound->frames.size());
    return sound;
}

// Needs an even number of bytes: the vector has room for size / 2 samples, and the copy takes
// every byte.
std::vector<std::int16_t> samples16(const std::vector<std::byte>& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(Mixer, SumsOverlappingVoicesAndClipsAtFullScale) {
    const std::vector<Voice> voices{{sound16({1000, 30000, -30000, 5}), 0},
                                    {sound16({-10, 30000, -30000}), 0}};
    std::vector<std::byte> out(4 * 2);
    EXPECT_EQ(mix(voices, 0, mono16, out), 4u);
    // 1000 - 10 gives 990, the sums of 60000 and -60000 stop at the ends of the 16-bit range, and
    // the last 5 sounds alone because the second voice has ended.
    EXPECT_EQ(samples16(out), (std::vector<std::int16_t>{990, 32767, -32768, 5}));
}

// Each voice sounds from its own start frame of the stream to its end, wherever the mixed
// stretch begins; mixing a stretch again gives the same frames.
TEST(Mixer, VoicesSoundFromTheirStartToTheirEnd) {
    const std::vector<Voice> voices{{sound16({1, 2, 3, 4, 5}), 100}, {sound16({10, 20}), 102}};
    // The cases share this buffer, so mix must overwrite it: position 105 expects zeros where
    // position 103 left 24 and 5.
    std::vector<std::byte> out(3 * 2);
    struct Case {
        std::uint64_t position;
        std::size_t sounding;
        std::vector<std::int16_t> samples;
    };
    // At 101 the first voice gives 2, 3, 4 and the second, starting at 102, gives 0, 10, 20:
    // together 2, 13, 24. At 98 the two silent frames before the first voice count as sounding,
    // hence 3; at 103 the last voice ends after two frames, hence 2.
    for (const Case& c :
         {Case{98, 3, {0, 0, 1}}, Case{100, 3, {1, 2, 13}}, Case{101, 3, {2, 13, 24}},
          Case{103, 2, {24, 5, 0}}, Case{105, 0, {0, 0, 0}}, Case{100, 3, {1, 2, 13}}}) {
        EXPECT_EQ(mix(voices, c.position, mono16, out), c.sounding) << c.position;
        EXPECT_EQ(samples16(out), c.samples) << c.position;
    }
}

TEST(Mixer, WiderFormatsClipOnTheirOwnScale) {
    auto make = [](SampleFormat format, auto value) {
        auto sound = std::make_shared<Sound>();
        sound->format = {48000, 1, format};
        sound->frame_bytes = 4;
        sound->frames.resize(4);
        std::memcpy(sound->frames.data(), &value, 4);
        return sound;
    };
    std::vector<std::byte> out(4);

    const std::vector<Voice> floats{{make(SampleFormat::Float, 0.75f), 0},
                                    {make(SampleFormat::Float, 0.5f), 0}};
    mix(floats, 0, {48000, 1, SampleFormat::Float}, out);
    float f = 0;
    std::memcpy(&f, out.data(), 4);
    EXPECT_EQ(f, 1.0f);

    // The sum 1999999995 has no exact 32-bit float form, so mixing through one would lose the -5.
    const std::int32_t big = 2'000'000'000;
    std::vector<Voice> ints{{make(SampleFormat::S32, big), 0}, {make(SampleFormat::S32, -5), 0}};
    mix(ints, 0, {48000, 1, SampleFormat::S32}, out);
    std::int32_t i = 0;
    std::memcpy(&i, out.data(), 4);
    EXPECT_EQ(i, big - 5);
    ints = {{make(SampleFormat::S32, big), 0}, {make(SampleFormat::S32, big), 0}};
    mix(ints, 0, {48000, 1, SampleFormat::S32}, out);
    std::memcpy(&i, out.data(), 4);
    EXPECT_EQ(i, INT32_MAX);
}

// Two channels in each format the device may take: each channel is summed with its own, the
// later voice starts a frame in, and each sample clips on its own.
template <typename Sample> void check_stereo(SampleFormat format, Sample unit, Sample high) {
    const OutputFormat stereo{48000, 2, format};
    auto make = [&](std::vector<Sample> samples) {
        auto sound = std::make_shared<Sound>();
        sound->format = stereo;
        sound->frame_bytes = 2 * sizeof(Sample);
        sound->frames.resize(samples.size() * sizeof(Sample));
        std::memcpy(sound->frames.data(), samples.data(), sound->frames.size());
        return sound;
    };
    // Left and right differ, so that a swapped or shifted channel shows.
    const Sample minus_high = static_cast<Sample>(-high);
    // Mixed from frame 10, the first frame is the first voice alone: unit, -unit. The next adds
    // (high, 2 * unit) and (3 * unit, unit). The last doubles high on the left and -high on the
    // right, so the channels clip at opposite ends.
    const std::vector<Voice> voices{
        {make({unit, static_cast<Sample>(-unit), high, static_cast<Sample>(2 * unit), high,
               minus_high}),
         10},
        {make({static_cast<Sample>(3 * unit), unit, high, minus_high}), 11}};
    std::vector<std::byte> out(3 * 2 * sizeof(Sample));
    EXPECT_EQ(mix(voices, 10, stereo, out), 3u);
    std::vector<Sample> got(6);
    std::memcpy(got.data(), out.data(), out.size());
    const Sample top =
        std::is_floating_point_v<Sample> ? Sample(1) : std::numeric_limits<Sample>::max();
    const Sample bottom =
        std::is_floating_point_v<Sample> ? Sample(-1) : std::numeric_limits<Sample>::min();
    EXPECT_EQ(got, (std::vector<Sample>{unit, static_cast<Sample>(-unit),
                                        static_cast<Sample>(high + 3 * unit),
                                        static_cast<Sample>(3 * unit), top, bottom}))
        << static_cast<int>(format);
}

TEST(Mixer, TwoChannelsInEveryFormat) {
    check_stereo<std::int16_t>(SampleFormat::S16, 100, 30000);
    check_stereo<std::int32_t>(SampleFormat::S32, 100000, 2'000'000'000);
    // Both values and their sums are exact in binary, so the floats can be compared for equality.
    check_stereo<float>(SampleFormat::Float, 0.0625f, 0.75f);
}

} // namespace
} // namespace mivora::sound
