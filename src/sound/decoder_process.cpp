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

// Why a run of the decoder gave no answer, the same for every file it had.
struct RunFailure {
    DecodeFailure kind; // DecoderMissing or DecoderFailed
    std::string cause;
};

// A missing decoder is one fault of the program, said alike for every file; a decode that failed
// names its file.
DecodeError error_for(const std::string& path, const RunFailure& failure) {
    if (failure.kind == DecodeFailure::DecoderMissing)
        return {failure.kind, "decoder: " + failure.cause};
    return {failure.kind, path + ": decode: " + failure.cause};
}

// The files sent to the decoder, as their places in the request, and their opened descriptors.
struct Inputs {
    std::vector<std::size_t> sent;
    std::vector<Descriptor> descriptors;
};

// The files that open go to the decoder together; the others are answered here, in `results`.
Inputs open_inputs(const std::vector<std::string>& paths, std::vector<Decoded>& results) {
    Inputs inputs;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (auto input = open_input(paths[i]); input) {
            inputs.sent.push_back(i);
            inputs.descriptors.push_back(std::move(*input));
        } else {
            results[i] =
                std::unexpected(DecodeError{DecodeFailure::File, paths[i] + ": " + input.error()});
        }
    }
    return inputs;
}

// The decoder's descriptors: the answer on standard output, nothing on standard input, and the
// inputs on 3, 4, … in their order, with nothing else of this process.
void arrange_descriptors(posix_spawn_file_actions_t& actions, int answer,
                         const std::vector<Descriptor>& inputs) {
    posix_spawn_file_actions_adddup2(&actions, answer, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Its answer is all it writes: whatever a hostile file made it write elsewhere goes nowhere.
    if (!sanitized_build)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The inputs move by way of descriptors above them all, so that none is overwritten before
    // it is moved.
    const int count = static_cast<int>(inputs.size());
    int above = decoder_input + count;
    for (const auto& input : inputs)
        above = std::max(above, input.get() + 1);
    for (int n = 0; n < count; ++n)
        posix_spawn_file_actions_adddup2(&actions, inputs[n].get(), above + n);
    for (int n = 0; n < count; ++n)
        posix_spawn_file_actions_adddup2(&actions, above + n, decoder_input + n);
    posix_spawn_file_actions_addclosefrom_np(&actions, decoder_input + count);
}

// The decoder starts as a fresh program would: no signal blocked, SIGPIPE at its default, and
// the ordinary policy, whichever thread starts it: the sound thread may run in real time, and a
// file being decoded must never hold a core the way it does.
void start_ordinary(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_default;
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_default);
    sched_param ordinary{};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &ordinary);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSCHEDULER);
}

// A decoder at work: its process, and the end of the pipe its answer comes through.
struct Running {
    pid_t child;
    Descriptor answer;
};

// Starts `decoder` on the sent files. This process keeps only the reading end of the answer, so
// that the answer ends when the decoder does, and none of the inputs.
std::expected<Running, RunFailure> spawn_decoder(const std::string& decoder,
                                                 const std::vector<std::string>& paths,
                                                 const std::vector<std::size_t>& sent,
                                                 std::vector<Descriptor> inputs,
                                                 const OutputFormat& format) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(RunFailure{DecodeFailure::DecoderFailed, std::strerror(errno)});
    Descriptor reading(ends[0]);
    const Descriptor writing(ends[1]);
    // Started with posix_spawn, never a bare fork: a copy of a program running several threads
    // may inherit a lock that another thread held, and hang on it.
    SpawnActions spawn;
    arrange_descriptors(spawn.actions, writing.get(), inputs);
    start_ordinary(spawn.attributes);
    const std::string rate = std::to_string(format.rate);
    const std::string channels = std::to_string(format.channels);
    std::vector<const char*> argv{decoder.c_str(), rate.c_str(), channels.c_str(),
                                  sample_format_names[static_cast<int>(format.format)]};
    for (const std::size_t i : sent)
        argv.push_back(paths[i].c_str());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (const int error = ::posix_spawn(&child, decoder.c_str(), &spawn.actions, &spawn.attributes,
                                        const_cast<char* const*>(argv.data()), environ);
        error != 0)
        return std::unexpected(
            RunFailure{DecodeFailure::DecoderMissing, decoder + ": " + std::strerror(error)});
    return Running{child, std::move(reading)};
}

