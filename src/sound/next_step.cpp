#include "sound/next_step.hpp"

#include "sound/tuning.hpp"

#include <algorithm>

namespace mivora::sound {

std::uint64_t lead_frames(const StreamFigures& f) {
    // Longer where a new effect can take back what waits ahead than where it waits behind all of
    // it; and always a whole cycle and half of one more (two periods at the least), so that the
    // device holds a cycle when the server comes for it, even a little early.
    const std::uint64_t floor =
        f.rate * (takes_back(f.drive) ? tuning::lead_ms_taking_back : tuning::lead_ms_queue) / 1000;
    const std::uint64_t cycle = f.cycle + std::max<std::uint64_t>(2 * f.period, f.cycle / 2);
    return std::min(std::max(floor, cycle), f.buffer - f.period);
}

namespace {

int ms_of(std::uint64_t frames, std::uint32_t rate) {
    return static_cast<int>(frames * 1000 / rate);
}

std::chrono::microseconds time_of(std::uint64_t frames, std::uint32_t rate) {
    return std::chrono::microseconds(frames * 1'000'000 / rate);
}

std::uint64_t frames_in(std::chrono::steady_clock::duration time, std::uint32_t rate) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    return us > 0 ? static_cast<std::uint64_t>(us) * rate / 1'000'000 : 0;
}

// Written far enough ahead, by `excess` frames more than the lead: a wait, long or short as the
// device has been seen to take.
Step written_ahead(const StreamFigures& f, StreamMemory& memory, std::uint64_t excess) {
    Step step{Step::Action::wait};
    // Nothing taken for a few periods and two cycles: a stall. Where the stream cannot take back,
    // the server may be waiting for more than is there (pipewire-pulse at long fixed cycles): the
    // cycle learned holds what waits and a period. Where it takes back, the device itself shows
    // what the server takes at once.
    if (f.now - memory.progress_at >
        std::max(time_of(tuning::stall_periods * f.period, f.rate), time_of(2 * f.cycle, f.rate))) {
        if (!takes_back(f.drive)) step.server_waits_for = f.written - f.taken + f.period;
        memory.progress_at = f.now;
        ++memory.stalls;
    }
    if (memory.stalls > tuning::stalls_before_backing_off) {
        // The server has stopped taking: back off on a timer, longer each time up to a quarter of
        // a second, never on the device, which PipeWire's plugin shows ready all through a stall.
        const int shift = std::min(memory.stalls - tuning::stalls_before_backing_off - 1, 7);
        step.timeout_ms =
            std::min(tuning::stall_wait_first_ms << shift, tuning::stall_wait_most_ms);
        return step;
    }
    // Sleep until the device has taken the excess, or an effect arrives.
    step.timeout_ms = ms_of(excess + 1, f.rate) + 1;
    return step;
}

} // namespace

Decision next_step(const StreamFigures& f, const StreamMemory& remembered) {
    StreamMemory memory = remembered;
    if (!f.running || f.taken != memory.last_taken) {
        memory.progress_at = f.now;
        memory.stalls = 0;
    }
    if (!f.running) memory.started_at = f.now;
    memory.last_taken = f.taken;
    const auto wait = [](int ms, bool on_device) {
        return Step{Step::Action::wait, ms, on_device};
    };

    if (f.taken >= f.sound_end && f.written >= f.sound_end && !f.others_sound) {
        // The last frame of sound is taken: the stream stops, so that the idle program costs
        // nothing. Not while another stream sounds: a flush there can cut into the other's sound.
        memory.last_taken = 0;
        return {{Step::Action::stop}, memory};
    }
    if (f.room < f.period) {
        // The buffer is full: sleep until the device takes a period or an effect arrives, never
        // inside a write, so that a new effect is mixed in at once.
        return {wait(tuning::full_buffer_wait_ms, true), memory};
    }
    if (f.written >= f.sound_end && takes_back(f.drive) && f.taken != memory.waited_at) {
        // All is written: wait for the device to take the rest, a period at a time, and let it
        // run dry, so that nothing is left in it when it stops.
        memory.waited_at = f.taken;
        return {wait(ms_of(f.period, f.rate) + 1, false), memory};
    }
    const std::uint64_t lead = lead_frames(f);
    // Where the stream cannot take back, the device's position is what the server asked for, not
    // what it played: the player keeps the lead ahead of the clock since the start as well.
    const std::uint64_t played =
        takes_back(f.drive) ? 0 : frames_in(f.now - memory.started_at, f.rate);
    const std::uint64_t taken = std::max(f.taken, std::min(played, f.written));
    if (f.written - taken < lead) {
        // Sound, or after it silence: some servers take the last frames only with a whole cycle.
        return {{Step::Action::write}, memory};
    }
    const Step step = written_ahead(f, memory, f.written - taken - lead);
    return {step, memory};
}

std::size_t lane_for_new_effects(Drive first, std::span<const LaneState> lanes) {
    if (lanes.empty()) return 0;
    const auto stopped = std::find_if(lanes.begin(), lanes.end(),
                                      [](const LaneState& lane) { return !lane.running; });
    if (stopped != lanes.end()) return static_cast<std::size_t>(stopped - lanes.begin());
    if (takes_back(first)) return 0;
    const auto soonest =
        std::min_element(lanes.begin(), lanes.end(),
                         [](const LaneState& a, const LaneState& b) { return a.left < b.left; });
    return static_cast<std::size_t>(soonest - lanes.begin());
}

} // namespace mivora::sound
