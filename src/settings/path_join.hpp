#pragma once

#include <string>
#include <string_view>

namespace mivora {

// Joins two path parts with a "/" only where the left one does not already end in one.
inline std::string join_path(std::string_view left, std::string_view right) {
    std::string joined(left);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += right;
    return joined;
}

} // namespace mivora
