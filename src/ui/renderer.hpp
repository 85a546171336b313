#pragma once

#include "settings/user_config.hpp"
#include "view/node.hpp"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mivora::ui {

// Turns view descriptions into Qt widgets inside a host widget. A new description of the same
// shape as the last one updates the existing widgets in place (texts, looks, enabled states,
// selections and the messages they send). The last few screens of other shapes are kept hidden,
// so going back to one (closing a dialog, say) patches it instead of building it again.
class Renderer {
public:
    using Dispatch = std::function<void(const Message&)>;

    Renderer(QWidget* host, Dispatch dispatch);
    ~Renderer();

    void render(view::Node tree);
    // The theme the buttons' looks are drawn in, from the next render on.
    void set_theme(AppTheme theme) { theme_ = theme; }

private:
    struct Mounted;

    QWidget* build(const view::Node& node, Mounted& mounted, QWidget* parent);
    void patch(Mounted& mounted, const view::Node& old_node, const view::Node& node);

    struct Screen;

    QWidget* host_;
    Dispatch dispatch_;
    AppTheme theme_{};
    std::vector<Screen> screens_; // the one shown first, then the most recently shown
};

// A compact signature of a description's structure: equal signatures can be patched in place.
std::string shape_of(const view::Node& node);

} // namespace mivora::ui
