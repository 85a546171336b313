/*
 * Describes the program's sound streams to the audio libraries through two environment variables.
 */
#include "sound/stream_name.hpp"

#include <cstdlib>

namespace mivora::sound {

// The final 0 makes setenv keep a variable that already exists, even an empty one.
void name_sound_streams() {
    ::setenv("PIPEWIRE_PROPS",
             "{ application.name = \"米沃拉\" application.icon-name = \"mivora\" "
             "media.name = \"音效\" media.role = \"Game\" }",
             0);
    ::setenv("PULSE_PROP_OVERRIDE",
             "application.name=\"米沃拉\" application.icon_name=\"mivora\" media.role=\"game\"", 0);
}

} // namespace mivora::sound
