/*
 * Keeps one entry per path, valid for the file identity and output format it was decoded with, and
 * has missing or outdated ones decoded by decode_apart(). find_or_decode() claims a path in
 * decoding_, decodes with the mutex released, then stores the result and wakes the waiters; get()
 * loops over it until it has a result. The mutex guards the entries, the claims and the counter.
 */
#include "sound/effect_cache.hpp"

#include "sound/decoder_process.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace mivora::sound {
namespace {

std::expected<FileIdentity, std::string> identify(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(path + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(path + ": not a regular file");
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

std::expected<std::shared_ptr<const Sound>, DecodeError> decode(const std::string& path,
                                                                const OutputFormat& format) {
    auto frames = decode_apart(path, format);
    if (!frames) return std::unexpected(std::move(frames.error()));
    auto sound = std::make_shared<Sound>();
    sound->path = path;
    sound->format = format;
    sound->frame_bytes = frame_bytes(format);
    sound->frames = std::move(*frames);
    return sound;
}

} // namespace

// Call with mutex_ held: the returned pointer leads into entries_, and another thread may replace
// that entry once the lock is gone.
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
    // Taken before the decode: if the file changes meanwhile, the entry carries the old identity,
    // and the next lookup sees a mismatch and decodes again.
    auto identity = identify(path);
    if (!identity) return Result(std::unexpected(identity.error()));
    {
        std::lock_guard lock(mutex_);
        if (const Entry* entry = find(path, *identity, format)) return entry->result;
        // Ten presses of a new file decode it once; the others do not wait for it.
        if (!decoding_.insert(path).second) return Decoding{};
    }
    // Runs unlocked, so lookups and decodes of other files go on meanwhile; the claim in decoding_
    // keeps other threads off this one.
    auto decoded = decode(path, format);
    Result result = decoded ? Result(*decoded) : std::unexpected(decoded.error().text);
    std::lock_guard lock(mutex_);
    ++decodes_;
    // A missing decoder is looked for again next time, which costs nothing.
    if (decoded || decoded.error().kind == DecodeFailure::File)
        entries_.insert_or_assign(path, Entry{*identity, format, result});
    else if (decoded.error().kind == DecodeFailure::DecoderFailed)
        entries_.insert_or_assign(
            path, Entry{*identity, format, result, Clock::now() + failed_decoder_rest});
    // Released under the same lock that stored the entry, so a woken waiter never sees the path
    // free before its result is there.
    decoding_.erase(path);
    decoded_.notify_all();
    return result;
}

EffectCache::Result EffectCache::get(const std::string& path, const OutputFormat& format) {
    // Looks up afresh after each wait, as the decode waited for may have left no entry (a missing
    // decoder) or one for another format; this thread then may decode the file itself.
    for (;;) {
        auto found = find_or_decode(path, format);
        if (auto* result = std::get_if<Result>(&found)) return std::move(*result);
        std::unique_lock lock(mutex_);
        decoded_.wait(lock, [&] { return !decoding_.contains(path); });
    }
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
