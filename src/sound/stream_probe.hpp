#pragma once

#include "sound/alsa_output.hpp"
#include "sound/stream_drive.hpp"

#include <cstddef>
#include <expected>
#include <string>

namespace mivora::sound {

// What the probe learned of the first stream's server, which the streams opened beside it reuse.
// How the stream is driven is the stream's own (AlsaOutput::drive()).
struct StreamFindings {
    // The most the server was seen to take at once (a period where nothing more was seen).
    std::size_t cycle_frames = 0;
    // Whether the server runs cycles so long that the stream hands it larger pieces.
    bool long_pieces = false;

    friend bool operator==(const StreamFindings&, const StreamFindings&) = default;
};

// Primes a stream just opened by playing silence on it, and learns whether it takes back (which
// it notes in the stream's drive) and how much its server takes in one cycle. Takes up to two
// seconds; the stream is left stopped.
std::expected<StreamFindings, std::string> probe(AlsaOutput& output);

// Readies a stream opened beside one that was probed (driven as `first` is now), taking what the
// probe found as its own: a period of silence, at once.
std::expected<void, std::string> ready_like(AlsaOutput& output, const StreamFindings& findings,
                                            Drive first);

} // namespace mivora::sound
