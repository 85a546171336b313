#pragma once

#include <alsa/asoundlib.h>

// alsa/error.h declares this one outside its extern "C" block; bind to the C symbol by name.
snd_local_error_handler_t
alsa_set_local_error_handler(snd_local_error_handler_t handler) __asm__("snd_lib_error_set_local");

namespace mivora::sound {

// ALSA prints its errors by default; while this lives, the calling thread's are dropped, since
// the library reports causes as error texts instead.
class QuietAlsa {
public:
    QuietAlsa() : previous_(alsa_set_local_error_handler(silent)) {}
    ~QuietAlsa() { alsa_set_local_error_handler(previous_); }
    QuietAlsa(const QuietAlsa&) = delete;
    QuietAlsa& operator=(const QuietAlsa&) = delete;

private:
    static void silent(const char*, int, const char*, int, const char*, va_list) {}
    snd_local_error_handler_t previous_;
};

} // namespace mivora::sound
