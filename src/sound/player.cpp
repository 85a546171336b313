#include "sound/player.hpp"

#include "sound/quiet_alsa.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

SoundPlayer::SoundPlayer()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), sound_thread_([this] { run(); }) {}

SoundPlayer::~SoundPlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_sound_thread();
    if (preparing_.joinable()) preparing_.join();
    sound_thread_.join();
    ::close(wake_);
}

void SoundPlayer::prepare(std::vector<std::string> paths) {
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
    });
}

void SoundPlayer::wait_until_prepared() {
    if (preparing_.joinable()) preparing_.join();
}

bool SoundPlayer::take_late_presses(const std::string& path) {
    const auto recent = std::chrono::steady_clock::now() - late_press_limit;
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

std::expected<OutputFormat, std::string> SoundPlayer::output_format() {
    {
        std::lock_guard lock(mutex_);
        if (output_) return output_->format();
    }
    std::lock_guard opening(opening_);
    {
        std::lock_guard lock(mutex_);
        if (output_) return output_->format();
    }
    QuietAlsa quiet;
    auto opened = AlsaOutput::open();
    if (!opened) return std::unexpected(opened.error());
    const OutputFormat format = opened->format();
    std::lock_guard lock(mutex_);
    output_ = std::make_unique<AlsaOutput>(std::move(*opened));
    return format;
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

// How far ahead of the device to write. Where a new effect can take back what waits there,
// 40 ms: a busy machine can keep the sound thread waiting that long. Where it cannot, 20 ms,
// since a new effect waits behind all of it (10 ms ran dry through the pulse plugin, which
// learns late what the server took). Either way more than the server takes in one cycle, and
// half a cycle (two periods at the least) more, so that the device holds a whole cycle when
// the server comes for it, even a little early or twice in a row on a busy machine.
std::uint64_t lead_frames(const AlsaOutput& output) {
    const std::uint64_t rate = output.format().rate;
    const std::uint64_t floor = output.takes_back() ? rate * 40 / 1000 : rate * 20 / 1000;
    const std::uint64_t cycle =
        output.cycle_frames() +
        std::max<std::uint64_t>(2 * output.period_frames(), output.cycle_frames() / 2);
    return std::min<std::uint64_t>(std::max(floor, cycle),
                                   output.buffer_frames() - output.period_frames());
}

} // namespace

void SoundPlayer::run() {
    ask_for_real_time();
    QuietAlsa quiet;
    std::vector<Voice> voices;  // those playing, and those that ended in what can be taken back
    std::vector<Voice> unheard; // arrived, and not yet written to the device
    bool retrying = false;      // whether `unheard` failed once already
    std::vector<std::byte> chunk;
    bool running = false;
    // What the device had taken when the sound thread last waited for it to take the rest.
    std::uint64_t stalled_at = UINT64_MAX;
    // What it had taken when the sound thread last looked, and when that last changed.
    std::uint64_t last_taken = 0;
    auto progress_at = std::chrono::steady_clock::now();
    int stalls = 0; // how often in a row the device took nothing for four periods
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        AlsaOutput* output = output_.get();
        if (!output || (incoming_.empty() && !running)) {
            if (!output) incoming_.clear();
            voices.clear();
            busy_ = false;
            quiet_.notify_all();
            lock.unlock();
            wait_for_wake(-1);
            lock.lock();
            continue;
        }
        std::vector<Voice> arrived = std::move(incoming_);
        incoming_.clear();
        lock.unlock();

        std::optional<std::string> failure;
        const OutputFormat format = output->format();
        // Sounds decoded for an earlier stream of another format cannot be mixed into this one.
        std::erase_if(arrived, [&](const Voice& v) { return v.sound->format != format; });
        if (!arrived.empty()) {
            // A new effect is not queued behind what is buffered: all the device has not taken
            // yet is mixed again, at once, with the new effect in it, where the stream can take
            // it back.
            if (running) output->take_back();
            unheard.insert(unheard.end(), arrived.begin(), arrived.end());
            for (Voice& voice : arrived) {
                voice.start = output->written();
                voices.push_back(std::move(voice));
            }
        }
        const std::uint64_t position = output->written();
        // Nothing is taken back further than the buffer holds.
        std::erase_if(
            voices, [&](const Voice& v) { return v.end() + output->buffer_frames() <= position; });
        std::uint64_t sound_end = 0;
        for (const Voice& voice : voices)
            sound_end = std::max(sound_end, voice.end());
        const std::uint64_t period = output->period_frames();
        const auto taken = output->taken();
        const std::uint64_t underruns = output->underruns();
        const auto room = output->writable();
        // The device ran dry with sound still to write: a gap a player hears.
        if (output->underruns() > underruns && position < sound_end) ++dropouts_;
        const auto now = std::chrono::steady_clock::now();
        if (taken && running && *taken > last_taken) output->note_taken(*taken - last_taken, now);
        if (!running || (taken && *taken != last_taken)) {
            progress_at = now;
            stalls = 0;
        }
        if (taken) last_taken = *taken;
        const std::uint64_t lead = lead_frames(*output);
        if (!taken) {
            failure = taken.error();
        } else if (!room) {
            failure = room.error();
        } else if (*taken >= sound_end && position >= sound_end) {
            // The device has taken the last effect's last frame: the stream stops, so that the
            // idle program costs nothing; what it still holds is silence.
            if (auto stopped = output->stop(); !stopped) failure = stopped.error();
            voices.clear();
            running = false;
            last_taken = 0;
        } else if (*room < period) {
            // The buffer is full: sleep until the device takes a period or an effect arrives,
            // never inside a write, so that a new effect is mixed in at once.
            if (auto waited = output->wait(wake_, 100); !waited) failure = waited.error();
            drain_wake();
        } else if (position >= sound_end && output->takes_back() && *taken != stalled_at) {
            // All is written: wait for the device to take the rest, a period at a time, and let
            // it run dry, so that nothing is left in it when it stops.
            stalled_at = *taken;
            wait_for_wake(static_cast<int>(period * 1000 / format.rate) + 1);
        } else if (position - *taken >= lead) {
            // A server that took nothing for four periods, and for two of its cycles, waits
            // for more than is there before it takes a cycle (PipeWire's PulseAudio server, at a
            // cycle fixed at 1024 frames or more): the lead grows by a period and a little, once
            // a stall, so that a joining effect waits behind no more than it must.
            const auto frames_time = [&](std::uint64_t frames) {
                return std::chrono::microseconds(frames * 1'000'000 / format.rate);
            };
            if (now - progress_at >
                std::max(frames_time(4 * period), frames_time(2 * output->cycle_frames()))) {
                output->note_taken_at_once(position - *taken + period);
                progress_at = now;
                ++stalls;
            }
            if (stalls > 3) {
                // Still nothing taken: the device has stopped (a suspended or stalled server).
                // The thread sleeps until it takes again or an effect arrives, a little longer
                // each time, up to a second, instead of looking every millisecond.
                const int rest = 5 << std::min(stalls - 3, 8);
                if (auto waited = output->wait(wake_, std::min(rest, 1000)); !waited)
                    failure = waited.error();
                drain_wake();
            } else {
                // Written far enough ahead: sleep until the device has taken the excess, or an
                // effect arrives. Where the stream cannot take back, silence follows the last
                // sound until the device has taken it all: PipeWire's PulseAudio server waits
                // for a whole cycle before it takes the last frames.
                wait_for_wake(
                    static_cast<int>((position - *taken - lead + 1) * 1000 / format.rate) + 1);
            }
        } else {
            // Sound, or (when the device took nothing for a period after the last sound) a
            // period of silence: some servers wait for a whole period before taking the rest.
            chunk.resize(period * output->frame_bytes());
            mix(voices, position, format, chunk);
            const std::uint64_t before = output->underruns();
            auto written = output->write(chunk);
            if (output->underruns() > before && position < sound_end) ++dropouts_;
            if (written) {
                unheard.clear();
                retrying = false;
            } else {
                failure = written.error();
            }
            running = true;
        }
        if (failure) {
            // What was playing is cut. Effects not heard at all yet (say, the first after the
            // sound server was restarted) play on the stream opened anew, if it opens now; once.
            voices.clear();
            const bool reopened = reopen_after(*failure);
            running = false;
            lock.lock();
            retrying = reopened && !retrying && !unheard.empty();
            if (retrying)
                incoming_.insert(incoming_.begin(), std::make_move_iterator(unheard.begin()),
                                 std::make_move_iterator(unheard.end()));
            unheard.clear();
        } else {
            lock.lock();
        }
    }
}

void SoundPlayer::wake_sound_thread() {
    ::eventfd_write(wake_, 1);
}

void SoundPlayer::wait_for_wake(int timeout_ms) {
    // Without an eventfd (none left to the process), the thread looks again every 2 ms.
    if (wake_ < 0 && (timeout_ms < 0 || timeout_ms > 2)) timeout_ms = 2;
    pollfd wake{wake_, POLLIN, 0};
    ::poll(&wake, 1, timeout_ms);
    drain_wake();
}

void SoundPlayer::drain_wake() {
    eventfd_t count = 0;
    ::eventfd_read(wake_, &count);
}

bool SoundPlayer::reopen_after(const std::string& failure) {
    write_line(failure);
    std::lock_guard opening(opening_);
    {
        std::lock_guard lock(mutex_);
        output_.reset();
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
    ::pthread_setschedparam(::pthread_self(), policy, &priority);
    if (!opened) return false;
    std::lock_guard lock(mutex_);
    output_ = std::make_unique<AlsaOutput>(std::move(*opened));
    return true;
}

} // namespace mivora
