#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mivora::sound {

// Learns the most the sound server takes from the stream at once (in one cycle, or in cycles
// run back to back when it fell behind), from where the device's position was seen to be and
// when. Frames taken between two looks count as taken at once where they came within a third of
// the time they last: a cycle seen in pieces counts whole, and cycles on time never add up,
// however the sound thread happens to look. Each figure rests on frames and times seen, never on
// what was learned before, so what is learned cannot feed on itself.
class CycleMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit CycleMeter(std::uint32_t rate) : rate_(rate) {}

    // The device was seen at `at` to have taken `taken` frames since the stream last started.
    // Returns the most this look shows taken at once (0: nothing).
    std::uint64_t saw(std::uint64_t taken, Clock::time_point at) {
        std::uint64_t at_once = 0;
        const Look& last = looks_[(next_ + size - 1) % size];
        if (count_ > 0 && taken < last.taken) restart();
        if (count_ > 0) {
            if (taken == last.taken) {
                moved_ = false;
            } else {
                if (!moved_) ++cycles_;
                moved_ = true;
                for (std::size_t back = 1; back <= count_; ++back) {
                    const Look& before = looks_[(next_ + size - back) % size];
                    const std::uint64_t frames = taken - before.taken;
                    const auto seconds = std::chrono::duration<double>(at - before.at).count();
                    if (3 * seconds * rate_ < static_cast<double>(frames))
                        at_once = std::max(at_once, frames);
                }
                largest_ = std::max(largest_, at_once);
            }
        }
        looks_[next_] = {at, taken};
        next_ = (next_ + 1) % size;
        if (count_ < size) ++count_;
        return at_once;
    }

    // The stream stopped: what it takes next counts from 0, and no earlier look is compared.
    void restart() {
        count_ = 0;
        next_ = 0;
        moved_ = false;
    }

    // The most seen taken at once; 0 until anything was.
    std::uint64_t largest() const { return largest_; }
    // How many times the device began taking after a look that found it had taken nothing.
    std::uint64_t cycles() const { return cycles_; }

private:
    struct Look {
        Clock::time_point at;
        std::uint64_t taken = 0;
    };
    // The pieces of one cycle are handed over within moments, so a few looks hold them all.
    static constexpr std::size_t size = 32;

    std::uint32_t rate_;
    std::array<Look, size> looks_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    bool moved_ = false;
    std::uint64_t largest_ = 0;
    std::uint64_t cycles_ = 0;
};

} // namespace mivora::sound
