#include "settings/save_config.hpp"

#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

constexpr const char* write_failure = "配置保存失败：";
constexpr const char* save_failure = "保存失败: ";

Error system_failure(int error) {
    return Error(write_failure + std::string(std::strerror(error)));
}

// Closes a descriptor and removes a half-written temporary file unless told it was used.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TempFile(TempFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
        other.path_.clear();
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

// The file a save really replaces: the target of a symbolic link (followed as the system follows
// links, at most 40 deep), else the path itself.
std::expected<std::string, int> replaced_path(std::string path) {
    for (int depth = 0; depth <= 40; ++depth) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        char buffer[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
        if (length <= 0 || std::size_t(length) >= sizeof buffer) return path;
        std::string target(buffer, std::size_t(length));
        const auto slash = path.rfind('/');
        path = target.front() == '/' || slash == std::string::npos
                   ? target
                   : path.substr(0, slash + 1) + target;
    }
    return std::unexpected(ELOOP);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::expected<TempFile, std::string> create_temp_beside(const std::string& path) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = path + ".tmp-" + std::to_string(entropy());
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile(fd, candidate);
        if (errno != EEXIST) return system_failure(errno);
    }
    return system_failure(EEXIST);
}

bool write_all(int fd, const std::string& text) {
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += std::size_t(n);
    }
    return true;
}

void sync_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::expected<void, std::string> reload_and_store(auto change, std::ostream& notes) {
    auto paths = resolve_data_paths(notes);
    if (!paths) return Error(save_failure + paths.error());
    auto config = load_config(paths->config_file, paths->sound_dir);
    if (!config) return Error(save_failure + config.error());
    change(*config);
    if (auto saved = save_config(*config, paths->config_file); !saved)
        return Error(save_failure + saved.error());
    return {};
}

} // namespace

std::expected<void, std::string> save_config(const UserConfig& config,
                                             const std::string& config_file) {
    auto text = config_to_toml(config);
    if (!text) return Error(text.error());

    const auto followed = replaced_path(config_file);
    if (!followed) return system_failure(followed.error());
    const std::string& target = *followed;
    struct stat existing {};
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    if (replacing) {
        // Refuse what the user could not write in place: a read-only file, a directory.
        const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return system_failure(errno);
        ::close(probe);
    }

    auto temp = create_temp_beside(target);
    if (!temp) return Error(temp.error());
    if (replacing) {
        ::fchmod(temp->fd(), existing.st_mode & 07777);
        if (::fchown(temp->fd(), existing.st_uid, existing.st_gid) != 0) {
            // Only root may hand a file to another owner; the user's own file keeps its owner.
        }
    }
    if (!write_all(temp->fd(), *text) || ::fsync(temp->fd()) != 0) return system_failure(errno);
    if (temp->close() != 0) return system_failure(errno);
    if (::rename(temp->path().c_str(), target.c_str()) != 0) return system_failure(errno);
    temp->keep();
    sync_directory(directory_of(target));
    return {};
}

std::expected<void, std::string> store_grid_size(GridSize size, std::ostream& notes) {
    return reload_and_store([size](UserConfig& c) { c.grid_size = size; }, notes);
}

std::expected<void, std::string> store_theme(AppTheme theme, std::ostream& notes) {
    return reload_and_store([theme](UserConfig& c) { c.theme = theme; }, notes);
}

std::expected<void, std::string> store_config(const UserConfig& config, std::ostream& notes) {
    auto paths = resolve_data_paths(notes);
    if (!paths) return Error(save_failure + paths.error());
    if (auto saved = save_config(config, paths->config_file); !saved)
        return Error(save_failure + saved.error());
    return {};
}

} // namespace mivora
