#include "settings/file_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace mivora {
namespace {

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
// system that cannot lock at all (ENOLCK, EOPNOTSUPP, ENOSYS, EBADF, EINVAL, …).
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

} // namespace

LockWait lock_wait_verdict(LockClock::time_point now, LockClock::time_point start,
                           LockClock::time_point last_change, std::chrono::milliseconds patience) {
    if (now - last_change >= patience) return LockWait::GiveUp;
    if (now - start >= std::max(patience, busy_holder_limit)) return LockWait::GiveUp;
    return LockWait::KeepWaiting;
}

Locking lock_descriptor(int fd, LockKind kind, const std::string& file,
                        std::chrono::milliseconds patience) {
    const int operation = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto start = LockClock::now();
    auto last_change = start;
    FileMark seen = mark_of(file);
    while (::flock(fd, operation) != 0) {
        if (!held_elsewhere(errno)) return Locking::Refused;
        const auto now = LockClock::now();
        if (const FileMark mark = mark_of(file); mark != seen) {
            seen = mark;
            last_change = now;
        }
        if (lock_wait_verdict(now, start, last_change, patience) == LockWait::GiveUp)
            return Locking::GivenUp;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Locking::Held;
}

std::string lock_file_of(const std::string& file) {
    return file + ".lock";
}

FileLock lock_file(const std::string& file, LockKind kind, std::chrono::milliseconds patience) {
    LockTarget target = open_for_locking(file, kind);
    // Nothing to lock (a first start, a folder that cannot be opened): the read or the save
    // finds out for itself what stands there.
    if (!target.fd.valid()) return FileLock();
    switch (lock_descriptor(target.fd.get(), kind, file, patience)) {
    case Locking::Held:
        return FileLock(std::move(target.fd), target.guarded_file);
    case Locking::Refused:
        return FileLock();
    case Locking::GivenUp:
        break;
    }
    return FileLock::given_up();
}

} // namespace mivora
