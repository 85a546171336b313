#include "sound/effect_cache.hpp"

#include "sound/decoder_loader.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>

namespace mivora::sound {
namespace {

// Effects are short; a longer file is cut here rather than filling memory.
constexpr std::size_t longest_effect_seconds = 60;

std::expected<FileIdentity, std::string> identify(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(path + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(path + ": not a regular file");
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

std::expected<std::shared_ptr<const Sound>, std::string>
decode(const DecoderHold& module, const std::string& path, const OutputFormat& format) {
    auto decoder = module->open(path, format);
    if (!decoder) return std::unexpected(decoder.error());
    auto sound = std::make_shared<Sound>();
    sound->format = format;
    sound->frame_bytes =
        static_cast<std::size_t>(format.format == SampleFormat::S16 ? 2 : 4) * format.channels;
    const std::size_t limit = longest_effect_seconds * format.rate * sound->frame_bytes;
    while (sound->frames.size() < limit) {
        auto frames = (*decoder)->next();
        if (!frames) return std::unexpected(path + ": " + frames.error());
        if (frames->empty()) break;
        sound->frames.insert(sound->frames.end(), frames->begin(), frames->end());
    }
    sound->frames.resize(std::min(sound->frames.size(), limit));
    sound->frames.shrink_to_fit();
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
    auto module = hold_decoder();
    if (!module) return std::unexpected(module.error());
    Result result = decode(*module, path, format);
    std::lock_guard lock(mutex_);
    ++decodes_;
    entries_.insert_or_assign(path, Entry{*identity, format, result});
    return result;
}

void EffectCache::prepare(const std::vector<std::string>& paths, const OutputFormat& format) {
    std::optional<DecoderHold> module;
    for (const auto& path : paths) {
        auto identity = identify(path);
        if (!identity) continue;
        std::lock_guard decoding(decoding_);
        {
            std::lock_guard lock(mutex_);
            if (find(path, *identity, format)) continue;
        }
        if (!module) {
            auto held = hold_decoder();
            if (!held) return;
            module.emplace(std::move(*held));
        }
        Result result = decode(*module, path, format);
        std::lock_guard lock(mutex_);
        ++decodes_;
        entries_.insert_or_assign(path, Entry{*identity, format, std::move(result)});
    }
}

std::size_t EffectCache::decodes() const {
    std::lock_guard lock(mutex_);
    return decodes_;
}

} // namespace mivora::sound
