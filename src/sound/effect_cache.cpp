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

EffectCache::Result decode(const std::string& path, const OutputFormat& format) {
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
    Result result = decode(path, format);
    std::lock_guard lock(mutex_);
    ++decodes_;
    // A missing decoder is not the file's fault: asked again next time.
    if (result || !result.error().starts_with(decoder_missing_prefix))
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
