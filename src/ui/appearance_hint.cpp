#include "ui/appearance_hint.hpp"

#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace mivora::ui {
namespace {

xcb_intern_atom_cookie_t ask_atom(xcb_connection_t* connection, const char* name) {
    return xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
}

xcb_atom_t atom(xcb_connection_t* connection, xcb_intern_atom_cookie_t asked) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, asked, nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

} // namespace

void set_appearance_hint(QWidget* window, bool dark) {
    // Qt built with X11 support answers this on every platform, but only xcb has a connection.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (QGuiApplication::platformName() != QLatin1String("xcb") || connection == nullptr) return;
    const char* variant = dark ? "dark" : "light";
    // Both names asked at once: one round trip to the display instead of two.
    const auto property = ask_atom(connection, "_GTK_THEME_VARIANT");
    const auto type = ask_atom(connection, "UTF8_STRING");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()),
                        atom(connection, property), atom(connection, type), 8,
                        std::uint32_t(std::strlen(variant)), variant);
    xcb_flush(connection);
}

} // namespace mivora::ui
