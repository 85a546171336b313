#pragma once

#include "sound/decoder_api.hpp"

#include <alsa/asoundlib.h>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace mivora::sound {

struct PcmClose {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

// One playback stream of its own, closed when this goes away.
class AlsaOutput {
public:
    // Opens PCM "default", or else the first other output device that opens.
    static std::expected<AlsaOutput, std::string> open();

    const OutputFormat& format() const { return format_; }
    // Writes whole frames, waiting while the device's buffer is full.
    std::expected<void, std::string> write(std::span<const std::byte> frames);
    // Waits until everything written has been played.
    std::expected<void, std::string> drain();

private:
    AlsaOutput(std::unique_ptr<snd_pcm_t, PcmClose> pcm, OutputFormat format,
               std::size_t frame_bytes)
        : pcm_(std::move(pcm)), format_(format), frame_bytes_(frame_bytes) {}

    std::unique_ptr<snd_pcm_t, PcmClose> pcm_;
    OutputFormat format_;
    std::size_t frame_bytes_;
    bool wrote_ = false;
};

} // namespace mivora::sound
