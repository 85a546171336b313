#pragma once

#include "settings/user_config.hpp"

#include <QMargins>
#include <QPalette>
#include <QString>

namespace mivora::ui {

// The box of a drop-down list, which ListBox draws while the list is closed and the style sheet
// below sizes once it has opened: the two must agree, or a list would change its size as its
// menu first opens.
namespace list_box {
inline constexpr int border = 1;
inline constexpr int radius = 2;
inline constexpr QMargins padding(10, 5, 30, 5);
// The drop-down part at the right of the padding.
inline constexpr int drop_down = 24;
} // namespace list_box

// The colours of a theme for what the program does not draw itself: the window's background, its
// texts and the dialogs.
QPalette theme_palette(AppTheme theme);

// How an open drop-down list of a theme looks: its menu's field, border and chosen entry. Set on
// a list when it first opens, as the rules for a whole list: the menu's entries take their
// colours from the list's own rules, while the closed list draws itself.
QString open_list_style_sheet(AppTheme theme);

} // namespace mivora::ui
