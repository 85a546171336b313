#pragma once

#include "sound/decoder_api.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mivora::sound {

// A whole effect, decoded to the format of the output it was made for.
struct Sound {
    std::string path; // the file it was decoded from, to name it when it cannot be played
    OutputFormat format;
    std::vector<std::byte> frames; // interleaved
    std::size_t frame_bytes = 0;

    std::size_t frame_count() const { return frame_bytes ? frames.size() / frame_bytes : 0; }
};

// One effect playing: the sound and the frame of the stream it starts at.
struct Voice {
    std::shared_ptr<const Sound> sound;
    std::uint64_t start = 0;

    std::uint64_t end() const { return start + sound->frame_count(); }
};

// The frames of the stream from `position` on, as many as fit in `out` (whole frames of
// `format`): every voice sounding there summed, clipped at full scale instead of wrapping
// around. Returns how many frames of `out` carry sound, up to the last voice's end; the rest
// is silence.
std::size_t mix(std::span<const Voice> voices, std::uint64_t position, const OutputFormat& format,
                std::span<std::byte> out);

} // namespace mivora::sound
