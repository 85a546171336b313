#pragma once

#include <string_view>

namespace mivora {

// The words that begin every failed save's error, before its cause.
inline constexpr std::string_view save_failed_words = "保存失败: ";

} // namespace mivora
