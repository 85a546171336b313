#pragma once

#include "sound/decoder_process.hpp"
#include "sound/mixer.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <variant>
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
// every press. A decoder that crashed, was killed or took too long is not the file's fault,
// but costs as much: that file, as it is, is not decoded again for a while. Each file is
// decoded by one thread at a time, files apart from each other. Thread-safe.
class EffectCache {
public:
    using Result = std::expected<std::shared_ptr<const Sound>, std::string>;
    // Another thread is decoding the file right now.
    struct Decoding {};
    using Lookup = std::variant<Result, Decoding>;

    // How long a decoder's failure keeps a file from being decoded again.
    static constexpr auto failed_decoder_rest = std::chrono::seconds(10);

    // The effect at `path` in `format`: at hand, or decoded now by this thread, or `Decoding`
    // at once when another thread is decoding it. An error text begins with the path.
    Lookup find_or_decode(const std::string& path, const OutputFormat& format);

    // The same, waiting for another thread's decode of the file where there is one.
    Result get(const std::string& path, const OutputFormat& format);

    // Decodes those of `paths` not at hand yet, together in one decoder process, so that the
    // decoder's libraries are loaded once; a file that fails that decoder is decoded alone.
    void prepare(const std::vector<std::string>& paths, const OutputFormat& format);

    // How many times a file was decoded, and how many decoder processes ran; for tests.
    std::size_t decodes() const;
    std::size_t decoder_runs() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        FileIdentity identity;
        OutputFormat format;
        Result result;
        Clock::time_point kept_until = Clock::time_point::max();
    };

    const Entry* find(const std::string& path, const FileIdentity& identity,
                      const OutputFormat& format) const;
    // Keeps what a decode of `path` made, and lets threads waiting for it go on; under the lock.
    Result keep(const std::string& path, const FileIdentity& identity, const OutputFormat& format,
                std::expected<std::shared_ptr<const Sound>, DecodeError> made);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::size_t decodes_ = 0;
    std::size_t decoder_runs_ = 0;
    // The files being decoded, and a signal each time one is done.
    std::set<std::string> decoding_;
    std::condition_variable decoded_;
};

} // namespace mivora::sound
