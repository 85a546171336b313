#pragma once

#include "sound/decoder_api.hpp"

#include <expected>
#include <string>
#include <vector>

namespace mivora::sound {

inline constexpr const char* decoder_program_file = "mivora-decoder";
// How an error begins when the decoder program itself is missing or cannot run, rather than
// the file being at fault.
inline constexpr std::string_view decoder_missing_prefix = "decoder: ";

// The whole of the file at `path`, decoded to `format` by a mivora-decoder process and handed
// back through a pipe; FFmpeg never enters this process. The decoder is looked for beside the
// running program, then in <program folder>/../lib/mivora/. A decoder that crashes, or takes
// longer than 20 s, is an error naming the file.
std::expected<std::vector<std::byte>, std::string> decode_apart(const std::string& path,
                                                                const OutputFormat& format);

} // namespace mivora::sound
