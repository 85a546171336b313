#include "settings/file_replacement.hpp"

#include "settings/file_kind.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

constexpr const char* temp_infix = ".tmp-";

Error system_reason(int error) {
    return Error(std::strerror(error));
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

// The target of a symbolic link (followed as the system follows links, at most 40 deep), else
// the path itself. A link that cannot be read fails rather than being replaced by a file.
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

// What a lock is taken on, and whether that is the guarded file itself. O_NONBLOCK keeps a FIFO
// in either place from blocking the open.
struct LockTarget {
    Descriptor fd;
    bool guarded_file = false;
};

LockTarget open_for_locking(const std::string& file, LockKind kind) {
    if (kind == LockKind::Shared)
        return {Descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), true};
    const std::string lock_path = lock_file_of(file);
    Descriptor fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.valid()) return {std::move(fd), false};
    // A lock file that may not be written (read-only, another user's, a directory) is still the
    // one every copy finds: it is locked through a descriptor for reading, which local file
    // systems lock exclusively too (network ones refuse, and the save goes on unlocked).
    Descriptor readable(::open(lock_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (readable.valid()) return {std::move(readable), false};
    // No lock file and none can be made: the file itself, which is then rewritten in place.
    if (errno == ENOENT || errno == EACCES || errno == EPERM)
        return {Descriptor(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)), true};
    return {Descriptor(), false};
}

// Whether a failed flock() means that another process holds the lock, as opposed to a file
// system that cannot lock at all.
bool held_elsewhere(int error) {
    return error == EWOULDBLOCK || error == EINTR;
}

