/*
 * Turns an FFmpeg error code into the readable text that decoder errors carry.
 */
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace mivora::sound {

inline std::string ffmpeg_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace mivora::sound
