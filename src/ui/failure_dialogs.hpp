#pragma once

#include "settings/user_config.hpp"
#include "ui/desktop_notifications.hpp"
#include "ui/widgets.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace mivora::ui {

// What the player chose when the settings file could not be loaded at start.
enum class BrokenConfigChoice { Quit, BackUpAndStartAfresh };

// Asks, in a small dialog titled `title` in the colours of `theme`, whether to quit or to move the
// unreadable settings file `config_file` aside and start afresh; `cause` is the line written to
// standard error. Quitting is the default, and also what Escape and closing the dialog do.
BrokenConfigChoice ask_about_broken_config(const QString& title, const QString& cause,
                                           const QString& config_file, AppTheme theme);

// Shows failed saves without stopping the game or covering the board: as a desktop
// notification, or, where no notification service answers, in one warning beside the window,
// not modal and never taking the focus, to which failures that arrive while it is open are
// added instead of opening another. The warning keeps the last `kept_lines` failures and counts
// the earlier ones, so that it never grows over the board.
class SaveFailureNotice {
public:
    static constexpr qsizetype kept_lines = 5;

    explicit SaveFailureNotice(QWidget* window) : window_(window) {}

    void report(const QString& line);
    // The failures told are mended (their changes are saved): the warning closes, the
    // notification is withdrawn, and one still on its way is dropped.
    void withdraw();
    // The colours of the warning's button, also while it is open.
    void set_theme(AppTheme theme);

    // The open warning, if any.
    QMessageBox* dialog() const { return dialog_; }

private:
    void show_warning(const QString& line);

    QWidget* window_;
    // Owned here alone, with no parent: it goes when the window's notice goes.
    DesktopNotifications notifications_;
    QPointer<QMessageBox> dialog_;
    QPointer<FlatButton> button_;
    AppTheme theme_{};
    // What the open warning shows: the last failures, and how many came before them.
    QStringList lines_;
    qsizetype earlier_ = 0;
};

// Where a window of `size` (its frame included) stands beside `beside` (a frame too) within
// `screen`: to its right, else left, below or above; where it fits nowhere, on the side with the
// most room, kept on the screen, covering as little as that allows.
QPoint place_beside(const QRect& beside, const QSize& size, const QRect& screen);

} // namespace mivora::ui
