#pragma once

#include <ctime>
#include <expected>
#include <string>

namespace mivora {

// Moves `config_file` (whatever stands there) aside, beside itself, to
// "<config_file>.bak-YYYYMMDD-HHMMSS" in the local time of `now`. When that name is taken,
// "-2", "-3", … are added: an existing backup is never replaced. Returns the backup's path, or
// fails with the system's reason and leaves everything as it was.
std::expected<std::string, std::string> back_up_config(const std::string& config_file,
                                                       std::time_t now);

} // namespace mivora
