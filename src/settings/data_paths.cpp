/*
 * Works out where the configuration, images and sounds live. The working directory is read first,
 * then a configuration base is picked from the environment or the user database, and the directory
 * under it is made if missing. Images and sounds are then looked up separately, each in the
 * working directory before the install directory. Errors travel up as text, while `notes` gathers
 * what was created or fell back.
 */
#include "settings/data_paths.hpp"

#include "settings/path_join.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mivora {
namespace {

std::string system_error(int error) {
    return std::strerror(error);
}

// Follows symbolic links, so a link to a directory counts; a path that cannot be examined gives
// false.
bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::expected<std::string, std::string> working_directory() {
    std::vector<char> buffer(256);
    // ERANGE means the buffer is too small, so it doubles: a 300-character path fails at 256 bytes
    // and fits at 512.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return std::unexpected(system_error(errno));
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// XDG_CONFIG_HOME when absolute, else $HOME/.config, else the user database's home.
std::optional<std::string>
config_base_dir(const std::function<std::optional<std::string>()>& user_home) {
    // A relative value is skipped, not reported, and HOME is tried next.
    if (auto xdg = non_empty_env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') return xdg;
    if (auto home = non_empty_env("HOME")) return join_path(*home, ".config");
    if (auto home = user_home(); home && !home->empty()) return join_path(*home, ".config");
    return std::nullopt;
}

// Creates `path` and any missing parents, each with 0777 less the umask.
std::expected<void, std::string> create_directories(const std::string& path) {
    // Starts at 1 to pass over the root slash: "/a/b/c" gives "/a", "/a/b", then the whole path
    // once no slash is left.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!is_directory(prefix) && ::mkdir(prefix.c_str(), 0777) != 0) {
            // A file standing where a parent directory should be.
            const bool blocked_parent = errno == EEXIST && slash != std::string::npos;
            return std::unexpected(system_error(blocked_parent ? ENOTDIR : errno));
        }
        if (slash == std::string::npos) return {};
    }
}

std::string local_or_installed(const std::string& cwd, const char* folder, std::string& notes) {
    std::string local = join_path(cwd, std::string(folder) + "/");
    if (is_directory(local)) return local;
    notes +=
        std::string("the ") + folder + " dir change into " + install_dir + folder + " complete!\n";
    return join_path(install_dir, std::string(folder) + "/");
}

} // namespace

std::optional<std::string> user_database_home() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry still returns 0 but leaves `found` null, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        found->pw_dir == nullptr)
        return std::nullopt;
    // Copied because `pw_dir` points into `buffer`, which ends with this call.
    return std::string(found->pw_dir);
}

std::expected<DataPaths, std::string>
resolve_data_paths(std::string& notes,
                   const std::function<std::optional<std::string>()>& user_home) {
    DataPaths paths;
    paths.version = program_version;

    // Comes before any directory is made, so a failure here leaves the disk untouched.
    auto cwd = working_directory();
    if (!cwd) return std::unexpected(cwd.error());

    auto base = config_base_dir(user_home);
    if (!base) return std::unexpected(no_home_error);

    paths.config_dir = join_path(*base, "mivora");
    if (!is_directory(paths.config_dir)) {
        if (auto created = create_directories(paths.config_dir); !created)
            return std::unexpected(paths.config_dir + ": " + created.error());
        notes += "the config root dir is build complete!\n";
    }
    paths.config_file = join_path(paths.config_dir, "config.toml");
    paths.image_dir = local_or_installed(*cwd, "image", notes);
    paths.sound_dir = local_or_installed(*cwd, "sound", notes);
    return paths;
}

} // namespace mivora
