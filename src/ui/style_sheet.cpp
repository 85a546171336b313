/*
 * Builds the palette and the style sheet text of a theme from the colours in view. Both functions
 * are pure: they take a theme, work out the colours and return a value for the caller to apply.
 * The shade for fields is shared between them, so a list drawn from the palette and one drawn from
 * the sheet match.
 */
#include "ui/style_sheet.hpp"

#include "view/theme.hpp"

namespace mivora::ui {
namespace {

using view::Look;
using view::Rgb;

QColor qcolor(Rgb c) {
    return QColor(c.r, c.g, c.b);
}

QString css(Rgb c) {
    return QString::fromStdString(c.hex());
}

// Half the opacity, drawn over the window background.
QString half(Rgb c) {
    return QStringLiteral("rgba(%1, %2, %3, 128)").arg(c.r).arg(c.g).arg(c.b);
}

// A step from the background towards the text, for the lists' fields and menus.
Rgb field(const view::Palette& p) {
    return view::mix(p.background, p.text, 0.08);
}

// The dialogs' buttons, drawn like the window's own in the standard look.
QString dialog_button_rules(AppTheme theme) {
    const auto c = view::look_colours(theme, Look::Standard);
    // Limits the rules to buttons whose dynamic property look is standard. Qt matches the property
    // when it styles the widget, so a later change of it may need the style to be applied again.
    const QString selector = QStringLiteral("QPushButton[look=\"standard\"]");
    // The order of the rules matters, as the last of equally specific ones wins: a pressed button
    // is hovered too, and with the pressed rule after the hover rule it goes back to the idle
    // colour.
    return selector +
           QStringLiteral(" { border: none; border-radius: 2px; padding: 5px 10px;"
                          " background: %1; color: %2; }\n")
               .arg(css(c.idle), css(c.label)) +
           selector + QStringLiteral(":hover { background: %1; }\n").arg(css(c.hovered)) +
           selector + QStringLiteral(":pressed { background: %1; }\n").arg(css(c.idle)) + selector +
           QStringLiteral(":disabled { background: %1; color: %2; }\n")
               .arg(half(c.idle), half(c.label));
}

} // namespace

QPalette theme_palette(AppTheme theme) {
    const auto p = view::palette(theme);
    QPalette palette;
    // The three groups get the same colours, so neither an inactive window nor a disabled widget
    // changes colour through the palette.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, qcolor(p.background));
        palette.setColor(group, QPalette::WindowText, qcolor(p.text));
        palette.setColor(group, QPalette::Base, qcolor(field(p)));
        palette.setColor(group, QPalette::AlternateBase, qcolor(field(p)));
        palette.setColor(group, QPalette::Text, qcolor(p.text));
        palette.setColor(group, QPalette::Button, qcolor(field(p)));
        palette.setColor(group, QPalette::ButtonText, qcolor(p.text));
        palette.setColor(group, QPalette::Highlight, qcolor(p.primary));
        // The label colour of the Open look is paired with the primary colour here and in the
        // style sheet's selection.
        palette.setColor(group, QPalette::HighlightedText,
                         qcolor(view::look_colours(theme, Look::Open).label));
    }
    return palette;
}

QString theme_style_sheet(AppTheme theme) {
    QString sheet = dialog_button_rules(theme);

    const auto p = view::palette(theme);
    // A larger step towards the text than the field's 0.08, so the border stands out from the
    // field it encloses.
    const Rgb border = view::mix(p.background, p.text, 0.3);
    // The markers are %1 field, %2 text, %3 border, %4 primary and %5 chosen text; a marker used
    // twice is filled in both places. The right padding of 30px leaves room for the 24px drop-down
    // part.
    sheet += QStringLiteral(
                 "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 2px;"
                 " padding: 5px 30px 5px 10px; }\n"
                 "QComboBox:hover, QComboBox:on { border-color: %4; }\n"
                 "QComboBox::drop-down { border: none; width: 24px; }\n"
                 "QComboBox::down-arrow { image: none; }\n"
                 "QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
                 " outline: 0; selection-background-color: %4; selection-color: %5; }\n")
                 .arg(css(field(p)), css(p.text), css(border), css(p.primary),
                      css(view::look_colours(theme, Look::Open).label));
    return sheet;
}

} // namespace mivora::ui
