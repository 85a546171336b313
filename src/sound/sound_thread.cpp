#include "sound/sound_thread.hpp"

#include "sound/thread_step.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <malloc.h>
#include <utility>

namespace mivora::sound {
namespace {

// Whole lines in one write, so lines from several threads never interleave.
void write_line(const std::string& text) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

SoundThread::SoundThread(Mailbox& mailbox, SoundDevice& device,
                         std::chrono::milliseconds rest_after, std::atomic<std::uint64_t>& dropouts)
    : mailbox_(mailbox), device_(device), rest_after_(rest_after), dropouts_(dropouts),
      busy_at_(device.now()) {}

void SoundThread::run() {
    while (pass()) {
    }
}

bool SoundThread::pass() {
    Mail mail = mailbox_.collect();
    if (mail.streams_came) busy_at_ = device_.now();
    std::move(mail.lanes.begin(), mail.lanes.end(), std::back_inserter(lanes_));
    const bool active =
        std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.active(); });
    const Pass next = next_pass({.stopping = mail.stopping,
                                 .streams = !lanes_.empty(),
                                 .arrived = !mail.arrived.empty(),
                                 .active = active,
                                 .idle_for = device_.now() - busy_at_,
                                 .rest_after = rest_after_});
    if (next.drop_arrived) tell_dropped(mail.arrived, "no audio stream");
    switch (next.action) {
    case Pass::Action::end:
        return false;
    case Pass::Action::play:
        busy_at_ = device_.now();
        play(std::move(mail.arrived));
        return true;
    case Pass::Action::rest:
        mailbox_.quiet_unless_arrived();
        if (mailbox_.rest()) return !rest();
        // Held off by a press on its way: it rings when it has handed its effect over.
        device_.wait({}, -1);
        return true;
    case Pass::Action::wait:
        mailbox_.quiet_unless_arrived();
        device_.wait(
            {}, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next.wait).count()));
        return true;
    }
    return true;
}

bool SoundThread::rest() {
    // Every stream closes, the first too: each costs memory and threads in the audio library,
    // which stays loaded (its plugins keep threads and thread-local data of their own).
    lanes_.clear();
    // What the audio library freed with them goes back to the system.
    ::malloc_trim(0);
    return mailbox_.end_at_rest();
}

void SoundThread::play(std::vector<Voice> arrived) {
    place(std::move(arrived));
    LanesOutcome outcome = step_lanes();
    if (outcome.failure)
        recover(*outcome.failure);
    else if (!outcome.acted)
        device_.wait(outcome.waiting_on_device, outcome.timeout_ms);
}

SoundThread::LanesOutcome SoundThread::step_lanes() {
    LanesOutcome outcome;
    for (Lane& lane : lanes_) {
        if (!lane.active()) continue;
        const bool others_sound = std::any_of(lanes_.begin(), lanes_.end(), [&](const Lane& other) {
            return &other != &lane && other.sounding();
        });
        auto step = advance(lane, others_sound);
        if (!step) {
            outcome.failure = step.error();
            return outcome;
        }
        // Written effects are heard: a failure later is not theirs to retry.
        if (step->action == Step::Action::write) retrying_ = false;
        if (step->action != Step::Action::wait) {
            outcome.acted = true;
            continue;
        }
        outcome.timeout_ms = outcome.timeout_ms < 0
                                 ? step->timeout_ms
                                 : std::min(outcome.timeout_ms, step->timeout_ms);
        if (step->on_device) outcome.waiting_on_device.push_back(lane.output.get());
    }
    return outcome;
}

void SoundThread::tell_dropped(const std::vector<Voice>& dropped, const std::string& why) {
    for (const Voice& voice : dropped)
        write_line(voice.sound->path + ": not played: " + why);
}

