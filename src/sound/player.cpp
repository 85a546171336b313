#include "sound/player.hpp"

#include "sound/tuning.hpp"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace mivora {

using namespace sound;

namespace {

// Whole lines in one write, so lines from several threads never interleave.
void write_line(const std::string& text) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

SoundPlayer::SoundPlayer(std::chrono::milliseconds rest_after)
    : rest_after_(rest_after), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SoundPlayer::~SoundPlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_sound_thread();
    if (preparing_.joinable()) preparing_.join();
    if (sound_thread_.joinable()) sound_thread_.join();
    ::close(wake_);
}

void SoundPlayer::start_sound_thread() {
    std::lock_guard lock(mutex_);
    if (sound_thread_running_ || stopping_) return;
    // One that ended at rest has let go of the mutex for the last time: it is gone in moments.
    if (sound_thread_.joinable()) sound_thread_.join();
    sound_thread_running_ = true;
    sound_thread_ = std::thread([this] { run(); });
}

void SoundPlayer::prepare(std::vector<std::string> paths) {
    start_sound_thread();
    if (preparing_.joinable()) preparing_.join();
    preparing_ = std::thread([this, paths = std::move(paths)] {
        // A failure here is reported by each effect when it is played.
        auto format = output_format();
        if (!format) return;
        for (const auto& path : paths) {
            auto sound = effects_.get(path, *format);
            // A press that came while this decoded the effect sounds now, if it came moments ago.
            if (take_late_presses(path) && sound) hand_over(*sound);
        }
        open_streams_beside();
        // Opening the output and decoding leave freed memory behind in this thread's share of
        // the heap (the sound configuration read, the decoder's output as it came): handed back
        // now, once, instead of being kept for the life of the program.
        ::malloc_trim(0);
    });
}

void SoundPlayer::wait_until_prepared() {
    if (preparing_.joinable()) preparing_.join();
}

bool SoundPlayer::take_late_presses(const std::string& path) {
    const auto recent = std::chrono::steady_clock::now() - tuning::late_press_limit;
    std::lock_guard lock(mutex_);
    bool any = false;
    std::erase_if(late_presses_, [&](const LatePress& press) {
        if (press.path == path && press.at >= recent) any = true;
        return press.path == path || press.at < recent;
    });
    return any;
}

void SoundPlayer::hand_over(std::shared_ptr<const Sound> sound) {
    {
        std::lock_guard lock(mutex_);
        incoming_.push_back(Voice{std::move(sound), 0});
        busy_ = true;
    }
    wake_sound_thread();
}

// The frame where the last of `voices` ends (0: none).
std::uint64_t sound_end(std::span<const Voice> voices) {
    std::uint64_t end = 0;
    for (const Voice& voice : voices)
        end = std::max(end, voice.end());
    return end;
}

SoundPlayer::Lane::Lane(std::unique_ptr<AlsaOutput> opened, const StreamFindings& findings)
    : output(std::move(opened)),
      cycle(output->format().rate, findings.cycle_frames, output->buffer_frames()) {}

void SoundPlayer::note_first(const AlsaOutput& first, const StreamFindings& findings) {
    findings_ = findings;
    format_ = first.format();
    streams_open_ = 1;
    first_drive_ = first.drive();
    // Only a server mixes streams: a card would be busy, and the file plugin would start its
    // file anew.
    beside_wanted_ = reaches_a_server(first.drive());
    beside_failures_ = 0;
}

std::expected<OutputFormat, std::string> SoundPlayer::output_format() {
    {
        std::lock_guard lock(mutex_);
        if (findings_) return format_;
    }
    std::lock_guard opening(opening_);
    {
        std::lock_guard lock(mutex_);
        if (findings_) return format_;
    }
    auto opened = AlsaOutput::open();
    if (!opened) return std::unexpected(opened.error());
    const auto findings = probe(*opened);
    if (!findings) return std::unexpected(findings.error());
    const OutputFormat format = opened->format();
    {
        std::lock_guard lock(mutex_);
        note_first(*opened, *findings);
        opened_.push_back({std::make_unique<AlsaOutput>(std::move(*opened)), set_});
    }
    wake_sound_thread();
    return format;
}

