#include "settings/save_config.hpp"

#include "base/descriptor.hpp"
#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"
#include "settings/file_kind.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

constexpr const char* write_failure = "配置保存失败：";
constexpr const char* save_failure = "保存失败: ";
constexpr const char* temp_infix = ".tmp-";

// How long a save waits for another copy of the game to finish its own.
constexpr auto lock_patience = std::chrono::seconds(5);

Error system_failure(int error) {
    return Error(write_failure + std::string(std::strerror(error)));
}

Error write_failure_because(const std::string& reason) {
    return Error(write_failure + reason);
}

// Removes a half-written temporary file unless told it was used.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TempFile(TempFile&& other) noexcept
        : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        fd_.close();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    int close() { return fd_.close(); }
    void keep() { path_.clear(); }

private:
    Descriptor fd_;
    std::string path_;
};

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save really replaces: the target of a symbolic link (followed as the system follows
// links, at most 40 deep), else the path itself. A link that cannot be read fails the save
// rather than being replaced by a file.
std::expected<std::string, int> replaced_path(std::string path) {
    for (int depth = 0; depth <= 40; ++depth) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) return path;
            return std::unexpected(errno);
        }
        if (!S_ISLNK(status.st_mode)) return path;
        char buffer[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
        if (length < 0) return std::unexpected(errno);
        if (length == 0) return std::unexpected(ENOENT);
        if (std::size_t(length) >= sizeof buffer) return std::unexpected(ENAMETOOLONG);
        std::string target(buffer, std::size_t(length));
        const auto slash = path.rfind('/');
        path = target.front() == '/' || slash == std::string::npos
                   ? target
                   : path.substr(0, slash + 1) + target;
    }
    return std::unexpected(ELOOP);
}

// What stands at the target now: nothing (a first save), or a regular file the user may write.
// Anything else is refused before it is opened for writing, which for a FIFO would block.
struct ExistingFile {
    bool exists = false;
    struct stat status {};
};

std::expected<ExistingFile, std::string> examine_target(const std::string& target) {
    ExistingFile existing;
    if (::stat(target.c_str(), &existing.status) != 0) {
        if (errno == ENOENT) return existing;
        return system_failure(errno);
    }
    if (!S_ISREG(existing.status.st_mode))
        return write_failure_because(not_regular_reason(existing.status.st_mode));
    // Refuse what the user could not write in place, such as a read-only file.
    Descriptor probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (probe.get() < 0) return system_failure(errno);
    struct stat opened {};
    if (::fstat(probe.get(), &opened) != 0) return system_failure(errno);
    if (!S_ISREG(opened.st_mode)) return write_failure_because(not_regular_reason(opened.st_mode));
    existing.exists = true;
    return existing;
}

std::expected<TempFile, int> create_temp_beside(const std::string& path) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = path + temp_infix + std::to_string(entropy());
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile(fd, candidate);
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

bool write_all(int fd, std::string_view text) {
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        written += std::size_t(n);
    }
    return true;
}

