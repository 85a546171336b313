#include "sound/decoder_process.hpp"

#include "base/descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <span>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mivora::sound {
namespace {

constexpr auto decode_time_limit = std::chrono::seconds(20);
// How long a decoder whose answer has ended may take to exit: it has nothing left to do.
constexpr auto exit_time_limit = std::chrono::seconds(2);

// Waits for the decoder to end, until `deadline` at the latest, past which it is killed: one that
// hangs after its answer must not keep its file waiting forever. Returns its wait status, or
// nothing when it had to be killed.
std::optional<int> wait_for_exit(pid_t child, std::chrono::steady_clock::time_point deadline) {
    const Descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped == child || (reaped < 0 && errno != EINTR)) return status;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Woken as it ends; without a descriptor for the process (a kernel before 5.3), every
        // 10 ms.
        pollfd exited{ended.get(), POLLIN, 0};
        const int wait_ms = static_cast<int>(left.count());
        ::poll(&exited, ended.valid() ? 1 : 0, ended.valid() ? wait_ms : std::min(wait_ms, 10));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

std::expected<std::string, std::string> find_decoder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the running program: " + error.message());
    const auto folder = program.parent_path();
    for (const auto& place :
         {folder / decoder_program_file, folder / "../lib/mivora" / decoder_program_file})
        if (::access(place.c_str(), X_OK) == 0) return place.string();
    return std::unexpected(std::string(decoder_program_file) + " not found in " + folder.string() +
                           " or " + (folder / "../lib/mivora").string());
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Where the decoder is does not change while the program runs, once it is found; until then it
// is looked for at each decode.
std::expected<std::string, std::string> decoder_path() {
    static std::mutex mutex;
    static std::string found;
    std::lock_guard lock(mutex);
    if (found.empty()) {
        auto looked = find_decoder();
        if (!looked) return looked;
        found = std::move(*looked);
    }
    return found;
}

// The file to decode, opened here for the decoder: only a regular file, and without blocking, so
// that a FIFO never holds a thread.
std::expected<Descriptor, std::string> open_input(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // The lead byte gives the length, and the range of the second byte that keeps the sequence
    // neither overlong, a surrogate nor beyond U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    return length;
}

// Whether the valid sequence `character` is a control: C0, DEL, or C1 (U+0080 to U+009F).
bool is_control(std::string_view character) {
    const auto lead = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return lead < 0x20 || lead == 0x7f;
    return lead == 0xc2 && static_cast<unsigned char>(character[1]) <= 0x9f;
}

} // namespace

std::string printable_line(std::string_view text, std::size_t most) {
    constexpr std::string_view replacement = "\xef\xbf\xbd"; // U+FFFD
    constexpr std::string_view ellipsis = "\xe2\x80\xa6";    // U+2026
    std::string line;
    for (std::size_t characters = 0; !text.empty(); ++characters) {
        if (characters == most) {
            line += ellipsis;
            break;
        }
        // A byte that begins no valid sequence is replaced alone.
        const std::size_t length = utf8_sequence(text);
        const std::string_view character = text.substr(0, std::max<std::size_t>(length, 1));
        line += length > 0 && !is_control(character) ? character : replacement;
        text.remove_prefix(character.size());
    }
    return line;
}

void make_playable(std::vector<std::byte>& frames, const OutputFormat& format) {
    frames.resize(frames.size() - frames.size() % frame_bytes(format));
    if (format.format != SampleFormat::Float) return;
    for (std::size_t at = 0; at < frames.size(); at += sizeof(float)) {
        float sample = 0;
        std::memcpy(&sample, frames.data() + at, sizeof sample);
        if (!std::isfinite(sample)) std::memset(frames.data() + at, 0, sizeof sample);
    }
}

namespace {

// The decoder's answers as they arrive: for each file in turn a status byte, the length of what
// follows, and the frames or the error text. Holds at most one answer and a read beyond it.
class Answers {
public:
    Answers(std::size_t files, const OutputFormat& format)
        : files_(files), longest_(longest_effect_bytes(format)) {}

    // Takes what was read; false once the decoder has said more than any effect or sent more
    // answers than files.
    bool take(std::span<const std::byte> bytes) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        for (;;) {
            if (pending_.size() < header_bytes) return true;
            if (done_.size() == files_) return false;
            std::uint64_t length = 0;
            std::memcpy(&length, pending_.data() + 1, sizeof length);
            if (length > longest_) return false;
            if (pending_.size() < header_bytes + length) return true;
            Answer answer{pending_.front() == std::byte{1},
                          std::vector<std::byte>(pending_.begin() + header_bytes,
                                                 pending_.begin() + header_bytes + length)};
            pending_.erase(pending_.begin(), pending_.begin() + header_bytes + length);
            done_.push_back(std::move(answer));
        }
    }

    struct Answer {
        bool frames; // or an error text
        std::vector<std::byte> bytes;
    };
    // The answers whole so far; all of them once each file has one and nothing is left over.
    std::vector<Answer>& done() { return done_; }
    bool complete() const { return done_.size() == files_ && pending_.empty(); }

private:
    static constexpr std::size_t header_bytes = 1 + sizeof(std::uint64_t);
    std::size_t files_;
    std::size_t longest_;
    std::vector<std::byte> pending_;
    std::vector<Answer> done_;
};

} // namespace

