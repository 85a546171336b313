#pragma once

#include "version.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace mivora {

inline constexpr const char* install_dir = "/opt/mivora/";
inline constexpr const char* no_home_error = "没有找到home root dir.";

// Where the program finds its configuration, pictures and default sounds.
struct DataPaths {
    std::string version;
    std::string image_dir; // ends in "/"
    std::string sound_dir; // ends in "/"
    std::string config_dir;
    std::string config_file;
};

// The current user's home directory in the user database, if it names one.
std::optional<std::string> user_database_home();

// Resolves every path afresh from the working directory and the environment, creating the
// configuration directory (with its missing parents) when it is not there. `user_home` is asked
// only when neither XDG_CONFIG_HOME nor HOME gives a base. Setup notes for the player are appended
// to `notes`, a line each. Fails with
// the system's reason, or with `no_home_error` when no home can be found.
std::expected<DataPaths, std::string> resolve_data_paths(
    std::string& notes,
    const std::function<std::optional<std::string>()>& user_home = user_database_home);

} // namespace mivora
