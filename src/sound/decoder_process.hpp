#pragma once

#include "sound/decoder_api.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace mivora::sound {

inline constexpr const char* decoder_program_file = "mivora-decoder";

// Why a decode failed, which says whether trying again could help.
enum class DecodeFailure : std::uint8_t {
    File,           // the decoder's own answer about the file: trying again gives the same
    DecoderMissing, // the decoder program is not there or cannot run
    DecoderFailed,  // it crashed, was killed, took too long or stopped without an answer
};

struct DecodeError {
    DecodeFailure kind;
    std::string text; // as the player reads it
};

// The whole of the file at `path`, decoded to `format` by a mivora-decoder process and handed
// back through a pipe; FFmpeg never enters this process. The decoder is looked for beside the
// running program, then in <program folder>/../lib/mivora/, until it is found. A decoder that
// crashes, or takes longer than 20 s, is an error naming the file.
std::expected<std::vector<std::byte>, DecodeError> decode_apart(const std::string& path,
                                                                const OutputFormat& format);

} // namespace mivora::sound
