#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace mivora {

// Whole seconds plus nanoseconds below one second, exact to the nanosecond.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
    double seconds() const { return static_cast<double>(secs) + nanos / 1e9; }
};

// A wall-clock moment, in seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
// Seconds are signed like the system clock's; a moment before 1970 cannot be stored.
struct WallTime {
    std::int64_t secs_since_epoch = 0;
    std::uint32_t nanos_since_epoch = 0;

    friend constexpr bool operator==(const WallTime&, const WallTime&) = default;
};

struct Score {
    Duration duration;
    WallTime time;

    friend constexpr bool operator==(const Score&, const Score&) = default;
};

// The records of one board size. Each copy of the program owns its lists outright: saves carry
// only the new record, and a finished save hands back the lists it wrote as a value of their own.
using ScoreList = std::vector<Score>;

// The order lists are kept in: ascending duration, equal durations in the order recorded.
inline bool faster(const Score& a, const Score& b) {
    return a.duration < b.duration;
}

} // namespace mivora
