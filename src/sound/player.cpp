#include "sound/player.hpp"

#include "sound/playback_probe.hpp"
#include "sound/quiet_alsa.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <poll.h>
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
        if (auto format = output_format()) effects_.prepare(paths, *format);
    });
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
    auto sound = effects_.get(path, *format);
    if (!sound) return std::unexpected(sound.error());
    {
        std::lock_guard lock(mutex_);
        incoming_.push_back(Voice{std::move(*sound), 0});
        busy_ = true;
    }
    wake_sound_thread();
    return {};
}

void SoundPlayer::wait_until_quiet() {
    std::unique_lock lock(mutex_);
    quiet_.wait(lock, [&] { return !busy_ && incoming_.empty(); });
}

void SoundPlayer::run() {
    QuietAlsa quiet;
    std::vector<Voice> voices;  // those playing, and those that ended in what can be taken back
    std::vector<Voice> unheard; // arrived, and not yet written to the device
    bool retrying = false;      // whether `unheard` failed once already
    std::vector<std::byte> chunk;
    std::vector<std::uint64_t> probe_starts;
    bool running = false;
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
            // yet is mixed again, at once, with the new effect in it.
            if (running) output->take_back();
            unheard.insert(unheard.end(), arrived.begin(), arrived.end());
            for (Voice& voice : arrived) {
                voice.start = output->written();
                if (playback_probe.armed.load(std::memory_order_relaxed))
                    probe_starts.push_back(voice.start);
                voices.push_back(std::move(voice));
            }
        }
        const std::uint64_t position = output->written();
        // Nothing is taken back further than the buffer holds.
        std::erase_if(
            voices, [&](const Voice& v) { return v.end() + output->buffer_frames() <= position; });
        const bool sounding = std::any_of(voices.begin(), voices.end(),
                                          [&](const Voice& v) { return v.end() > position; });
        if (!sounding) {
            // Nothing left to mix: once the device has played the rest, the stream stops, so
            // that the idle program costs nothing; a new effect meanwhile joins at once.
            auto done = output->played_out();
            if (!done) {
                failure = done.error();
            } else if (*done) {
                if (auto stopped = output->stop(); !stopped) failure = stopped.error();
                voices.clear();
                running = false;
            } else {
                wait_for_wake(2);
            }
        } else if (auto room = output->writable(); !room) {
            failure = room.error();
        } else if (*room < output->period_frames()) {
            // The buffer is full: sleep until the device takes a period or an effect arrives,
            // never inside a write, so that a new effect is mixed in at once.
            if (auto waited = output->wait(wake_, 100); !waited) failure = waited.error();
            drain_wake();
        } else {
            chunk.resize(output->period_frames() * output->frame_bytes());
            const std::size_t frames = mix(voices, position, format, chunk);
            auto written = output->write(std::span(chunk).first(frames * output->frame_bytes()));
            if (written) {
                unheard.clear();
                retrying = false;
            } else {
                failure = written.error();
            }
            running = true;
            if (!probe_starts.empty()) watch_probe(*output, probe_starts);
        }
        if (failure) {
            // What was playing is cut. Effects not heard at all yet (say, the first after the
            // sound server was restarted) play on the stream opened anew, if it opens now; once.
            voices.clear();
            const bool reopened = reopen_after(*failure);
            running = false;
            probe_starts.clear();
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
    auto opened = AlsaOutput::open();
    if (!opened) return false;
    std::lock_guard lock(mutex_);
    output_ = std::make_unique<AlsaOutput>(std::move(*opened));
    return true;
}

void SoundPlayer::watch_probe(AlsaOutput& output, std::vector<std::uint64_t>& starts) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::milliseconds(200);
    while (!starts.empty() && Clock::now() < give_up) {
        auto taken = output.taken();
        if (!taken) break;
        const auto passed =
            std::erase_if(starts, [&](std::uint64_t start) { return start < *taken; });
        if (passed > 0) {
            playback_probe.last_taken.store(Clock::now().time_since_epoch().count());
            playback_probe.taken.fetch_add(static_cast<int>(passed));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    starts.clear();
}

} // namespace mivora
