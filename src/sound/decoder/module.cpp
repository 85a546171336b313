// The decoder module's entry point: the only symbol mivora_sound looks up.

#include "sound/decoder/ffmpeg_decoder.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const mivora::sound::DecoderModule module{mivora::sound::decoder_abi_version,
                                          mivora::sound::open_ffmpeg_decoder};

// The library writes nothing to the console: causes travel in error texts instead.
[[gnu::constructor]] void silence_ffmpeg() {
    av_log_set_level(AV_LOG_QUIET);
}

} // namespace

extern "C" [[gnu::visibility("default")]] const mivora::sound::DecoderModule*
mivora_decoder_module() {
    return &module;
}
