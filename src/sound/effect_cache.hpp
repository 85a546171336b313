#pragma once

#include "sound/mixer.hpp"

#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mivora::sound {

// Which file a path led to, and which version of it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// The effects, each decoded once to the output's format and kept. A lookup costs one stat of
// the file; a file that was replaced or changed since is decoded again. The decoder's answer
// that a file cannot be decoded is kept too, so that a broken file is not decoded again on
// every press; a failure of the decoder itself is not. Thread-safe.
class EffectCache {
public:
    using Result = std::expected<std::shared_ptr<const Sound>, std::string>;

    // The effect at `path` in `format`, decoded now if it is not at hand. An error text begins
    // with the path.
    Result get(const std::string& path, const OutputFormat& format);

    // Decodes those of `paths` not at hand yet.
    void prepare(const std::vector<std::string>& paths, const OutputFormat& format);

    // How many times a file was decoded; for tests.
    std::size_t decodes() const;

private:
    struct Entry {
        FileIdentity identity;
        OutputFormat format;
        Result result;
    };

    const Entry* find(const std::string& path, const FileIdentity& identity,
                      const OutputFormat& format) const;

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::size_t decodes_ = 0;
    // One decode at a time: ten presses of a new file decode it once.
    std::mutex decoding_;
};

} // namespace mivora::sound