void SoundPlayer::open_streams_beside() {
    // A press never waits for another thread opening streams.
    std::unique_lock opening(opening_, std::try_to_lock);
    if (!opening.owns_lock()) return;
    StreamFindings findings;
    OutputFormat format;
    Drive first = Drive::card;
    std::uint64_t set = 0;
    {
        std::lock_guard lock(mutex_);
        if (!beside_wanted_ || !findings_) return;
        beside_wanted_ = false;
        findings = *findings_, format = format_, first = first_drive_, set = set_;
    }
    // Opened one after another, each readied as the first was found to need, with the first
    // playing meanwhile.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (set != set_ || streams_open_ > tuning::streams_beside) return;
        }
        auto beside = AlsaOutput::open();
        const auto fits = [&] {
            return beside->format() == format && reaches_a_server(beside->drive());
        };
        std::expected<void, std::string> readied;
        if (beside && fits()) readied = ready_like(*beside, findings, first);
        if (!beside || !readied || !fits()) {
            // One that fails to open, or differs from the first, is tried again by the next
            // press, a few times at the most.
            std::lock_guard lock(mutex_);
            beside_wanted_ = set == set_ && ++beside_failures_ < tuning::beside_tries;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (set != set_) return;
            opened_.push_back({std::make_unique<AlsaOutput>(std::move(*beside)), set});
            ++streams_open_;
        }
        wake_sound_thread();
    }
}

std::expected<void, std::string> SoundPlayer::play(const std::string& path) {
    // The output first: on a machine without one, nothing else needs to be looked at.
    auto format = output_format();
    if (!format) return std::unexpected(format.error());
    auto found = effects_.find_or_decode(path, *format);
    if (std::holds_alternative<EffectCache::Decoding>(found)) {
        // Another thread is decoding this effect: the press neither waits for it nor holds its
        // thread, and sounds when the decode ends, if that is moments later.
        std::lock_guard lock(mutex_);
        late_presses_.push_back({path, std::chrono::steady_clock::now()});
        return {};
    }
    auto& sound = std::get<EffectCache::Result>(found);
    // The presses that came while this one decoded the effect are heard in it.
    take_late_presses(path);
    if (!sound) return std::unexpected(sound.error());
    hand_over(std::move(*sound));
    // The streams beside a stream opened anew, once this effect plays.
    open_streams_beside();
    return {};
}

void SoundPlayer::wait_until_quiet() {
    std::unique_lock lock(mutex_);
    quiet_.wait(lock, [&] { return !busy_ && incoming_.empty(); });
}

bool SoundPlayer::wait_until_quiet_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return quiet_.wait_for(lock, limit, [&] { return !busy_ && incoming_.empty(); });
}

namespace {

// The sound thread keeps the device a few tens of milliseconds ahead; on a busy machine an
// ordinary thread can be kept waiting longer than that, and the sound breaks up. Where the
// system allows it (a privileged user, or a real-time limit), the thread runs under the
// real-time round-robin policy at its lowest priority, as sound servers run their own; it
// spends nearly all its time asleep in poll. Elsewhere it stays as it is.
void ask_for_real_time() {
    sched_param lowest{};
    lowest.sched_priority = sched_get_priority_min(SCHED_RR);
    ::pthread_setschedparam(::pthread_self(), SCHED_RR, &lowest);
}

} // namespace

