#pragma once

#include "sound/decoder_api.hpp"

#include <expected>
#include <string>

namespace mivora::sound {

// Locks the decoder down before it reads a byte of its file, so that a file crafted to take over
// FFmpeg takes over nothing: the process may go on reading the descriptors it holds and writing
// its answer, and nothing else. Each layer applies where the kernel has it:
// - resource limits: no core file, no file written, at most 1 GiB of memory of
//   any kind beyond what is mapped at the start, and 30 s of CPU;
// - no new privileges, so that nothing it could start gains any;
// - Landlock (Linux 5.13 and later): no file or folder reached by name, no TCP connection (6.7),
//   no signal to another process and no abstract socket (6.12);
// - seccomp: only the system calls that decoding needs; looking a path up (to open it or learn
//   its status) is refused, a signal to any process but itself and any other call kill the
//   process.
// Libraries must be loaded before. Fails only where a layer the kernel has cannot be applied.
std::expected<void, std::string> lock_down();

} // namespace mivora::sound