// Makes the rename durable. A file system that cannot sync a directory has nothing to sync.
std::expected<void, std::string> sync_directory(const std::string& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return system_failure(errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        return system_failure(errno);
    return {};
}

// When the folder takes no new file but the file itself may be written, the only way left is to
// rewrite it where it stands; never for a full disk, which could leave it truncated.
bool may_rewrite_in_place(int create_error, const ExistingFile& existing) {
    return existing.exists && (create_error == EACCES || create_error == EPERM);
}

// Writes the configuration's text to `fd` piece by piece, then makes it durable.
std::expected<void, std::string> write_config_to(int fd, const UserConfig& config) {
    auto written = config_to_toml(config, [fd](std::string_view piece) {
        return write_all(fd, piece) ? std::expected<void, std::string>{} : system_failure(errno);
    });
    if (!written) return written;
    if (::fsync(fd) != 0) return system_failure(errno);
    return {};
}

std::expected<void, std::string> rewrite_in_place(const std::string& target,
                                                  const UserConfig& config) {
    Descriptor fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return system_failure(errno);
    if (auto written = write_config_to(fd.get(), config); !written) return written;
    if (fd.close() != 0) return system_failure(errno);
    return {};
}

// The configuration must have passed `check_writable`, so that only the system can fail it
// halfway.
std::expected<void, std::string>
write_config(const std::string& target, const ExistingFile& existing, const UserConfig& config) {
    auto temp = create_temp_beside(target);
    if (!temp) {
        if (may_rewrite_in_place(temp.error(), existing)) return rewrite_in_place(target, config);
        return system_failure(temp.error());
    }
    if (existing.exists) {
        // A private file stays private.
        if (::fchmod(temp->fd(), existing.status.st_mode & 07777) != 0)
            return system_failure(errno);
        if (::fchown(temp->fd(), existing.status.st_uid, existing.status.st_gid) != 0 &&
            errno != EPERM)
            return system_failure(errno);
        // Without the right to hand a file to another owner, the user's own file keeps its owner.
    }
    if (auto written = write_config_to(temp->fd(), config); !written) return written;
    if (temp->close() != 0) return system_failure(errno);
    if (::rename(temp->path().c_str(), target.c_str()) != 0) return system_failure(errno);
    temp->keep();
    return sync_directory(directory_of(target));
}

// Temporary files of saves that were killed before their rename; only called under the lock,
// when no save of any copy is under way.
void remove_leftovers(const std::string& target) {
    const std::string directory = directory_of(target);
    const std::string prefix = name_of(target) + temp_infix;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && name.size() > prefix.size())
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

// The lock every copy of the program takes on the configuration folder for one whole save,
// released when the descriptor closes (also when the process dies).
std::expected<Descriptor, std::string> lock_configuration(const std::string& config_file) {
    Descriptor folder(
        ::open(directory_of(config_file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return system_failure(errno);
    const auto deadline = std::chrono::steady_clock::now() + lock_patience;
    while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return system_failure(errno);
        if (std::chrono::steady_clock::now() >= deadline)
            return write_failure_because(
                "another copy of the game has held the configuration for 5 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return folder;
}

} // namespace

std::expected<void, std::string> outcome_of(const std::expected<UserConfig, std::string>& stored) {
    if (!stored) return Error(stored.error());
    return {};
}

std::expected<void, std::string> save_config(const UserConfig& config,
                                             const std::string& config_file) {
    if (auto writable = check_writable(config); !writable) return writable;
    const auto target = replaced_path(config_file);
    if (!target) return system_failure(target.error());
    auto existing = examine_target(*target);
    if (!existing) return Error(existing.error());
    return write_config(*target, *existing, config);
}

std::expected<UserConfig, std::string> change_stored_config(const std::string& config_file,
                                                            const std::string& sound_dir,
                                                            const ConfigChange& change) {
    auto lock = lock_configuration(config_file);
    if (!lock) return Error(lock.error());
    const auto target = replaced_path(config_file);
    if (!target) return system_failure(target.error());
    remove_leftovers(*target);
    auto existing = examine_target(*target);
    if (!existing) return Error(existing.error());

    auto config = load_config(config_file, sound_dir);
    if (!config) return Error(config.error());
    change(*config);
    if (auto writable = check_writable(*config); !writable) return Error(writable.error());
    if (auto written = write_config(*target, *existing, *config); !written)
        return Error(written.error());
    return config;
}

std::expected<UserConfig, std::string> store_change(const ConfigChange& change,
                                                    std::ostream& notes) {
    auto paths = resolve_data_paths(notes);
    if (!paths) return Error(save_failure + paths.error());
    auto stored = change_stored_config(paths->config_file, paths->sound_dir, change);
    if (!stored) return Error(save_failure + stored.error());
    return stored;
}

std::expected<void, std::string> store_grid_size(GridSize size, std::ostream& notes) {
    return outcome_of(store_change([size](UserConfig& c) { c.grid_size = size; }, notes));
}

std::expected<void, std::string> store_theme(AppTheme theme, std::ostream& notes) {
    return outcome_of(store_change([theme](UserConfig& c) { c.theme = theme; }, notes));
}

} // namespace mivora
