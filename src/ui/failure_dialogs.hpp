#pragma once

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

// Shows failed saves without stopping the game: one warning beside the window, not modal, to
// which failures that arrive while it is open are added instead of opening another.
class SaveFailureNotice {
public:
    explicit SaveFailureNotice(QWidget* window) : window_(window) {}

    void report(const QString& line);

    // The open warning, if any.
    QMessageBox* dialog() const { return dialog_; }

private:
    QWidget* window_;
    QPointer<QMessageBox> dialog_;
};

} // namespace mivora::ui