void SoundThread::place(std::vector<Voice> arrived) {
    const Stream& first = *lanes_.front().output;
    // Sounds decoded for an earlier stream of another format cannot be mixed into this one.
    const auto other_format =
        std::stable_partition(arrived.begin(), arrived.end(),
                              [&](const Voice& v) { return v.sound->format == first.format(); });
    tell_dropped({std::make_move_iterator(other_format), std::make_move_iterator(arrived.end())},
                 "decoded for an audio stream of another format");
    arrived.erase(other_format, arrived.end());
    if (arrived.empty()) return;
    std::vector<LaneState> states;
    for (const Lane& lane : lanes_) {
        const std::uint64_t end = sound_end(lane.voices);
        const std::uint64_t written = lane.output->written();
        states.push_back({lane.active(), end > written ? end - written : 0});
    }
    Lane& lane = lanes_[lane_for_new_effects(first.drive(), states)];
    // A new effect is not queued behind what is buffered: all the device has not taken yet is
    // mixed again, at once, with the new effect in it, where the stream can take it back.
    const Drive before = lane.output->drive();
    if (lane.running) lane.output->take_back(lane.cycle.frames());
    // A take-back that failed made the stream a queue: so do the streams readied beside later.
    if (lane.output->drive() != before) mailbox_.demoted(lane.output->drive());
    lane.unheard.insert(lane.unheard.end(), arrived.begin(), arrived.end());
    for (Voice& voice : arrived) {
        voice.start = lane.output->written();
        lane.voices.push_back(std::move(voice));
    }
}

std::expected<Step, std::string> SoundThread::advance(Lane& lane, bool others_sound) {
    Stream& output = *lane.output;
    const std::uint64_t position = output.written();
    // Nothing is taken back further than the buffer holds.
    std::erase_if(lane.voices,
                  [&](const Voice& v) { return v.end() + output.buffer_frames() <= position; });
    const std::uint64_t end = sound_end(lane.voices);
    const auto taken = output.taken();
    const std::uint64_t underruns = output.underruns();
    const auto room = output.writable();
    // The device ran dry with sound still to write: a gap a player hears.
    if (output.underruns() > underruns && position < end) ++dropouts_;
    if (!taken) return std::unexpected(taken.error());
    if (!room) return std::unexpected(room.error());
    const auto now = device_.now();
    if (lane.running) lane.cycle.saw(*taken, now);

    const auto [step, memory] = next_step({.rate = output.format().rate,
                                           .period = output.period_frames(),
                                           .buffer = output.buffer_frames(),
                                           .cycle = lane.cycle.frames(),
                                           .drive = output.drive(),
                                           .running = lane.running,
                                           .written = position,
                                           .taken = *taken,
                                           .sound_end = end,
                                           .room = *room,
                                           .others_sound = others_sound,
                                           .now = now},
                                          lane.memory);
    lane.memory = memory;
    if (step.server_waits_for > 0) lane.cycle.waited_for(step.server_waits_for);
    if (auto taken_step = take(step, lane, end); !taken_step)
        return std::unexpected(taken_step.error());
    return step;
}

std::expected<void, std::string> SoundThread::take(const Step& step, Lane& lane,
                                                   std::uint64_t end) {
    Stream& output = *lane.output;
    switch (step.action) {
    case Step::Action::stop:
        lane.voices.clear();
        lane.running = false;
        lane.cycle.restarted();
        return output.stop();
    case Step::Action::write: {
        const std::uint64_t position = output.written();
        chunk_.resize(output.period_frames() * output.frame_bytes());
        mix(lane.voices, position, output.format(), chunk_);
        const std::uint64_t before = output.underruns();
        auto written = output.write(chunk_);
        // The device ran dry with sound still to write: a gap a player hears.
        if (output.underruns() > before && position < end) ++dropouts_;
        if (!written) return written;
        lane.unheard.clear();
        lane.running = true;
        return {};
    }
    case Step::Action::wait:
        return {};
    }
    return {};
}

void SoundThread::recover(const std::string& failure) {
    write_line(failure);
    // What was playing is cut. Effects not heard at all yet (say, the first after the sound
    // server was restarted) play on the streams opened anew, if they open now; once.
    std::vector<Voice> unheard;
    for (Lane& lane : lanes_)
        unheard.insert(unheard.end(), lane.unheard.begin(), lane.unheard.end());
    lanes_.clear();
    std::optional<Probed> reopened;
    {
        Lock opening(mailbox_.opening);
        mailbox_.begin_new_set();
        // The device may be back already (a restarted sound server), so that the next effect
        // need not wait for the stream; if not, that effect tries again and reports why it
        // cannot. The streams beside are opened by the next effect pressed, not here.
        if (auto probed = device_.reopen(); probed) {
            mailbox_.note_reopened(*probed->stream, probed->findings);
            reopened = std::move(*probed);
        }
    }
    retrying_ = retry_unheard(reopened.has_value(), retrying_, !unheard.empty());
    if (reopened) lanes_.emplace_back(std::move(reopened->stream), reopened->findings);
    if (retrying_) mailbox_.requeue(std::move(unheard));
}

} // namespace mivora::sound
