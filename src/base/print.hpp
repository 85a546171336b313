#pragma once

#include <cstdio>
#include <string_view>

namespace mivora {

// Writes `text` in one write and flushes it, so that lines from several threads never
// interleave. Plain stdio: the program has no use for iostreams, whose start costs a few hundred
// kilobytes of memory.
inline void print_whole(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace mivora
