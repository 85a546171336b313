#include "sound/decoder/lockdown.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mivora::sound {
namespace {

// A sanitizer's runtime reserves vast address ranges, starts threads of its own, and at exit
// reads /proc/self/maps and traces the process (LeakSanitizer). A build made with one allows it
// that, in that build alone: no limit of the address space, files opened by name (Landlock still
// keeps all but /proc out of reach), and only the calls a hostile file would want refused rather
// than all others.
constexpr bool sanitized = sanitized_build;

using Error = std::unexpected<std::string>;

Error failed(const char* what, int error = errno) {
    return Error(std::string("lock down: ") + what + ": " + std::strerror(error));
}

// The memory the decoder may take beyond what it maps when the lockdown begins (its libraries,
// some 190 MB of address space): an effect of a minute needs some 50 MB.
constexpr rlim_t memory_limit = rlim_t(1) << 30;

// The address space the process maps now, from /proc/self/statm.
std::expected<rlim_t, std::string> mapped_now() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("memory in use");
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    const int error = errno;
    ::close(fd);
    if (got <= 0) return failed("memory in use", got < 0 ? error : EIO);
    rlim_t pages = 0;
    std::from_chars(text, text + got, pages);
    if (pages == 0) return failed("memory in use", EIO);
    return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

std::expected<void, std::string> limit_resources() {
    // The address space bounds every kind of mapping: private or shared, growing down or not.
    rlim_t address_space = RLIM_INFINITY;
    if constexpr (!sanitized) {
        const auto mapped = mapped_now();
        if (!mapped) return std::unexpected(mapped.error());
        address_space = *mapped + memory_limit;
    }
    const struct {
        int resource;
        rlim_t soft, hard;
    } limits[] = {
        {RLIMIT_CORE, 0, 0},  // a crash leaves no core file behind
        {RLIMIT_FSIZE, 0, 0}, // no file grows: the answer goes through a pipe
        {RLIMIT_CPU, 30, 31}, // the program stops waiting after 20 s anyway
        {RLIMIT_AS, address_space, address_space},
    };
    for (const auto& [resource, soft, hard] : limits) {
        const rlimit limit{soft, hard};
        if (::setrlimit(resource, &limit) != 0) return failed("resource limit");
    }
    return {};
}

// Landlock's rights, as the kernel's interface numbers them; the system's header may predate the
// newer ones.
constexpr std::uint64_t bit(int n) {
    return std::uint64_t(1) << n;
}
constexpr std::uint64_t fs_rights_v1 = bit(13) - 1; // execute … make symlink
constexpr std::uint64_t fs_refer = bit(13);         // version 2
constexpr std::uint64_t fs_truncate = bit(14);      // version 3
constexpr std::uint64_t fs_ioctl_dev = bit(15);     // version 5
constexpr std::uint64_t fs_resolve_unix = bit(16);  // version 9: connecting to a socket file
constexpr std::uint64_t net_tcp = bit(0) | bit(1);  // version 4: bind and connect
constexpr std::uint64_t net_udp = bit(2) | bit(3);  // version 10: bind and connect or send
constexpr std::uint64_t scope_abstract_socket_and_signal = bit(0) | bit(1); // version 6

struct RulesetAttributes {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

// Every right handled at `version` is denied and none is granted, but reading /proc in a
// sanitized build: nothing can be reached by name. Descriptors already open stay usable.
std::expected<void, std::string> restrict_file_system(int version) {
    if (version == 0) return {};
    const LandlockRights rights = landlock_rights(version);
    const RulesetAttributes attributes{rights.fs, rights.net, rights.scoped};
    // A kernel before version 4 takes the first field alone, before version 6 the first two.
    const std::size_t size = rights.scoped != 0 ? 24 : rights.net != 0 ? 16 : 8;
    const int ruleset =
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0) return failed("landlock ruleset");
    if constexpr (sanitized) {
        const int proc = ::open("/proc", O_PATH | O_CLOEXEC);
        landlock_path_beneath_attr readable{};
        readable.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
        readable.parent_fd = proc;
        if (proc < 0 || ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH,
                                  &readable, 0) != 0) {
            const int error = errno;
            ::close(ruleset);
            if (proc >= 0) ::close(proc);
            return failed("landlock rule", error);
        }
        ::close(proc);
    }
    const long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
    const int error = errno;
    ::close(ruleset);
    if (restricted != 0) return failed("landlock", error);
    return {};
}

// The calls decoding makes once the libraries are loaded (watched with strace on a file of each
// format), and those of a crash, which should end as a crash. fstat is the system call itself:
// glibc's fstat() asks newfstatat with an empty path, which is refused below.
constexpr int decoding_calls[] = {
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(pread64),
    SCMP_SYS(write),
    SCMP_SYS(writev),
    SCMP_SYS(lseek),
    SCMP_SYS(fstat),
    SCMP_SYS(close),
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    SCMP_SYS(futex),
    SCMP_SYS(getrandom),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(sched_yield),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// The calls that look a path up, to open it or learn its status. A filter cannot read the path,
// so each is refused whatever it names, even an empty path beside a descriptor: refused rather
// than punished, as a library may look for an optional file.
constexpr int path_calls[] = {
    SCMP_SYS(open),      SCMP_SYS(openat),     SCMP_SYS(openat2),  SCMP_SYS(stat),
    SCMP_SYS(lstat),     SCMP_SYS(newfstatat), SCMP_SYS(statx),    SCMP_SYS(access),
    SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat),
};

