#pragma once

#include <string_view>

namespace mivora {

// The game's name as the player sees it: in the window's title, the notifications' header, and
// the desktop's list of what plays sound.
inline constexpr std::string_view product_name = "米沃拉";

} // namespace mivora
