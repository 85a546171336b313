#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <expected>
#include <memory>
#include <string>

namespace mivora::sound {

struct FormatContextClose {
    void operator()(AVFormatContext* context) const;
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatContextClose>;

// Reads the regular file open on `fd` (which it takes over; never a URL) and recognises its
// container from its content alone, among the five the program plays: WAV, MP3, FLAC, Ogg and
// MP4. The context refuses to open any further file or URL. The error text says what failed,
// without the file's name.
std::expected<FormatContext, std::string> open_local_input(int fd);

} // namespace mivora::sound
