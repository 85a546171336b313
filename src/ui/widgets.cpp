/*
 * Draws and sizes the button, text, container and list widgets that the renderer creates. Setters
 * store a value and ask for a repaint or a new layout when it has changed; the size hints and
 * paint events then work from the stored values. Button and list feed their events through a
 * PointerOver to learn when hovering starts or ends. The list paints itself while the style sheet
 * serves its menu, so its geometry has to follow the same list_box constants.
 */
#include "ui/widgets.hpp"

#include "ui/theme_style.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFocusRect>
#include <QtMath>
#include <algorithm>

namespace mivora::ui {
namespace {

// Stores a preferred width in the widget's own field, which its sizeHint() reads; 0 means no
// preference. Maximum lets a layout make the widget narrower than its hint but not wider.
void prefer_width(QWidget& widget, int& stored, int px) {
    if (stored == px) return;
    stored = px;
    widget.setSizePolicy(px > 0 ? QSizePolicy::Maximum : QSizePolicy::Preferred,
                         widget.sizePolicy().verticalPolicy());
    // Needed even after the policy is set: going from 200 to 300 leaves the policy at Maximum, yet
    // the hint has changed.
    widget.updateGeometry();
}

QColor qcolor(view::Rgb c, int alpha = 255) {
    return QColor(c.r, c.g, c.b, alpha);
}

// A rectangle's outline with its corners rounded, traced as the toolkit's style sheets trace it,
// so that a fill covers the same pixels: the line runs along the middle of a border `border`
// pixels wide.
QPainterPath rounded(const QRectF& r, qreal radius, int border = 0) {
    const qreal half = border / 2.0;
    // The diameter of an arc through the middle of the border. With radius 2 and border 1 it is 3,
    // and in a rectangle 100 wide the right arcs span 96.5 to 99.5, meeting the side line at 99.5.
    const qreal d = 2 * radius - border;
    QPainterPath path;
    path.moveTo(r.left() + radius, r.top() + half);
    path.lineTo(r.right() - radius, r.top() + half);
    // Angles count anticlockwise from three o'clock, so a span of -90 turns the corner clockwise,
    // the way the outline runs.
    path.arcTo(r.right() - 2 * radius + half, r.top() + half, d, d, 90, -90);
    path.lineTo(r.right() - half, r.bottom() - radius);
    path.arcTo(r.right() - 2 * radius + half, r.bottom() - 2 * radius + half, d, d, 0, -90);
    path.lineTo(r.left() + radius, r.bottom() - half);
    path.arcTo(r.left() + half, r.bottom() - 2 * radius + half, d, d, 270, -90);
    path.lineTo(r.left() + half, r.top() + radius);
    path.arcTo(r.left() + half, r.top() + half, d, d, 180, -90);
    path.closeSubpath();
    return path;
}

// A solid border `width` pixels wide with its corners rounded, drawn as the toolkit's style
// sheets draw one: each side a band between its corners, each corner two arcs of an eighth.
void draw_rounded_border(QPainter& painter, const QRect& rect, qreal radius, int width,
                         const QColor& colour) {
    const QRectF r(rect);
    // Taken from x plus width, because QRect::right() would give one pixel less.
    const qreal x = r.x(), y = r.y(), right = x + r.width(), bottom = y + r.height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The bands stop a radius short of each end and leave the corners to the arcs below.
    painter.drawRect(QRectF(x + radius, bottom - width, r.width() - 2 * radius, width));
    painter.drawRect(QRectF(right - width, y + radius, width, r.height() - 2 * radius));
    painter.drawRect(QRectF(x, y + radius, width, r.height() - 2 * radius));
    painter.drawRect(QRectF(x + radius, y, r.width() - 2 * radius, width));

    // The square cap carries each arc half a pen's width past its ends, over the joints with the
    // bands and the other half of the corner.
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::SquareCap));
    painter.setBrush(Qt::NoBrush);
    const qreal half = width / 2.0, d = 2 * radius - width;
    // drawArc counts in sixteenths of a degree, hence the factor 16. The box is moved in by half
    // the width so that the pen's outer edge touches the rectangle's.
    const auto arc = [&](qreal left, qreal top, int start, int span) {
        painter.drawArc(QRectF(left + half, top + half, d, d), start * 16, span * 16);
    };
    // Each side draws its half of the two corners it meets.
    const qreal far_x = right - 2 * radius, far_y = bottom - 2 * radius;
    arc(x, far_y, -90, -45); // the bottom's
    arc(far_x, far_y, -90, 45);
    arc(far_x, y, 45, -45); // the right's
    arc(far_x, far_y, 315, 45);
    arc(x, y, 135, 45); // the left's
    // Runs from 180 to 225 degrees, where it meets the bottom's half of the same corner, which
    // came from 270 down to 225.
    arc(x, far_y, 180, 45);
    arc(x, y, 135, -45); // the top's
    arc(far_x, y, 45, 45);
    painter.restore();
}

} // namespace

