#pragma once

#include <expected>
#include <ostream>
#include <string>

namespace mivora {

inline constexpr const char* program_version = "1.0.2";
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

// Resolves every path afresh from the working directory and the environment, creating the
// configuration directory (with its missing parents) when it is not there. Setup notes go to
// `notes`. Fails with the system's reason, or with `no_home_error` when no home can be found.
std::expected<DataPaths, std::string> resolve_data_paths(std::ostream& notes);

} // namespace mivora
