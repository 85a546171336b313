#include "sound/alsa_output.hpp"

#include "sound/playback_clock.hpp"

#include <cstring>
#include <vector>

namespace mivora::sound {
namespace {

struct Configured {
    std::unique_ptr<snd_pcm_t, PcmClose> pcm;
    OutputFormat format;
    std::size_t frame_bytes;
};

constexpr std::pair<snd_pcm_format_t, SampleFormat> formats[] = {
    {SND_PCM_FORMAT_S16, SampleFormat::S16},
    {SND_PCM_FORMAT_FLOAT, SampleFormat::Float},
    {SND_PCM_FORMAT_S32, SampleFormat::S32},
};

// Picks the device's natural setting near 48 kHz stereo in a format the decoder can produce.
int configure(snd_pcm_t* pcm, OutputFormat& format, std::size_t& frame_bytes) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err < 0) return err;
    err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) return err;
    err = -EINVAL;
    for (auto [alsa, ours] : formats) {
        if (snd_pcm_hw_params_test_format(pcm, hw, alsa) != 0) continue;
        err = snd_pcm_hw_params_set_format(pcm, hw, alsa);
        format.format = ours;
        frame_bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(alsa) / 8);
        break;
    }
    if (err < 0) return err;
    unsigned channels = 2;
    if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw, &channels)) < 0) return err;
    unsigned rate = 48000;
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) return err;
    // A tenth of a second of buffer: short sounds start at once and a busy system does not
    // starve the device.
    unsigned buffer_us = 100000;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr)) < 0)
        return err;
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return err;
    format.channels = channels;
    format.rate = rate;
    frame_bytes *= channels;
    return 0;
}

std::expected<Configured, int> open_device(const char* name) {
    snd_pcm_t* raw = nullptr;
    // Non-blocking open, so that a device held by another program fails instead of waiting.
    int err = snd_pcm_open(&raw, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return std::unexpected(err);
    Configured out{std::unique_ptr<snd_pcm_t, PcmClose>(raw), {}, 0};
    if ((err = snd_pcm_nonblock(raw, 0)) < 0) return std::unexpected(err);
    if ((err = configure(raw, out.format, out.frame_bytes)) < 0) return std::unexpected(err);
    return out;
}

// The system's other playback devices, in the order ALSA lists them.
std::vector<std::string> other_outputs() {
    std::vector<std::string> names;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
    for (void** hint = hints; *hint; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* ioid = snd_device_name_get_hint(*hint, "IOID");
        // "null" would swallow the sound and hide that there is no output at all.
        const bool output = !ioid || std::strcmp(ioid, "Output") == 0;
        if (name && output && std::strcmp(name, "default") != 0 && std::strcmp(name, "null") != 0)
            names.emplace_back(name);
        std::free(name);
        std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return names;
}

} // namespace

std::expected<AlsaOutput, std::string> AlsaOutput::open() {
    auto opened = open_device("default");
    if (!opened) {
        const int cause = opened.error();
        for (const auto& name : other_outputs())
            if ((opened = open_device(name.c_str()))) break;
        if (!opened)
            return std::unexpected(std::string("open default audio stream: ") +
                                   snd_strerror(cause));
    }
    return AlsaOutput(std::move(opened->pcm), opened->format, opened->frame_bytes);
}

std::expected<void, std::string> AlsaOutput::write(std::span<const std::byte> frames) {
    if (!wrote_) {
        wrote_ = true;
        first_write_time.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                               std::memory_order_relaxed);
    }
    const std::byte* at = frames.data();
    auto left = static_cast<snd_pcm_uframes_t>(frames.size() / frame_bytes_);
    while (left > 0) {
        const snd_pcm_sframes_t done = snd_pcm_writei(pcm_.get(), at, left);
        if (done < 0) {
            // An underrun or a suspend is recovered from; anything else ends the job.
            const int err = snd_pcm_recover(pcm_.get(), static_cast<int>(done), 1);
            if (err < 0) return std::unexpected(std::string("write audio: ") + snd_strerror(err));
            continue;
        }
        at += static_cast<std::size_t>(done) * frame_bytes_;
        left -= static_cast<snd_pcm_uframes_t>(done);
    }
    return {};
}

std::expected<void, std::string> AlsaOutput::drain() {
    const int err = snd_pcm_drain(pcm_.get());
    if (err < 0) return std::unexpected(std::string("drain audio: ") + snd_strerror(err));
    return {};
}

} // namespace mivora::sound