// Returns true when the state has flipped, so that callers repaint once per change and not on each
// move of the pointer.
bool PointerOver::follow(const QEvent& event) {
    const bool was = over_;
    if (event.type() == QEvent::HoverMove) over_ = true;
    if (event.type() == QEvent::HoverLeave) over_ = false;
    return over_ != was;
}

FlatButton::FlatButton(QWidget* parent) : QPushButton(parent) {
    // Told as the pointer comes, moves and goes.
    setAttribute(Qt::WA_Hover);
}

void FlatButton::set_colours(const view::LookColours& colours) {
    if (colours_ == colours) return;
    colours_ = colours;
    update();
}

// The padding is part of the size hint, so the layout has to ask for it again.
void FlatButton::set_padding(QMargins padding) {
    if (padding_ == padding) return;
    padding_ = padding;
    updateGeometry();
}

bool FlatButton::event(QEvent* event) {
    if (pointer_.follow(*event)) update();
    return QPushButton::event(event);
}

// Measured with the mnemonic marker left out, as it is drawn. A label of 40 by 16 with a padding
// of 10 at the sides and 5 above and below gives 60 by 26.
QSize FlatButton::sizeHint() const {
    const QSize label = fontMetrics().size(Qt::TextShowMnemonic, text());
    return label.grownBy(padding_);
}

// Equal to the hint, so that a layout does not squeeze the button below its label and padding.
QSize FlatButton::minimumSizeHint() const {
    return sizeHint();
}

void FlatButton::paintEvent(QPaintEvent*) {
    QStyleOptionButton option;
    initStyleOption(&option);
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool held = option.state & (QStyle::State_Sunken | QStyle::State_On);
    // A held button falls back to its idle colour even under the pointer, which makes the press
    // visible.
    const bool hovered = enabled && !held && bool(pointer_);
    const int alpha = enabled ? 255 : 128;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(rounded(QRectF(rect()), 2),
                     qcolor(hovered ? colours_.hovered : colours_.idle, alpha));
    painter.setRenderHint(QPainter::Antialiasing, false);

    QRect label = rect().marginsRemoved(padding_);
    // The label moves by the style's own shift while the button is held; a style may well answer
    // 0.
    if (held)
        label.translate(style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &option, this),
                        style()->pixelMetric(QStyle::PM_ButtonShiftVertical, &option, this));
    int flags = Qt::AlignCenter | Qt::TextShowMnemonic;
    // Some styles hide the underline of a shortcut until it is asked for; the marker itself is not
    // drawn either way.
    if (!style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this))
        flags |= Qt::TextHideMnemonic;
    // drawItemText takes its colour from a palette role, so the label's colour is put into a copy
    // of the option's palette.
    QPalette ink = option.palette;
    ink.setColor(QPalette::ButtonText, qcolor(colours_.label, alpha));
    style()->drawItemText(&painter, label, flags, ink, enabled, text(), QPalette::ButtonText);

    // A dialog's button that has the focus shows the style's focus frame inside its padding
    // (the style draws it once the keyboard has moved the focus); the window's take no focus.
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies just the part that all style options share, such as state and palette; the
        // frame's rectangle is set next.
        focus.QStyleOption::operator=(option);
        focus.rect = rect().marginsRemoved(padding_);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