// The calls that send a signal, each naming in its first argument the process it goes to: the
// decoder may signal itself (abort() does), never another process.
constexpr int signal_calls[] = {
    SCMP_SYS(kill),
    SCMP_SYS(tkill),
    SCMP_SYS(tgkill),
    SCMP_SYS(rt_sigqueueinfo),
    SCMP_SYS(rt_tgsigqueueinfo),
};

// What a hostile file would want, for a sanitized build to kill: a connection, another program,
// another process or thread, another process's memory or descriptors, a signal through a process
// descriptor (which names its target in a way no filter can read), the kernel's rarer ways in,
// and its limits lifted. The sanitizer needs none of these.
constexpr int hostile_calls[] = {
    SCMP_SYS(socket),
    SCMP_SYS(socketpair),
    SCMP_SYS(connect),
    SCMP_SYS(bind),
    SCMP_SYS(listen),
    SCMP_SYS(accept),
    SCMP_SYS(accept4),
    SCMP_SYS(execve),
    SCMP_SYS(execveat),
    SCMP_SYS(fork),
    SCMP_SYS(vfork),
    SCMP_SYS(clone3),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(pidfd_open),
    SCMP_SYS(pidfd_getfd),
    SCMP_SYS(pidfd_send_signal),
    SCMP_SYS(io_uring_setup),
    SCMP_SYS(io_uring_enter),
    SCMP_SYS(io_uring_register),
    SCMP_SYS(memfd_create),
    SCMP_SYS(bpf),
    SCMP_SYS(setrlimit),
};

std::expected<void, std::string> restrict_system_calls() {
    // A kernel built without seccomp has nothing to load a filter into.
    if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL) return {};
    // A sanitized build lets the sanitizer's own calls through and kills the hostile ones only;
    // opening files is left to Landlock there, as the sanitizer reads /proc, and prctl is let
    // through, as the leak checker makes the process traceable with it.
    scmp_filter_ctx filter = ::seccomp_init(sanitized ? SCMP_ACT_ALLOW : SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) return failed("seccomp", ENOMEM);
    int added = 0;
    const auto add = [&](std::uint32_t action, int call, auto... conditions) {
        if (added == 0)
            added = ::seccomp_rule_add(filter, action, call, sizeof...(conditions), conditions...);
    };
    // Known before the filter goes in, and the same to the end: the process forks nothing.
    const auto self = static_cast<scmp_datum_t>(::getpid());
    for (const int call : signal_calls)
        sanitized ? add(SCMP_ACT_KILL_PROCESS, call, SCMP_A0(SCMP_CMP_NE, self))
                  : add(SCMP_ACT_ALLOW, call, SCMP_A0(SCMP_CMP_EQ, self));
    if constexpr (sanitized) {
        // The leak checker clones a tracer that shares the decoder's memory and traces the
        // decoder: a clone of another memory (a fork), tracing another process and pushing
        // input into a terminal are killed all the same.
        add(SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_VM, 0));
        add(SCMP_ACT_KILL_PROCESS, SCMP_SYS(ptrace), SCMP_A1(SCMP_CMP_NE, self));
        add(SCMP_ACT_KILL_PROCESS, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, TIOCSTI));
        // Reading a limit is the sanitizer's; setting one is not.
        add(SCMP_ACT_KILL_PROCESS, SCMP_SYS(prlimit64), SCMP_A2(SCMP_CMP_NE, 0));
    }
    for (const int call : path_calls)
        if (!sanitized || (call != SCMP_SYS(open) && call != SCMP_SYS(openat)))
            add(SCMP_ACT_ERRNO(EACCES), call);
    for (const int call :
         sanitized ? std::span<const int>(hostile_calls) : std::span<const int>(decoding_calls))
        add(sanitized ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ALLOW, call);
    if (added == 0) added = ::seccomp_load(filter);
    ::seccomp_release(filter);
    if (added != 0) return failed("seccomp", -added);
    return {};
}

} // namespace

// Versions 7 and 8 brought no right (logging, and all threads at once); a version past 10 gets
// those of 10, the newest known here.
LandlockRights landlock_rights(int version) {
    LandlockRights rights;
    if (version >= 1) rights.fs |= fs_rights_v1;
    if (version >= 2) rights.fs |= fs_refer;
    if (version >= 3) rights.fs |= fs_truncate;
    if (version >= 4) rights.net |= net_tcp;
    if (version >= 5) rights.fs |= fs_ioctl_dev;
    if (version >= 6) rights.scoped |= scope_abstract_socket_and_signal;
    if (version >= 9) rights.fs |= fs_resolve_unix;
    if (version >= 10) rights.net |= net_udp;
    return rights;
}

std::expected<int, std::string> kernel_landlock_version() {
    const long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version >= 0) return static_cast<int>(version);
    if (errno == ENOSYS || errno == EOPNOTSUPP) return 0; // built without Landlock, or it is off
    return failed("landlock");
}

std::expected<void, std::string> lock_down() {
    return lock_down_at_landlock(std::numeric_limits<int>::max());
}

std::expected<void, std::string> lock_down_at_landlock(int most) {
    const auto version = kernel_landlock_version();
    if (!version) return std::unexpected(version.error());
    if (auto limited = limit_resources(); !limited) return limited;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no new privileges");
    if (auto restricted = restrict_file_system(std::clamp(most, 0, *version)); !restricted)
        return restricted;
    return restrict_system_calls();
}

} // namespace mivora::sound
