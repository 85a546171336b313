/* A file system that misbehaves as some home folders do, for the tests of saving. Linked into a
 * test program it replaces the C library's flock(), open() and fsync() for that program;
 * preloaded (LD_PRELOAD) it does the same for any program. Environment variables say how:
 *
 * REFUSED_LOCKS refuses some locks:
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
 * another user's is for an ordinary user: open() for writing answers EACCES, even to root.
 * REFUSED_NEW_FILES names a folder that takes no new file, even from root: open() that would
 * create one there answers EACCES.
 *
 * BUSY_MARKS names a file to which each such answer appends the name of the file locked, once a
 * run: "config.toml.lock" then "config.toml" says that a save waited for the writers' lock and then
 * for the file's own; refused_locks_busy_answers_on(name) counts them in this process.
 *
 * REFUSED_SWAPS refuses renameat2() with flags (RENAME_EXCHANGE, RENAME_NOREPLACE) with EINVAL, and
 * link() with EPERM, as network and older file systems do.
 *
 * STOP_AT_COMMIT, set to n, stops the process (SIGSTOP) at its n-th commit of the settings file:
 * right before a rename, swap or link onto "config.toml", or a write at its start in place.
 *
 * SLOW_SYNC_MS makes every fsync() and fdatasync() of the settings file or one of its temporary
 * files (a name that holds "config.toml") take that many milliseconds first, as a busy disk, an
 * SD card or a loaded network server does; other files, which libraries may sync, are left alone.
 * STOP_AT_SYNC, set to n, stops the process (SIGSTOP) at its n-th such sync, as Ctrl-Z or a
 * debugger does, until it is continued. SYNC_MARKS names a file to which each slowed or stopped
 * sync first appends a byte, for a test to wait on.
 *
 * Every count starts again in a child after fork(), which begins with no syncs or commits of its
 * own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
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

static int set(const char* value) {
    return value != NULL && *value != '\0';
}

/* The name of the file open on `fd`, without its folder; empty when it cannot be had. */
static void name_of_fd(int fd, char* name, size_t size) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    name[0] = '\0';
    if (length <= 0) return;
    path[length] = '\0';
    const char* base = strrchr(path, '/');
    base = base != NULL ? base + 1 : path;
    size_t n = strlen(base);
    if (n >= size) n = size - 1;
    memcpy(name, base, n);
    name[n] = '\0';
}

static unsigned long busy_answers, busy_on_file, busy_on_lock_file;
static char last_busy_name[256];

unsigned long refused_locks_busy_answers(void) {
    return __atomic_load_n(&busy_answers, __ATOMIC_SEQ_CST);
}

unsigned long refused_locks_busy_answers_on(const char* name) {
    if (strcmp(name, "config.toml") == 0) return __atomic_load_n(&busy_on_file, __ATOMIC_SEQ_CST);
    if (strcmp(name, "config.toml.lock") == 0)
        return __atomic_load_n(&busy_on_lock_file, __ATOMIC_SEQ_CST);
    return 0;
}

static void append_mark(const char* variable, const char* text) {
    const char* marks = getenv(variable);
    if (!set(marks)) return;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, marks, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    (void)!write(fd, text, strlen(text));
    close(fd);
}

static int answered(int fd, int result) {
    if (result == 0 || errno != EWOULDBLOCK) return result;
    const int error = errno;
    __atomic_add_fetch(&busy_answers, 1, __ATOMIC_SEQ_CST);
    char name[256];
    name_of_fd(fd, name, sizeof name);
    if (strcmp(name, "config.toml") == 0) __atomic_add_fetch(&busy_on_file, 1, __ATOMIC_SEQ_CST);
    if (strcmp(name, "config.toml.lock") == 0)
        __atomic_add_fetch(&busy_on_lock_file, 1, __ATOMIC_SEQ_CST);
    if (strcmp(name, last_busy_name) != 0) {
        snprintf(last_busy_name, sizeof last_busy_name, "%s", name);
        char line[260];
        snprintf(line, sizeof line, "%s\n", name);
        append_mark("BUSY_MARKS", line);
    }
    errno = error;
    return result;
}

