#pragma once

#include "settings/user_config.hpp"

#include <expected>
#include <ostream>
#include <string>

namespace mivora {

// Writes the configuration text to `config_file` as one atomic replacement: the file holds either
// its old text or the new one, never a mixture or a truncated text. A new file gets 0666 less the
// umask; a replaced one keeps its permission bits; a symbolic link stays a link and its target is
// replaced. Fails without touching the file when the text cannot be made or the file cannot be
// written ("配置保存失败：" and the system's reason).
std::expected<void, std::string> save_config(const UserConfig& config,
                                             const std::string& config_file);

// The three saves of the running game. Each resolves the data paths afresh; the grid-size and
// theme saves reload the stored file, change their one field and write it back, and leave the file
// untouched when it cannot be read. Failures read "保存失败: " and the cause.
std::expected<void, std::string> store_grid_size(GridSize size, std::ostream& notes);
std::expected<void, std::string> store_theme(AppTheme theme, std::ostream& notes);
std::expected<void, std::string> store_config(const UserConfig& config, std::ostream& notes);

} // namespace mivora
