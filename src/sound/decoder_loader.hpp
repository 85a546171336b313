#pragma once

#include "sound/decoder_api.hpp"

#include <expected>
#include <string>
#include <utility>

namespace mivora::sound {

inline constexpr const char* decoder_module_file = "mivora_decoder.so";

// A hold on the decoder module. The module, and FFmpeg with it, is loaded when the first hold
// is taken and unloaded when the last one goes: effects are decoded once and kept, so between
// decodes FFmpeg need not stay in memory. Decoders made through a hold must go before it.
class DecoderHold {
public:
    DecoderHold(const DecoderHold&) = delete;
    DecoderHold& operator=(const DecoderHold&) = delete;
    DecoderHold(DecoderHold&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
    DecoderHold& operator=(DecoderHold&&) = delete;
    ~DecoderHold();

    const DecoderModule* operator->() const { return module_; }

private:
    friend std::expected<DecoderHold, std::string> hold_decoder();
    explicit DecoderHold(const DecoderModule* module) : module_(module) {}
    const DecoderModule* module_;
};

// Looked for beside the running program, then in <program folder>/../lib/mivora/.
// Thread-safe.
std::expected<DecoderHold, std::string> hold_decoder();

// Whether the module is loaded now; for tests and timing.
bool decoder_loaded();

} // namespace mivora::sound
