#pragma once

#include "ui/desktop_notifications.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QString>

namespace mivora::ui {

// What the player chose when the settings file could not be loaded at start.
enum class BrokenConfigChoice { Quit, BackUpAndStartAfresh };

// Asks, in a small dialog titled `title`, whether to quit or to move the unreadable settings file
// `config_file` aside and start afresh; `cause` is the line written to standard error. Quitting
// is the default, and also what Escape and closing the dialog do.
BrokenConfigChoice ask_about_broken_config(const QString& title, const QString& cause,
                                           const QString& config_file);

// Shows failed saves without stopping the game or covering the board: as a desktop
// notification, or, where no notification service answers, in one warning beside the window,
// not modal and never taking the focus, to which failures that arrive while it is open are
// added instead of opening another.
class SaveFailureNotice {
public:
    explicit SaveFailureNotice(QWidget* window) : window_(window), notifications_(window) {}

    void report(const QString& line);

    // The open warning, if any.
    QMessageBox* dialog() const { return dialog_; }

private:
    void show_warning(const QString& line);

    QWidget* window_;
    DesktopNotifications notifications_;
    QPointer<QMessageBox> dialog_;
};

// Where a window of `size` (its frame included) stands beside `beside` (a frame too) within
// `screen`: to its right, else left, below or above; where it fits nowhere, on the side with the
// most room, kept on the screen, covering as little as that allows.
QPoint place_beside(const QRect& beside, const QSize& size, const QRect& screen);

} // namespace mivora::ui
