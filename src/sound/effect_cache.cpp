/*
 * Answers requests for an effect from a map keyed by path, and runs a decoder only when no entry
 * fits the file as it is now. A request reads the file's identity, looks it up under the mutex
 * and, on a miss, claims the path in decoding_ before letting the lock go, so the slow decode runs
 * unlocked. Storing the outcome drops the claim and wakes the waiting threads, which look again
 * from the start. A batch claims several paths at once and stores its outcomes the same way.
 */
#include "sound/effect_cache.hpp"

#include "sound/decoder_process.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace mivora::sound {
namespace {

// stat follows a symbolic link, so the identity is that of the file it leads to.
std::expected<FileIdentity, std::string> identify(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(path + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(path + ": not a regular file");
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

using Made = std::expected<std::shared_ptr<const Sound>, DecodeError>;

// An error passes through with its kind, by which keep() decides how long it is remembered.
Made make_sound(const std::string& path, const OutputFormat& format, Decoded frames) {
    if (!frames) return std::unexpected(std::move(frames.error()));
    auto sound = std::make_shared<Sound>();
    sound->path = path;
    sound->format = format;
    sound->frame_bytes = frame_bytes(format);
    sound->frames = std::move(*frames);
    return sound;
}

} // namespace

// The caller holds the mutex for as long as it uses the pointer, since another thread's keep() may
// overwrite the entry. A decoder failure kept at 100 s is returned until 110 s; from then on it
// counts as missing.
const EffectCache::Entry* EffectCache::find(const std::string& path, const FileIdentity& identity,
                                            const OutputFormat& format) const {
    const auto found = entries_.find(path);
    if (found == entries_.end()) return nullptr;
    const Entry& entry = found->second;
    const bool same = entry.identity == identity && entry.format == format;
    return same && Clock::now() < entry.kept_until ? &entry : nullptr;
}

EffectCache::Lookup EffectCache::find_or_decode(const std::string& path,
                                                const OutputFormat& format) {
    // Taken before the decode: a file replaced while the decode runs is stored under its old
    // identity, so the next lookup misses and decodes it anew.
    auto identity = identify(path);
    if (!identity) return Result(std::unexpected(identity.error()));
    {
        std::lock_guard lock(mutex_);
        if (const Entry* entry = find(path, *identity, format)) return entry->result;
        // Ten presses of a new file decode it once; the others do not wait for it.
        if (!decoding_.insert(path).second) return Decoding{};
    }
    auto decoded = make_sound(path, format, decode_apart(path, format));
    std::lock_guard lock(mutex_);
    ++decoder_runs_;
    return keep(path, *identity, format, std::move(decoded));
}

// Storing the entry and dropping the claim happen under one lock, so no thread sees the path
// unclaimed before its entry is there. Each claim has to end here, or threads in get() would go on
// waiting.
EffectCache::Result
EffectCache::keep(const std::string& path, const FileIdentity& identity, const OutputFormat& format,
                  std::expected<std::shared_ptr<const Sound>, DecodeError> made) {
    Result result = made ? Result(*made) : std::unexpected(made.error().text);
    ++decodes_;
    // A missing decoder is looked for again next time, which costs nothing.
    if (made || made.error().kind == DecodeFailure::File)
        entries_.insert_or_assign(path, Entry{identity, format, result});
    else if (made.error().kind == DecodeFailure::DecoderFailed)
        entries_.insert_or_assign(
            path, Entry{identity, format, result, Clock::now() + failed_decoder_rest});
    decoding_.erase(path);
    decoded_.notify_all();
    return result;
}

EffectCache::Result EffectCache::get(const std::string& path, const OutputFormat& format) {
    for (;;) {
        auto found = find_or_decode(path, format);
        if (auto* result = std::get_if<Result>(&found)) return std::move(*result);
        // The decode may have ended since the lookup; the predicate is tested before sleeping, so
        // that signal is not missed. The loop then looks again, because a missing decoder leaves
        // no entry and this thread has to try for itself.
        std::unique_lock lock(mutex_);
        decoded_.wait(lock, [&] { return !decoding_.contains(path); });
    }
}

void EffectCache::prepare(const std::vector<std::string>& paths, const OutputFormat& format) {
    // The files neither at hand nor being decoded go to one decoder together.
    std::vector<std::string> wanted;
    std::vector<FileIdentity> identities;
    {
        std::lock_guard lock(mutex_);
        for (const auto& path : paths) {
            auto identity = identify(path);
            if (!identity || find(path, *identity, format) != nullptr) continue;
            // A path listed twice is claimed at its first mention and skipped at the second.
            if (!decoding_.insert(path).second) continue;
            wanted.push_back(path);
            identities.push_back(*identity);
        }
    }
    if (!wanted.empty()) {
        auto decoded = decode_apart(wanted, format);
        // Three files whose shared decoder crashed make four runs: the shared one and one for each
        // file alone.
        std::size_t runs = 1;
        std::vector<Made> made;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            // A file that failed the shared decoder is decoded alone: it may be the one that broke
            // it, and the others answer as they would alone.
            if (wanted.size() > 1 && !decoded[i] &&
                decoded[i].error().kind == DecodeFailure::DecoderFailed) {
                decoded[i] = decode_apart(wanted[i], format);
                ++runs;
            }
            made.push_back(make_sound(wanted[i], format, std::move(decoded[i])));
        }
        std::lock_guard lock(mutex_);
        decoder_runs_ += runs;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            (void)keep(wanted[i], identities[i], format, std::move(made[i]));
    }
    // Those another thread was decoding are waited for; those that cannot be played are skipped.
    for (const auto& path : paths)
        (void)get(path, format);
}

std::size_t EffectCache::decodes() const {
    std::lock_guard lock(mutex_);
    return decodes_;
}

std::size_t EffectCache::decoder_runs() const {
    std::lock_guard lock(mutex_);
    return decoder_runs_;
}

} // namespace mivora::sound
