#include "ui/failure_dialogs.hpp"

#include "game/wording.hpp"
#include "ui/widgets.hpp"
#include "ui/window_hints.hpp"
#include "view/theme.hpp"

#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <algorithm>

namespace mivora::ui {

QString save_failure_summary() {
    return QString::fromUtf8(product_name) + QStringLiteral("：保存失败");
}

QString save_failure_outcome() {
    return QStringLiteral("更改已保留，会在下次保存成功时一并写入，关闭窗口时也会再试一次。");
}

namespace {

// Drawn like the window's own buttons, in the standard look.
FlatButton* add_button(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role,
                       AppTheme theme) {
    auto* button = new FlatButton(&box);
    button->setText(text);
    // Where the desktop shows icons on dialogs' buttons, the toolkit keeps room for one even on a
    // button without, which makes short labels' buttons wider; they keep that width here.
    const int icon_room = box.style()->styleHint(QStyle::SH_DialogButtonBox_ButtonsHaveIcons)
                              ? button->iconSize().width() + 4
                              : 0;
    button->set_padding(QMargins(10 + icon_room / 2, 5, 10 + icon_room - icon_room / 2, 5));
    button->set_colours(view::look_colours(theme, view::Look::Standard));
    box.addButton(button, role);
    return button;
}

} // namespace

BrokenConfigChoice ask_about_broken_config(const QString& title, const QString& cause,
                                           const QString& config_file, AppTheme theme) {
    QMessageBox box(QMessageBox::Critical, title,
                    QStringLiteral("设置文件无法读取，游戏无法启动。"));
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(cause + QStringLiteral("\n\n文件：") + config_file);
    QPushButton* quit = add_button(box, QStringLiteral("退出"), QMessageBox::RejectRole, theme);
    QPushButton* afresh =
        add_button(box, QStringLiteral("备份并重新开始"), QMessageBox::AcceptRole, theme);
    box.setDefaultButton(quit);
    box.setEscapeButton(quit);
    box.exec();
    return box.clickedButton() == afresh ? BrokenConfigChoice::BackUpAndStartAfresh
                                         : BrokenConfigChoice::Quit;
}

QPoint place_beside(const QRect& beside, const QSize& size, const QRect& screen) {
    constexpr int gap = 8;
    struct Side {
        QPoint at;
        int room; // how much of the window's extent that way the screen leaves free
        int need;
    };
    const Side sides[] = {
        {{beside.right() + 1 + gap, beside.top()},
         screen.right() - beside.right() - gap,
         size.width()},
        {{beside.left() - gap - size.width(), beside.top()},
         beside.left() - screen.left() - gap,
         size.width()},
        {{beside.left(), beside.bottom() + 1 + gap},
         screen.bottom() - beside.bottom() - gap,
         size.height()},
        {{beside.left(), beside.top() - gap - size.height()},
         beside.top() - screen.top() - gap,
         size.height()},
    };
    const Side* chosen = &sides[0];
    for (const Side& side : sides) {
        if (side.room >= side.need) {
            chosen = &side;
            break;
        }
        if (side.room - side.need > chosen->room - chosen->need) chosen = &side;
    }
    // On the screen, even where that means covering part of the window.
    const int x = std::clamp(chosen->at.x(), screen.left(),
                             std::max(screen.left(), screen.right() + 1 - size.width()));
    const int y = std::clamp(chosen->at.y(), screen.top(),
                             std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return {x, y};
}

namespace {

// Moves the warning beside the window, as far as the platform lets a program place its windows
// (on Wayland the compositor decides). Its frame is taken to be as wide as the window's.
void move_beside(QWidget* warning, const QWidget* window) {
    const QScreen* screen = window->screen();
    if (screen == nullptr) return;
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    const QSize margins(frame.width() - inner.width(), frame.height() - inner.height());
    const QPoint corner =
        place_beside(frame, warning->size() + margins, screen->availableGeometry());
    warning->move(corner);
}

} // namespace

void SaveFailureNotice::set_theme(AppTheme theme) {
    theme_ = theme;
    if (button_) button_->set_colours(view::look_colours(theme, view::Look::Standard));
    if (dialog_) renew_decoration(dialog_);
}

void SaveFailureNotice::report(const std::string& line) {
    const QString cause = QString::fromUtf8(save_failure_cause(line));
    if (dialog_ && dialog_->isVisible()) return show_warning(cause);
    notifications_.show(save_failure_summary(), cause + QLatin1Char('\n') + save_failure_outcome(),
                        [this, cause] { show_warning(cause); });
}

void SaveFailureNotice::withdraw() {
    notifications_.withdraw();
    if (dialog_) dialog_->done(QDialog::Accepted);
}

void SaveFailureNotice::show_warning(const QString& cause) {
    const bool open = dialog_ && dialog_->isVisible();
    if (!open) {
        lines_.clear();
        earlier_ = 0;
    }
    lines_.append(cause);
    if (lines_.size() > kept_lines) {
        lines_.removeFirst();
        ++earlier_;
    }
    QString text = lines_.join(QLatin1Char('\n'));
    if (earlier_ > 0) text.prepend(QStringLiteral("……另有 %1 条\n").arg(earlier_));
    if (open) {
        dialog_->setText(text);
        dialog_->adjustSize();
        move_beside(dialog_, window_);
        return;
    }
    dialog_ = new QMessageBox(QMessageBox::Warning, window_->windowTitle(), text,
                              QMessageBox::NoButton, window_);
    dialog_->setTextFormat(Qt::PlainText);
    dialog_->setInformativeText(save_failure_outcome());
    button_ = add_button(*dialog_, QStringLiteral("确定"), QMessageBox::AcceptRole, theme_);
    // Beside the game, not over it, and without taking the keyboard or the pointer from it: the
    // board stays playable while the warning is open.
    dialog_->setWindowModality(Qt::NonModal);
    dialog_->setAttribute(Qt::WA_ShowWithoutActivating);
    dialog_->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    QObject::connect(dialog_, &QDialog::finished, dialog_, &QObject::deleteLater);
    dialog_->adjustSize();
    move_beside(dialog_, window_);
    dialog_->show();
    // The message box settles its size as it is shown; place it again with that size.
    QTimer::singleShot(
        0, dialog_, [dialog = dialog_.data(), window = window_] { move_beside(dialog, window); });
}

} // namespace mivora::ui
