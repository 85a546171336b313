#pragma once

// For the timing program: when the device took the first frames of each effect. Off unless
// armed; then the sound thread watches the device after each write until it has taken them.

#include <atomic>
#include <chrono>

namespace mivora::sound {

struct PlaybackProbe {
    std::atomic<bool> armed{false};
    // Effects whose first frames the device has taken, and the time of the latest.
    std::atomic<int> taken{0};
    std::atomic<std::chrono::steady_clock::rep> last_taken{0};
};

inline PlaybackProbe playback_probe;

} // namespace mivora::sound
