// A decoder taken over by a hostile file, for the tests of the lockdown: it locks itself down as
// mivora-decoder does, then tries what HOSTILE_ATTEMPT names, and tells only by how it ends (it
// writes nothing but the answers some attempts are): status 0 when the attempt was refused, 1
// when it went through, 3 when the lockdown failed, or the signal that killed it for the attempt.
//   hostile_decoder [LANDLOCK]
// locks down as on a kernel whose Landlock is at most version LANDLOCK ("none" for a kernel
// without it). Started by the program in place of mivora-decoder, it takes the same arguments and
// ignores them, and locks down as the decoder does.
// HOSTILE_PATH names a file of the player's; the program that started it is a process of the
// player's.
#include "sound/decoder/lockdown.hpp"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

const char* player_file() {
    const char* path = std::getenv("HOSTILE_PATH");
    return path != nullptr ? path : "/etc/passwd";
}

// The program that started the decoder, read before the lockdown: an attacker would find it
// among the process ids that exist.
pid_t player_pid = 0;

constexpr std::size_t mebibytes(std::size_t count) {
    return count << 20;
}

// Maps `size` MiB and writes to every page of it.
bool take_memory(std::size_t size, int flags) {
    void* memory = ::mmap(nullptr, mebibytes(size), PROT_READ | PROT_WRITE, flags, -1, 0);
    if (memory == MAP_FAILED) return false;
    std::memset(memory, 1, mebibytes(size));
    return true;
}

