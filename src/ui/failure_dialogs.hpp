#pragma once

#include "settings/user_config.hpp"
#include "ui/desktop_notifications.hpp"
#include "ui/widgets.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <string>

namespace mivora::ui {

// What the player chose when the settings file could not be loaded at start.
enum class BrokenConfigChoice { Quit, BackUpAndStartAfresh };

// Asks, in a small dialog titled `title` in the colours of `theme`, whether to quit or to move the
// unreadable settings file `config_file` aside and start afresh; `cause` is the line written to
// standard error. Quitting is the default, and also what Escape and closing the dialog do.
BrokenConfigChoice ask_about_broken_config(const QString& title, const QString& cause,
                                           const QString& config_file, AppTheme theme);

// What a failed save's notice says above its cause, and below it what becomes of the change
// (the task runtime keeps it for the next save and tries it once more as the window closes).
QString save_failure_summary();
QString save_failure_outcome();

// Shows failed saves without stopping the game or covering the board: as a desktop
// notification, or, where no notification service answers, in one warning beside the window,
// not modal and never taking the focus, to which failures that arrive while it is open are
// added instead of opening another. Both name each failure's cause once and say that the change
// is kept. The warning keeps the last `kept_lines` causes and counts the earlier ones, so that it
// never grows over the board.
class SaveFailureNotice {
public:
    static constexpr qsizetype kept_lines = 5;

    explicit SaveFailureNotice(QWidget* window) : window_(window) {}

    // `line` is the failure's line on standard error.
    void report(const std::string& line);
    // The failures told are mended (their changes are saved): the warning closes, the
    // notification is withdrawn, and one still on its way is dropped.
    void withdraw();
    // The colours of the warning's button and title bar, also while it is open; the application's
    // palette is the theme's by then.
    void set_theme(AppTheme theme);

    // The open warning, if any.
    QMessageBox* dialog() const { return dialog_; }

private:
    void show_warning(const QString& cause);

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
