#pragma once

#include "settings/user_config.hpp"

#include <QPalette>
#include <QString>

namespace mivora::ui {

// The window's colours for a theme: background, text, and the drop-down lists.
QPalette theme_palette(AppTheme theme);

// The dialogs' buttons and the drop-down lists of a theme, applied to the whole application. A
// dialog's button takes the theme's standard look through the dynamic property "look"; the
// window's own buttons draw their looks themselves.
QString theme_style_sheet(AppTheme theme);

} // namespace mivora::ui