void TextLabel::set_preferred_width(int px) {
    prefer_width(*this, preferred_width_, px);
}

// The preferred width is a lower bound: with 120 preferred, a text 80 wide asks for 120 and one
// 150 wide for 150.
QSize TextLabel::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    hint.setWidth(std::max(hint.width(), preferred_width_));
    return hint;
}

// Draws the text into a pixmap once and copies that on later repaints, until something that
// affects the picture changes.
void TextLabel::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const QColor ink =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole());
    // Whatever changes the picture has to be in this key, or the label would go on showing the old
    // pixmap.
    const QString key = QStringLiteral("%1|%2|%3|%4x%5|%6|%7")
                            .arg(text(), font().key(), ink.name(QColor::HexArgb))
                            .arg(width())
                            .arg(height())
                            .arg(int(alignment()))
                            .arg(ratio);
    if (key != drawn_key_) {
        // Sized in device pixels: a label of 100 by 20 at a ratio of 2 gets 200 by 40. With the
        // ratio set on the pixmap, the drawing below keeps to the label's own coordinates.
        drawn_ = QPixmap(size() * ratio);
        drawn_.setDevicePixelRatio(ratio);
        // A new pixmap's content is undefined until it is filled.
        drawn_.fill(Qt::transparent);
        // Ends with this block, before the pixmap is drawn onto the label.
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
    // The margins are compared as well, since fit_padding() may have narrowed them; in that case
    // the full padding is put back and fitted anew. A layout must already be set.
    if (padding_ == padding && layout()->contentsMargins() == padding) return;
    padding_ = padding;
    layout()->setContentsMargins(padding);
    fit_padding();
}

// Leaves the side margins out, so that the padding can give way before the content does: content
// of 200 between margins of 16 reports 200 and not 232.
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

// Shrinks the side padding when the content leaves too little room. With 20 on each side and
// content of 200, a width of 260 keeps both at 20, while 230 leaves 30 to share and gives 15 each.
// Top and bottom stay as asked for.
void Container::fit_padding() {
    if (!layout() || (padding_.left() == 0 && padding_.right() == 0)) return;
    const QMargins now = layout()->contentsMargins();
    // The widest item decides, as fits a layout that stacks its items.
    int content = 0;
    for (int i = 0; i < layout()->count(); ++i)
        content = std::max(content, layout()->itemAt(i)->minimumSize().width());
    const int spare = std::max(0, width() - content);
    const int left = std::min(padding_.left(), spare / 2);
    // Takes what the left side has left over, so an odd spare pixel goes to the right: 31 gives 15
    // and 16.
    const int right = std::min(padding_.right(), spare - left);
    const QMargins fitted(left, padding_.top(), right, padding_.bottom());
    // Setting margins posts another LayoutRequest, which comes back here through event(); stopping
    // at equal margins ends that round.
    if (fitted == now) return;
    layout()->setContentsMargins(fitted);
    // Places the items by the new margins now instead of on a later pass.
    layout()->activate();
}

QSize Container::sizeHint() const {
    QSize hint = QWidget::sizeHint();
    // The preferred width replaces the content's own, unless the content cannot fit: 300 preferred
    // with a minimum of 340 gives 340.
    if (preferred_width_ > 0) hint.setWidth(std::max(preferred_width_, minimumSizeHint().width()));
    return hint;
}

namespace {

// The border and padding around the chosen entry and the drop-down part.
constexpr QMargins list_inset = list_box::padding + QMargins(list_box::border, list_box::border,
                                                             list_box::border, list_box::border);
// The two pixels the toolkit keeps beside the drop-down part.
constexpr int list_drop_down_gap = 2;

} // namespace

ListBox::ListBox(QWidget* parent) : QComboBox(parent) {
    setFocusPolicy(Qt::NoFocus);
    // Told as the pointer comes, moves and goes.
    setAttribute(Qt::WA_Hover);
}

