#pragma once

#include "sound/decoder_api.hpp"
#include "sound/stream.hpp"
#include "sound/stream_drive.hpp"

#include <alsa/asoundlib.h>
#include <cstdint>
#include <expected>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <vector>

namespace mivora::sound {

struct PcmClose {
    void operator()(snd_pcm_t* pcm) const;
};

// One playback stream, closed when this goes away. Used by one thread at a time: the one that
// opened it until it hands it on, then the sound thread alone.
class AlsaOutput final : public Stream {
public:
    // Opens PCM "default" and sets it up, to be readied by the probe (see stream_probe.hpp).
    // Another device is tried only when "default" does not exist, never because it is busy: an
    // effect must not come out of some other screen or card. The first open loads libasound (see
    // alsa_library()).
    static std::expected<AlsaOutput, std::string> open();

    const OutputFormat& format() const override { return format_; }
    std::size_t frame_bytes() const override { return frame_bytes_; }
    std::size_t period_frames() const override { return period_frames_; }
    std::size_t buffer_frames() const override { return buffer_frames_; }
    // How the stream is driven, its one owner: whether it reaches a server is known when it
    // opens; it is taken to take back until the probe, or a take-back that fails, finds it
    // cannot, and from then on it is a queue.
    Drive drive() const override { return drive_; }
    void stop_taking_back() { drive_ = without_taking_back(drive_); }
    // How often the device has run dry since the stream was opened: at the end of every sound,
    // and wherever the player fell behind.
    std::uint64_t underruns() const override { return underruns_; }
    // Frames written since the stream last stopped.
    std::uint64_t written() const override { return written_; }

    // Writes whole frames, starting the stream if it is stopped, waiting while its buffer is
    // full. An underrun is recovered from; any other failure is returned.
    std::expected<void, std::string> write(std::span<const std::byte> frames) override;
    // How many frames can be written now without waiting.
    std::expected<std::size_t, std::string> writable() override;
    // The descriptors that become ready when a period can be written, for poll().
    std::expected<std::vector<pollfd>, std::string> poll_descriptors() override;
    // Lets the stream see what woke `fds` (its own, as polled): some plugins must, to clear it.
    void clear_wakeup(std::span<pollfd> fds) override;
    // Takes back what the device has not taken yet, but for a margin of at least `keep` frames
    // (the server's cycle), to be written again with more in it; returns how many frames were
    // taken back. Only where the rewind verifiably took them back: a plugin that has handed the
    // frames on already (the pulse plugin sends each write to the server at once) would play them
    // a second time. Such a stream is never rewound again (its drive becomes a queue), and 0 is
    // returned.
    std::uint64_t take_back(std::size_t keep) override;
    // Rewinds `frames` and returns how many were taken back: all, if the delay shrank by as much,
    // less `shortfall`; otherwise none, and the position is put back where it was.
    std::uint64_t try_rewind(std::uint64_t frames, std::uint64_t shortfall);
    // How many frames a rewind could take back at most.
    std::uint64_t rewindable();
    // Hands the server pieces large enough for its longest cycles, from the next start on.
    std::expected<void, std::string> use_long_pieces();
    // Frames the device has taken since the stream last stopped (all written, once it ran dry
    // or was never started).
    std::expected<std::uint64_t, std::string> taken() override;
    // Stops at once and makes the stream ready for the next write. Stopping with drop, never
    // drain: a drained stream that is restarted can stop taking frames on some sound servers.
    std::expected<void, std::string> stop() override;

private:
    AlsaOutput(std::unique_ptr<snd_pcm_t, PcmClose> pcm, OutputFormat format,
               std::size_t frame_bytes, std::size_t period_frames, std::size_t buffer_frames,
               Drive drive)
        : pcm_(std::move(pcm)), format_(format), frame_bytes_(frame_bytes),
          period_frames_(period_frames), buffer_frames_(buffer_frames), drive_(drive) {}

    std::unique_ptr<snd_pcm_t, PcmClose> pcm_;
    OutputFormat format_;
    std::size_t frame_bytes_;
    std::size_t period_frames_;
    std::size_t buffer_frames_;
    Drive drive_;
    std::uint64_t written_ = 0;
    std::uint64_t underruns_ = 0;
};

} // namespace mivora::sound
