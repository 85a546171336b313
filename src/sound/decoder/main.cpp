// mivora-decoder: decodes sound files for the program, in a process of its own, so that FFmpeg
// and the libraries it maps never live in the game's memory and a hostile file can take down
// only this process.
//   mivora-decoder RATE CHANNELS s16|s32|float NAME...
// Reads the files the program opened for it on descriptors 3, 4, … in the order of the names
// (which only name them in error texts), all after one lockdown. For each file in turn it writes
// to standard output one byte, 1 for frames or 0 for an error text, the length of what follows
// (8 bytes, in this machine's order), then the interleaved frames or the text; it exits with 0
// once all of it is written.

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

std::expected<std::vector<std::byte>, std::string> decode(int fd, const std::string& name,
                                                          const OutputFormat& format) {
    auto decoder = open_ffmpeg_decoder(fd, name, format);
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

// One file's answer: its status byte, its length, and the frames or the error text.
bool answer(const std::expected<std::vector<std::byte>, std::string>& frames) {
    const char ok = frames ? 1 : 0;
    const std::uint64_t length = frames ? frames->size() : frames.error().size();
    return write_all(&ok, 1) && write_all(&length, sizeof length) &&
           (frames ? write_all(frames->data(), frames->size())
                   : write_all(frames.error().data(), frames.error().size()));
}

} // namespace

int main(int argc, char** argv) {
    // Causes travel in error texts; the library writes nothing to the console.
    av_log_set_level(AV_LOG_QUIET);
    const auto format = argc >= 5 ? parse_decoder_format(argv[1], argv[2], argv[3]) : std::nullopt;
    if (!format) return 2;
    const auto locked = lock_down();
    for (int n = 0; n < argc - 4; ++n) {
        const std::string name = argv[4 + n];
        const bool sent = answer(locked ? decode(decoder_input + n, name, *format)
                                        : std::unexpected(name + ": " + locked.error()));
        if (!sent) return 1;
    }
    return 0;
}
