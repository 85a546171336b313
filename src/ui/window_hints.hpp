#pragma once

class QWidget;

namespace mivora::ui {

// Tells the window system whether the window is light or dark, for its decorations. On X11 this
// is the _GTK_THEME_VARIANT property; elsewhere there is nothing to set.
void set_appearance_hint(QWidget* window, bool dark);

// Has the title bar that Qt draws itself on Wayland, where the compositor draws none (GNOME,
// weston), made again in the application's palette: Qt's decoration takes its colours from the
// palette once, when it is made. Where the window system draws the frame, nothing changes.
void renew_decoration(QWidget* window);

// Names the application's desktop entry on the window, so that the desktop matches it to its
// menu entry and icon: on X11 in the properties KWin (_KDE_NET_WM_DESKTOP_FILE) and mutter
// (_GTK_APPLICATION_ID) read when they take the window on, so before it is shown. Wayland carries
// the name as the window's app id already.
void name_desktop_entry(QWidget* window);

} // namespace mivora::ui
