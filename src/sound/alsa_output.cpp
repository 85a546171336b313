#include "sound/alsa_output.hpp"

#include "sound/alsa_library.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>
#include <vector>

namespace mivora::sound {
namespace {

// Loaded by the first open(), before any stream exists.
const AlsaCalls& alsa() {
    return *alsa_library();
}

// Zeroed room for one of the library's parameter sets, whose size only the library knows.
template <typename Params> class ParamsRoom {
public:
    explicit ParamsRoom(std::size_t size) : room_(std::make_unique<std::byte[]>(size)) {}
    operator Params*() const { return reinterpret_cast<Params*>(room_.get()); }

private:
    std::unique_ptr<std::byte[]> room_;
};

struct Configured {
    std::unique_ptr<snd_pcm_t, PcmClose> pcm;
    OutputFormat format;
    std::size_t frame_bytes = 0;
    std::size_t period_frames = 0;
    std::size_t buffer_frames = 0;
};

constexpr std::pair<snd_pcm_format_t, SampleFormat> formats[] = {
    {SND_PCM_FORMAT_S16, SampleFormat::S16},
    {SND_PCM_FORMAT_FLOAT, SampleFormat::Float},
    {SND_PCM_FORMAT_S32, SampleFormat::S32},
};

// Short periods, so that a new effect joins the mix soon (PipeWire runs its graph in steps of
// one period, and what it has not taken yet is mixed again with a new effect). The buffer is
// room, not latency: how far ahead the player writes is its own choice (see SoundPlayer), but
// it must hold more than the server takes in one cycle. PipeWire fixes its cycle at 1024 frames
// or more for Bluetooth output or a configured minimum, and takes a whole cycle at once: from a
// 40 ms buffer it took all there was at 2048 frames and played silence for the rest.
constexpr unsigned period_us = 5000;
constexpr unsigned buffer_us = 200000;

// Picks the device's natural setting near 48 kHz stereo in a format the decoder can produce.
int configure(snd_pcm_t* pcm, Configured& out) {
    const ParamsRoom<snd_pcm_hw_params_t> hw(alsa().snd_pcm_hw_params_sizeof());
    int err = alsa().snd_pcm_hw_params_any(pcm, hw);
    if (err < 0) return err;
    err = alsa().snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) return err;
    err = -EINVAL;
    std::size_t sample_bytes = 0;
    for (auto [theirs, ours] : formats) {
        if (alsa().snd_pcm_hw_params_test_format(pcm, hw, theirs) != 0) continue;
        err = alsa().snd_pcm_hw_params_set_format(pcm, hw, theirs);
        out.format.format = ours;
        sample_bytes = static_cast<std::size_t>(alsa().snd_pcm_format_physical_width(theirs) / 8);
        break;
    }
    if (err < 0) return err;
    unsigned channels = 2;
    if ((err = alsa().snd_pcm_hw_params_set_channels_near(pcm, hw, &channels)) < 0) return err;
    unsigned rate = 48000;
    if ((err = alsa().snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) return err;
    unsigned period = period_us;
    if ((err = alsa().snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr)) < 0)
        return err;
    unsigned buffer = buffer_us;
    if ((err = alsa().snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, nullptr)) < 0)
        return err;
    if ((err = alsa().snd_pcm_hw_params(pcm, hw)) < 0) return err;
    snd_pcm_uframes_t period_frames = 0, buffer_frames = 0;
    if ((err = alsa().snd_pcm_get_params(pcm, &buffer_frames, &period_frames)) < 0) return err;
    out.format.channels = channels;
    out.format.rate = rate;
    out.frame_bytes = sample_bytes * channels;
    out.period_frames = period_frames;
    out.buffer_frames = buffer_frames;

    // The stream starts with the first write and stops by itself only when it runs dry.
    const ParamsRoom<snd_pcm_sw_params_t> sw(alsa().snd_pcm_sw_params_sizeof());
    if ((err = alsa().snd_pcm_sw_params_current(pcm, sw)) < 0) return err;
    if ((err = alsa().snd_pcm_sw_params_set_start_threshold(pcm, sw, 1)) < 0) return err;
    // Wake-ups two periods apart. PipeWire's plugin asks the server for cycles of this many
    // frames (rounded down to a power of two) whenever the stream is prepared: 256 frames, so that
    // an effect started while the server runs waits 2.7 ms for its next cycle on average (a
    // period asked it for 128, which a busy machine could not keep the stream fed at). The plugin
    // also hands the server at most this much in one piece; see `pieces_for_long_cycles`.
    if ((err = alsa().snd_pcm_sw_params_set_avail_min(pcm, sw, 2 * period_frames)) < 0) return err;
    return alsa().snd_pcm_sw_params(pcm, sw);
}

