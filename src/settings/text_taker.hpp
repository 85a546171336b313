#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mivora {

// Takes a text piece by piece, in order; a piece it refuses ends the writing with its error.
using TextTaker = std::function<std::expected<void, std::string>(std::string_view piece)>;

// Hands a whole text to a `TextTaker` and fails with the error of a piece refused.
using TextSource = std::function<std::expected<void, std::string>(const TextTaker& take)>;

} // namespace mivora
