#include "sound/mixer.hpp"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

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

std::vector<std::int16_t> samples16(const std::vector<std::byte>& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(Mixer, SumsOverlappingVoicesAndClipsAtFullScale) {
    std::vector<Voice> voices{{sound16({1000, 30000, -30000, 5}), 0},
                              {sound16({-10, 30000, -30000}), 0}};
    std::vector<std::byte> out(4 * 2);
    EXPECT_EQ(mix(voices, mono16, out), 4u);
    EXPECT_EQ(samples16(out), (std::vector<std::int16_t>{990, 32767, -32768, 5}));
    EXPECT_TRUE(voices.empty());
}

TEST(Mixer, CarriesVoicesOverAndSilencesTheRest) {
    std::vector<Voice> voices{{sound16({1, 2, 3, 4, 5}), 0}, {sound16({10}), 0}};
    std::vector<std::byte> out(3 * 2);
    EXPECT_EQ(mix(voices, mono16, out), 3u);
    EXPECT_EQ(samples16(out), (std::vector<std::int16_t>{11, 2, 3}));
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(mix(voices, mono16, out), 2u);
    EXPECT_EQ(samples16(out), (std::vector<std::int16_t>{4, 5, 0}));
    EXPECT_TRUE(voices.empty());
    EXPECT_EQ(mix(voices, mono16, out), 0u);
    EXPECT_EQ(samples16(out), (std::vector<std::int16_t>{0, 0, 0}));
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

    std::vector<Voice> floats{{make(SampleFormat::Float, 0.75f), 0},
                              {make(SampleFormat::Float, 0.5f), 0}};
    mix(floats, {48000, 1, SampleFormat::Float}, out);
    float f = 0;
    std::memcpy(&f, out.data(), 4);
    EXPECT_EQ(f, 1.0f);

    const std::int32_t big = 2'000'000'000;
    std::vector<Voice> ints{{make(SampleFormat::S32, big), 0}, {make(SampleFormat::S32, -5), 0}};
    mix(ints, {48000, 1, SampleFormat::S32}, out);
    std::int32_t i = 0;
    std::memcpy(&i, out.data(), 4);
    EXPECT_EQ(i, big - 5);
    ints = {{make(SampleFormat::S32, big), 0}, {make(SampleFormat::S32, big), 0}};
    mix(ints, {48000, 1, SampleFormat::S32}, out);
    std::memcpy(&i, out.data(), 4);
    EXPECT_EQ(i, INT32_MAX);
}

} // namespace
} // namespace mivora::sound