std::expected<Configured, int> open_device(const char* name) {
    snd_pcm_t* raw = nullptr;
    // Non-blocking open, so that a device held by another program fails instead of waiting.
    int err = alsa().snd_pcm_open(&raw, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return std::unexpected(err);
    Configured out{std::unique_ptr<snd_pcm_t, PcmClose>(raw), {}};
    if ((err = alsa().snd_pcm_nonblock(raw, 0)) < 0) return std::unexpected(err);
    if ((err = configure(raw, out)) < 0) return std::unexpected(err);
    return out;
}

// "default" is not defined, or names a card that is not there.
bool missing(int err) {
    return err == -ENOENT || err == -ENODEV || err == -ENXIO;
}

// The system's other playback devices, in the order ALSA lists them.
std::vector<std::string> other_outputs() {
    std::vector<std::string> names;
    void** hints = nullptr;
    if (alsa().snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
    for (void** hint = hints; *hint; ++hint) {
        char* name = alsa().snd_device_name_get_hint(*hint, "NAME");
        char* ioid = alsa().snd_device_name_get_hint(*hint, "IOID");
        // "null" would swallow the sound and hide that there is no output at all.
        const bool output = !ioid || std::strcmp(ioid, "Output") == 0;
        if (name && output && std::strcmp(name, "default") != 0 && std::strcmp(name, "null") != 0)
            names.emplace_back(name);
        std::free(name);
        std::free(ioid);
    }
    alsa().snd_device_name_free_hint(hints);
    return names;
}

std::string failure(const char* what, long err) {
    return std::string(what) + ": " + alsa().snd_strerror(static_cast<int>(err));
}

} // namespace

void PcmClose::operator()(snd_pcm_t* pcm) const {
    alsa().snd_pcm_close(pcm);
}

std::expected<AlsaOutput, std::string> AlsaOutput::open() {
    if (const auto& library = alsa_library(); !library)
        return std::unexpected("open default audio stream: " + library.error());
    auto opened = open_device("default");
    if (!opened && missing(opened.error())) {
        const int cause = opened.error();
        for (const auto& name : other_outputs())
            if ((opened = open_device(name.c_str()))) break;
        if (!opened) opened = std::unexpected(cause);
    }
    if (!opened) return std::unexpected(failure("open default audio stream", opened.error()));
    AlsaOutput output(std::move(opened->pcm), opened->format, opened->frame_bytes,
                      opened->period_frames, opened->buffer_frames);
    // A stream just set up is linked into PipeWire's graph and woken every cycle until it has
    // once been started and stopped; then it rests until the first effect. Letting the server
    // take silence first also readies its side of the stream, which the first effect would
    // otherwise wait for, and, where the stream takes back, shows how much it takes in a cycle:
    // a whole buffer of silence is written, more than any server cycle, and the device is watched
    // taking it.
    const std::vector<std::byte> period_of_silence(output.period_frames() * output.frame_bytes());
    auto rested = output.write(period_of_silence);
    // Whether this stream can take frames back is found out on silence rather than on the first
    // effect that joins another: half a period of its end, which the server has not taken yet,
    // is taken back. (No margin: silence taken back too late does no harm.) 15 frames of the
    // delay's 120 are enough to tell: through the pulse plugin it does not change at all. That
    // plugin shows it at once, on the first period: it has handed the period on, and its device
    // shows nothing taken until the server asks for more, which the wait below would sit out.
    const auto half = static_cast<snd_pcm_sframes_t>(output.period_frames() / 2);
    const auto try_taking_back = [&] {
        const auto back = output.rewind_checked(half, half - half / 8);
        output.written_ -= static_cast<std::uint64_t>(back);
        return back;
    };
    if (rested && alsa().snd_pcm_rewindable(output.pcm_.get()) >= half && try_taking_back() > 0)
        rested = output.write(std::span(period_of_silence)
                                  .first(static_cast<std::size_t>(half) * output.frame_bytes()));
    for (int i = 0; rested && output.takes_back_ && i < 200; ++i) {
        const auto taken = output.taken();
        if (!taken || *taken > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rested) rested = output.stop();
    const std::vector<std::byte> silence(output.buffer_frames() * output.frame_bytes());
    // The server's cycle is watched on a whole buffer of silence, where the stream takes back:
    // the take-back is tried again there (the server may have taken the first period whole), and
    // a stream that cannot take back has nothing to watch.
    if (rested && output.takes_back_) {
        rested = output.write(silence);
        if (rested && alsa().snd_pcm_rewindable(output.pcm_.get()) >= half)
            try_taking_back();
        else
            output.takes_back_ = false;
    }
    // Where the stream takes back, the device's own position says what the server took; a
    // stream that cannot take back hands each write on at once, so what it "took" says nothing
    // about the server's cycle. The first cycle seen may be the rest of one that began before
    // the stream started: the device is watched until two whole ones have followed it, with
    // silence kept written ahead.
    const auto watch = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (rested && output.takes_back_ && output.meter_.cycles() < 3 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto taken = output.taken();
            if (!taken) break;
            output.meter_.saw(*taken, std::chrono::steady_clock::now());
            if (const auto room = output.writable(); room && *room >= output.period_frames())
                rested = output.write(period_of_silence);
        }
    };
    watch();
    // The server runs long cycles of its own (PipeWire fixes 1024 frames or more for Bluetooth
    // output or a configured minimum), which the short pieces may not fill: watched again in
    // larger pieces, which the server sees once the stream is prepared anew.
    if (rested && output.meter_.largest() > 4 * output.period_frames()) {
        rested = output.stop();
        if (rested) rested = output.pieces_for_long_cycles();
        if (rested) rested = output.write(silence);
        output.meter_ = CycleMeter(output.format_.rate);
        watch();
    }
    output.note_taken_at_once(output.meter_.largest());
    output.took_back_when_opened_ = output.takes_back_;
    output.underruns_ = 0;
    // Stopped again only if written to since: through the pulse plugin every stop makes a new
    // stream on the server, which PipeWire's PulseAudio server takes 30 ms to ready.
    if (rested && output.written_ > 0) rested = output.stop();
    if (!rested) return std::unexpected("open default audio stream: " + rested.error());
    return output;
}

bool AlsaOutput::reaches_a_server() const {
    return alsa().snd_pcm_type(pcm_.get()) == SND_PCM_TYPE_IOPLUG;
}

std::expected<void, std::string> AlsaOutput::pieces_for_long_cycles() {
    // The server took at most eight pieces in one cycle: with pieces of two periods, at most
    // 3840 frames, less than a cycle of 4096. A sixteenth of the buffer keeps such cycles whole.
    const ParamsRoom<snd_pcm_sw_params_t> sw(alsa().snd_pcm_sw_params_sizeof());
    int err = alsa().snd_pcm_sw_params_current(pcm_.get(), sw);
    if (err >= 0)
        err = alsa().snd_pcm_sw_params_set_avail_min(
            pcm_.get(), sw, std::max(2 * period_frames_, buffer_frames_ / 16));
    if (err >= 0) err = alsa().snd_pcm_sw_params(pcm_.get(), sw);
    if (err < 0) return std::unexpected(failure("audio stream", err));
    return {};
}

void AlsaOutput::note_seen(std::uint64_t taken, CycleMeter::Clock::time_point at) {
    meter_.saw(taken, at);
    note_taken_at_once(meter_.largest());
}

void AlsaOutput::note_taken_at_once(std::uint64_t frames) {
    cycle_frames_ = std::max<std::size_t>(
        cycle_frames_, static_cast<std::size_t>(std::min<std::uint64_t>(frames, buffer_frames_)));
}

std::expected<void, std::string> AlsaOutput::write(std::span<const std::byte> frames) {
    const std::byte* at = frames.data();
    auto left = static_cast<snd_pcm_uframes_t>(frames.size() / frame_bytes_);
    bool ran_dry = false;
    while (left > 0) {
        const snd_pcm_sframes_t done = alsa().snd_pcm_writei(pcm_.get(), at, left);
        if (done < 0) {
            // An underrun or a suspend is recovered from; anything else needs a new stream.
            const int err = alsa().snd_pcm_recover(pcm_.get(), static_cast<int>(done), 1);
            if (err < 0) return std::unexpected(failure("write audio", err));
            ran_dry = ran_dry || done == -EPIPE;
            continue;
        }
        // Counted once the stream takes frames again: a stream whose server went away reports
        // an underrun too, recovers, and then fails; it did not run dry.
        if (ran_dry) {
            ++underruns_;
            ran_dry = false;
        }
        at += static_cast<std::size_t>(done) * frame_bytes_;
        left -= static_cast<snd_pcm_uframes_t>(done);
        written_ += static_cast<std::uint64_t>(done);
    }
    return {};
}

std::expected<std::size_t, std::string> AlsaOutput::writable() {
    snd_pcm_sframes_t avail = alsa().snd_pcm_avail_update(pcm_.get());
    if (avail < 0) {
        // An underrun: the stream is made ready again, and the whole buffer is free.
        if (const int err = alsa().snd_pcm_recover(pcm_.get(), static_cast<int>(avail), 1); err < 0)
            return std::unexpected(failure("audio stream", err));
        const bool ran_dry = avail == -EPIPE;
        avail = alsa().snd_pcm_avail_update(pcm_.get());
        // A stream whose server went away reports an underrun too, and fails once made ready:
        // it broke, and did not run dry.
        if (avail < 0) return std::unexpected(failure("audio stream", avail));
        if (ran_dry) ++underruns_;
    }
    return std::min(static_cast<std::size_t>(avail), buffer_frames_);
}

std::expected<std::vector<pollfd>, std::string> AlsaOutput::poll_descriptors() {
    const int count = alsa().snd_pcm_poll_descriptors_count(pcm_.get());
    if (count < 0) return std::unexpected(failure("audio stream", count));
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    const int filled =
        alsa().snd_pcm_poll_descriptors(pcm_.get(), fds.data(), static_cast<unsigned>(count));
    if (filled < 0) return std::unexpected(failure("audio stream", filled));
    fds.resize(static_cast<std::size_t>(filled));
    return fds;
}

void AlsaOutput::clear_wakeup(std::span<pollfd> fds) {
    unsigned short events = 0;
    alsa().snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data(),
                                            static_cast<unsigned>(fds.size()), &events);
}

