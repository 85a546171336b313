#pragma once

#include "settings/user_config.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace mivora {

using MonotonicClock = std::chrono::steady_clock;

// The clocks and random source the game reads, passed in so that tests can fix them.
struct Environment {
    std::function<MonotonicClock::time_point()> monotonic_now;
    std::function<WallTime()> wall_now;
    // A uniform draw from 0 to upper - 1.
    std::function<std::uint32_t(std::uint32_t upper)> random_below;
};

// The system's clocks and a cryptographic random source seeded by the operating system.
Environment system_environment();

} // namespace mivora
