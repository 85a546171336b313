#pragma once

// Qt passes work to its pool threads and events to the event loop under its own locks, which a
// ThreadSanitizer build cannot see in a Qt that is not instrumented itself (Debian's is not).
// These mark each passage for the checker: what one thread did before `hand_over(object)`
// happens before what another does after `take_over(object)`. In other builds they are nothing.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace mivora {

inline void hand_over([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#endif
}

inline void take_over([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#endif
}

} // namespace mivora
