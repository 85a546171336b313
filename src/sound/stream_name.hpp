#pragma once

namespace mivora::sound {

// Has the desktop's volume mixer list the game's sound stream by the game's name and icon, as a
// game's sound, and remember its volume under that name, on either sound stack: PipeWire's ALSA
// plugin reads the stream's properties from PIPEWIRE_PROPS, and libpulse (under the pulse
// plugin) those of its connection from PULSE_PROP_OVERRIDE. The pulse plugin names the stream
// itself "ALSA Playback", which nothing outside it changes. What the user has set in either
// variable is kept. It changes the environment: call it before any other thread starts.
void name_sound_streams();

} // namespace mivora::sound
