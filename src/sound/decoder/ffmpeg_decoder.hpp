#pragma once

#include "sound/decoder_api.hpp"

namespace mivora::sound {

// Opens `path` as a local file and prepares its first audio stream for the output's format.
std::expected<std::unique_ptr<Decoder>, std::string>
open_ffmpeg_decoder(const std::string& path, const OutputFormat& output);

} // namespace mivora::sound
