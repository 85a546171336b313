#pragma once

#include "sound/decoder_api.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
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

using Decoded = std::expected<std::vector<std::byte>, DecodeError>;

// The whole of the file at `path`, decoded to `format` by a mivora-decoder process and handed
// back through a pipe; FFmpeg never enters this process. The decoder is looked for beside the
// running program, then in <program folder>/../lib/mivora/, until it is found. A decoder that
// crashes, takes longer than 20 s or answers more than the longest effect is an error naming
// the file. Nothing of its answer is trusted: its error text is made one printable line, and
// its frames whole frames of finite samples.
Decoded decode_apart(const std::string& path, const OutputFormat& format);

// The files at `paths` decoded by one decoder process, in their order, each answer bounded as
// one file's is; the 20 s are for them all. When that decoder fails, every file it had is a
// DecoderFailed error: none of its answers is taken.
std::vector<Decoded> decode_apart(const std::vector<std::string>& paths,
                                  const OutputFormat& format);

// The longest error text taken from a decoder, in characters.
inline constexpr std::size_t longest_decoder_text = 200;

// `text` as one line that a terminal prints as it stands: each control character (C0, DEL, C1)
// and each byte that is not part of valid UTF-8 becomes U+FFFD, other characters stay, and a
// text longer than `most` characters is cut there and ends in "…".
std::string printable_line(std::string_view text, std::size_t most = longest_decoder_text);

// The frames as they may be played: cut to whole frames of `format`, samples that are not finite
// numbers made silence.
void make_playable(std::vector<std::byte>& frames, const OutputFormat& format);

} // namespace mivora::sound
