/*
 * Runs FFmpeg's container probe once over 2048 zero bytes and looks up the decoders of five
 * codecs, ignoring the results.
 */
#include "sound/decoder/warm_up.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <array>

namespace mivora::sound {

void warm_up_ffmpeg() {
    // Probing may read past `buf_size`, so the zeroed padding FFmpeg requires follows the 2048
    // bytes.
    static std::array<unsigned char, 2048 + AVPROBE_PADDING_SIZE> zeros{};
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = zeros.data();
    probe.buf_size = 2048;
    int score = 0;
    (void)av_probe_input_format3(&probe, 1, &score);
    for (auto id : {AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_MP3, AV_CODEC_ID_FLAC, AV_CODEC_ID_VORBIS,
                    AV_CODEC_ID_AAC})
        (void)avcodec_find_decoder(id);
}

} // namespace mivora::sound
