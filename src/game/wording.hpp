#pragma once

#include "base/product.hpp"
#include "settings/save_failure.hpp"

#include <string>
#include <string_view>

namespace mivora {

// A failed save's line on standard error is this mark followed by the save's error, which
// itself begins with the words "保存失败: ".
inline constexpr std::string_view save_failure_mark = "❌ 保存失败: ";

inline std::string save_failure_line(std::string_view error) {
    return std::string(save_failure_mark).append(error);
}

// What went wrong in a failed save's line, said once: the line less its mark and the words
// "保存失败: " that the save's error repeats.
inline std::string_view save_failure_cause(std::string_view line) {
    if (line.starts_with(save_failure_mark)) line.remove_prefix(save_failure_mark.size());
    while (line.starts_with(save_failed_words))
        line.remove_prefix(save_failed_words.size());
    return line;
}

} // namespace mivora
