#include "game/wording.hpp"
#include "view/view.hpp"

#include <charconv>

namespace mivora::view {

std::string format_seconds(const Duration& duration) {
    // to_chars ignores the C library's locale, which Qt takes from the environment: the time is
    // written with a decimal point under a comma locale too, rounded as printf's "%.2f" would.
    char text[48];
    const auto end =
        std::to_chars(text, text + sizeof text, duration.seconds(), std::chars_format::fixed, 2);
    return std::string(text, end.ptr);
}

std::string window_title(const AppState& state) {
    return std::string(product_name) + "   " + state.version + "   注意力训练工具";
}

std::string status_text(const AppState& state) {
    if (state.failed) return "❌ 失败：错误次数过多，请重新开始";
    if (state.completed) return "🎉 完成！用时：" + format_seconds(state.elapsed) + " 秒";
    return " 请按顺序点击：" + std::to_string(state.next_number);
}

} // namespace mivora::view
