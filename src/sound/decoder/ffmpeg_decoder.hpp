#pragma once

#include "sound/decoder_api.hpp"

namespace mivora::sound {

// Reads the file open on `fd` (which it takes over) and prepares its first audio stream for the
// output's format. Error texts begin with `name`.
std::expected<std::unique_ptr<Decoder>, std::string>
open_ffmpeg_decoder(int fd, const std::string& name, const OutputFormat& output);

} // namespace mivora::sound
