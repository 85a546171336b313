#pragma once

// The interface between mivora_sound and the decoder module, which alone links FFmpeg and is
// loaded with dlopen. Both sides are built from this tree by the same compiler.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace mivora::sound {

enum class SampleFormat : std::uint8_t { S16, S32, Float };

// What the output stream accepts: interleaved frames of `channels` samples.
struct OutputFormat {
    unsigned rate = 48000;
    unsigned channels = 2;
    SampleFormat format = SampleFormat::S16;
};

// One open file, decoded and converted to the output's format piece by piece.
class Decoder {
public:
    virtual ~Decoder() = default;
    // The next interleaved frames, valid until the next call; empty at the end of the file.
    virtual std::expected<std::span<const std::byte>, std::string> next() = 0;
};

struct DecoderModule {
    int abi_version;
    std::expected<std::unique_ptr<Decoder>, std::string> (*open)(const std::string& path,
                                                                 const OutputFormat& output);
};

inline constexpr int decoder_abi_version = 3;
inline constexpr const char* decoder_entry_name = "mivora_decoder_module";

} // namespace mivora::sound

extern "C" {
// The module's one exported symbol.
using mivora_decoder_entry = const mivora::sound::DecoderModule* (*)();
}