void SoundPlayer::run() {
    ask_for_real_time();
    bool retrying = false; // whether the effects unheard failed once already
    // Since when nothing has played and no stream has opened.
    auto resting_since = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    // The streams the sound thread before this one left at rest.
    std::vector<Lane> lanes = std::exchange(resting_, {});
    for (;;) {
        if (stopping_) return;
        // A stream opened since for the streams open now has a lane of its own; one opened for
        // streams closed meanwhile is closed.
        for (Opened& opened : opened_)
            if (opened.set == set_) lanes.emplace_back(std::move(opened.output), *findings_);
        if (!opened_.empty()) resting_since = std::chrono::steady_clock::now();
        opened_.clear();
        const bool active =
            std::any_of(lanes.begin(), lanes.end(), [](const Lane& lane) { return lane.active(); });
        if (lanes.empty() || (incoming_.empty() && !active)) {
            // No stream to play them on: the last one failed and could not be opened again.
            if (lanes.empty()) tell_dropped(std::exchange(incoming_, {}), "no audio stream");
            busy_ = false;
            quiet_.notify_all();
            const auto left = resting_since + rest_after_ - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                // At rest long enough: the streams beside the first close, and this thread ends,
                // leaving the first for the next effect, which starts a sound thread anew.
                std::vector<Lane> beside = take_streams_beside(lanes);
                lock.unlock();
                beside.clear();
                // What the audio library freed with them goes back to the system.
                ::malloc_trim(0);
                lock.lock();
                if (!incoming_.empty() || !opened_.empty() || stopping_) continue;
                resting_ = std::move(lanes);
                sound_thread_running_ = false;
                return;
            }
            lock.unlock();
            wait_for({},
                     static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            lock.lock();
            continue;
        }
        resting_since = std::chrono::steady_clock::now();
        std::vector<Voice> arrived = std::move(incoming_);
        incoming_.clear();
        lock.unlock();

        place(std::move(arrived), lanes);
        std::optional<std::string> failure;
        bool acted = false;
        int timeout = -1;
        std::vector<Lane*> waiting_on_device;
        for (Lane& lane : lanes) {
            if (!lane.active()) continue;
            const bool others_sound =
                std::any_of(lanes.begin(), lanes.end(),
                            [&](const Lane& other) { return &other != &lane && other.sounding(); });
            auto step = advance(lane, others_sound);
            if (!step) {
                failure = step.error();
                break;
            }
            // Written effects are heard: a failure later is not theirs to retry.
            if (step->action == Step::Action::write) retrying = false;
            if (step->action != Step::Action::wait) {
                acted = true;
                continue;
            }
            timeout = timeout < 0 ? step->timeout_ms : std::min(timeout, step->timeout_ms);
            if (step->on_device) waiting_on_device.push_back(&lane);
        }
        if (!failure && !acted) wait_for(waiting_on_device, timeout);
        if (failure) {
            // What was playing is cut. Effects not heard at all yet (say, the first after the
            // sound server was restarted) play on the streams opened anew, if they open now; once.
            std::vector<Voice> unheard;
            for (Lane& lane : lanes)
                unheard.insert(unheard.end(), lane.unheard.begin(), lane.unheard.end());
            lanes.clear();
            auto reopened = reopen_after(*failure);
            lock.lock();
            retrying = reopened && !retrying && !unheard.empty();
            if (reopened) lanes.push_back(std::move(*reopened));
            if (retrying)
                incoming_.insert(incoming_.begin(), std::make_move_iterator(unheard.begin()),
                                 std::make_move_iterator(unheard.end()));
        } else {
            lock.lock();
        }
    }
}

void SoundPlayer::tell_dropped(const std::vector<Voice>& dropped, const std::string& why) {
    for (const Voice& voice : dropped)
        write_line(voice.sound->path + ": not played: " + why);
}

void SoundPlayer::place(std::vector<Voice> arrived, std::vector<Lane>& lanes) {
    const AlsaOutput& first = *lanes.front().output;
    // Sounds decoded for an earlier stream of another format cannot be mixed into this one.
    const auto other_format =
        std::stable_partition(arrived.begin(), arrived.end(),
                              [&](const Voice& v) { return v.sound->format == first.format(); });
    tell_dropped({std::make_move_iterator(other_format), std::make_move_iterator(arrived.end())},
                 "decoded for an audio stream of another format");
    arrived.erase(other_format, arrived.end());
    if (arrived.empty()) return;
    std::vector<LaneState> states;
    for (const Lane& lane : lanes) {
        const std::uint64_t end = sound_end(lane.voices);
        const std::uint64_t written = lane.output->written();
        states.push_back({lane.active(), end > written ? end - written : 0});
    }
    Lane& lane = lanes[lane_for_new_effects(first.drive(), states)];
    // A new effect is not queued behind what is buffered: all the device has not taken yet is
    // mixed again, at once, with the new effect in it, where the stream can take it back.
    const Drive before = lane.output->drive();
    if (lane.running) lane.output->take_back(lane.cycle.frames());
    if (lane.output->drive() != before) {
        // A take-back that failed made the stream a queue: streams readied beside it later start
        // out as one too.
        std::lock_guard lock(mutex_);
        first_drive_ = lane.output->drive();
    }
    lane.unheard.insert(lane.unheard.end(), arrived.begin(), arrived.end());
    for (Voice& voice : arrived) {
        voice.start = lane.output->written();
        lane.voices.push_back(std::move(voice));
    }
}

