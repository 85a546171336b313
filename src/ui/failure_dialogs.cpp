#include "ui/failure_dialogs.hpp"

#include <QPushButton>
#include <QStyle>

namespace mivora::ui {
namespace {

QPushButton* add_button(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role) {
    QPushButton* button = box.addButton(text, role);
    // Drawn like the window's own buttons.
    button->setProperty("look", "standard");
    button->style()->unpolish(button);
    button->style()->polish(button);
    return button;
}

} // namespace

BrokenConfigChoice ask_about_broken_config(const QString& title, const QString& cause,
                                           const QString& config_file) {
    QMessageBox box(QMessageBox::Critical, title,
                    QStringLiteral("设置文件无法读取，游戏无法启动。"));
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(cause + QStringLiteral("\n\n文件：") + config_file);
    QPushButton* quit = add_button(box, QStringLiteral("退出"), QMessageBox::RejectRole);
    QPushButton* afresh =
        add_button(box, QStringLiteral("备份并重新开始"), QMessageBox::AcceptRole);
    box.setDefaultButton(quit);
    box.setEscapeButton(quit);
    box.exec();
    return box.clickedButton() == afresh ? BrokenConfigChoice::BackUpAndStartAfresh
                                         : BrokenConfigChoice::Quit;
}

void SaveFailureNotice::report(const QString& line) {
    if (dialog_ && dialog_->isVisible()) {
        dialog_->setText(dialog_->text() + QLatin1Char('\n') + line);
        return;
    }
    dialog_ = new QMessageBox(QMessageBox::Warning, window_->windowTitle(), line,
                              QMessageBox::NoButton, window_);
    dialog_->setTextFormat(Qt::PlainText);
    add_button(*dialog_, QStringLiteral("确定"), QMessageBox::AcceptRole);
    // Beside the game, not over it: the board stays playable while the warning is open.
    dialog_->setWindowModality(Qt::NonModal);
    QObject::connect(dialog_, &QDialog::finished, dialog_, &QObject::deleteLater);
    dialog_->show();
}

} // namespace mivora::ui
