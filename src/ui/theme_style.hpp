#pragma once

#include "settings/user_config.hpp"

#include <QPalette>
#include <QString>

namespace mivora::ui {

// The colours of a theme for what the program does not draw itself: the window's background, its
// texts and the dialogs.
QPalette theme_palette(AppTheme theme);

// How an open drop-down list of a theme looks: its menu's field, border and chosen entry. Set on
// a list when it first opens, as the rules for a whole list: the menu's entries take their
// colours from the list's own rules, while the closed list draws itself.
QString open_list_style_sheet(AppTheme theme);

} // namespace mivora::ui