/* Whether `path` names an entry of the folder `folder`. */
static int in_folder(const char* path, const char* folder) {
    const size_t length = strlen(folder);
    return strncmp(path, folder, length) == 0 && path[length] == '/' &&
           strchr(path + length + 1, '/') == NULL;
}

static int open_as_allowed(const char* path, int flags, va_list rest) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
    const char* refused = getenv("REFUSED_WRITES");
    const char* no_new_files = getenv("REFUSED_NEW_FILES");
    if ((set(refused) && strcmp(path, refused) == 0 && (flags & O_ACCMODE) != O_RDONLY) ||
        (set(no_new_files) && (flags & O_CREAT) && in_folder(path, no_new_files) &&
         access(path, F_OK) != 0)) {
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
    return answered(fd, (int)syscall(SYS_flock, fd, operation));
}

/* Whether the file open on `fd` is the settings file or one of its temporary files. */
static int settings_file(int fd) {
    char name[256];
    name_of_fd(fd, name, sizeof name);
    return strstr(name, "config.toml") != NULL;
}

static void mark_sync(void) {
    append_mark("SYNC_MARKS", "s");
}

static long syncs, commits;

static void start_counting_afresh(void) {
    syncs = 0;
    commits = 0;
    busy_answers = 0;
    busy_on_file = 0;
    busy_on_lock_file = 0;
    last_busy_name[0] = '\0';
}

__attribute__((constructor)) static void count_per_process(void) {
    pthread_atfork(NULL, NULL, start_counting_afresh);
}

/* Stops the process at its STOP_AT_COMMIT-th commit. */
static void before_commit(void) {
    const char* stop = getenv("STOP_AT_COMMIT");
    const long count = __atomic_add_fetch(&commits, 1, __ATOMIC_SEQ_CST);
    if (set(stop) && atol(stop) == count) raise(SIGSTOP);
}

static int names_settings_file(const char* path) {
    const char* base = strrchr(path, '/');
    return strcmp(base != NULL ? base + 1 : path, "config.toml") == 0;
}

int rename(const char* from, const char* to) {
    if (names_settings_file(to)) before_commit();
    return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (flags != 0 && set(getenv("REFUSED_SWAPS"))) {
        errno = EINVAL;
        return -1;
    }
    if (names_settings_file(to)) before_commit();
    return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    if (set(getenv("REFUSED_SWAPS"))) {
        errno = EPERM;
        return -1;
    }
    if (names_settings_file(to)) before_commit();
    return (int)syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0);
}

static ssize_t write_at(int fd, const void* data, size_t size, off_t offset) {
    if (offset == 0) {
        char name[256];
        name_of_fd(fd, name, sizeof name);
        if (strcmp(name, "config.toml") == 0) before_commit();
    }
    return (ssize_t)syscall(SYS_pwrite64, fd, data, size, offset);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    return write_at(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    return write_at(fd, data, size, offset);
}

/* What a slow or stopped disk does before the sync itself. */
static void before_sync(int fd) {
    if (!settings_file(fd)) return;
    const char* stop = getenv("STOP_AT_SYNC");
    const char* slow = getenv("SLOW_SYNC_MS");
    const long count = __atomic_add_fetch(&syncs, 1, __ATOMIC_SEQ_CST);
    const int stops = set(stop) && atol(stop) == count;
    const long delay = set(slow) ? atol(slow) : 0;
    if (!stops && delay <= 0) return;
    mark_sync();
    if (stops) raise(SIGSTOP);
    struct timespec rest = {delay / 1000, (delay % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

int fsync(int fd) {
    before_sync(fd);
    return (int)syscall(SYS_fsync, fd);
}

int fdatasync(int fd) {
    before_sync(fd);
    return (int)syscall(SYS_fdatasync, fd);
}
