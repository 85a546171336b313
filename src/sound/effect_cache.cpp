#include "sound/effect_cache.hpp"

#include "sound/decoder_loader.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mivora::sound {
namespace {

// Effects are short; a longer file is cut here rather than filling memory.
constexpr std::size_t longest_effect_seconds = 60;
constexpr auto decode_time_limit = std::chrono::seconds(20);

std::expected<FileIdentity, std::string> identify(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(path + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(path + ": not a regular file");
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

std::expected<std::vector<std::byte>, std::string>
decode(const std::string& path, const OutputFormat& format, std::size_t frame_bytes) {
    auto module = decoder_module();
    if (!module) return std::unexpected(module.error());
    auto decoder = (*module)->open(path, format);
    if (!decoder) return std::unexpected(decoder.error());
    std::vector<std::byte> frames;
    const std::size_t limit = longest_effect_seconds * format.rate * frame_bytes;
    while (frames.size() < limit) {
        auto more = (*decoder)->next();
        if (!more) return std::unexpected(path + ": " + more.error());
        if (more->empty()) break;
        frames.insert(frames.end(), more->begin(), more->end());
    }
    frames.resize(std::min(frames.size(), limit));
    return frames;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, at, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// In the decoding process: the outcome as one byte (1 for frames, 0 for an error text), then
// the frames or the text, up to the end of the pipe.
[[noreturn]] void decode_and_send(int fd, const std::string& path, const OutputFormat& format,
                                  std::size_t frame_bytes) {
    const auto frames = decode(path, format, frame_bytes);
    const char ok = frames ? 1 : 0;
    const bool sent = write_all(fd, &ok, 1) &&
                      (frames ? write_all(fd, frames->data(), frames->size())
                              : write_all(fd, frames.error().data(), frames.error().size()));
    ::_exit(sent ? 0 : 1);
}

// FFmpeg and the hundred libraries it maps stay out of the program: each file is decoded in a
// short-lived copy of the process, which loads the decoder module, decodes and hands the frames
// back through a pipe. (Unloading the module after use was tried: the loader keeps all of it
// mapped.) A decoder that crashes or hangs on a hostile file takes only that copy with it.
std::expected<std::shared_ptr<const Sound>, std::string> decode_apart(const std::string& path,
                                                                      const OutputFormat& format) {
    auto sound = std::make_shared<Sound>();
    sound->format = format;
    sound->frame_bytes =
        static_cast<std::size_t>(format.format == SampleFormat::S16 ? 2 : 4) * format.channels;
    const auto fail = [&](const std::string& cause) {
        return std::unexpected(path + ": decode: " + cause);
    };
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        decode_and_send(pipe[1], path, format, sound->frame_bytes);
    }
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        return fail(std::strerror(errno));
    }
    std::vector<std::byte> reply;
    const auto give_up = std::chrono::steady_clock::now() + decode_time_limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        pollfd ready{pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            timed_out = true;
            break;
        }
        std::byte buffer[65536];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply.insert(reply.end(), buffer, buffer + got);
    }
    ::close(pipe[0]);
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return fail("the decoder took too long");
    if (WIFSIGNALED(status))
        return fail(std::string("the decoder crashed: ") + ::strsignal(WTERMSIG(status)));
    if (reply.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the decoder stopped without an answer");
    if (reply.front() != std::byte{1})
        return std::unexpected(
            std::string(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1));
    sound->frames.assign(reply.begin() + 1, reply.end());
    return sound;
}

bool same_format(const OutputFormat& a, const OutputFormat& b) {
    return a.rate == b.rate && a.channels == b.channels && a.format == b.format;
}

} // namespace

const EffectCache::Entry* EffectCache::find(const std::string& path, const FileIdentity& identity,
                                            const OutputFormat& format) const {
    const auto found = entries_.find(path);
    if (found == entries_.end()) return nullptr;
    const Entry& entry = found->second;
    return entry.identity == identity && same_format(entry.format, format) ? &entry : nullptr;
}

EffectCache::Result EffectCache::get(const std::string& path, const OutputFormat& format) {
    auto identity = identify(path);
    if (!identity) return std::unexpected(identity.error());
    {
        std::lock_guard lock(mutex_);
        if (const Entry* entry = find(path, *identity, format)) return entry->result;
    }
    std::lock_guard decoding(decoding_);
    {
        // Another thread may have decoded it meanwhile.
        std::lock_guard lock(mutex_);
        if (const Entry* entry = find(path, *identity, format)) return entry->result;
    }
    Result result = decode_apart(path, format);
    std::lock_guard lock(mutex_);
    ++decodes_;
    // A missing or broken decoder module is not the file's fault: asked again next time.
    if (result || !result.error().starts_with("decoder module: "))
        entries_.insert_or_assign(path, Entry{*identity, format, result});
    return result;
}

void EffectCache::prepare(const std::vector<std::string>& paths, const OutputFormat& format) {
    for (const auto& path : paths)
        (void)get(path, format);
}

std::size_t EffectCache::decodes() const {
    std::lock_guard lock(mutex_);
    return decodes_;
}

} // namespace mivora::sound
