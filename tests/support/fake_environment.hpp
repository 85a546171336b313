#pragma once

#include "game/environment.hpp"

#include <chrono>
#include <deque>
#include <memory>

namespace mivora::testing {

// Clocks that move only when told and a random source that replays scripted draws
// (drawing 0 once the script runs out).
struct FakeWorld {
    MonotonicClock::time_point monotonic{std::chrono::hours(1)};
    WallTime wall{1'700'000'000, 0};
    std::deque<std::uint32_t> draws;

    void advance(std::chrono::nanoseconds step) {
        monotonic += step;
        const auto total = wall.nanos_since_epoch + step.count();
        wall.secs_since_epoch += total / 1'000'000'000;
        wall.nanos_since_epoch = std::uint32_t(total % 1'000'000'000);
    }
};

inline Environment environment_of(const std::shared_ptr<FakeWorld>& world) {
    return {
        .monotonic_now = [world] { return world->monotonic; },
        .wall_now = [world] { return world->wall; },
        .random_below =
            [world](std::uint32_t upper) {
                if (world->draws.empty()) return std::uint32_t{0};
                const auto draw = world->draws.front() % upper;
                world->draws.pop_front();
                return draw;
            },
    };
}

} // namespace mivora::testing
