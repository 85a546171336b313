#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace mivora {

// Why a path that is not a regular file cannot be the configuration file.
inline std::string not_regular_reason(mode_t mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    return "not a regular file";
}

} // namespace mivora
