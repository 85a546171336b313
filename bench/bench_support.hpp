// What the benchmarks share: a fixed environment, a configuration full of scores and a
// temporary configuration home.
#pragma once

#include "game/environment.hpp"
#include "settings/user_config.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace mivora::bench {

// Clocks that move one second each time they are read, and a random source whose every draw is
// the largest allowed: the shuffle then leaves each board as 1 to N² in reading order.
inline Environment steady_environment() {
    struct Clocks {
        MonotonicClock::time_point monotonic{std::chrono::hours(1)};
        std::int64_t wall = 1'700'000'000;
    };
    auto clocks = std::make_shared<Clocks>();
    return {
        .monotonic_now =
            [clocks] {
                clocks->monotonic += std::chrono::seconds(1);
                return clocks->monotonic;
            },
        .wall_now =
            [clocks] {
                return WallTime{++clocks->wall, 0};
            },
        .random_below = [](std::uint32_t upper) { return upper - 1; },
    };
}

// `count` scores spread evenly over the four lists, each list in ascending order of duration
// as the program keeps them.
inline UserConfig config_with_scores(std::int64_t count) {
    UserConfig config = default_config("/opt/mivora/sound/");
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::uint64_t> secs(3, 180);
    std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
    std::int64_t when = 1'700'000'000;
    for (std::int64_t i = 0; i < count; ++i) {
        when += std::int64_t(secs(random)) + 30;
        config.scores(all_grid_sizes[i % 4])
            .push_back({{secs(random), nanos(random)}, {when, nanos(random)}});
    }
    for (GridSize size : all_grid_sizes) {
        auto& scores = config.scores(size);
        std::stable_sort(scores.begin(), scores.end(),
                         [](const Score& a, const Score& b) { return a.duration < b.duration; });
    }
    return config;
}

// A fresh directory under the system's temporary folder, set as XDG_CONFIG_HOME while it lives.
class ConfigHome {
public:
    ConfigHome() {
        std::string pattern = std::filesystem::temp_directory_path() / "mivora-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~ConfigHome() { std::filesystem::remove_all(path_); }
    ConfigHome(const ConfigHome&) = delete;
    ConfigHome& operator=(const ConfigHome&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The median of a set of timings, in microseconds.
inline double median_us(std::vector<std::chrono::nanoseconds> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto n = samples.size();
    const auto mid =
        n % 2 ? samples[n / 2].count() : (samples[n / 2 - 1] + samples[n / 2]).count() / 2;
    return double(mid) / 1000.0;
}

inline double percentile_us(std::vector<std::chrono::nanoseconds> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto at = std::min(samples.size() - 1, std::size_t(p * double(samples.size())));
    return double(samples[at].count()) / 1000.0;
}

} // namespace mivora::bench