std::uint64_t AlsaOutput::take_back() {
    if (!takes_back_) return 0;
    // The device may hold more than its position says: a sound card fetches ahead of it, dmix
    // mixes ahead of it, and PipeWire's plugin copies a piece of a cycle out of the buffer
    // before it moves its position. Frames that close are left as they are. Sound servers keep
    // such a margin when they rewind a card (PulseAudio 1.33 ms and at least 256 bytes); a
    // period is more than that. And a whole server cycle stays: should the server come for it
    // while the rest is written again, it finds the cycle there.
    const auto margin = static_cast<snd_pcm_sframes_t>(
        std::max<std::size_t>({period_frames_, cycle_frames_, format_.rate * 133 / 100000,
                               (256 + frame_bytes_ - 1) / frame_bytes_}));
    const snd_pcm_sframes_t pending = alsa().snd_pcm_rewindable(pcm_.get()) - margin;
    // Less than a period is not worth it, and would not tell whether it was taken back.
    if (pending < static_cast<snd_pcm_sframes_t>(period_frames_)) return 0;
    // PipeWire's plugin estimates the time since the server's last cycle afresh in each call,
    // which was seen to differ by up to 84 frames: half a period is allowed for it.
    const auto back = rewind_checked(pending, static_cast<snd_pcm_sframes_t>(period_frames_ / 2));
    const auto frames = std::min(written_, static_cast<std::uint64_t>(back));
    written_ -= frames;
    return frames;
}

