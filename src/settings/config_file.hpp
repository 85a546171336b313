#pragma once

#include "settings/user_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace mivora {

// Reads `config_file`. Only when there is no such file does it return the defaults, with sound
// paths in `sound_dir`; a path that cannot be examined or read, or that is not a regular file, is
// a failure naming the path and the reason, never the defaults.
std::expected<UserConfig, std::string> load_config(const std::string& config_file,
                                                   const std::string& sound_dir);

// Maps a TOML document (any layout) onto a configuration; all ten keys are required.
std::expected<UserConfig, std::string> parse_config(std::string_view text);

// The file text in the program's fixed layout; fails for a sound path that is not UTF-8 and for
// values TOML cannot hold (a time before 1970, seconds past the signed 64-bit range).
std::expected<std::string, std::string> config_to_toml(const UserConfig& config);

} // namespace mivora
