#include "ui/window_hints.hpp"

#include <QByteArray>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>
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

struct TextProperty {
    const char* name;
    QByteArray value;
};

// Sets UTF-8 text properties on the window, where it is an X11 window.
void set_text_properties(QWidget* window, std::initializer_list<TextProperty> properties) {
    // Qt built with X11 support answers this on every platform, but only xcb has a connection.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (QGuiApplication::platformName() != QLatin1String("xcb") || connection == nullptr) return;
    // Every name asked at once: one round trip to the display instead of one for each.
    const auto type = ask_atom(connection, "UTF8_STRING");
    std::vector<xcb_intern_atom_cookie_t> asked;
    for (const TextProperty& property : properties)
        asked.push_back(ask_atom(connection, property.name));
    const xcb_atom_t utf8 = atom(connection, type);
    auto cookie = asked.begin();
    for (const TextProperty& property : properties)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()),
                            atom(connection, *cookie++), utf8, 8,
                            std::uint32_t(property.value.size()), property.value.constData());
    xcb_flush(connection);
}

} // namespace

void set_appearance_hint(QWidget* window, bool dark) {
    set_text_properties(window, {{"_GTK_THEME_VARIANT", dark ? "dark" : "light"}});
}

void renew_decoration(QWidget* window) {
    QWindow* handle = window->windowHandle();
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ||
        handle == nullptr || handle->frameMargins().isNull())
        return;
    // A frameless window drops its decoration and a framed one makes a new one: both within this
    // turn of the event loop, so no frame goes out without it. The window keeps its size.
    const Qt::WindowFlags flags = handle->flags();
    handle->setFlags(flags | Qt::FramelessWindowHint);
    handle->setFlags(flags);
}

void name_desktop_entry(QWidget* window) {
    const QByteArray entry = QGuiApplication::desktopFileName().toUtf8();
    set_text_properties(window,
                        {{"_KDE_NET_WM_DESKTOP_FILE", entry}, {"_GTK_APPLICATION_ID", entry}});
}

} // namespace mivora::ui
