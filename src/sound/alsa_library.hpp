#pragma once

#include <alsa/asoundlib.h>
#include <expected>
#include <string>

namespace mivora::sound {

// The calls of libasound the output makes, each by its own name.
#define MIVORA_ALSA_CALLS(CALL)                                                                    \
    CALL(snd_strerror)                                                                             \
    CALL(snd_lib_error_set_handler)                                                                \
    CALL(snd_device_name_hint)                                                                     \
    CALL(snd_device_name_get_hint)                                                                 \
    CALL(snd_device_name_free_hint)                                                                \
    CALL(snd_pcm_open)                                                                             \
    CALL(snd_pcm_close)                                                                            \
    CALL(snd_pcm_nonblock)                                                                         \
    CALL(snd_pcm_type)                                                                             \
    CALL(snd_pcm_format_physical_width)                                                            \
    CALL(snd_pcm_hw_params_sizeof)                                                                 \
    CALL(snd_pcm_hw_params_any)                                                                    \
    CALL(snd_pcm_hw_params_set_access)                                                             \
    CALL(snd_pcm_hw_params_test_format)                                                            \
    CALL(snd_pcm_hw_params_set_format)                                                             \
    CALL(snd_pcm_hw_params_set_channels_near)                                                      \
    CALL(snd_pcm_hw_params_set_rate_near)                                                          \
    CALL(snd_pcm_hw_params_set_period_time_near)                                                   \
    CALL(snd_pcm_hw_params_set_buffer_time_near)                                                   \
    CALL(snd_pcm_hw_params)                                                                        \
    CALL(snd_pcm_get_params)                                                                       \
    CALL(snd_pcm_sw_params_sizeof)                                                                 \
    CALL(snd_pcm_sw_params_current)                                                                \
    CALL(snd_pcm_sw_params_set_start_threshold)                                                    \
    CALL(snd_pcm_sw_params_set_avail_min)                                                          \
    CALL(snd_pcm_sw_params)                                                                        \
    CALL(snd_pcm_writei)                                                                           \
    CALL(snd_pcm_recover)                                                                          \
    CALL(snd_pcm_avail_update)                                                                     \
    CALL(snd_pcm_poll_descriptors_count)                                                           \
    CALL(snd_pcm_poll_descriptors)                                                                 \
    CALL(snd_pcm_poll_descriptors_revents)                                                         \
    CALL(snd_pcm_rewindable)                                                                       \
    CALL(snd_pcm_rewind)                                                                           \
    CALL(snd_pcm_forward)                                                                          \
    CALL(snd_pcm_delay)                                                                            \
    CALL(snd_pcm_state)                                                                            \
    CALL(snd_pcm_drop)                                                                             \
    CALL(snd_pcm_prepare)

// libasound, loaded when the first output stream opens rather than with the program, so that
// neither the library nor its set-up stands between the start and the first frame.
struct AlsaCalls {
#define MIVORA_ALSA_CALL_POINTER(name) decltype(&::name) name = nullptr;
    MIVORA_ALSA_CALLS(MIVORA_ALSA_CALL_POINTER)
#undef MIVORA_ALSA_CALL_POINTER
};

// Loads the library in `file` and looks up every call; the error names the file or the call
// that is missing. A call the program itself defines wins over the library's, as when linked.
std::expected<AlsaCalls, std::string> load_alsa_calls(const char* file);

// The system's libasound, loaded once by the first caller, with its printed errors turned off:
// the output reports its failures as texts of its own.
const std::expected<AlsaCalls, std::string>& alsa_library();

} // namespace mivora::sound
