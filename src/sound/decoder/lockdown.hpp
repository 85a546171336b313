#pragma once

#include "sound/decoder_api.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace mivora::sound {

// Locks the decoder down before it reads a byte of its file, so that a file crafted to take over
// FFmpeg takes over nothing: the process may go on reading the descriptors it holds and writing
// its answer, and nothing else. Each layer applies where the kernel has it:
// - resource limits: no core file, no file written, at most 1 GiB of memory of any kind beyond
//   what is mapped at the start, and 30 s of CPU;
// - no new privileges, so that nothing it could start gains any;
// - Landlock, with every right of the kernel's version up to 10 (landlock_rights): no file or
//   folder reached by name from Linux 5.13 (Debian 12's 6.1 has version 2, this alone), no TCP
//   from 6.7, no signal to another process and no abstract socket from 6.12, no socket file
//   from version 9 and no UDP from version 10;
// - seccomp, on every kernel that has it: only the system calls that decoding needs; looking a
//   path up (to open it or learn its status) is refused, a signal to any process but itself and
//   any other call kill the process.
// The filter alone keeps the decoder from every file, connection, process and signal, on Linux
// 6.1 as on the newest: Landlock is a second wall where the kernel has it.
// Libraries must be loaded before. Fails only where a layer the kernel has cannot be applied.
std::expected<void, std::string> lock_down();

// The same lockdown as on a kernel whose Landlock is at most version `most` (0: none), for the
// tests to try what each kernel lets through. mivora-decoder calls lock_down() alone.
std::expected<void, std::string> lock_down_at_landlock(int most);

// Landlock's version on this kernel: 0 where it has none.
std::expected<int, std::string> kernel_landlock_version();

// The rights a Landlock ruleset of `version` handles, by the kernel's numbering.
struct LandlockRights {
    std::uint64_t fs = 0;
    std::uint64_t net = 0;
    std::uint64_t scoped = 0;

    bool operator==(const LandlockRights&) const = default;
};
LandlockRights landlock_rights(int version);

} // namespace mivora::sound
