#include "settings/file_replacement.hpp"

#include "settings/file_kind.hpp"
#include "settings/leftovers.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <utility>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

Error system_reason(int error) {
    return Error(std::strerror(error));
}

// A temporary file beside the replaced one, removed unless told it was used.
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
    // Leaves the file at its path; answers the path.
    std::string keep() { return std::exchange(path_, {}); }

private:
    Descriptor fd_;
    std::string path_;
};

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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

std::expected<TempFile, int> create_temp_beside(const std::string& path) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = temporary_name(path, entropy());
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile(fd, candidate);
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Makes a rename durable. A file system that cannot sync a directory has nothing to sync.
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

std::expected<std::string, std::string> whole_text(const TextSource& write) {
    std::string text;
    auto made = write([&text](std::string_view piece) -> std::expected<void, std::string> {
        text.append(piece);
        return {};
    });
    if (!made) return Error(made.error());
    return text;
}

// Writes the content to `fd` and makes it durable.
std::expected<void, std::string> write_durably(int fd, const TextSource& write) {
    auto written = write([fd](std::string_view piece) -> std::expected<void, std::string> {
        if (!write_all(fd, piece)) return system_reason(errno);
        return {};
    });
    if (!written) return written;
    if (::fsync(fd) != 0) return system_reason(errno);
    return {};
}

// Whether the open file `fd` holds exactly `expected`, read from its start.
std::expected<bool, std::string> descriptor_holds(int fd, std::string_view expected) {
    std::size_t offset = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_reason(errno);
        if (got == 0) return offset == expected.size();
        const std::string_view piece(buffer, std::size_t(got));
        if (expected.substr(offset, piece.size()) != piece) return false;
        offset += piece.size();
    }
}

// Whether the file at `path` holds what `expected` says.
std::expected<bool, std::string> holds_expected(const std::string& path,
                                                const ExpectedFile& expected) {
    if (expected.anything_goes()) return true;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return expected.no_file_expected();
        return system_reason(errno);
    }
    const std::string* text = expected.expected_text();
    if (text == nullptr) return false;
    return descriptor_holds(fd.get(), *text);
}

// The file standing at `path` now, to tell whether the one that was checked is still there.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::expected<FileIdentity, int> identity_at(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(errno);
    return FileIdentity{status.st_dev, status.st_ino};
}

// Where no two names can be swapped: the content checked, and right before the rename, that the
// file checked is still the one standing there. Only that instant is left open.
std::expected<Replacement, std::string> check_and_rename(TempFile& temp, const std::string& path,
                                                         const std::string& expected) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return Replacement{};
        return system_reason(errno);
    }
    auto held = descriptor_holds(fd.get(), expected);
    if (!held) return Error(held.error());
    struct stat checked {};
    if (!*held || ::fstat(fd.get(), &checked) != 0) return Replacement{};
    const auto standing = identity_at(path);
    if (!standing || *standing != FileIdentity{checked.st_dev, checked.st_ino})
        return Replacement{};
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return system_reason(errno);
    temp.keep();
    return Replacement{true, {}};
}

// The first file: it takes the name only where none stands. Where the file system cannot rename
// without replacing, a hard link does the same; where it has no links either, the check and the
// rename leave an instant open.
std::expected<Replacement, std::string> commit_first(TempFile& temp, const std::string& path) {
    if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        temp.keep();
        return Replacement{true, {}};
    }
    if (errno == EEXIST) return Replacement{};
    if (::link(temp.path().c_str(), path.c_str()) == 0) return Replacement{true, {}};
    if (errno == EEXIST) return Replacement{};
    if (const auto standing = identity_at(path); standing || standing.error() != ENOENT)
        return Replacement{};
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return system_reason(errno);
    temp.keep();
    return Replacement{true, {}};
}

