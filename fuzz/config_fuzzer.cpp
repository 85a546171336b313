// Feeds arbitrary bytes to the configuration reader; whatever it accepts must survive a trip
// through the writer and back unchanged.
#include "settings/config_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "config_fuzzer: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// The only accepted record the writer may refuse: a duration whose carried nanoseconds push
// the seconds past the signed 64-bit range that TOML integers can hold.
bool has_unwritable_duration(const mivora::UserConfig& config) {
    constexpr auto max_secs = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (mivora::GridSize size : mivora::all_grid_sizes)
        for (const mivora::Score& score : config.scores(size))
            if (score.duration.secs > max_secs) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = mivora::parse_config(text);
    if (!config) {
        if (config.error().empty()) fail("refused without a reason", text);
        return 0;
    }

    const auto written = mivora::config_to_toml(*config);
    if (!written) {
        if (!has_unwritable_duration(*config))
            fail("the writer refused a record the reader accepted", written.error());
        return 0;
    }

    const auto back = mivora::parse_config(*written);
    if (!back) fail("the reader refused the writer's text", back.error() + "\n" + *written);
    if (*back != *config) fail("the record changed on a trip through the file", *written);
    return 0;
}
