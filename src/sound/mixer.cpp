/*
 * Mixes the voices that overlap a stretch of the stream into one output buffer. mix() picks the
 * sample type and a type for the sums from the format; mix_as() adds each voice's overlapping part
 * to a zeroed array of sums, then clips and writes out the totals. Each voice's sound must already
 * be in the output's format, since nothing here converts or checks it.
 */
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
        // The limits are held in the wide type so the comparison comes before the narrowing: two
        // 16-bit samples of 30000 and 10000 sum to 40000 and come out as 32767.
        constexpr Sum low = std::numeric_limits<Sample>::min();
        constexpr Sum high = std::numeric_limits<Sample>::max();
        return static_cast<Sample>(std::clamp(sum, low, high));
    }
}

// Sums in a wider type, so that clipping happens once, on the total.
template <typename Sample, typename Sum>
std::size_t mix_as(std::span<const Voice> voices, std::uint64_t position, unsigned channels,
                   std::span<std::byte> out) {
    // Needs at least one channel. 4096 bytes of 16-bit stereo make 4096 / 2 / 2 = 1024 frames.
    const std::size_t out_frames = out.size() / sizeof(Sample) / channels;
    std::vector<Sum> sums(out_frames * channels, Sum{});
    std::size_t sounding = 0;
    for (const Voice& voice : voices) {
        // Both ranges exclude their end, so a voice ending exactly at `position` adds nothing;
        // skipping it also keeps the subtractions below from wrapping around.
        if (voice.end() <= position || voice.start >= position + out_frames) continue;
        // Where the voice begins in `out`, and where `out` begins in the voice.
        const std::size_t into = voice.start > position ? voice.start - position : 0;
        const std::size_t from = voice.start < position ? position - voice.start : 0;
        // With position 1000 and 512 frames of output, a voice of 100 frames starting at 1200
        // gives into 200, from 0 and frames min(312, 100) = 100, so sound reaches frame 300.
        const std::size_t frames = std::min(out_frames - into, voice.sound->frame_count() - from);
        const std::byte* samples = voice.sound->frames.data() + from * channels * sizeof(Sample);
        for (std::size_t i = 0; i < frames * channels; ++i) {
            Sample sample;
            // Copied out because a byte buffer may not be read through a Sample pointer under the
            // aliasing rules.
            std::memcpy(&sample, samples + i * sizeof(Sample), sizeof(Sample));
            sums[into * channels + i] += sample;
        }
        sounding = std::max(sounding, into + frames);
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Sample sample = clip<Sample>(sums[i]);
        std::memcpy(out.data() + i * sizeof(Sample), &sample, sizeof(Sample));
    }
    return sounding;
}

} // namespace

std::size_t mix(std::span<const Voice> voices, std::uint64_t position, const OutputFormat& format,
                std::span<std::byte> out) {
    switch (format.format) {
    case SampleFormat::S16:
        return mix_as<std::int16_t, std::int32_t>(voices, position, format.channels, out);
    case SampleFormat::S32:
        return mix_as<std::int32_t, std::int64_t>(voices, position, format.channels, out);
    case SampleFormat::Float:
        return mix_as<float, float>(voices, position, format.channels, out);
    }
    return 0;
}

} // namespace mivora::sound
