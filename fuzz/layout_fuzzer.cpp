// Holds the quick reader of the program's own file layout to the full TOML reader: wherever the
// quick reader gives an answer, the full reader must accept the same text with the same record;
// and whatever the writer makes of a record that the full reader accepts, the quick reader must
// read back, so that a file the program wrote never needs the full reader.
#include "settings/config_file.hpp"
#include "settings/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "layout_fuzzer: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto full = mivora::parse_any_layout(text);

    // The quick reader is only ever given valid UTF-8 without a byte-order mark.
    if (mivora::is_valid_utf8(text)) {
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (const auto quick = mivora::read_written_layout(text)) {
            if (!full) fail("the quick reader accepted what the full reader refuses", full.error());
            if (*quick != *full) fail("the two readers disagree", text);
        }
    }

    if (!full) return 0;
    const auto written = mivora::config_to_toml(*full);
    if (!written) return 0;
    const auto quick = mivora::read_written_layout(*written);
    if (!quick) fail("the quick reader refused the writer's text", *written);
    if (*quick != *full) fail("the quick reader changed the writer's record", *written);
    return 0;
}