void ListBox::set_theme(AppTheme theme) {
    // theme_ is empty until the first call, so that call goes through whichever theme it brings.
    if (theme_ == theme) return;
    theme_ = theme;
    colours_ = view::list_colours(theme);
    // Before the menu exists there is no sheet to renew; showPopup() sets the first one from
    // theme_.
    if (menu_made_) setStyleSheet(open_list_style_sheet(theme));
    update();
}

// The style sheet and the event filter wait for the first opening, so a list that is not opened
// does without both.
void ListBox::showPopup() {
    if (!menu_made_) {
        menu_made_ = true;
        if (theme_) setStyleSheet(open_list_style_sheet(*theme_));
        // Ahead of the menu's own handling of Return and the arrow keys.
        view()->installEventFilter(this);
    }
    QComboBox::showPopup();
}

// The widest entry and a line of text, with the drop-down part, the padding and the border: the
// size the toolkit gives a list so styled.
QSize ListBox::sizeHint() const {
    // A widest entry of 60 and a font height of 17 give 60 + 24 + 2 = 86 by 19, and the inset of
    // 42 across and 12 down makes that 128 by 31.
    const QFontMetrics metrics = fontMetrics();
    // An empty list is sized as if it held seven letters x.
    int widest = count() == 0 ? 7 * metrics.horizontalAdvance(u'x') : 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, metrics.boundingRect(itemText(i)).width());
    const int line = std::max(qCeil(QFontMetricsF(metrics).height()), 14) + 2;
    return QSize(widest + list_box::drop_down + list_drop_down_gap, line).grownBy(list_inset);
}

QSize ListBox::minimumSizeHint() const {
    return sizeHint();
}

bool ListBox::event(QEvent* event) {
    if (pointer_.follow(*event)) update();
    return QComboBox::event(event);
}

void ListBox::paintEvent(QPaintEvent*) {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // Set while the menu is showing, which keeps the accent border even when the pointer has moved
    // off the list.
    const bool open = option.state & QStyle::State_On;
    const bool enabled = option.state & QStyle::State_Enabled;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(rounded(QRectF(rect()), list_box::radius, list_box::border),
                     qcolor(colours_.field));
    draw_rounded_border(painter, rect(), list_box::radius, list_box::border,
                        qcolor(open || bool(pointer_) ? colours_.accent : colours_.border));
    painter.setRenderHint(QPainter::Antialiasing, false);

    // The part left for the entry. A list at its hinted width of 128 keeps 128 - 42 - 24 = 62, the
    // widest entry of 60 and the gap of 2.
    const QRect label = rect().marginsRemoved(list_inset).adjusted(0, 0, -list_box::drop_down, 0);
    painter.save();
    // An entry too long for a narrow list is cut off here and does not run under the arrow. The
    // restore below lifts the clip again for the arrow.
    painter.setClipRect(label);
    QPalette ink = option.palette;
    ink.setColor(QPalette::Text, qcolor(colours_.text));
    style()->drawItemText(&painter, label, int(option.textAlignment), ink, enabled,
                          option.currentText, QPalette::Text);
    painter.restore();

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(colours_.text));
    // The arrow is 10 wide and 6 high and points down, centred 14 pixels from the right edge, so
    // it spans from 19 to 9 pixels off that edge.
    const QPointF centre(width() - 14.0, height() / 2.0 + 1.0);
    painter.drawPolygon(
        QPolygonF{centre + QPointF(-5, -3), centre + QPointF(5, -3), centre + QPointF(0, 3)});
}

// An ignored key goes on to the parent, and the closed list keeps its selection.
void ListBox::keyPressEvent(QKeyEvent* event) {
    event->ignore();
}

// Turning the wheel over the list leaves its selection alone and passes the event to the parent.
void ListBox::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

bool ListBox::eventFilter(QObject* watched, QEvent* event) {
    // The flag is tested first because view() would itself create the menu. showPopup() sets the
    // flag before it installs this filter.
    if (menu_made_ && watched == view()) {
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

} // namespace mivora::ui
