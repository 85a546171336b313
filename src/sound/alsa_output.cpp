#include "sound/alsa_output.hpp"

#include "sound/alsa_library.hpp"
#include "sound/failure_text.hpp"
#include "sound/tuning.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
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
    unsigned period = tuning::period_us;
    if ((err = alsa().snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr)) < 0)
        return err;
    unsigned buffer = tuning::buffer_us;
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
    if ((err = alsa().snd_pcm_sw_params_set_avail_min(pcm, sw,
                                                      tuning::wake_frames(period_frames))) < 0)
        return err;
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
        return std::unexpected(opening_failed(library.error()));
    auto opened = open_device("default");
    if (!opened && missing(opened.error())) {
        const int cause = opened.error();
        for (const auto& name : other_outputs())
            if ((opened = open_device(name.c_str()))) break;
        if (!opened) opened = std::unexpected(cause);
    }
    if (!opened) return std::unexpected(opening_failed(alsa().snd_strerror(opened.error())));
    // A plugin of its own (PulseAudio's, PipeWire's) means a sound server, which mixes the stream
    // with the program's others. Whether it takes back is for the probe to find.
    const bool server = alsa().snd_pcm_type(opened->pcm.get()) == SND_PCM_TYPE_IOPLUG;
    return AlsaOutput(std::move(opened->pcm), opened->format, opened->frame_bytes,
                      opened->period_frames, opened->buffer_frames, drive_of(server, true));
}

std::expected<void, std::string> AlsaOutput::use_long_pieces() {
    const ParamsRoom<snd_pcm_sw_params_t> sw(alsa().snd_pcm_sw_params_sizeof());
    int err = alsa().snd_pcm_sw_params_current(pcm_.get(), sw);
    if (err >= 0)
        err = alsa().snd_pcm_sw_params_set_avail_min(
            pcm_.get(), sw, tuning::long_piece_frames(period_frames_, buffer_frames_));
    if (err >= 0) err = alsa().snd_pcm_sw_params(pcm_.get(), sw);
    if (err < 0) return std::unexpected(failure("audio stream", err));
    return {};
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

std::uint64_t AlsaOutput::take_back(std::size_t keep) {
    if (!takes_back(drive_)) return 0;
    // The device may hold more than its position says: a sound card fetches ahead of it, dmix
    // mixes ahead of it, and PipeWire's plugin copies a piece of a cycle out of the buffer
    // before it moves its position. Frames that close are left as they are. Sound servers keep
    // such a margin when they rewind a card; a period is more than that. And a whole server
    // cycle stays: should the server come for it while the rest is written again, it finds the
    // cycle there.
    const auto margin = std::max<std::uint64_t>(
        {period_frames_, keep, format_.rate * tuning::keep_near_device_per_100000 / 100000,
         (tuning::keep_near_device_bytes + frame_bytes_ - 1) / frame_bytes_});
    const std::uint64_t rewindable_now = rewindable();
    // Less than a period is not worth it, and would not tell whether it was taken back.
    if (rewindable_now < margin + period_frames_) return 0;
    // PipeWire's plugin estimates the time since the server's last cycle afresh in each call,
    // which was seen to differ by up to 84 frames: half a period is allowed for it.
    const auto back = try_rewind(rewindable_now - margin, period_frames_ / 2);
    if (back == 0) stop_taking_back();
    return back;
}

std::uint64_t AlsaOutput::rewindable() {
    const snd_pcm_sframes_t frames = alsa().snd_pcm_rewindable(pcm_.get());
    return frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
}

std::uint64_t AlsaOutput::try_rewind(std::uint64_t frames, std::uint64_t shortfall) {
    snd_pcm_sframes_t before = 0;
    if (alsa().snd_pcm_delay(pcm_.get(), &before) < 0) return 0;
    const snd_pcm_sframes_t back =
        alsa().snd_pcm_rewind(pcm_.get(), static_cast<snd_pcm_uframes_t>(frames));
    if (back <= 0) return 0;
    // Frames really taken back shorten the delay by as much, or more if the device moved on
    // meanwhile; frames handed on already leave it as it was.
    snd_pcm_sframes_t after = 0;
    if (alsa().snd_pcm_delay(pcm_.get(), &after) < 0 ||
        before - after < back - static_cast<snd_pcm_sframes_t>(shortfall)) {
        // Put the position back where it was, so that nothing is written twice.
        alsa().snd_pcm_forward(pcm_.get(), static_cast<snd_pcm_uframes_t>(back));
        return 0;
    }
    const auto taken_back = std::min(written_, static_cast<std::uint64_t>(back));
    written_ -= taken_back;
    return taken_back;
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
    int err = alsa().snd_pcm_drop(pcm_.get());
    if (err >= 0) err = alsa().snd_pcm_prepare(pcm_.get());
    if (err < 0) return std::unexpected(failure("stop audio", err));
    return {};
}

} // namespace mivora::sound
