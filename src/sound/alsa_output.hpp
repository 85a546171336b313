#pragma once

#include "sound/decoder_api.hpp"

#include <alsa/asoundlib.h>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace mivora::sound {

struct PcmClose {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

// The program's one playback stream, closed when this goes away. Used by one thread at a time.
class AlsaOutput {
public:
    // Opens PCM "default". Another device is tried only when "default" does not exist, never
    // because it is busy: an effect must not come out of some other screen or card.
    static std::expected<AlsaOutput, std::string> open();

    const OutputFormat& format() const { return format_; }
    std::size_t frame_bytes() const { return frame_bytes_; }
    std::size_t period_frames() const { return period_frames_; }
    std::size_t buffer_frames() const { return buffer_frames_; }
    // Frames written since the stream last stopped.
    std::uint64_t written() const { return written_; }

    // Writes whole frames, starting the stream if it is stopped, waiting while its buffer is
    // full. An underrun is recovered from; any other failure is returned.
    std::expected<void, std::string> write(std::span<const std::byte> frames);
    // How many frames can be written now without waiting.
    std::expected<std::size_t, std::string> writable();
    // Waits until a period can be written, `wake` (a file descriptor) is readable, or
    // `timeout_ms` has passed (-1: no limit).
    std::expected<void, std::string> wait(int wake, int timeout_ms);
    // Takes back all the device has not taken yet, to be written again with more in it;
    // returns how many frames were taken back.
    std::uint64_t take_back();
    // Whether everything written has been taken by the device, or the stream ran dry.
    std::expected<bool, std::string> played_out();
    // Frames the device has taken since the stream last stopped.
    std::expected<std::uint64_t, std::string> taken();
    // Stops at once and makes the stream ready for the next write. Stopping with drop, never
    // drain: a drained stream that is restarted can stop taking frames on some sound servers.
    std::expected<void, std::string> stop();

private:
    AlsaOutput(std::unique_ptr<snd_pcm_t, PcmClose> pcm, OutputFormat format,
               std::size_t frame_bytes, std::size_t period_frames, std::size_t buffer_frames)
        : pcm_(std::move(pcm)), format_(format), frame_bytes_(frame_bytes),
          period_frames_(period_frames), buffer_frames_(buffer_frames) {}

    std::unique_ptr<snd_pcm_t, PcmClose> pcm_;
    OutputFormat format_;
    std::size_t frame_bytes_;
    std::size_t period_frames_;
    std::size_t buffer_frames_;
    std::uint64_t written_ = 0;
};

} // namespace mivora::sound
