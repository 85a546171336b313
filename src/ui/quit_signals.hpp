#pragma once

namespace mivora::ui {

// Makes SIGTERM and SIGINT end the program as closing its window does: the windows close, the
// event loop returns 0 and pending saves are written. Call once, after the QApplication exists.
void quit_on_signals();

// Gives SIGTERM and SIGINT their default effect again, for when no event loop is left to close
// the window: they then end the program at once.
void default_quit_signals();

} // namespace mivora::ui
