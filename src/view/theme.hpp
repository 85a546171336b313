#pragma once

#include "settings/user_config.hpp"
#include "view/node.hpp"

#include <cstdint>
#include <string>

namespace mivora::view {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
    std::string hex() const; // "#RRGGBB"
};

// The six base colours of a theme.
struct Palette {
    Rgb background, text, primary, success, warning, danger;
};

// The colours of one button look in one theme.
struct LookColours {
    Rgb idle, label, hovered;
    friend bool operator==(const LookColours&, const LookColours&) = default;
};

// The colours of the drop-down lists in one theme: their field and its text, the field's border,
// and the accent that marks the border under the pointer, the open list and its chosen entry.
struct ListColours {
    Rgb field, text, border, accent, accent_text;
};

Palette palette(AppTheme theme);
LookColours look_colours(AppTheme theme, Look look);
ListColours list_colours(AppTheme theme);

// The Oklab lightness (0 to 1) of a colour.
double oklab_lightness(Rgb colour);
// A theme is dark when its background's Oklab lightness is below 0.6.
bool is_dark(AppTheme theme);

// "a" moved towards "b" by `amount` (0 to 1), channel by channel.
Rgb mix(Rgb a, Rgb b, double amount);

} // namespace mivora::view
