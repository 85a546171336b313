#pragma once

#include "sound/learned_cycle.hpp"
#include "sound/mixer.hpp"
#include "sound/next_step.hpp"
#include "sound/stream.hpp"
#include "sound/stream_probe.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

namespace mivora::sound {

// The frame where the last of `voices` ends (0: none).
inline std::uint64_t sound_end(std::span<const Voice> voices) {
    std::uint64_t end = 0;
    for (const Voice& voice : voices)
        end = std::max(end, voice.end());
    return end;
}

// One stream and what plays on it: the sound thread's own, once handed to it.
struct Lane {
    std::unique_ptr<Stream> output;
    LearnedCycle cycle;
    std::vector<Voice> voices;  // playing, or ended in what can be taken back
    std::vector<Voice> unheard; // arrived, and not yet written to the device
    bool running = false;
    StreamMemory memory;

    Lane(std::unique_ptr<Stream> opened, const StreamFindings& findings)
        : output(std::move(opened)),
          cycle(output->format().rate, findings.cycle_frames, output->buffer_frames()) {}
    bool active() const { return running || !voices.empty(); }
    // Whether sound is still to be taken from it.
    bool sounding() const {
        return std::any_of(voices.begin(), voices.end(),
                           [&](const Voice& v) { return v.end() > memory.last_taken; });
    }
};

} // namespace mivora::sound
