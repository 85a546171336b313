#pragma once

#include "sound/decoder_api.hpp"
#include "sound/stream_drive.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <poll.h>
#include <span>
#include <string>
#include <vector>

namespace mivora::sound {

// One playback stream as the sound thread uses it: an ALSA stream (AlsaOutput), or a fake one in
// the tests of the thread's rules. Used by one thread at a time.
class Stream {
public:
    virtual ~Stream() = default;

    virtual const OutputFormat& format() const = 0;
    virtual std::size_t frame_bytes() const = 0;
    virtual std::size_t period_frames() const = 0;
    virtual std::size_t buffer_frames() const = 0;
    // How the stream is driven, its one owner.
    virtual Drive drive() const = 0;
    // How often the device has run dry since the stream was opened.
    virtual std::uint64_t underruns() const = 0;
    // Frames written since the stream last stopped.
    virtual std::uint64_t written() const = 0;

    // Writes whole frames, starting the stream if it is stopped.
    virtual std::expected<void, std::string> write(std::span<const std::byte> frames) = 0;
    // How many frames can be written now without waiting.
    virtual std::expected<std::size_t, std::string> writable() = 0;
    // Frames the device has taken since the stream last stopped.
    virtual std::expected<std::uint64_t, std::string> taken() = 0;
    // Takes back what the device has not taken yet but for `keep` frames; how many it took back.
    // A take-back that fails makes the stream a queue.
    virtual std::uint64_t take_back(std::size_t keep) = 0;
    // Stops at once, ready for the next write.
    virtual std::expected<void, std::string> stop() = 0;
    // The descriptors that become ready when a period can be written, for poll(), and letting the
    // stream see what woke them.
    virtual std::expected<std::vector<pollfd>, std::string> poll_descriptors() = 0;
    virtual void clear_wakeup(std::span<pollfd> fds) = 0;
};

} // namespace mivora::sound
