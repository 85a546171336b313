#include "ui/widgets.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace mivora::ui {
namespace {

void prefer_width(QWidget& widget, int& stored, int px) {
    if (stored == px) return;
    stored = px;
    widget.setSizePolicy(px > 0 ? QSizePolicy::Maximum : QSizePolicy::Preferred,
                         widget.sizePolicy().verticalPolicy());
    widget.updateGeometry();
}

QColor qcolor(view::Rgb c, int alpha = 255) {
    return QColor(c.r, c.g, c.b, alpha);
}

// The rectangle with its corners rounded, traced clockwise from the top left corner's end.
QPainterPath rounded(const QRectF& r, qreal radius) {
    const qreal d = 2 * std::min({radius, r.width() / 2, r.height() / 2});
    QPainterPath path;
    path.moveTo(r.left() + d / 2, r.top());
    path.lineTo(r.right() - d / 2, r.top());
    path.arcTo(r.right() - d, r.top(), d, d, 90, -90);
    path.lineTo(r.right(), r.bottom() - d / 2);
    path.arcTo(r.right() - d, r.bottom() - d, d, d, 0, -90);
    path.lineTo(r.left() + d / 2, r.bottom());
    path.arcTo(r.left(), r.bottom() - d, d, d, 270, -90);
    path.lineTo(r.left(), r.top() + d / 2);
    path.arcTo(r.left(), r.top(), d, d, 180, -90);
    path.closeSubpath();
    return path;
}

} // namespace

FlatButton::FlatButton(QWidget* parent) : QPushButton(parent) {
    // Told as the pointer comes, moves and goes.
    setAttribute(Qt::WA_Hover);
}

void FlatButton::set_colours(const view::LookColours& colours) {
    if (colours_ == colours) return;
    colours_ = colours;
    update();
}

void FlatButton::set_padding(QMargins padding) {
    if (padding_ == padding) return;
    padding_ = padding;
    updateGeometry();
}

bool FlatButton::event(QEvent* event) {
    const bool was = hovered_;
    if (event->type() == QEvent::HoverMove) hovered_ = true;
    if (event->type() == QEvent::HoverLeave) hovered_ = false;
    if (hovered_ != was) update();
    return QPushButton::event(event);
}

QSize FlatButton::sizeHint() const {
    const QSize label = fontMetrics().size(Qt::TextShowMnemonic, text());
    return label.grownBy(padding_);
}

QSize FlatButton::minimumSizeHint() const {
    return sizeHint();
}

void FlatButton::paintEvent(QPaintEvent*) {
    QStyleOptionButton option;
    initStyleOption(&option);
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool held = option.state & (QStyle::State_Sunken | QStyle::State_On);
    const bool hovered = enabled && !held && hovered_;
    const int alpha = enabled ? 255 : 128;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(rounded(QRectF(rect()), 2),
                     qcolor(hovered ? colours_.hovered : colours_.idle, alpha));
    painter.setRenderHint(QPainter::Antialiasing, false);

    QRect label = rect().marginsRemoved(padding_);
    if (held)
        label.translate(style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &option, this),
                        style()->pixelMetric(QStyle::PM_ButtonShiftVertical, &option, this));
    int flags = Qt::AlignCenter | Qt::TextShowMnemonic;
    if (!style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this))
        flags |= Qt::TextHideMnemonic;
    QPalette ink = option.palette;
    ink.setColor(QPalette::ButtonText, qcolor(colours_.label, alpha));
    style()->drawItemText(&painter, label, flags, ink, enabled, text(), QPalette::ButtonText);
}

void TextLabel::set_preferred_width(int px) {
    prefer_width(*this, preferred_width_, px);
}

QSize TextLabel::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    hint.setWidth(std::max(hint.width(), preferred_width_));
    return hint;
}

void TextLabel::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const QColor ink =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole());
    const QString key = QStringLiteral("%1|%2|%3|%4x%5|%6|%7")
                            .arg(text(), font().key(), ink.name(QColor::HexArgb))
                            .arg(width())
                            .arg(height())
                            .arg(int(alignment()))
                            .arg(ratio);
    if (key != drawn_key_) {
        drawn_ = QPixmap(size() * ratio);
        drawn_.setDevicePixelRatio(ratio);
        drawn_.fill(Qt::transparent);
        QPainter painter(&drawn_);
        painter.setFont(font());
        style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(),
                              text(), foregroundRole());
        drawn_key_ = key;
    }
    QPainter(this).drawPixmap(0, 0, drawn_);
}

void Container::set_preferred_width(int px) {
    prefer_width(*this, preferred_width_, px);
}

void Container::set_padding(QMargins padding) {
    if (padding_ == padding && layout()->contentsMargins() == padding) return;
    padding_ = padding;
    layout()->setContentsMargins(padding);
    fit_padding();
}

QSize Container::minimumSizeHint() const {
    QSize hint = QWidget::minimumSizeHint();
    const QMargins now = layout() ? layout()->contentsMargins() : QMargins();
    hint.setWidth(hint.width() - now.left() - now.right());
    return hint;
}

void Container::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit_padding();
}

bool Container::event(QEvent* event) {
    // The content's minimum may have changed without a resize, as when a text grows.
    if (event->type() == QEvent::LayoutRequest) fit_padding();
    return QWidget::event(event);
}

void Container::fit_padding() {
    if (!layout() || (padding_.left() == 0 && padding_.right() == 0)) return;
    const QMargins now = layout()->contentsMargins();
    int content = 0;
    for (int i = 0; i < layout()->count(); ++i)
        content = std::max(content, layout()->itemAt(i)->minimumSize().width());
    const int spare = std::max(0, width() - content);
    const int left = std::min(padding_.left(), spare / 2);
    const int right = std::min(padding_.right(), spare - left);
    const QMargins fitted(left, padding_.top(), right, padding_.bottom());
    if (fitted == now) return;
    layout()->setContentsMargins(fitted);
    layout()->activate();
}

QSize Container::sizeHint() const {
    QSize hint = QWidget::sizeHint();
    if (preferred_width_ > 0) hint.setWidth(std::max(preferred_width_, minimumSizeHint().width()));
    return hint;
}

ListBox::ListBox(QWidget* parent) : QComboBox(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void ListBox::showPopup() {
    // Ahead of the menu's own handling of Return and the arrow keys. The menu is made when it
    // is first opened, not with the list: making it costs a few milliseconds at the start.
    if (!watching_menu_) {
        view()->installEventFilter(this);
        watching_menu_ = true;
    }
    QComboBox::showPopup();
}

void ListBox::keyPressEvent(QKeyEvent* event) {
    event->ignore();
}

void ListBox::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

bool ListBox::eventFilter(QObject* watched, QEvent* event) {
    if (watching_menu_ && watched == view()) {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
            // Escape only closes the menu, which changes nothing.
            if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return true;
            break;
        default:
            break;
        }
    }
    return QComboBox::eventFilter(watched, event);
}

void ListBox::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Text));
    const QPointF centre(width() - 14.0, height() / 2.0 + 1.0);
    painter.drawPolygon(
        QPolygonF{centre + QPointF(-5, -3), centre + QPointF(5, -3), centre + QPointF(0, 3)});
}

} // namespace mivora::ui
