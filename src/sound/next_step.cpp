#include "sound/next_step.hpp"

#include <algorithm>

namespace mivora::sound {

std::uint64_t lead_frames(const StreamFigures& f) {
    // Where a new effect can take back what waits ahead, 40 ms: a busy machine can keep the sound
    // thread waiting that long. Where it cannot, 20 ms (10 ms ran dry through the pulse plugin,
    // which learns late what the server took). Either way more than the server takes in one
    // cycle, and half a cycle (two periods at the least) more, so that the device holds a whole
    // cycle when the server comes for it, even a little early or twice in a row on a busy machine.
    const std::uint64_t floor = f.takes_back ? f.rate * 40 / 1000 : f.rate * 20 / 1000;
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
        // The device has taken the last effect's last frame: the stream stops, so that the idle
        // program costs nothing; what it still holds is silence. Not while another stream
        // sounds: on PipeWire's PulseAudio server, a stream stopped (which flushes it) while
        // another played cut a piece out of the other's sound; it is kept in silence instead.
        memory.last_taken = 0;
        return {{Step::Action::stop}, memory};
    }
    if (f.room < f.period) {
        // The buffer is full: sleep until the device takes a period or an effect arrives, never
        // inside a write, so that a new effect is mixed in at once.
        return {wait(100, true), memory};
    }
    if (f.written >= f.sound_end && f.takes_back && f.taken != memory.waited_at) {
        // All is written: wait for the device to take the rest, a period at a time, and let it
        // run dry, so that nothing is left in it when it stops.
        memory.waited_at = f.taken;
        return {wait(ms_of(f.period, f.rate) + 1, false), memory};
    }
    const std::uint64_t lead = lead_frames(f);
    // Where the stream cannot take back (through the pulse plugin), the device's position is what
    // the server has asked for, not what it played: on PulseAudio a stream's first run showed
    // nothing taken for a second and a half while the server played what it was given and ran
    // dry between writes. There the player keeps ahead of the clock too: written at least as far
    // as the server can have played since the start, and the lead beyond it.
    const std::uint64_t played = f.takes_back ? 0 : frames_in(f.now - memory.started_at, f.rate);
    const std::uint64_t taken = std::max(f.taken, std::min(played, f.written));
    if (f.written - taken < lead) {
        // Sound, or (when the device took nothing for a period after the last sound) a period of
        // silence: some servers wait for a whole period before taking the rest.
        return {{Step::Action::write}, memory};
    }
    // Written far enough ahead.
    Step step;
    // A server that took nothing for four periods, and for two of its cycles, waits for more than
    // is there before it takes a cycle (PipeWire's PulseAudio server, at a cycle fixed at 1024
    // frames or more): the lead grows by what waits and a period, once a stall, so that a joining
    // effect waits behind no more than it must. Not where the stream takes back: there the device
    // shows what the server takes at once, and PipeWire now and then begins taking a stream just
    // started only a few cycles later, which would keep every joining effect 45 ms behind for the
    // rest of the stream's life.
    if (f.now - memory.progress_at >
        std::max(time_of(4 * f.period, f.rate), time_of(2 * f.cycle, f.rate))) {
        if (!f.takes_back) step.server_waits_for = f.written - f.taken + f.period;
        memory.progress_at = f.now;
        ++memory.stalls;
    }
    if (memory.stalls > 3) {
        // Still nothing taken: the device has stopped (a suspended or stalled server). The loop
        // rests until an effect arrives or a while has passed, a little longer each time, up to a
        // quarter of a second, so that sound goes on soon after the server does. Not on the
        // device: PipeWire's plugin shows it ready all through a stall, as the buffer has room.
        const int rest = std::min(5 << std::min(memory.stalls - 3, 8), 250);
        step.action = Step::Action::wait, step.timeout_ms = rest;
        return {step, memory};
    }
    // Sleep until the device has taken the excess, or an effect arrives. Where the stream cannot
    // take back, silence follows the last sound until the device has taken it all: PipeWire's
    // PulseAudio server waits for a whole cycle before it takes the last frames.
    step.action = Step::Action::wait;
    step.timeout_ms = ms_of(f.written - taken - lead + 1, f.rate) + 1;
    return {step, memory};
}

std::size_t lane_for_new_effects(bool takes_back, std::span<const LaneState> lanes) {
    if (lanes.empty()) return 0;
    const auto resting = std::find_if(lanes.begin(), lanes.end(),
                                      [](const LaneState& lane) { return !lane.running; });
    if (resting != lanes.end()) return static_cast<std::size_t>(resting - lanes.begin());
    if (takes_back) return 0;
    const auto soonest =
        std::min_element(lanes.begin(), lanes.end(),
                         [](const LaneState& a, const LaneState& b) { return a.left < b.left; });
    return static_cast<std::size_t>(soonest - lanes.begin());
}

} // namespace mivora::sound