// Swaps the new file in and looks at what it displaced: the text expected, which goes, or
// another copy's, which is held for the caller.
std::expected<Replacement, std::string> commit_over(TempFile& temp, const std::string& path,
                                                    const std::string& expected) {
    if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) return Replacement{};     // removed meanwhile: not what was read
        return check_and_rename(temp, path, expected); // any refusal: no swap here
    }
    // The temporary name now holds the displaced file.
    Descriptor displaced(::open(temp.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const auto same = displaced.valid() ? descriptor_holds(displaced.get(), expected)
                                        : std::expected<bool, std::string>(false);
    if (same && *same) return Replacement{true, {}}; // the temporary file goes with `temp`
    return Replacement{false, temp.keep()};
}

std::expected<Replacement, std::string> commit(TempFile& temp, const std::string& path,
                                               const ExpectedFile& expected) {
    if (expected.no_file_expected()) return commit_first(temp, path);
    if (const std::string* text = expected.expected_text()) return commit_over(temp, path, *text);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return system_reason(errno);
    temp.keep();
    return Replacement{true, {}};
}

// Grows the file to `length` with blank lines, durably, so that the rewrite that follows needs no
// new space; on failure it is cut back to its old text, which loads as before.
std::expected<void, std::string> grow_to(int fd, std::size_t length) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return system_reason(errno);
    const auto old_length = std::size_t(status.st_size);
    if (length <= old_length) return {};
    if (write_all_at(fd, std::string(length - old_length, '\n'), status.st_size) &&
        ::fsync(fd) == 0)
        return {};
    const int error = errno;
    (void)!::ftruncate(fd, status.st_size);
    return system_reason(error);
}

// The whole new text over the old one, from its start, padded to the file's length right then.
std::expected<Replacement, std::string> rewrite_through(int fd, const std::string& path,
                                                        const TextSource& write,
                                                        const ExpectedFile& expected) {
    auto text = whole_text(write);
    if (!text) return Error(text.error());
    if (auto held = holds_expected(path, expected); !held || !*held) {
        if (!held) return Error(held.error());
        return Replacement{};
    }
    if (auto grown = grow_to(fd, text->size()); !grown) return Error(grown.error());
    struct stat status {};
    if (::fstat(fd, &status) != 0) return system_reason(errno);
    if (off_t(text->size()) < status.st_size)
        text->append(std::size_t(status.st_size) - text->size(), '\n');
    if (!write_all_at(fd, *text, 0) || ::fsync(fd) != 0) return system_reason(errno);
    return Replacement{true, {}};
}

// Rewrites the file where it stands, under its own exclusive lock: readers wait for the whole
// text, and no two rewrites ever interleave. Through the lock's descriptor when the lock is on
// the file itself already.
std::expected<Replacement, std::string> rewrite_in_place(const std::string& path,
                                                         const TextSource& write,
                                                         const ExpectedFile& expected,
                                                         const FileLock& lock) {
    if (lock.on_guarded_file()) return rewrite_through(lock.fd(), path, write, expected);
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return system_reason(errno);
    // A holder of the file's own lock may be stopped half way through its rewrite: it is waited
    // for, and never written over. Only a file system that refuses locks lets the rewrite go on.
    if (lock_descriptor(fd.get(), LockKind::Exclusive, path, rewrite_patience) == Locking::GivenUp)
        return Error("being rewritten by another process, which does not let it go");
    auto rewritten = rewrite_through(fd.get(), path, write, expected);
    if (rewritten && fd.close() != 0) return system_reason(errno);
    return rewritten;
}

} // namespace

bool write_all(int fd, std::string_view text) {
    return write_whole(text, [fd](std::string_view rest, std::size_t) {
        return ::write(fd, rest.data(), rest.size());
    });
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
                                                     const TextSource& write, const FileLock& lock,
                                                     const ExpectedFile& expected) {
    if (lock.on_guarded_file()) return rewrite_in_place(file.path, write, expected, lock);
    auto temp = create_temp_beside(file.path);
    if (!temp) {
        if (may_rewrite_in_place(temp.error(), file))
            return rewrite_in_place(file.path, write, expected, lock);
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
    auto committed = commit(*temp, file.path, expected);
    if (!committed || !committed->done) return committed;
    if (auto synced = sync_directory(directory_of(file.path)); !synced)
        return std::unexpected(synced.error());
    return committed;
}

} // namespace mivora
