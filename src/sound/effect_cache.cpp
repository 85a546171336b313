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
    sound->format = format;
    sound->frame_bytes = frame_bytes(format);
    sound->frames = std::move(*frames);
    return sound;
}

} // namespace

const EffectCache::Entry* EffectCache::find(const std::string& path, const FileIdentity& identity,
                                            const OutputFormat& format) const {
    const auto found = entries_.find(path);
    if (found == entries_.end()) return nullptr;
    const Entry& entry = found->second;
    return entry.identity == identity && entry.format == format ? &entry : nullptr;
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
    auto decoded = decode(path, format);
    Result result = decoded ? Result(*decoded) : std::unexpected(decoded.error().text);
    std::lock_guard lock(mutex_);
    ++decodes_;
    // Only the decoder's answer about the file is the file's: a missing decoder, or one that
    // crashed or was killed, is tried again next time.
    if (decoded || decoded.error().kind == DecodeFailure::File)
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
