#pragma once

// When the latest playback job handed its first frames to ALSA, for the timing program.

#include <atomic>
#include <chrono>

namespace mivora::sound {

inline std::atomic<std::chrono::steady_clock::rep> first_write_time{0};

} // namespace mivora::sound
