#pragma once

#include "view/theme.hpp"

#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <optional>

namespace mivora::ui {

// A text whose width prefers a set number of pixels but never cuts its text: where space runs
// short it gives way down to the text's own width, and a longer text widens it.
class TextLabel : public QLabel {
public:
    using QLabel::QLabel;
    void set_preferred_width(int px);
    QSize sizeHint() const override;

protected:
    // Drawn once into a picture and repainted from it while nothing changes: colour emoji such
    // as the leaderboard's medals are costly to draw again.
    void paintEvent(QPaintEvent* event) override;

private:
    int preferred_width_ = 0;
    QPixmap drawn_;
    QString drawn_key_;
};

// A row, column or box: preferring a set width where one is given, shrinking towards its
// content's minimum when the window is narrower. Where even that does not fit, its padding on the
// left and right gives way before any content is cut.
class Container : public QWidget {
public:
    using QWidget::QWidget;
    void set_preferred_width(int px);
    void set_padding(QMargins padding);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void fit_padding();

    int preferred_width_ = 0;
    QMargins padding_;
};

// Whether the pointer has moved over a widget since it came under it. A widget that appears
// under a resting pointer is not shaded until the pointer moves, as the toolkit's style sheets
// drew it; the widget needs Qt::WA_Hover to be told.
class PointerOver {
public:
    // Follows one of the widget's events; true when the answer changed.
    bool follow(const QEvent& event);
    explicit operator bool() const { return over_; }

private:
    bool over_ = false;
};

// A button of the window, drawn here in its look's colours: a fill with corners rounded by 2
// pixels, lighter while the pointer is over it (not while held down), both fill and label at half
// strength while it cannot be pressed; its label centred inside its padding, which with the label
// makes its size. The dialogs' buttons are drawn so too, in the standard look.
class FlatButton : public QPushButton {
public:
    explicit FlatButton(QWidget* parent = nullptr);
    void set_colours(const view::LookColours& colours);
    void set_padding(QMargins padding);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    view::LookColours colours_;
    QMargins padding_;
    PointerOver pointer_;
};

// A drop-down list in its theme's colours. The closed list draws itself: a field with a 1 pixel
// border rounded by 2 pixels, the border in the accent while the pointer is over the list or its
// menu is open, the chosen entry inside the padding, and an arrow in the text colour. Its menu is
// made when it first opens, and takes the theme's style sheet then: neither costs the start.
//
// It is chosen from with the pointer alone: it takes no keyboard focus, keys never change it (not
// even in its open menu, which Escape still closes), and the wheel over the closed list changes
// nothing. Assistive technology still opens it and chooses through its accessible actions.
class ListBox : public QComboBox {
public:
    explicit ListBox(QWidget* parent = nullptr);
    void set_theme(AppTheme theme);
    void showPopup() override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<AppTheme> theme_;
    view::ListColours colours_;
    PointerOver pointer_;
    bool menu_made_ = false;
};

} // namespace mivora::ui
