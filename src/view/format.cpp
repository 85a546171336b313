#include "view/view.hpp"

#include <cstdio>

namespace mivora::view {

std::string format_seconds(const Duration& duration) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f", duration.seconds());
    return text;
}

std::string window_title(const AppState& state) {
    return "米沃拉   " + state.version + "   注意力训练工具";
}

std::string status_text(const AppState& state) {
    if (state.failed) return "❌ 失败：错误次数过多，请重新开始";
    if (state.completed) return "🎉 完成！用时：" + format_seconds(state.elapsed) + " 秒";
    return " 请按顺序点击：" + std::to_string(state.next_number);
}

} // namespace mivora::view
