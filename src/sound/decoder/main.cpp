// mivora-decoder: decodes one sound file for the program, in a process of its own, so that
// FFmpeg and the libraries it maps never live in the game's memory and a hostile file can take
// down only this process.
//   mivora-decoder NAME RATE CHANNELS s16|s32|float
// Reads the file the program opened for it on descriptor 3 (NAME only names it in error texts).
// Writes one byte to standard output, 1 for frames or 0 for an error text, then the interleaved
// frames or the text, and exits with 0 once all of it is written.

#include "sound/decoder/ffmpeg_decoder.hpp"
#include "sound/decoder/lockdown.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

using namespace mivora::sound;

std::expected<std::vector<std::byte>, std::string> decode(const std::string& name,
                                                          const OutputFormat& format) {
    auto decoder = open_ffmpeg_decoder(decoder_input, name, format);
    if (!decoder) return std::unexpected(decoder.error());
    std::vector<std::byte> frames;
    const std::size_t limit = longest_effect_bytes(format);
    while (frames.size() < limit) {
        auto more = (*decoder)->next();
        if (!more) return std::unexpected(name + ": " + more.error());
        if (more->empty()) break;
        frames.insert(frames.end(), more->begin(), more->end());
    }
    frames.resize(std::min(frames.size(), limit));
    return frames;
}

bool write_all(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(STDOUT_FILENO, at, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Causes travel in error texts; the library writes nothing to the console.
    av_log_set_level(AV_LOG_QUIET);
    const auto format = argc == 5 ? parse_decoder_format(argv[2], argv[3], argv[4]) : std::nullopt;
    if (!format) return 2;
    const auto locked = lock_down();
    const auto frames = locked ? decode(argv[1], *format)
                               : std::expected<std::vector<std::byte>, std::string>(
                                     std::unexpected(std::string(argv[1]) + ": " + locked.error()));
    const char ok = frames ? 1 : 0;
    const bool sent =
        write_all(&ok, 1) && (frames ? write_all(frames->data(), frames->size())
                                     : write_all(frames.error().data(), frames.error().size()));
    return sent ? 0 : 1;
}
