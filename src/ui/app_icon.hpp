#pragma once

#include <QIcon>

namespace mivora::ui {

// The window icon embedded in the program, or no icon when it does not decode to a consistent
// RGBA image.
QIcon app_icon();

} // namespace mivora::ui
