#pragma once

#include "sound/decoder_api.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace mivora::sound {

// A whole effect, decoded to the format of the output it was made for.
struct Sound {
    OutputFormat format;
    std::vector<std::byte> frames; // interleaved
    std::size_t frame_bytes = 0;

    std::size_t frame_count() const { return frame_bytes ? frames.size() / frame_bytes : 0; }
};

// One effect playing: the sound and how far it has got.
struct Voice {
    std::shared_ptr<const Sound> sound;
    std::size_t next_frame = 0;
};

// Sums the next frames of every voice into `out` (whole frames of `format`), clipping at full
// scale instead of wrapping around; advances the voices and removes those that have ended.
// Returns how many frames of `out` carry sound: those of the longest voice, at most all of
// them. The rest of `out` is silence.
std::size_t mix(std::vector<Voice>& voices, const OutputFormat& format, std::span<std::byte> out);

} // namespace mivora::sound