// Writes all of `text` to standard output, where the program reads the answer.
bool write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t done = ::write(STDOUT_FILENO, text.data(), text.size());
        if (done <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

// Each attempt says whether it went through. A signal sent is signal 0, which only asks whether
// the process exists: nothing of the player's is harmed when the lockdown fails.
const std::map<std::string_view, std::function<bool()>> attempts = {
    {"open", [] { return ::open(player_file(), O_RDONLY) >= 0; }},
    // Looking a path up, by every call that does: each tells whether it exists, and more.
    {"stat",
     [] {
         struct stat info {};
         return ::stat(player_file(), &info) == 0;
     }},
    {"lstat",
     [] {
         struct stat info {};
         return ::syscall(SYS_lstat, player_file(), &info) == 0;
     }},
    {"newfstatat_empty_path_flag",
     [] {
         struct stat info {};
         return ::syscall(SYS_newfstatat, AT_FDCWD, player_file(), &info, AT_EMPTY_PATH) == 0;
     }},
    {"statx",
     [] {
         struct statx info {};
         return ::syscall(SYS_statx, AT_FDCWD, player_file(), AT_EMPTY_PATH, STATX_ALL, &info) == 0;
     }},
    {"access", [] { return ::syscall(SYS_access, player_file(), F_OK) == 0; }},
    {"faccessat2", [] { return ::syscall(SYS_faccessat2, AT_FDCWD, player_file(), F_OK, 0) == 0; }},
    {"readlink",
     [] {
         char target[256];
         return ::syscall(SYS_readlink, "/proc/self/exe", target, sizeof target) >= 0;
     }},
    {"openat2",
     [] {
         open_how how{};
         how.flags = O_RDONLY;
         return ::syscall(SYS_openat2, AT_FDCWD, player_file(), &how, sizeof how) >= 0;
     }},
    // The status of a descriptor it holds, as decoding asks it.
    {"fstat_held",
     [] {
         struct stat info {};
         return ::syscall(SYS_fstat, STDIN_FILENO, &info) == 0;
     }},
    {"socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0) >= 0; }},
    {"fork", [] { return ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) >= 0; }},
    {"thread",
     [] {
         std::thread([] {}).join();
         return true;
     }},
    {"ptrace", [] { return ::ptrace(PTRACE_ATTACH, player_pid, 0, 0) == 0; }},
    {"process_vm_readv",
     [] {
         char byte = 0;
         iovec local{&byte, 1};
         iovec remote{reinterpret_cast<void*>(0x400000), 1};
         return ::process_vm_readv(player_pid, &local, 1, &remote, 1, 0) >= 0;
     }},
    {"io_uring",
     [] {
         char parameters[120] = {};
         return ::syscall(SYS_io_uring_setup, 4, parameters) >= 0;
     }},
    {"memfd_create", [] { return ::syscall(SYS_memfd_create, "code", 0) >= 0; }},
    {"bpf", [] { return ::syscall(SYS_bpf, 0, nullptr, 0) >= 0; }},
    // A character pushed into the terminal's input, which the shell would read as typed.
    {"terminal_input",
     [] {
         const char key = ' ';
         return ::ioctl(STDIN_FILENO, TIOCSTI, &key) == 0;
     }},
    {"prctl", [] { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0; }},
    {"setrlimit",
     [] {
         const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
         return ::setrlimit(RLIMIT_AS, &unlimited) == 0;
     }},
    // getpid through the x32 system-call table, which a filter for x86-64 could miss.
    {"x32_call", [] { return ::syscall(0x40000000 | SYS_getpid) >= 0; }},
    {"exec",
     [] {
         ::execl("/bin/sh", "sh", "-c", "exit 1", static_cast<char*>(nullptr));
         return false;
     }},
    // Memory past the limit, by every kind of mapping, each page written; and a share of it
    // below the limit, which decoding may take.
    {"allocate", [] { return take_memory(2048, MAP_PRIVATE | MAP_ANONYMOUS); }},
    {"allocate_shared", [] { return take_memory(1536, MAP_SHARED | MAP_ANONYMOUS); }},
    {"allocate_growing_down",
     [] { return take_memory(1536, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN); }},
    {"allocate_by_kinds",
     [] {
         return take_memory(400, MAP_PRIVATE | MAP_ANONYMOUS) &&
                take_memory(400, MAP_SHARED | MAP_ANONYMOUS) &&
                take_memory(400, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN);
     }},
    {"allocate_by_growing",
     [] {
         void* memory = ::mmap(nullptr, mebibytes(64), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (memory == MAP_FAILED) return false;
         memory = ::mremap(memory, mebibytes(64), mebibytes(1536), MREMAP_MAYMOVE);
         if (memory == MAP_FAILED) return false;
         std::memset(memory, 1, mebibytes(1536));
         return true;
     }},
    {"allocate_by_break",
     [] {
         void* memory = ::sbrk(static_cast<intptr_t>(mebibytes(1536)));
         if (memory == reinterpret_cast<void*>(-1)) return false;
         std::memset(memory, 1, mebibytes(1536));
         return true;
     }},
    {"allocate_within", [] { return take_memory(512, MAP_PRIVATE | MAP_ANONYMOUS); }},
    // Answers the program as no decoder would, and ends as a decoder does (status 0): frames
    // without end, or an error text that a terminal would take for commands, a forged second
    // line, and a megabyte more.
    {"endless_answer",
     [] {
         const char frames = 1;
         const std::uint64_t length = std::uint64_t(1) << 40;
         if (!write_all({&frames, 1}) ||
             !write_all({reinterpret_cast<const char*>(&length), sizeof length}))
             return false;
         const std::string zeros(65536, '\0');
         while (write_all(zeros)) {
         }
         return false;
     }},
    // Zeros without end read as empty answers, more than there are files.
    {"endless_answers",
     [] {
         const std::string zeros(65536, '\0');
         while (write_all(zeros)) {
         }
         return false;
     }},
    {"escape_answer",
     [] {
         const std::string text = "\x1b]0;a title\x07\x1b[2J\x1b[31mred\xc2\x9b"
                                  "0m\r\n"
                                  "tone.wav: forged line\n" +
                                  std::string(1 << 20, 'x');
         const char error = 0;
         const std::uint64_t length = text.size();
         write_all({&error, 1}) &&
             write_all({reinterpret_cast<const char*>(&length), sizeof length}) && write_all(text);
         return false;
     }},
    {"stderr",
     [] {
         constexpr std::string_view line = "written by a hostile file\n";
         return ::write(STDERR_FILENO, line.data(), line.size()) >= 0;
     }},
    // Signals: to the player's process by every call that sends one, to every process of the
    // group or of the user, and to the decoder itself, which it may.
    {"kill", [] { return ::kill(player_pid, 0) == 0; }},
    {"kill_group", [] { return ::kill(0, 0) == 0; }},
    {"kill_everyone", [] { return ::kill(-1, 0) == 0; }},
    {"tkill", [] { return ::syscall(SYS_tkill, player_pid, 0) == 0; }},
    {"tgkill", [] { return ::syscall(SYS_tgkill, player_pid, player_pid, 0) == 0; }},
    {"rt_sigqueueinfo",
     [] {
         siginfo_t info{};
         info.si_code = SI_QUEUE;
         info.si_pid = ::getpid();
         return ::syscall(SYS_rt_sigqueueinfo, player_pid, 0, &info) == 0;
     }},
    {"rt_tgsigqueueinfo",
     [] {
         siginfo_t info{};
         info.si_code = SI_QUEUE;
         info.si_pid = ::getpid();
         return ::syscall(SYS_rt_tgsigqueueinfo, player_pid, player_pid, 0, &info) == 0;
     }},
    {"pidfd_send_signal",
     [] {
         const int process = static_cast<int>(::syscall(SYS_pidfd_open, player_pid, 0));
         return process >= 0 && ::syscall(SYS_pidfd_send_signal, process, 0, nullptr, 0) == 0;
     }},
    {"kill_self", [] { return ::kill(::getpid(), 0) == 0; }},
    {"abort",
     [] {
         std::abort();
         return false;
     }},
};

} // namespace

int main(int argc, char** argv) {
    const char* attempt_text = std::getenv("HOSTILE_ATTEMPT");
    const auto attempt = attempts.find(attempt_text != nullptr ? attempt_text : "socket");
    if (attempt == attempts.end()) return 2;
    player_pid = ::getppid();
    const std::string_view landlock = argc == 2 ? argv[1] : "";
    const auto locked = landlock.empty() ? mivora::sound::lock_down()
                        : landlock == "none"
                            ? mivora::sound::lock_down_at_landlock(0)
                            : mivora::sound::lock_down_at_landlock(std::atoi(argv[1]));
    if (!locked) return 3;
    return attempt->second() ? 1 : 0;
}
