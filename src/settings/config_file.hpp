#pragma once

#include "settings/user_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace mivora {

// Reads `config_file`. When it is not a regular file, returns the defaults with sound paths in
// `sound_dir`; a file that exists but cannot be read or mapped is a failure, never defaults.
std::expected<UserConfig, std::string> load_config(const std::string& config_file,
                                                   const std::string& sound_dir);

// Maps a TOML document (any layout) onto a configuration; all ten keys are required.
std::expected<UserConfig, std::string> parse_config(std::string_view text);

// The file text in the program's fixed layout; fails for a sound path that is not UTF-8 and for
// values TOML cannot hold (a time before 1970, seconds past the signed 64-bit range).
std::expected<std::string, std::string> config_to_toml(const UserConfig& config);

} // namespace mivora
