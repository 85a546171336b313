#pragma once

#include "sound/decoder_api.hpp"

#include <expected>
#include <string>

namespace mivora::sound {

inline constexpr const char* decoder_module_file = "mivora_decoder.so";

// The decoder module, loaded on the first call and kept for the life of the process. Only
// the short-lived decoding processes load it (see EffectCache).
// Looked for beside the running program, then in <program folder>/../lib/mivora/.
std::expected<const DecoderModule*, std::string> decoder_module();

} // namespace mivora::sound
