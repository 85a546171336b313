#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mivora {

// Refuses, with a clear error, the few kinds of malformed TOML that the TOML library we build on
// (toml++ 3.3) mishandles instead of reporting: a non-ASCII character outside strings and
// comments, which reaches undefined behaviour in its whitespace tables, and a table header that
// does not start with a key, which trips an internal assertion. Everything valid passes.
std::expected<void, std::string> check_toml_hazards(std::string_view text);

} // namespace mivora
