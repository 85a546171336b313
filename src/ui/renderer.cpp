/*
 * Turns a tree of view nodes into Qt widgets and keeps them up to date. render() reduces the tree
 * to a shape string and looks for a kept screen of that shape: on a hit patch() walks the old
 * tree, the new tree and the mounted widgets in step, otherwise build() creates the widgets. Both
 * go through the same apply helpers, so a new widget and a patched one end up alike. Clicks and
 * picks travel the other way, through message slots shared between the mounted records and the
 * signal handlers, to the dispatch function.
 */
#include "ui/renderer.hpp"

#include "game/overloaded.hpp"
#include "ui/widgets.hpp"

#include <QBoxLayout>
#include <QComboBox>
#include <QHash>
#include <QPixmap>
#include <algorithm>

namespace mivora::ui {

using namespace view;

// One rendered tree and the widgets that show it. The fields belong together: shape is the
// signature of tree, and root mirrors tree node for node, so patch() may walk both by the same
// indices.
struct Renderer::Screen {
    std::string shape;
    Node tree;
    // Held by pointer, since Mounted is still incomplete here.
    std::unique_ptr<Mounted> root;
};

// The widget made for one node, with the records of its child nodes. The widget belongs to its Qt
// parent and is not deleted from here; press is set for buttons and select for lists, and they
// stay null for other nodes.
struct Renderer::Mounted {
    QWidget* widget = nullptr;
    // In the order of the node's children: one for a box, one per child for a row or column, none
    // for a leaf.
    std::vector<Mounted> children;
    // What a button or a list sends; shared with its signal handler and renewed on every patch.
    std::shared_ptr<std::optional<Message>> press;
    std::shared_ptr<std::vector<Message>> select;
};

namespace {

// Screens kept for going back to: the main screen of a board size or two and both dialogs.
constexpr std::size_t kept_screens = 4;

// Node derives from the variant; this hands std::visit the base itself, by reference and without a
// copy.
const Node::variant& as_variant(const Node& node) {
    return node;
}

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// End leaves the switch for the return below, which also answers for a value outside the enum.
Qt::Alignment horizontal(Align align) {
    switch (align) {
    case Align::Start:
        return Qt::AlignLeft;
    case Align::Center:
        return Qt::AlignHCenter;
    case Align::End:
        break;
    }
    return Qt::AlignRight;
}

Qt::Alignment vertical(Align align) {
    switch (align) {
    case Align::Start:
        return Qt::AlignTop;
    case Align::Center:
        return Qt::AlignVCenter;
    case Align::End:
        break;
    }
    return Qt::AlignBottom;
}

// A font set in points reports a pixel size of -1, so the first call on such a widget goes
// through; later calls with the same size skip the font change.
void set_pixel_size(QWidget* widget, int px) {
    if (widget->font().pixelSize() == px) return;
    QFont font = widget->font();
    font.setPixelSize(px);
    widget->setFont(font);
}

// A width that is not fixed is passed on as 0, which TextLabel takes as no preference.
void apply_text(TextLabel* label, const Text& text) {
    if (label->text() != qtext(text.text)) label->setText(qtext(text.text));
    set_pixel_size(label, text.size);
    label->set_preferred_width(text.width.kind == Length::Kind::Fixed ? text.width.px : 0);
    label->setAlignment(horizontal(text.horizontal) | vertical(text.vertical));
}

QMargins margins(const Padding& p) {
    return {p.left, p.top, p.right, p.bottom};
}

// A button without a message is disabled, so on_press decides both what is sent and whether the
// button can be pressed at all.
void apply_button(FlatButton* button, const Button& b, AppTheme theme) {
    if (button->text() != qtext(b.label.text)) button->setText(qtext(b.label.text));
    set_pixel_size(button, b.label.size);
    // setFixedWidth sets minimum and maximum alike, so the minimum tells which width was fixed
    // last.
    if (b.width.kind == Length::Kind::Fixed && button->minimumWidth() != b.width.px)
        button->setFixedWidth(b.width.px);
    if (b.height.kind == Length::Kind::Fixed && button->minimumHeight() != b.height.px)
        button->setFixedHeight(b.height.px);
    button->set_padding(margins(b.padding));
    button->set_colours(look_colours(theme, b.look));
    if (button->isEnabled() != b.on_press.has_value()) button->setEnabled(b.on_press.has_value());
    const QString name = qtext(b.accessible_name.empty() ? b.label.text : b.accessible_name);
    if (button->accessibleName() != name) button->setAccessibleName(name);
}

void apply_list(ListBox* box, const PickList& list, AppTheme theme) {
    box->set_theme(theme);
    QStringList labels;
    for (const auto& label : list.labels)
        labels << qtext(label);
    // Keeps the box's signals quiet while entries and selection are set from here; the block ends
    // with the function.
    const QSignalBlocker quiet(box);
    // Compared entry by entry, since equal shapes promise equal counts but not equal texts: {A, B}
    // and {A, C} share a shape but need a refill.
    bool same = box->count() == labels.size();
    for (int i = 0; same && i < labels.size(); ++i)
        same = box->itemText(i) == labels[i];
    if (!same) {
        box->clear();
        box->addItems(labels);
    }
    // Comes after the entries, because a refill moves the current index: a box filled from empty
    // stands at 0, so a selection of 2 must be set again.
    if (box->currentIndex() != list.selected) box->setCurrentIndex(list.selected);
}

// Pictures are decoded once per path and kept for the life of the program.
QPixmap picture(const std::string& path, int width, int height) {
    static QHash<QString, QPixmap> cache;
    // The size is part of the key, as in a.png@64x32, so one file wanted in two sizes is kept as
    // two pixmaps.
    const QString key = qtext(path) + QStringLiteral("@%1x%2").arg(width).arg(height);
    if (auto found = cache.constFind(key); found != cache.constEnd()) return *found;
    QPixmap pixmap(qtext(path));
    if (!pixmap.isNull())
        pixmap = pixmap.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // A file that could not be read is stored too, as a null pixmap, and is not tried again.
    cache.insert(key, pixmap);
    return pixmap;
}

void apply_image(QLabel* label, const Image& image) {
    label->setFixedSize(image.width, image.height);
    // The path is remembered as a property on the label itself, so a patch with the same picture
    // stops here.
    if (label->property("path").toString() == qtext(image.path)) return;
    label->setProperty("path", qtext(image.path));
    label->setPixmap(picture(image.path, image.width, image.height));
}

void apply_box_layout(QBoxLayout* layout, int spacing, const Padding& p) {
    if (layout->spacing() != spacing) layout->setSpacing(spacing);
    if (layout->contentsMargins() != margins(p)) layout->setContentsMargins(margins(p));
}

// The preferred width goes first: when it changes it sets the horizontal policy, Maximum for a
// fixed width, and the last statement reads that policy back and keeps it unless the width is to
// fill.
void apply_size(Container* widget, Length width, Length height) {
    widget->set_preferred_width(width.kind == Length::Kind::Fixed ? width.px : 0);
    const auto policy = [](Length l, QSizePolicy::Policy other) {
        return l.kind == Length::Kind::Fill ? QSizePolicy::Expanding : other;
    };
    widget->setSizePolicy(policy(width, widget->sizePolicy().horizontalPolicy()),
                          policy(height, QSizePolicy::Preferred));
}

} // namespace

// Walks the tree depth first and writes a letter per node. A row of a text and a list with three
// entries gives R(T,P3,), and a box around a button gives X(B). Texts, sizes and messages stay out
// of it, as patch() can change those in place.
std::string shape_of(const Node& node) {
    return std::visit(Overloaded{
                          [](const Text&) { return std::string("T"); },
                          [](const Button&) { return std::string("B"); },
                          [](const PickList& l) {
                              // Appended: GCC 12 at -O3 warns falsely on "P" + text.
                              std::string shape = "P";
                              return shape += std::to_string(l.labels.size());
                          },
                          [](const Image&) { return std::string("I"); },
                          [](const Box& b) { return "X(" + shape_of(*b.child) + ")"; },
                          [](const auto& container) {
                              // Rows and columns share this branch; the letter keeps them apart,
                              // because they are built with different layouts.
                              std::string shape =
                                  std::is_same_v<std::decay_t<decltype(container)>, Row> ? "R("
                                                                                         : "C(";
                              for (const Node& child : container.children)
                                  shape += shape_of(child) + ",";
                              return shape + ")";
                          },
                      },
                      as_variant(node));
}

// The host should come without a layout, since a widget holds just one. Margins and spacing are 0
// so that a screen's root reaches the host's edges.
Renderer::Renderer(QWidget* host, Dispatch dispatch) : host_(host), dispatch_(std::move(dispatch)) {
    auto* layout = new QVBoxLayout(host_);
    // The window sets no minimum size of its own; only the window system limits resizing.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

// Defined here, where Screen and Mounted are complete. The widgets are left to the host that
// parents them.
Renderer::~Renderer() = default;

void Renderer::render(Node tree) {
    // Taken now, because the tree is moved away below.
    std::string shape = shape_of(tree);
    const auto kept = std::find_if(screens_.begin(), screens_.end(),
                                   [&](const Screen& screen) { return screen.shape == shape; });
    if (kept != screens_.end()) {
        // The kept tree is still the old one here; patch() compares against it, so it is replaced
        // afterwards.
        patch(*kept->root, kept->tree, tree);
        kept->tree = std::move(tree);
        // The front screen is the one on show, so there is nothing to swap.
        if (kept == screens_.begin()) return;
        // Moves the kept screen to the front and those before it one place back: showing C out of
        // [A, B, C] gives [C, A, B].
        std::rotate(screens_.begin(), kept, kept + 1);
    } else {
        auto root = std::make_unique<Mounted>();
        build(tree, *root, host_);
        screens_.insert(screens_.begin(),
                        Screen{std::move(shape), std::move(tree), std::move(root)});
    }

    // Both branches leave the screen to show in front and the one shown until now at index 1.
    QWidget* shown = screens_.front().root->widget;
    if (screens_.size() == 1) {
        host_->layout()->addWidget(shown);
        return;
    }
    QWidget* hidden = screens_[1].root->widget;
    host_->layout()->replaceWidget(hidden, shown);
    hidden->hide();
    // Shown now rather than on the layout's next pass, so no frame goes out empty.
    shown->show();
    // Drops the screen shown longest ago: a fifth screen pushes out the one now at index 4, which
    // is already hidden.
    if (screens_.size() > kept_screens) {
        // Not deleted at once: the press that led here may still be on the stack.
        screens_.back().root->widget->deleteLater();
        // The record goes now while its widget lingers; a handler still running holds its own
        // share of the message slot.
        screens_.pop_back();
    }
}

// Each widget is made inside its parent, from the top down, so that each takes its font, palette
// and style once: a widget given a parent later takes them anew with all its children.
QWidget* Renderer::build(const Node& node, Mounted& mounted, QWidget* parent) {
    // Each alternative names QWidget* as its result, since std::visit needs the same return type
    // from them all.
    mounted.widget = std::visit(
        Overloaded{
            [&](const Text& text) -> QWidget* {
                auto* label = new TextLabel(parent);
                // Characters that look like markup are shown as they are.
                label->setTextFormat(Qt::PlainText);
                apply_text(label, text);
                return label;
            },
            [&](const Button& b) -> QWidget* {
                auto* button = new FlatButton(parent);
                // Pressed with the pointer alone; keys never reach the game.
                button->setFocusPolicy(Qt::NoFocus);
                // The handler reads this slot at the moment of the click, so patch() changes what
                // a press sends by writing into it, without reconnecting.
                mounted.press = std::make_shared<std::optional<Message>>(b.on_press);
                QObject::connect(button, &QPushButton::clicked,
                                 [press = mounted.press, dispatch = dispatch_] {
                                     if (*press) dispatch(**press);
                                 });
                apply_button(button, b, theme_);
                return button;
            },
            [&](const PickList& list) -> QWidget* {
                auto* box = new ListBox(parent);
                mounted.select = std::make_shared<std::vector<Message>>(list.on_select);
                // Comes from the user's choice, not from setCurrentIndex(). The index is checked
                // against the messages, because nothing here ties their number to that of the
                // labels.
                QObject::connect(box, &QComboBox::activated,
                                 [select = mounted.select, dispatch = dispatch_](int index) {
                                     if (index >= 0 && std::size_t(index) < select->size())
                                         dispatch((*select)[std::size_t(index)]);
                                 });
                apply_list(box, list, theme_);
                return box;
            },
            [&](const Image& image) -> QWidget* {
                auto* label = new QLabel(parent);
                label->setAlignment(Qt::AlignCenter);
                apply_image(label, image);
                return label;
            },
            [&](const Row& row) -> QWidget* {
                auto* widget = new Container(parent);
                auto* layout = new QHBoxLayout(widget);
                apply_box_layout(layout, row.spacing, row.padding);
                // emplace_back may move the records made before, so a child's reference is good
                // just for its own build() call, which fills it completely before the next child
                // is added.
                for (const Node& child : row.children)
                    layout->addWidget(build(child, mounted.children.emplace_back(), widget), 0,
                                      vertical(row.cross));
                return widget;
            },
            [&](const Column& column) -> QWidget* {
                auto* widget = new Container(parent);
                auto* layout = new QVBoxLayout(widget);
                apply_box_layout(layout, column.spacing, column.padding);
                for (const Node& child : column.children)
                    layout->addWidget(build(child, mounted.children.emplace_back(), widget), 0,
                                      horizontal(column.cross));
                apply_size(widget, column.width, Length::shrink());
                return widget;
            },
            [&](const Box& box) -> QWidget* {
                auto* widget = new Container(parent);
                auto* layout = new QVBoxLayout(widget);
                layout->setSpacing(0);
                layout->addWidget(build(*box.child, mounted.children.emplace_back(), widget), 0,
                                  horizontal(box.horizontal) | vertical(box.vertical));
                // Works on the layout and measures its items, so it follows the making of the
                // layout and the adding of the child.
                widget->set_padding(margins(box.padding));
                apply_size(widget, box.width, box.height);
                return widget;
            },
        },
        as_variant(node));
    return mounted.widget;
}

// Expects both nodes to have the same shape and mounted to have been built for it. The static
// casts rely on the widget types chosen in build(), and std::get throws if the old node holds
// another alternative.
void Renderer::patch(Mounted& mounted, const Node& old_node, const Node& node) {
    std::visit(
        Overloaded{
            [&](const Text& text) {
                // Nothing applied to a text depends on theme_, so an equal text can be skipped
                // whole.
                if (std::get<Text>(old_node) != text)
                    apply_text(static_cast<TextLabel*>(mounted.widget), text);
            },
            [&](const Button& b) {
                *mounted.press = b.on_press;
                // Applied even when the button is unchanged, since set_theme() may have been
                // called between two renders; the widget's setters return early on equal values.
                apply_button(static_cast<FlatButton*>(mounted.widget), b, theme_);
            },
            [&](const PickList& list) {
                *mounted.select = list.on_select;
                apply_list(static_cast<ListBox*>(mounted.widget), list, theme_);
            },
            [&](const Image& image) { apply_image(static_cast<QLabel*>(mounted.widget), image); },
            [&](const Box& box) {
                auto* widget = static_cast<Container*>(mounted.widget);
                widget->set_padding(margins(box.padding));
                apply_size(widget, box.width, box.height);
                // A box has exactly one child, so its record is at index 0.
                patch(mounted.children[0], *std::get<Box>(old_node).child, *box.child);
            },
            [&](const auto& container) {
                using T = std::decay_t<decltype(container)>;
                // Equal shapes give old and new containers the same number of children, so one
                // index serves the nodes and the records.
                const auto& old_container = std::get<T>(old_node);
                auto* layout = static_cast<QBoxLayout*>(mounted.widget->layout());
                apply_box_layout(layout, container.spacing, container.padding);
                if constexpr (std::is_same_v<T, Column>)
                    apply_size(static_cast<Container*>(mounted.widget), container.width,
                               Length::shrink());
                for (std::size_t i = 0; i < container.children.size(); ++i)
                    patch(mounted.children[i], old_container.children[i], container.children[i]);
            },
        },
        as_variant(node));
}

} // namespace mivora::ui
