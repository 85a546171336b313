#include "ui/widgets.hpp"

#include <QPainter>
#include <QPolygonF>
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

} // namespace

void TextLabel::set_preferred_width(int px) {
    prefer_width(*this, preferred_width_, px);
}

QSize TextLabel::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    hint.setWidth(std::max(hint.width(), preferred_width_));
    return hint;
}

void Container::set_preferred_width(int px) {
    prefer_width(*this, preferred_width_, px);
}

QSize Container::sizeHint() const {
    QSize hint = QWidget::sizeHint();
    if (preferred_width_ > 0) hint.setWidth(std::max(preferred_width_, minimumSizeHint().width()));
    return hint;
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
