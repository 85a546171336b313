#pragma once

#include "sound/cycle_meter.hpp"
#include "sound/decoder_api.hpp"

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

// The program's one playback stream, closed when this goes away. Used by one thread at a time.
class AlsaOutput {
public:
    // Opens PCM "default". Another device is tried only when "default" does not exist, never
    // because it is busy: an effect must not come out of some other screen or card. The first
    // open loads libasound (see alsa_library()).
    static std::expected<AlsaOutput, std::string> open();

    const OutputFormat& format() const { return format_; }
    std::size_t frame_bytes() const { return frame_bytes_; }
    std::size_t period_frames() const { return period_frames_; }
    std::size_t buffer_frames() const { return buffer_frames_; }
    // The most the device has been seen to take in one cycle of the sound server, which the
    // player keeps ahead of. A period until it is known to be more.
    std::size_t cycle_frames() const { return cycle_frames_; }
    // Tells that the device was seen at `at` to have taken `taken` frames since the stream last
    // started.
    void note_seen(std::uint64_t taken, CycleMeter::Clock::time_point at);
    // Tells that the server takes `frames` at once, or waits for as many before it takes any.
    void note_taken_at_once(std::uint64_t frames);
    // How often the device has run dry since the stream was opened: at the end of every sound,
    // and wherever the player fell behind.
    std::uint64_t underruns() const { return underruns_; }
    // Frames written since the stream last stopped.
    std::uint64_t written() const { return written_; }

    // Writes whole frames, starting the stream if it is stopped, waiting while its buffer is
    // full. An underrun is recovered from; any other failure is returned.
    std::expected<void, std::string> write(std::span<const std::byte> frames);
    // How many frames can be written now without waiting.
    std::expected<std::size_t, std::string> writable();
    // The descriptors that become ready when a period can be written, for poll().
    std::expected<std::vector<pollfd>, std::string> poll_descriptors();
    // Lets the stream see what woke `fds` (its own, as polled): some plugins must, to clear it.
    void clear_wakeup(std::span<pollfd> fds);
    // Takes back what the device has not taken yet, short of a safety margin, to be written
    // again with more in it; returns how many frames were taken back. Only where the rewind
    // verifiably took them back: a plugin that has handed the frames on already (the pulse
    // plugin sends each write to the server at once) would play them a second time. Such a
    // stream is never rewound again, and 0 is returned.
    std::uint64_t take_back();
    // Whether taking back has not failed on this stream yet; a stream that cannot take back
    // is kept short, since a new effect waits behind all that is written.
    bool takes_back() const { return takes_back_; }
    // Whether the stream could take back when it was opened: fixed for its life, so that any
    // thread may read it, where `takes_back()` is for the thread that uses the stream.
    bool took_back_when_opened() const { return took_back_when_opened_; }
    // Whether the stream goes to a sound server through a plugin of its own (PulseAudio's,
    // PipeWire's), which mixes it with other streams of the program.
    bool reaches_a_server() const;
    // Frames the device has taken since the stream last stopped (all written, once it ran dry
    // or was never started).
    std::expected<std::uint64_t, std::string> taken();
    // Stops at once and makes the stream ready for the next write. Stopping with drop, never
    // drain: a drained stream that is restarted can stop taking frames on some sound servers.
    std::expected<void, std::string> stop();

private:
    // Rewinds `frames` and keeps them rewound if the delay shrank by as much, less `shortfall`;
    // otherwise moves forward again and marks the stream as one that cannot take back.
    snd_pcm_sframes_t rewind_checked(snd_pcm_sframes_t frames, snd_pcm_sframes_t shortfall);
    // Hands the server pieces large enough for its longest cycles, from the next start on.
    std::expected<void, std::string> pieces_for_long_cycles();

    AlsaOutput(std::unique_ptr<snd_pcm_t, PcmClose> pcm, OutputFormat format,
               std::size_t frame_bytes, std::size_t period_frames, std::size_t buffer_frames)
        : pcm_(std::move(pcm)), format_(format), frame_bytes_(frame_bytes),
          period_frames_(period_frames), buffer_frames_(buffer_frames),
          cycle_frames_(period_frames), meter_(format.rate) {}

    std::unique_ptr<snd_pcm_t, PcmClose> pcm_;
    OutputFormat format_;
    std::size_t frame_bytes_;
    std::size_t period_frames_;
    std::size_t buffer_frames_;
    std::size_t cycle_frames_;
    CycleMeter meter_;
    std::uint64_t written_ = 0;
    std::uint64_t underruns_ = 0;
    bool takes_back_ = true;
    bool took_back_when_opened_ = true;
};

} // namespace mivora::sound