// Reads the decoder's answers until its answer ends or `give_up`, whichever comes first. An
// error is why no more could be read, and the decoder is then no longer awaited.
std::expected<void, std::string> read_answers(const Descriptor& answer, Answers& answers,
                                              std::chrono::steady_clock::time_point give_up) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        pollfd ready{answer.get(), POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        // A signal cuts the wait short: wait again for what is left of the limit, never in read.
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) return std::unexpected("the decoder took too long");
        if (polled < 0)
            return std::unexpected(std::string("reading the decoder's answer: ") +
                                   std::strerror(errno));
        std::byte buffer[65536];
        const ssize_t got = ::read(answer.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return std::unexpected(std::string("reading the decoder's answer: ") +
                                   std::strerror(errno));
        if (got == 0) return {};
        if (!answers.take({buffer, static_cast<std::size_t>(got)}))
            return std::unexpected("the decoder's answer is longer than any effect");
    }
}

// Waits for the decoder to end and judges the run: its answers count only when each file has
// one, nothing is left over, and the decoder ended on its own with status 0. A decoder whose
// answer is no longer awaited is killed first, so that waiting for it cannot outlast the limit.
std::expected<void, std::string> judge_run(pid_t child,
                                           const std::expected<void, std::string>& read,
                                           const Answers& answers,
                                           std::chrono::steady_clock::time_point give_up) {
    if (!read) ::kill(child, SIGKILL);
    const auto ended =
        wait_for_exit(child, std::min(give_up, std::chrono::steady_clock::now() + exit_time_limit));
    if (!read) return read;
    if (!ended) return std::unexpected("the decoder did not end after its answer");
    const int status = *ended;
    if (WIFSIGNALED(status))
        return std::unexpected(std::string("the decoder crashed: ") +
                               ::strsignal(WTERMSIG(status)));
    if (!answers.complete() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("the decoder stopped without an answer");
    return {};
}

// Each sent file's answer as the player may take it: frames made playable, an error text made
// one printable line.
void hand_out(std::vector<Answers::Answer>& done, const std::vector<std::size_t>& sent,
              const OutputFormat& format, std::vector<Decoded>& results) {
    for (std::size_t n = 0; n < sent.size(); ++n) {
        auto& [frames, bytes] = done[n];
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
}

} // namespace

std::vector<Decoded> decode_apart(const std::vector<std::string>& paths,
                                  const OutputFormat& format) {
    std::vector<Decoded> results(paths.size());
    const auto decoder = decoder_path();
    if (!decoder) {
        for (std::size_t i = 0; i < paths.size(); ++i)
            results[i] = std::unexpected(
                error_for(paths[i], {DecodeFailure::DecoderMissing, decoder.error()}));
        return results;
    }
    Inputs inputs = open_inputs(paths, results);
    const auto& sent = inputs.sent;
    if (sent.empty()) return results;
    const auto fail_all = [&](const RunFailure& failure) {
        for (const std::size_t i : sent)
            results[i] = std::unexpected(error_for(paths[i], failure));
        return results;
    };
    auto running = spawn_decoder(*decoder, paths, sent, std::move(inputs.descriptors), format);
    if (!running) return fail_all(running.error());
    Answers answers(sent.size(), format);
    const auto give_up = std::chrono::steady_clock::now() + decode_time_limit;
    const auto read = read_answers(running->answer, answers, give_up);
    if (auto judged = judge_run(running->child, read, answers, give_up); !judged)
        return fail_all({DecodeFailure::DecoderFailed, judged.error()});
    hand_out(answers.done(), sent, format, results);
    return results;
}

Decoded decode_apart(const std::string& path, const OutputFormat& format) {
    return std::move(decode_apart(std::vector{path}, format).front());
}

} // namespace mivora::sound
