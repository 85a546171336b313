#pragma once

#include <chrono>
#include <cstdint>

namespace mivora::sound {

// Learns how many frames the sound server takes in one cycle, from how the device's position
// was seen to move. PipeWire's plugin hands a cycle to the server in pieces of at most `piece`
// frames (the stream's `avail_min`), and on a busy machine the sound thread can look between two
// pieces: what it sees taken then is whole pieces of a cycle, and the rest follows. So frames
// taken after whole pieces, sooner than half the time of the largest cycle seen so far, belong
// to the same cycle, and a cycle seen in pieces is still counted whole. A take that is not whole
// pieces ends its cycle: the sound thread wakes at uneven times and can see two cycles close
// together, and counting those as one made joining effects wait behind twice the cycle.
class CycleMeter {
public:
    using Clock = std::chrono::steady_clock;

    CycleMeter(std::uint32_t rate, std::uint64_t piece) : rate_(rate), piece_(piece) {}

    // The device was seen at `at` to have taken `frames` more than when last seen.
    void took(std::uint64_t frames, Clock::time_point at) {
        if (frames == 0) return;
        const auto lasts = std::chrono::nanoseconds(largest_ * 1'000'000'000 / rate_);
        if (cycles_ == 0 || !in_pieces_ || at - cycle_began_ >= lasts / 2) {
            cycle_began_ = at;
            cycle_ = 0;
            ++cycles_;
        }
        cycle_ += frames;
        in_pieces_ = frames % piece_ == 0;
        if (cycle_ > largest_) largest_ = cycle_;
    }

    // The most seen taken in one cycle; 0 until anything was taken.
    std::uint64_t largest() const { return largest_; }
    // How many cycles have begun since the meter was made.
    std::uint64_t cycles() const { return cycles_; }

private:
    std::uint32_t rate_;
    std::uint64_t piece_;
    bool in_pieces_ = false; // whether the last take was whole pieces, so the rest may follow
    Clock::time_point cycle_began_{};
    std::uint64_t cycle_ = 0;
    std::uint64_t largest_ = 0;
    std::uint64_t cycles_ = 0;
};

} // namespace mivora::sound
