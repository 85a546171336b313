#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mivora {

// Temporary files beside the configuration file. A save writes its new text into one, and after
// swapping it into place holds there the text it displaced until the file holds all of it; a copy
// killed in between leaves either behind. Each name says who wrote it: the host, the process id
// and its pid namespace, so that a file is taken over only from a writer certainly gone.

// A new temporary name beside `file` for this process; `random` keeps names apart.
std::string temporary_name(const std::string& file, unsigned random);

// Old enough that no save still under way can have written it, whoever its writer.
inline constexpr std::chrono::hours abandoned_after{1};

// The temporary files beside `file` that this process left or whose writer is gone: one of this
// host and pid namespace whose process no longer runs, or any last written `abandoned_after` ago.
// Never one a live copy may be writing or holding. Saves of one process must not run at once.
std::vector<std::string> leftovers_to_take_over(const std::string& file);

} // namespace mivora
