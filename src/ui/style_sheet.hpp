#pragma once

#include "settings/user_config.hpp"

#include <QPalette>
#include <QString>

namespace mivora::ui {

// The window's colours for a theme: background, text, and the drop-down lists.
QPalette theme_palette(AppTheme theme);

// The button looks and the drop-down lists of a theme, applied to the whole application.
// Buttons choose their look through the dynamic property "look" (open, done, failed, standard).
QString theme_style_sheet(AppTheme theme);

} // namespace mivora::ui