snd_pcm_sframes_t AlsaOutput::rewind_checked(snd_pcm_sframes_t frames,
                                             snd_pcm_sframes_t shortfall) {
    snd_pcm_sframes_t before = 0;
    if (alsa().snd_pcm_delay(pcm_.get(), &before) < 0) return 0;
    const snd_pcm_sframes_t back =
        alsa().snd_pcm_rewind(pcm_.get(), static_cast<snd_pcm_uframes_t>(frames));
    if (back <= 0) return 0;
    // Frames really taken back shorten the delay by as much, or more if the device moved on
    // meanwhile; frames handed on already leave it as it was.
    snd_pcm_sframes_t after = 0;
    if (alsa().snd_pcm_delay(pcm_.get(), &after) < 0 || before - after < back - shortfall) {
        // Put the position back where it was, so that nothing is written twice.
        alsa().snd_pcm_forward(pcm_.get(), static_cast<snd_pcm_uframes_t>(back));
        takes_back_ = false;
        return 0;
    }
    return back;
}

std::expected<std::uint64_t, std::string> AlsaOutput::taken() {
    if (alsa().snd_pcm_state(pcm_.get()) != SND_PCM_STATE_RUNNING) return written_;
    const snd_pcm_sframes_t avail = alsa().snd_pcm_avail_update(pcm_.get());
    if (avail == -EPIPE) return written_; // counted when writable() recovers from it
    if (avail < 0) return std::unexpected(failure("audio stream", avail));
    const auto buffered =
        static_cast<std::uint64_t>(buffer_frames_ - std::min<std::size_t>(buffer_frames_, avail));
    return written_ - std::min(written_, buffered);
}

std::expected<void, std::string> AlsaOutput::stop() {
    written_ = 0;
    meter_.restart();
    int err = alsa().snd_pcm_drop(pcm_.get());
    if (err >= 0) err = alsa().snd_pcm_prepare(pcm_.get());
    if (err < 0) return std::unexpected(failure("stop audio", err));
    return {};
}

} // namespace mivora::sound
