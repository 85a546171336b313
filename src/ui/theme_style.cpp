/*
 * Translates a theme's colours into a palette and into the style sheet of an opened drop-down
 * list. Both take the list's colours from view::list_colours, and the sheet takes its measures
 * from the list_box constants, which ListBox also uses to draw and size itself.
 */
#include "ui/theme_style.hpp"

#include "view/theme.hpp"

namespace mivora::ui {
namespace {

QColor qcolor(view::Rgb c) {
    return QColor(c.r, c.g, c.b);
}

QString css(view::Rgb c) {
    return QString::fromStdString(c.hex());
}

} // namespace

QPalette theme_palette(AppTheme theme) {
    const auto p = view::palette(theme);
    const auto list = view::list_colours(theme);
    QPalette palette;
    // The same colours for each group, so the palette alone does not make disabled or inactive
    // widgets look different.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, qcolor(p.background));
        palette.setColor(group, QPalette::WindowText, qcolor(p.text));
        palette.setColor(group, QPalette::Base, qcolor(list.field));
        palette.setColor(group, QPalette::AlternateBase, qcolor(list.field));
        palette.setColor(group, QPalette::Text, qcolor(p.text));
        palette.setColor(group, QPalette::Button, qcolor(list.field));
        palette.setColor(group, QPalette::ButtonText, qcolor(p.text));
        palette.setColor(group, QPalette::Highlight, qcolor(list.accent));
        palette.setColor(group, QPalette::HighlightedText, qcolor(list.accent_text));
    }
    return palette;
}

// Returns the rules for the whole list and its menu; ListBox sets them when the menu first opens
// and again when the theme changes after that.
QString open_list_style_sheet(AppTheme theme) {
    const auto c = view::list_colours(theme);
    using namespace list_box;
    // A style sheet lists padding as top, right, bottom, left, while QMargins is built from left,
    // top, right, bottom. With the present constants this gives a radius of 2px and a padding of
    // 5px 30px 5px 10px.
    const QString box = QStringLiteral("border-radius: %1px; padding: %2px %3px %4px %5px;")
                            .arg(radius)
                            .arg(padding.top())
                            .arg(padding.right())
                            .arg(padding.bottom())
                            .arg(padding.left());
    // The eight texts go in with one call, which fills the markers in a single pass: %1 to %5 are
    // colours, %6 the border's width, %7 the box text made above and %8 the width of the drop-down
    // part.
    return QStringLiteral("QComboBox { background: %1; color: %2; border: %6px solid %3; %7 }\n"
                          "QComboBox:hover, QComboBox:on { border-color: %4; }\n"
                          "QComboBox::drop-down { border: none; width: %8px; }\n"
                          "QComboBox::down-arrow { image: none; }\n"
                          "QComboBox QAbstractItemView { background: %1; color: %2;"
                          " border: %6px solid %3; outline: 0; selection-background-color: %4;"
                          " selection-color: %5; }\n")
        .arg(css(c.field), css(c.text), css(c.border), css(c.accent), css(c.accent_text),
             QString::number(border), box, QString::number(drop_down));
}

} // namespace mivora::ui