// What the guarded file looks like now: a holder at work replaces or rewrites it.
struct FileMark {
    ino_t inode = 0;
    off_t size = -1;
    long long modified_s = 0;
    long modified_ns = 0;
    bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const std::string& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return {};
    return {status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

enum class Locking { Held, Refused, GivenUp };

// Waits for the lock on `fd` while its holder keeps changing `file`, and up to `patience` after
// its last change.
Locking wait_for_lock(int fd, int operation, const std::string& file,
                      std::chrono::milliseconds patience) {
    const auto start = std::chrono::steady_clock::now();
    auto last_change = start;
    FileMark seen = mark_of(file);
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (!held_elsewhere(errno)) return Locking::Refused; // this file system cannot lock
        const auto now = std::chrono::steady_clock::now();
        if (const FileMark mark = mark_of(file); mark != seen) {
            seen = mark;
            last_change = now;
        }
        if (now - last_change >= patience ||
            now - start >= std::max<std::chrono::milliseconds>(patience, 10 * lock_patience))
            return Locking::GivenUp;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Locking::Held;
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

// Makes the rename durable. A file system that cannot sync a directory has nothing to sync.
std::expected<void, std::string> sync_directory(const std::string& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return system_reason(errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        return system_reason(errno);
    return {};
}

// When the folder takes no new file but the file itself may be written, the only way left is to
// rewrite it where it stands; never for a full disk, which could leave it truncated.
bool may_rewrite_in_place(int create_error, const ReplacedFile& file) {
    return file.exists && (create_error == EACCES || create_error == EPERM);
}

// Whether the file still holds what the new content was made from; always, when that was not
// given.
std::expected<bool, std::string> still_holds(const std::string& path,
                                             const std::optional<std::string>* found) {
    if (found == nullptr) return true;
    return holds_content(path, *found);
}

// `Overtaken` for a file that changed, else the failure to read it.
std::expected<Replacement, std::string> overtaken_or(const std::expected<bool, std::string>& held) {
    if (!held) return std::unexpected(held.error());
    return Replacement::Overtaken;
}

// Writes the content to `fd` and makes it durable.
std::expected<void, std::string> write_durably(int fd, const ContentWriter& write) {
    auto written = write([fd](std::string_view piece) -> std::expected<void, std::string> {
        if (!write_all(fd, piece)) return system_reason(errno);
        return {};
    });
    if (!written) return written;
    if (::fsync(fd) != 0) return system_reason(errno);
    return {};
}

// Hands `write` the rest of `text` (and how much of it is written) until all of it is; false
// with errno set when the system refuses.
template <typename Write> bool write_whole(std::string_view text, const Write& write) {
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = write(text.substr(written), written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        written += std::size_t(n);
    }
    return true;
}

// Writes all of `text` at `offset` of `fd` in as few calls as the system allows: one, for a
// regular file, which no stop signal cuts short.
bool write_all_at(int fd, std::string_view text, off_t offset) {
    return write_whole(text, [&](std::string_view rest, std::size_t written) {
        return ::pwrite(fd, rest.data(), rest.size(), offset + off_t(written));
    });
}

// The whole new text over the old one, from its start, padded to the old length.
std::expected<Replacement, std::string> rewrite_through(int fd, const std::string& path,
                                                        const ContentWriter& write,
                                                        const std::optional<std::string>* found) {
    std::string text;
    if (auto made = write([&text](std::string_view piece) -> std::expected<void, std::string> {
            text.append(piece);
            return {};
        });
        !made)
        return std::unexpected(made.error());
    if (auto unchanged = still_holds(path, found); !unchanged || !*unchanged)
        return overtaken_or(unchanged);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return system_reason(errno);
    if (off_t(text.size()) < status.st_size)
        text.append(std::size_t(status.st_size) - text.size(), '\n');
    if (!write_all_at(fd, text, 0) || ::fsync(fd) != 0) return system_reason(errno);
    return Replacement::Done;
}

// Rewrites the file where it stands, under its own exclusive lock, so that readers wait for the
// whole text. Through the lock's descriptor when the lock is on the file itself already.
std::expected<Replacement, std::string> rewrite_in_place(const std::string& path,
                                                         const ContentWriter& write,
                                                         const std::optional<std::string>* found,
                                                         const FileLock& lock) {
    if (lock.on_guarded_file()) return rewrite_through(lock.fd(), path, write, found);
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return system_reason(errno);
    // Refused or stuck, the rewrite goes on: the writers' own lock still keeps out other saves.
    wait_for_lock(fd.get(), LOCK_EX, path, lock_patience);
    auto rewritten = rewrite_through(fd.get(), path, write, found);
    if (rewritten && fd.close() != 0) return system_reason(errno);
    return rewritten;
}

} // namespace

bool write_all(int fd, std::string_view text) {
    return write_whole(text, [fd](std::string_view rest, std::size_t) {
        return ::write(fd, rest.data(), rest.size());
    });
}

std::string lock_file_of(const std::string& file) {
    return file + ".lock";
}

FileLock lock_file(const std::string& file, LockKind kind, std::chrono::milliseconds patience) {
    LockTarget target = open_for_locking(file, kind);
    // Nothing to lock (a first start, a folder that cannot be opened): the read or the save
    // finds out for itself what stands there.
    if (!target.fd.valid()) return FileLock();
    switch (wait_for_lock(target.fd.get(), kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH, file,
                          patience)) {
    case Locking::Held:
        return FileLock(std::move(target.fd), target.guarded_file);
    case Locking::Refused:
        return FileLock();
    case Locking::GivenUp:
        break;
    }
    return FileLock::given_up();
}

std::expected<ReplacedFile, std::string> examine_replaced_file(const std::string& file) {
    const auto target = replaced_path(file);
    if (!target) return system_reason(target.error());
    ReplacedFile replaced{*target};
    if (::stat(target->c_str(), &replaced.status) != 0) {
        if (errno == ENOENT) return replaced;
        return system_reason(errno);
    }
    if (!S_ISREG(replaced.status.st_mode))
        return Error(not_regular_reason(replaced.status.st_mode));
    // Refuse what the user could not write in place, such as a read-only file.
    Descriptor probe(::open(target->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (probe.get() < 0) return system_reason(errno);
    struct stat opened {};
    if (::fstat(probe.get(), &opened) != 0) return system_reason(errno);
    if (!S_ISREG(opened.st_mode)) return Error(not_regular_reason(opened.st_mode));
    replaced.exists = true;
    return replaced;
}

std::expected<Replacement, std::string> replace_file(const ReplacedFile& file,
                                                     const ContentWriter& write,
                                                     const FileLock& lock,
                                                     const std::optional<std::string>* found) {
    if (lock.on_guarded_file()) return rewrite_in_place(file.path, write, found, lock);
    auto temp = create_temp_beside(file.path);
    if (!temp) {
        if (may_rewrite_in_place(temp.error(), file))
            return rewrite_in_place(file.path, write, found, lock);
        return system_reason(temp.error());
    }
    if (file.exists) {
        // A private file stays private.
        if (::fchmod(temp->fd(), file.status.st_mode & 07777) != 0) return system_reason(errno);
        // Without the right to hand a file to another owner, the user's own file keeps its owner.
        if (::fchown(temp->fd(), file.status.st_uid, file.status.st_gid) != 0 && errno != EPERM)
            return system_reason(errno);
    }
    if (auto written = write_durably(temp->fd(), write); !written)
        return std::unexpected(written.error());
    if (temp->close() != 0) return system_reason(errno);
    // The write may have taken seconds (a slow disk, a copy stopped meanwhile), long enough for
    // another copy to pass a lock it took for stuck: its file is never replaced by one made
    // without its change. Only the moment from here to the rename is left open.
    if (auto unchanged = still_holds(file.path, found); !unchanged || !*unchanged)
        return overtaken_or(unchanged);
    if (::rename(temp->path().c_str(), file.path.c_str()) != 0) return system_reason(errno);
    temp->keep();
    if (auto synced = sync_directory(directory_of(file.path)); !synced)
        return std::unexpected(synced.error());
    return Replacement::Done;
}

std::expected<bool, std::string> holds_content(const std::string& path,
                                               const std::optional<std::string>& content) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return !content;
        return system_reason(errno);
    }
    if (!content) return false;
    const std::string_view expected = *content;
    std::size_t offset = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_reason(errno);
        if (got == 0) return offset == expected.size();
        const std::string_view piece(buffer, std::size_t(got));
        if (expected.substr(offset, piece.size()) != piece) return false;
        offset += piece.size();
    }
}

void remove_leftovers(const std::string& file, std::chrono::seconds older_than) {
    const std::string directory = directory_of(file);
    const std::string prefix = name_of(file) + temp_infix;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        struct stat status {};
        if (older_than.count() > 0 &&
            (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
             now - status.st_mtime < older_than.count()))
            continue;
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

} // namespace mivora
