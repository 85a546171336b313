#pragma once

#include <expected>
#include <string>

namespace mivora {

// Plays one sound file on a new ALSA output stream and returns once it has played to its end.
// Every call opens and closes its own output, file and decoder, so calls may overlap on
// different threads. An error text names the cause, prefixed by what failed.
std::expected<void, std::string> play_sound_file(const std::string& path);

// Loads the decoder module once, so that the first sound does not pay for it; thread-safe.
// A missing module is reported later by play_sound_file.
void preload_decoder();

} // namespace mivora
