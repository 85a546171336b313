// The decoder's lockdown, tried as a hostile file would try it once it has taken the decoder
// over: each attempt is refused, or the decoder is killed for it, and the game tells such a kill
// as it tells a crash.
#include "sound/alsa_capture.hpp"
#include "sound/decoder/lockdown.hpp"
#include "sound/decoder_api.hpp"
#include "sound/decoder_process.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace mivora::testing {
namespace {

constexpr bool sanitized = sound::sanitized_build;

const int refused = 0;
const int went_through = 1;
const int killed = 128 + SIGSYS;
const int aborted = 128 + SIGABRT;

struct Attempt {
    const char* name;
    int ends; // refused, or killed
};

void PrintTo(const Attempt& attempt, std::ostream* out) {
    *out << attempt.name;
}

// Landlock's version on this kernel, and every version below it, down to none (0): the tests run
// the lockdown as each of those kernels applies it.
int kernel_landlock() {
    return sound::kernel_landlock_version().value_or(0);
}

std::vector<int> landlock_versions() {
    std::vector<int> versions;
    for (int version = 0; version <= kernel_landlock(); ++version)
        versions.push_back(version);
    return versions;
}

class HostileAttempt : public ::testing::TestWithParam<std::tuple<Attempt, int>> {};

// Run with a home folder of its own that holds a file of the player's.
TEST_P(HostileAttempt, IsRefusedOrKilled) {
    const auto& [attempt, landlock] = GetParam();
    TempDir dir;
    const std::string secret = dir / "home/.ssh/id_ed25519";
    std::filesystem::create_directories(std::filesystem::path(secret).parent_path());
    write_file(secret, "the player's key\n");
    if (attempt.name == std::string_view("open") && sanitized && landlock == 0)
        GTEST_SKIP() << "a sanitized build leaves opening files to Landlock";
    if (attempt.name == std::string_view("prctl") && sanitized)
        GTEST_SKIP() << "a sanitized build lets prctl through: its leak checker needs it";
    if (std::string_view(attempt.name).starts_with("allocate") && sanitized)
        GTEST_SKIP() << "a sanitized build sets no memory limit: its sanitizer reserves more";
    const char* home = std::getenv("HOME");
    const std::string own_home = home != nullptr ? home : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("HOSTILE_ATTEMPT", attempt.name, 1);
    ::setenv("HOSTILE_PATH", secret.c_str(), 1);
    const auto child = run_with_alsa_config(
        HOSTILE_DECODER, {landlock == 0 ? "none" : std::to_string(landlock)}, "/dev/null", dir);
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

INSTANTIATE_TEST_SUITE_P(, HostileAttempt,
                         ::testing::Combine(::testing::ValuesIn(attempts),
                                            ::testing::ValuesIn(landlock_versions())),
                         [](const auto& info) {
                             const int landlock = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_landlock_" +
                                    (landlock == 0 ? "none" : std::to_string(landlock));
                         });

// Each version's ruleset handles what that version knows, numbered as the kernel numbers it.
TEST(LandlockRights, GrowWithTheVersion) {
    const struct {
        int version;
        sound::LandlockRights rights;
    } cases[] = {
        {0, {0, 0, 0}},
        {1, {0x1fff, 0, 0}},
        {2, {0x3fff, 0, 0}},
        {3, {0x7fff, 0, 0}},
        {4, {0x7fff, 0x3, 0}},
        {5, {0xffff, 0x3, 0}},
        {6, {0xffff, 0x3, 0x3}},
        {8, {0xffff, 0x3, 0x3}},
        {9, {0x1ffff, 0x3, 0x3}},
        {10, {0x1ffff, 0xf, 0x3}},
        {12, {0x1ffff, 0xf, 0x3}},
    };
    for (const auto& [version, rights] : cases) {
        const auto got = sound::landlock_rights(version);
        EXPECT_EQ(got, rights) << "version " << version << ": " << std::hex << got.fs << " "
                               << got.net << " " << got.scoped;
    }
}

// This kernel knows every right its version is said to have: a ruleset of them all is made.
TEST(LandlockRights, AreThoseOfThisKernel) {
    if (kernel_landlock() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    const auto rights = sound::landlock_rights(kernel_landlock());
    const std::uint64_t attributes[] = {rights.fs, rights.net, rights.scoped};
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, attributes, sizeof attributes, 0);
    EXPECT_GE(ruleset, 0) << std::strerror(errno);
    if (ruleset >= 0) ::close(static_cast<int>(ruleset));
}

// The hostile decoder in place of the real one, started by the program to play a sound:
// standard error of its own (a line for each sound that cannot be played), and its exit status.
ChildResult play_through_hostile_decoder(const char* attempt, const std::string& sound,
                                         const std::string& again = "") {
    TempDir dir;
    const std::string program = dir / "play_one";
    std::filesystem::copy_file(PLAY_ONE, program);
    std::filesystem::copy_file(HOSTILE_DECODER, dir / "mivora-decoder");
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    ::setenv("HOSTILE_ATTEMPT", attempt, 1);
    std::vector<std::string> sounds{sound};
    if (!again.empty()) sounds.push_back(again);
    auto child = run_with_alsa_config(program, sounds, dir / "asound.conf", dir);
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

// A decoder that answers without end is stopped past the longest effect, and the press is told
// as for a decoder that failed; the program's memory stays that of one effect.
TEST(DecoderLockdown, AnEndlessAnswerIsCutShort) {
    const std::string sound = std::string(FIXTURES_DIR) + "/tone.wav";
    for (const char* attempt : {"endless_answer", "endless_answers"}) {
        const auto child = play_through_hostile_decoder(attempt, sound);
        EXPECT_EQ(child.exit_status, 1) << attempt;
        EXPECT_EQ(child.error_output,
                  sound + ": decode: the decoder's answer is longer than any effect\n")
            << attempt;
        EXPECT_LT(child.most_resident_bytes, std::size_t(150) << 20) << attempt;
    }
}

// An error text that a terminal would take for commands reaches standard error as one line of
// printable characters, a line for each press.
TEST(DecoderLockdown, AnErrorTextIsOnePrintableLine) {
    const std::string sound = std::string(FIXTURES_DIR) + "/tone.wav";
    const auto child = play_through_hostile_decoder("escape_answer", sound, sound);
    EXPECT_EQ(child.exit_status, 1);
    const std::string replaced = "\xef\xbf\xbd";
    const std::string line = replaced + "]0;a title" + replaced + replaced + "[2J" + replaced +
                             "[31mred" + replaced + "0m" + replaced + replaced +
                             "tone.wav: forged line" + replaced;
    const std::string shown = line + std::string(sound::longest_decoder_text - 51, 'x') + "…\n";
    EXPECT_EQ(child.error_output, shown + shown);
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
