#pragma once

#include "sound/cycle_meter.hpp"
#include "sound/tuning.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mivora::sound {

// The most the sound server takes from one stream at once, which the player keeps ahead of: its
// one owner. Raised at once by what is seen (the device taking frames, or the server waiting for
// more than was there); lowered on evidence, so that a few stalls, whose catching up looks like
// one long cycle, do not keep the lead long for the rest of the stream's life. Once the stream has
// run for a window (half a second and eight cycles begun) the figure becomes the most seen in that
// window and the one before it, and never less than what the stream was opened with.
class LearnedCycle {
public:
    using Clock = CycleMeter::Clock;

    // `opened_with`: what the probe found; `most`: the stream's buffer.
    LearnedCycle(std::uint32_t rate, std::size_t opened_with, std::size_t most)
        : meter_(rate), floor_(std::min(opened_with, most)), most_(most), frames_(floor_) {}

    std::size_t frames() const { return frames_; }

    // The device was seen at `at` to have taken `taken` frames since the stream last started.
    void saw(std::uint64_t taken, Clock::time_point at) {
        const std::uint64_t before = meter_.cycles();
        evidence(meter_.saw(taken, at));
        if (last_look_) window_time_ += at - *last_look_;
        last_look_ = at;
        window_cycles_ += meter_.cycles() - before;
        if (window_time_ >= tuning::cycle_window &&
            window_cycles_ >= tuning::cycle_window_least_cycles) {
            frames_ = std::max({floor_, previous_window_, this_window_});
            previous_window_ = this_window_;
            this_window_ = 0;
            window_time_ = {};
            window_cycles_ = 0;
        }
    }

    // The server took nothing until `frames` were waiting.
    void waited_for(std::uint64_t frames) { evidence(frames); }

    // The stream stopped: its next start is not compared with what it took before.
    void restarted() {
        meter_.restart();
        last_look_.reset();
    }

private:
    void evidence(std::uint64_t frames) {
        const auto seen = static_cast<std::size_t>(std::min<std::uint64_t>(frames, most_));
        this_window_ = std::max(this_window_, seen);
        frames_ = std::max(frames_, seen);
    }

    CycleMeter meter_;
    std::size_t floor_;
    std::size_t most_;
    std::size_t frames_;
    std::size_t this_window_ = 0;
    std::size_t previous_window_ = 0;
    Clock::duration window_time_{};
    std::uint64_t window_cycles_ = 0;
    std::optional<Clock::time_point> last_look_;
};

} // namespace mivora::sound
