#pragma once

#include <chrono>
#include <cstdint>

namespace mivora::sound {

// Learns how many frames the sound server takes in one cycle, from how the device's position
// was seen to move. A server takes a cycle in pieces (PipeWire's plugin hands over at most
// `avail_min` frames at a time), and on a busy machine the sound thread can look between two
// pieces: what it sees taken then is part of a cycle. Frames taken sooner after the first
// piece than half the time of the largest cycle seen so far belong to the same cycle, since the
// server comes a whole cycle later for the next; so a cycle seen in pieces is still counted whole.
// Cycles a server takes one right after another when it fell behind may count as one, up to two
// cycles: more than the cycle only delays a joining effect a little, less would let the server find
// the device short.
class CycleMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit CycleMeter(std::uint32_t rate) : rate_(rate) {}

    // The device was seen at `at` to have taken `frames` more than when last seen.
    void took(std::uint64_t frames, Clock::time_point at) {
        if (frames == 0) return;
        const auto lasts = std::chrono::nanoseconds(largest_ * 1'000'000'000 / rate_);
        if (cycles_ == 0 || at - cycle_began_ >= lasts / 2) {
            cycle_began_ = at;
            cycle_ = 0;
            ++cycles_;
        }
        cycle_ += frames;
        if (cycle_ > largest_) largest_ = cycle_;
    }

    // The most seen taken in one cycle; 0 until anything was taken.
    std::uint64_t largest() const { return largest_; }
    // How many cycles have begun since the meter was made.
    std::uint64_t cycles() const { return cycles_; }

private:
    std::uint32_t rate_;
    Clock::time_point cycle_began_{};
    std::uint64_t cycle_ = 0;
    std::uint64_t largest_ = 0;
    std::uint64_t cycles_ = 0;
};

} // namespace mivora::sound
