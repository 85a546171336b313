#pragma once

#include "game/message.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A plain description of what the window shows, built afresh from the state after every batch
// of messages. The front end turns it into widgets; tests read it without a display.
namespace mivora::view {

// A width or height: as small as the content, all the space offered, or a fixed size in px.
struct Length {
    enum class Kind { Shrink, Fill, Fixed } kind = Kind::Shrink;
    int px = 0;

    static Length shrink() { return {}; }
    static Length fill() { return {Kind::Fill, 0}; }
    static Length fixed(int px) { return {Kind::Fixed, px}; }
    friend bool operator==(const Length&, const Length&) = default;
};

enum class Align { Start, Center, End };

struct Padding {
    int top = 0, right = 0, bottom = 0, left = 0;

    static Padding all(int px) { return {px, px, px, px}; }
    friend bool operator==(const Padding&, const Padding&) = default;
};

// The four button looks; each takes its colours from the theme in effect.
enum class Look { Open, Done, Failed, Standard };

inline constexpr int default_text_size = 16;
// The toolkit's default button padding: 5 px top and bottom, 10 px left and right.
inline constexpr Padding default_button_padding{5, 10, 5, 10};

struct Text {
    std::string text;
    int size = default_text_size;
    Length width;
    Align horizontal = Align::Start;
    Align vertical = Align::Start;
    friend bool operator==(const Text&, const Text&) = default;
};

struct Button {
    Text label;
    Padding padding = default_button_padding;
    Length width, height;
    Look look = Look::Standard;
    std::optional<Message> on_press; // none: shown disabled
    std::string accessible_name;
};

struct PickList {
    std::vector<std::string> labels;
    int selected = 0;
    std::vector<Message> on_select; // one message per option
    Padding padding = default_button_padding;
};

struct Image {
    std::string path;
    int width = 0, height = 0;
};

struct Node;

struct Row {
    std::vector<Node> children;
    int spacing = 0;
    Padding padding;
    Align cross = Align::Start; // alignment of the children across the row
};

struct Column {
    std::vector<Node> children;
    int spacing = 0;
    Padding padding;
    Align cross = Align::Start;
    Length width;
};

struct Box {
    std::shared_ptr<const Node> child;
    Length width, height;
    Padding padding;
    Align horizontal = Align::Start;
    Align vertical = Align::Start;
};

struct Node : std::variant<Text, Button, PickList, Image, Row, Column, Box> {
    using variant::variant;
};

inline std::shared_ptr<const Node> boxed(Node node) {
    return std::make_shared<const Node>(std::move(node));
}

} // namespace mivora::view