std::expected<Step, std::string> SoundPlayer::advance(Lane& lane, bool others_sound) {
    AlsaOutput& output = *lane.output;
    const std::uint64_t position = output.written();
    // Nothing is taken back further than the buffer holds.
    std::erase_if(lane.voices,
                  [&](const Voice& v) { return v.end() + output.buffer_frames() <= position; });
    const std::uint64_t end = sound_end(lane.voices);
    // The device ran dry with sound still to write: a gap a player hears.
    const auto count_dropouts = [&](std::uint64_t underruns_before) {
        if (output.underruns() > underruns_before && position < end) ++dropouts_;
    };
    const auto taken = output.taken();
    const std::uint64_t underruns = output.underruns();
    const auto room = output.writable();
    count_dropouts(underruns);
    if (!taken) return std::unexpected(taken.error());
    if (!room) return std::unexpected(room.error());
    const auto now = std::chrono::steady_clock::now();
    if (lane.running) lane.cycle.saw(*taken, now);

    const StreamFigures figures{
        .rate = output.format().rate,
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
        .now = now,
    };
    const auto [step, memory] = next_step(figures, lane.memory);
    lane.memory = memory;
    if (step.server_waits_for > 0) lane.cycle.waited_for(step.server_waits_for);
    switch (step.action) {
    case Step::Action::stop:
        lane.voices.clear();
        lane.running = false;
        lane.cycle.restarted();
        if (auto stopped = output.stop(); !stopped) return std::unexpected(stopped.error());
        break;
    case Step::Action::write: {
        chunk_.resize(output.period_frames() * output.frame_bytes());
        mix(lane.voices, position, output.format(), chunk_);
        const std::uint64_t before = output.underruns();
        auto written = output.write(chunk_);
        count_dropouts(before);
        if (!written) return std::unexpected(written.error());
        lane.unheard.clear();
        lane.running = true;
        break;
    }
    case Step::Action::wait:
        break;
    }
    return step;
}

void SoundPlayer::wait_for(std::span<Lane* const> lanes, int timeout_ms) {
    if (wake_ < 0 && (timeout_ms < 0 || timeout_ms > tuning::poll_without_wake_ms))
        timeout_ms = tuning::poll_without_wake_ms;
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    std::vector<std::size_t> firsts;
    for (Lane* lane : lanes) {
        firsts.push_back(fds.size());
        // A stream whose descriptors cannot be had is looked at again after the timeout, which
        // reports its failure.
        if (auto own = lane->output->poll_descriptors(); own)
            fds.insert(fds.end(), own->begin(), own->end());
    }
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const std::size_t end = i + 1 < lanes.size() ? firsts[i + 1] : fds.size();
        lanes[i]->output->clear_wakeup(std::span(fds).subspan(firsts[i], end - firsts[i]));
    }
    drain_wake();
}

void SoundPlayer::wake_sound_thread() {
    start_sound_thread();
    ::eventfd_write(wake_, 1);
}

void SoundPlayer::drain_wake() {
    eventfd_t count = 0;
    ::eventfd_read(wake_, &count);
}

std::vector<SoundPlayer::Lane> SoundPlayer::take_streams_beside(std::vector<Lane>& lanes) {
    std::vector<Lane> beside;
    if (lanes.size() <= 1) return beside;
    beside.insert(beside.end(), std::make_move_iterator(lanes.begin() + 1),
                  std::make_move_iterator(lanes.end()));
    lanes.erase(lanes.begin() + 1, lanes.end());
    streams_open_ -= beside.size();
    beside_wanted_ = true;
    beside_failures_ = 0;
    return beside;
}

std::optional<SoundPlayer::Lane> SoundPlayer::reopen_after(const std::string& failure) {
    write_line(failure);
    std::lock_guard opening(opening_);
    {
        std::lock_guard lock(mutex_);
        findings_.reset();
        streams_open_ = 0;
        ++set_;
        beside_wanted_ = false;
    }
    // The device may be back already (a restarted sound server), so that the next effect need
    // not wait for the stream; if not, that effect tries again and reports why it cannot.
    // Opened at the ordinary policy: the audio library starts threads of its own, which take
    // the policy of the thread that starts them, and must not run in real time because of ours.
    int policy = SCHED_OTHER;
    sched_param priority{};
    ::pthread_getschedparam(::pthread_self(), &policy, &priority);
    const sched_param ordinary{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &ordinary);
    auto opened = AlsaOutput::open();
    auto findings = opened ? probe(*opened) : std::unexpected(opened.error());
    ::pthread_setschedparam(::pthread_self(), policy, &priority);
    if (!findings) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The streams beside are opened by the next effect pressed, not here, where the sound waits.
    note_first(*opened, *findings);
    return Lane(std::make_unique<AlsaOutput>(std::move(*opened)), *findings);
}

} // namespace mivora
