#pragma once

namespace mivora::sound {

// Recognising a file runs the probe of every demuxer FFmpeg has; the first time, that pages in
// much of libavformat. Doing it once ahead on an empty buffer spares the first sound the wait.
void warm_up_ffmpeg();

} // namespace mivora::sound
