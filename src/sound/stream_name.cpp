/*
 * Builds two property strings around the product name and exports each one unless its variable
 * already exists, even if empty.
 */
#include "sound/stream_name.hpp"

#include "base/product.hpp"

#include <cstdlib>
#include <string>

namespace mivora::sound {

void name_sound_streams() {
    const std::string name(product_name);
    // The name is inserted unescaped, here and below, so it must contain no double quote.
    const std::string pipewire = "{ application.name = \"" + name +
                                 "\" application.icon-name = \"mivora\" "
                                 "media.name = \"音效\" media.role = \"Game\" }";
    const std::string pulse =
        "application.name=\"" + name + "\" application.icon_name=\"mivora\" media.role=\"game\"";
    ::setenv("PIPEWIRE_PROPS", pipewire.c_str(), 0);
    ::setenv("PULSE_PROP_OVERRIDE", pulse.c_str(), 0);
}

} // namespace mivora::sound