std::vector<Decoded> decode_apart(const std::vector<std::string>& paths,
                                  const OutputFormat& format) {
    std::vector<Decoded> results(paths.size());
    const auto decoder = decoder_path();
    if (!decoder) {
        for (auto& result : results)
            result = std::unexpected(
                DecodeError{DecodeFailure::DecoderMissing, "decoder: " + decoder.error()});
        return results;
    }
    // The files that open go to the decoder together, the others are answered here.
    std::vector<std::size_t> sent;
    std::vector<Descriptor> inputs;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (auto input = open_input(paths[i]); input) {
            sent.push_back(i);
            inputs.push_back(std::move(*input));
        } else {
            results[i] =
                std::unexpected(DecodeError{DecodeFailure::File, paths[i] + ": " + input.error()});
        }
    }
    if (sent.empty()) return results;
    const auto fail_all = [&](const std::string& cause) {
        for (const std::size_t i : sent)
            results[i] = std::unexpected(
                DecodeError{DecodeFailure::DecoderFailed, paths[i] + ": decode: " + cause});
        return results;
    };

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_all(std::strerror(errno));
    Descriptor reading(ends[0]);
    Descriptor writing(ends[1]);

    // Started with posix_spawn, never a bare fork: a copy of a program running several threads
    // may inherit a lock that another thread held, and hang on it.
    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, writing.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Its answer is all it writes: whatever a hostile file made it write elsewhere goes nowhere.
    if (!sanitized_build)
        posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The inputs go to descriptors 3, 4, … in their order, by way of descriptors above them all,
    // so that none is overwritten before it is moved.
    const int count = static_cast<int>(inputs.size());
    int above = decoder_input + count;
    for (const auto& input : inputs)
        above = std::max(above, input.get() + 1);
    for (int n = 0; n < count; ++n)
        posix_spawn_file_actions_adddup2(&spawn.actions, inputs[n].get(), above + n);
    for (int n = 0; n < count; ++n)
        posix_spawn_file_actions_adddup2(&spawn.actions, above + n, decoder_input + n);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, decoder_input + count);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_default;
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &pipe_default);
    // A decoder runs at the ordinary policy, whichever thread starts it: the sound thread may
    // run in real time, and a file being decoded must never hold a core the way it does.
    sched_param ordinary{};
    posix_spawnattr_setschedpolicy(&spawn.attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&spawn.attributes, &ordinary);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETSCHEDULER);

    const std::string rate = std::to_string(format.rate);
    const std::string channels = std::to_string(format.channels);
    std::vector<const char*> argv{decoder->c_str(), rate.c_str(), channels.c_str(),
                                  sample_format_names[static_cast<int>(format.format)]};
    for (const std::size_t i : sent)
        argv.push_back(paths[i].c_str());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (const int error = ::posix_spawn(&child, decoder->c_str(), &spawn.actions, &spawn.attributes,
                                        const_cast<char* const*>(argv.data()), environ);
        error != 0) {
        for (const std::size_t i : sent)
            results[i] =
                std::unexpected(DecodeError{DecodeFailure::DecoderMissing,
                                            "decoder: " + *decoder + ": " + std::strerror(error)});
        return results;
    }
    writing.close();
    inputs.clear();

    Answers answers(sent.size(), format);
    const auto give_up = std::chrono::steady_clock::now() + decode_time_limit;
    bool timed_out = false;
    bool too_long = false;
    std::string broken; // why the answer could not be read, if it could not
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        pollfd ready{reading.get(), POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        // A signal cuts the wait short: wait again for what is left of the limit, never in read.
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            timed_out = true;
            break;
        }
        if (polled < 0) {
            broken = std::strerror(errno);
            break;
        }
        std::byte buffer[65536];
        const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) broken = std::strerror(errno);
        if (got <= 0) break;
        if (!answers.take({buffer, static_cast<std::size_t>(got)})) {
            too_long = true;
            break;
        }
    }
    // A decoder whose answer is no longer awaited is stopped, so that waiting for it to end
    // cannot take longer than the limit.
    if (timed_out || too_long || !broken.empty()) ::kill(child, SIGKILL);
    const auto ended =
        wait_for_exit(child, std::min(give_up, std::chrono::steady_clock::now() + exit_time_limit));
    if (!broken.empty()) return fail_all("reading the decoder's answer: " + broken);
    if (timed_out) return fail_all("the decoder took too long");
    if (too_long) return fail_all("the decoder's answer is longer than any effect");
    if (!ended) return fail_all("the decoder did not end after its answer");
    const int status = *ended;
    if (WIFSIGNALED(status))
        return fail_all(std::string("the decoder crashed: ") + ::strsignal(WTERMSIG(status)));
    if (!answers.complete() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail_all("the decoder stopped without an answer");
    for (std::size_t n = 0; n < sent.size(); ++n) {
        auto& [frames, bytes] = answers.done()[n];
        if (frames) {
            make_playable(bytes, format);
            results[sent[n]] = std::move(bytes);
        } else {
            results[sent[n]] = std::unexpected(
                DecodeError{DecodeFailure::File,
                            printable_line(std::string_view(
                                reinterpret_cast<const char*>(bytes.data()), bytes.size()))});
        }
    }
    return results;
}

Decoded decode_apart(const std::string& path, const OutputFormat& format) {
    return std::move(decode_apart(std::vector{path}, format).front());
}

} // namespace mivora::sound
