#pragma once

#include <string>
#include <string_view>

namespace mivora::sound {

// Every failure to open or prime an output stream begins with this, so that the diagnostic tells
// a missing output apart from a file that cannot be played.
inline constexpr std::string_view opening_failure = "open default audio stream";

inline std::string opening_failed(std::string_view cause) {
    return std::string(opening_failure) + ": " + std::string(cause);
}

} // namespace mivora::sound
