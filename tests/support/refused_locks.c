/* flock() as a file system that refuses some locks answers it, for the tests of saving on a
 * network home folder. Linked into a test program it replaces the C library's flock() for that
 * program; preloaded (LD_PRELOAD) it does the same for any program. The environment variable
 * REFUSED_LOCKS says how:
 *   nfs          an exclusive lock needs a descriptor open for writing and a shared one a
 *                descriptor open for reading, else EBADF (NFS, and SMB since Linux 5.5, emulate
 *                flock() with byte-range locks);
 *   ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL
 *                every lock fails with that error (a mount without a lock manager, a file system
 *                without locks);
 *   unset or empty: the system's own flock().
 * It also counts the answers "held by another process" (EWOULDBLOCK) that flock() gave, for a
 * test to wait on: refused_locks_busy_answers().
 *
 * REFUSED_WRITES names one path that may be opened for reading alone, as a read-only file or
 * another user's is for an ordinary user: open() for writing answers EACCES, even to root. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

static int refused_with(const char* how) {
    static const struct {
        const char* name;
        int error;
    } errors[] = {
        {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i)
        if (strcmp(how, errors[i].name) == 0) return errors[i].error;
    return 0;
}

static unsigned long busy_answers;

unsigned long refused_locks_busy_answers(void) {
    return __atomic_load_n(&busy_answers, __ATOMIC_SEQ_CST);
}

static int answered(int result) {
    if (result != 0 && errno == EWOULDBLOCK) __atomic_add_fetch(&busy_answers, 1, __ATOMIC_SEQ_CST);
    return result;
}

static int open_as_allowed(const char* path, int flags, va_list rest) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
    const char* refused = getenv("REFUSED_WRITES");
    if (refused != NULL && *refused != '\0' && strcmp(path, refused) == 0 &&
        (flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_as_allowed(path, flags, rest);
    va_end(rest);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_as_allowed(path, flags, rest);
    va_end(rest);
    return fd;
}

int flock(int fd, int operation) {
    const char* how = getenv("REFUSED_LOCKS");
    if (how != NULL && strcmp(how, "nfs") == 0 && (operation & (LOCK_EX | LOCK_SH)) != 0) {
        const int mode = fcntl(fd, F_GETFL);
        if (mode < 0) return -1;
        const int access = mode & O_ACCMODE;
        const int allowed = (operation & LOCK_EX) ? access != O_RDONLY : access != O_WRONLY;
        if (!allowed) {
            errno = EBADF;
            return -1;
        }
    } else if (how != NULL && *how != '\0') {
        const int error = refused_with(how);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return answered((int)syscall(SYS_flock, fd, operation));
}
