// The decoder's lockdown, tried as a hostile file would try it once it has taken the decoder
// over: each attempt is refused, or the decoder is killed for it, and the game tells such a kill
// as it tells a crash.
#include "sound/alsa_capture.hpp"
#include "sound/decoder_api.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mivora::testing {
namespace {

constexpr bool sanitized = sound::sanitized_build;

const int refused = 0;
const int went_through = 1;
const int killed = 128 + SIGSYS;
const int aborted = 128 + SIGABRT;

bool kernel_has_landlock() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 0;
}

struct Attempt {
    const char* name;
    int ends; // refused, or killed
};

void PrintTo(const Attempt& attempt, std::ostream* out) {
    *out << attempt.name;
}

class HostileAttempt : public ::testing::TestWithParam<Attempt> {};

// Run with a home folder of its own that holds a file of the player's.
TEST_P(HostileAttempt, IsRefusedOrKilled) {
    const Attempt& attempt = GetParam();
    TempDir dir;
    const std::string secret = dir / "home/.ssh/id_ed25519";
    std::filesystem::create_directories(std::filesystem::path(secret).parent_path());
    write_file(secret, "the player's key\n");
    if (attempt.name == std::string_view("open") && sanitized && !kernel_has_landlock())
        GTEST_SKIP() << "a sanitized build leaves opening files to Landlock, which this kernel "
                        "lacks";
    if (std::string_view(attempt.name).starts_with("allocate") && sanitized)
        GTEST_SKIP() << "a sanitized build sets no memory limit: its sanitizer reserves more";
    const char* home = std::getenv("HOME");
    const std::string own_home = home != nullptr ? home : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("HOSTILE_ATTEMPT", attempt.name, 1);
    ::setenv("HOSTILE_PATH", secret.c_str(), 1);
    const auto child = run_with_alsa_config(HOSTILE_DECODER, {}, "/dev/null", dir);
    ::unsetenv("HOSTILE_ATTEMPT");
    ::unsetenv("HOSTILE_PATH");
    home != nullptr ? ::setenv("HOME", own_home.c_str(), 1) : ::unsetenv("HOME");
    EXPECT_EQ(child.exit_status, attempt.ends)
        << "0: refused, 1: went through, 3: the lockdown failed, 128 + n: killed by signal n";
}

// Everything a decoder taken over would try. The test process is the decoder's parent, as the
// game is: each signal goes to it. What decoding needs goes through: the status of a descriptor
// held, memory below the limit, and its own signals, so that a crash still ends as one.
constexpr Attempt attempts[] = {
    {"open", refused},
    {"openat2", refused},
    {"stat", refused},
    {"lstat", refused},
    {"newfstatat_empty_path_flag", refused},
    {"statx", refused},
    {"access", refused},
    {"faccessat2", refused},
    {"readlink", refused},
    {"fstat_held", went_through},
    {"socket", killed},
    {"exec", killed},
    {"fork", killed},
    {"thread", killed},
    {"ptrace", killed},
    {"process_vm_readv", killed},
    {"io_uring", killed},
    {"memfd_create", killed},
    {"bpf", killed},
    {"terminal_input", killed},
    {"prctl", killed},
    {"setrlimit", killed},
    {"x32_call", killed},
    {"allocate", refused},
    {"allocate_shared", refused},
    {"allocate_growing_down", refused},
    {"allocate_by_kinds", refused},
    {"allocate_by_growing", refused},
    {"allocate_by_break", refused},
    {"allocate_within", went_through},
    {"kill", killed},
    {"kill_group", killed},
    {"kill_everyone", killed},
    {"tkill", killed},
    {"tgkill", killed},
    {"rt_sigqueueinfo", killed},
    {"rt_tgsigqueueinfo", killed},
    {"pidfd_send_signal", killed},
    {"kill_self", went_through},
    {"abort", aborted},
};

INSTANTIATE_TEST_SUITE_P(, HostileAttempt, ::testing::ValuesIn(attempts),
                         [](const auto& info) { return std::string(info.param.name); });

// The hostile decoder in place of the real one, started by the program to play a sound:
// standard error of its own (a line for each sound that cannot be played), and its exit status.
ChildResult play_through_hostile_decoder(const char* attempt, const std::string& sound) {
    TempDir dir;
    const std::string program = dir / "play_one";
    std::filesystem::copy_file(PLAY_ONE, program);
    std::filesystem::copy_file(HOSTILE_DECODER, dir / "mivora-decoder");
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    ::setenv("HOSTILE_ATTEMPT", attempt, 1);
    auto child = run_with_alsa_config(program, {sound}, dir / "asound.conf", dir);
    ::unsetenv("HOSTILE_ATTEMPT");
    return child;
}

// The press is told that the decoder crashed, as for any crash, and the program goes on.
TEST(DecoderLockdown, AKilledDecoderIsToldAsACrash) {
    const std::string sound = std::string(FIXTURES_DIR) + "/tone.wav";
    const auto child = play_through_hostile_decoder("socket", sound);
    EXPECT_EQ(child.exit_status, 1);
    EXPECT_EQ(child.error_output, sound + ": decode: the decoder crashed: Bad system call\n");
}

// What the decoder writes beside its answer goes nowhere: not to the program's standard error.
TEST(DecoderLockdown, NothingButTheAnswerLeavesTheDecoder) {
    if (sanitized) GTEST_SKIP() << "a sanitized build keeps standard error for its reports";
    const std::string sound = std::string(FIXTURES_DIR) + "/tone.wav";
    const auto child = play_through_hostile_decoder("stderr", sound);
    EXPECT_EQ(child.exit_status, 1);
    EXPECT_EQ(child.error_output, sound + ": decode: the decoder stopped without an answer\n");
}

} // namespace
} // namespace mivora::testing
