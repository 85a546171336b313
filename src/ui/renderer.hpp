#pragma once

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
// selections and the messages they send); another shape (a new board size, another screen) is
// built afresh.
class Renderer {
public:
    using Dispatch = std::function<void(const Message&)>;

    Renderer(QWidget* host, Dispatch dispatch);
    ~Renderer();

    void render(view::Node tree);

private:
    struct Mounted;

    QWidget* build(const view::Node& node, Mounted& mounted);
    void patch(Mounted& mounted, const view::Node& old_node, const view::Node& node);

    QWidget* host_;
    Dispatch dispatch_;
    std::optional<view::Node> current_;
    std::string current_shape_;
    std::unique_ptr<Mounted> root_;
};

// A compact signature of a description's structure: equal signatures can be patched in place.
std::string shape_of(const view::Node& node);

} // namespace mivora::ui
