#pragma once

#include "settings/text_taker.hpp"
#include "settings/user_config.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mivora {

// The four sound paths: their keys in the file, in the order written, and their fields.
struct SoundPathKey {
    const char* key;
    std::string UserConfig::*field;
};
inline constexpr SoundPathKey sound_path_keys[] = {
    {"right_sound_file", &UserConfig::right_sound_file},
    {"wrong_sound_file", &UserConfig::wrong_sound_file},
    {"failed_sound_file", &UserConfig::failed_sound_file},
    {"success_sound_file", &UserConfig::success_sound_file},
};

// Reads `config_file`. Only when there is no such file does it return the defaults, with sound
// paths in `sound_dir`; a path that cannot be examined or read, or that is not a regular file, is
// a failure naming the path and the reason, never the defaults.
std::expected<UserConfig, std::string> load_config(const std::string& config_file,
                                                   const std::string& sound_dir);

// The stored file as a save reads it: the configuration, and the exact text it was read from, so
// that the save can tell, just before it writes, whether another copy has changed the file since.
// No text when there is no file (the configuration is then the defaults).
struct StoredConfig {
    UserConfig config;
    std::optional<std::string> text;
};
std::expected<StoredConfig, std::string> load_config_and_text(const std::string& config_file,
                                                              const std::string& sound_dir);

// The configuration from a text in exactly the layout `config_to_toml` writes, read without a
// TOML parser; nothing for any other text. Where it answers, the answer is `parse_config`'s.
std::optional<UserConfig> read_written_layout(std::string_view text);
// The same from an open file, read from its current offset a window at a time; a failed read is
// an error with the system's reason.
std::expected<std::optional<UserConfig>, std::string> read_written_layout(int fd);

// Maps a TOML document onto a configuration; all ten keys are required. The program's own layout
// is read by `read_written_layout`, any other by the full TOML parser.
std::expected<UserConfig, std::string> parse_config(std::string_view text);
// The same through the full TOML parser alone, whatever the layout.
std::expected<UserConfig, std::string> parse_any_layout(std::string_view text);

// The file text in the program's fixed layout; fails for a sound path that is not UTF-8 and for
// values TOML cannot hold (a time before 1970, seconds past the signed 64-bit range).
std::expected<std::string, std::string> config_to_toml(const UserConfig& config);

// The same refusals alone, before anything is written.
std::expected<void, std::string> check_writable(const UserConfig& config);

// The same text handed to `take` in pieces of a few hundred KiB, in order, so that a long
// history is never built whole in memory. A piece `take` refuses ends the writing with its error.
std::expected<void, std::string> config_to_toml(const UserConfig& config, const TextTaker& take);

} // namespace mivora
