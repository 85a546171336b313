/*
 * Backs the game's Environment with the system clocks and libsodium's random numbers, which need
 * sodium_init to have succeeded first.
 */
#include "game/environment.hpp"

#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace mivora {

Environment system_environment() {
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) {
        // Without a working entropy source no board can be shuffled fairly.
        std::fputs("libsodium could not be initialised\n", stderr);
        std::abort();
    }
    return {
        .monotonic_now = [] { return MonotonicClock::now(); },
        .wall_now =
            [] {
                const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
                // Rounds down rather than towards zero, so the nanoseconds stay non-negative: half
                // a second before the epoch gives -1 s and 500,000,000 ns.
                const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
                const auto nanos =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
                return WallTime{secs.count(), std::uint32_t(nanos.count())};
            },
        .random_below = [](std::uint32_t upper) { return randombytes_uniform(upper); },
    };
}

} // namespace mivora
