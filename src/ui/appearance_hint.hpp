#pragma once

class QWidget;

namespace mivora::ui {

// Tells the window system whether the window is light or dark, for its decorations. On X11 this
// is the _GTK_THEME_VARIANT property; elsewhere there is nothing to set.
void set_appearance_hint(QWidget* window, bool dark);

} // namespace mivora::ui
