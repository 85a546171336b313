#pragma once

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mivora::testing {

// Another process that takes an exclusive lock on `path` (opened for reading and writing, so that
// a file system that locks as NFS does allows it) and keeps it until `let_go`: a copy of the game
// stopped while it holds the lock, or a stale network lock.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;
};

// Returns once the lock is held; a holder with no pid when it could not be taken.
inline LockHolder hold_lock_elsewhere(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
        const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1) ::_exit(1);
        char byte;
        (void)!::read(release[0], &byte, 1); // until the test closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char held = 'n';
    const bool told = ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!told || held != 'y') return {};
    return {child, release[1]};
}

inline void let_go(const LockHolder& holder) {
    ::close(holder.release);
    ::waitpid(holder.pid, nullptr, 0);
}

} // namespace mivora::testing
