// Feeds arbitrary bytes to the configuration reader; whatever it accepts must survive a trip
// through the writer and back unchanged.
#include "settings/config_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Prints `detail` with an explicit length because a string_view need not end in a null byte, then
// aborts, which the fuzzer reports as a crash along with the input.
[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "config_fuzzer: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = mivora::parse_config(text);
    if (!config) {
        // Refusing the input is a normal result, but the reader must say why: an empty reason
        // counts as a failure.
        if (config.error().empty()) fail("refused without a reason", text);
        return 0;
    }

    const auto written = mivora::config_to_toml(*config);
    if (!written) fail("the writer refused a record the reader accepted", written.error());

    const auto back = mivora::parse_config(*written);
    if (!back) fail("the reader refused the writer's text", back.error() + "\n" + *written);
    // Compares records, not text, since the accepted input may be laid out differently from what
    // the writer produces.
    if (*back != *config) fail("the record changed on a trip through the file", *written);
    return 0;
}
