#include "sound/mixer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace mivora::sound {
namespace {

template <typename Sample, typename Sum> Sample clip(Sum sum) {
    if constexpr (std::is_floating_point_v<Sample>) {
        return static_cast<Sample>(std::clamp<Sum>(sum, -1, 1));
    } else {
        constexpr Sum low = std::numeric_limits<Sample>::min();
        constexpr Sum high = std::numeric_limits<Sample>::max();
        return static_cast<Sample>(std::clamp(sum, low, high));
    }
}

// Sums in a wider type, so that clipping happens once, on the total.
template <typename Sample, typename Sum>
std::size_t mix_as(std::vector<Voice>& voices, unsigned channels, std::span<std::byte> out) {
    const std::size_t out_samples = out.size() / sizeof(Sample);
    const std::size_t out_frames = out_samples / channels;
    std::vector<Sum> sums(out_frames * channels, Sum{});
    std::size_t sounding = 0;
    for (Voice& voice : voices) {
        const std::size_t frames =
            std::min(out_frames, voice.sound->frame_count() - voice.next_frame);
        const std::byte* from =
            voice.sound->frames.data() + voice.next_frame * channels * sizeof(Sample);
        for (std::size_t i = 0; i < frames * channels; ++i) {
            Sample sample;
            std::memcpy(&sample, from + i * sizeof(Sample), sizeof(Sample));
            sums[i] += sample;
        }
        voice.next_frame += frames;
        sounding = std::max(sounding, frames);
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Sample sample = clip<Sample>(sums[i]);
        std::memcpy(out.data() + i * sizeof(Sample), &sample, sizeof(Sample));
    }
    std::erase_if(
        voices, [](const Voice& voice) { return voice.next_frame >= voice.sound->frame_count(); });
    return sounding;
}

} // namespace

std::size_t mix(std::vector<Voice>& voices, const OutputFormat& format, std::span<std::byte> out) {
    switch (format.format) {
    case SampleFormat::S16:
        return mix_as<std::int16_t, std::int32_t>(voices, format.channels, out);
    case SampleFormat::S32:
        return mix_as<std::int32_t, std::int64_t>(voices, format.channels, out);
    case SampleFormat::Float:
        return mix_as<float, float>(voices, format.channels, out);
    }
    return 0;
}

} // namespace mivora::sound
