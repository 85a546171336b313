#include "settings/file_lock.hpp"

#include <gtest/gtest.h>

namespace mivora {
namespace {

using namespace std::chrono_literals;

struct WaitCase {
    const char* what;
    std::chrono::milliseconds since_start;
    std::chrono::milliseconds since_last_change;
    std::chrono::milliseconds patience;
    LockWait verdict;
};

// When a wait for another process's lock ends: once the holder has been still for the patience,
// or once it has been waited for the longest a holder at work is, whatever it does.
const WaitCase wait_cases[] = {
    {"a holder just seen", 0ms, 0ms, 1000ms, LockWait::KeepWaiting},
    {"still for less than the patience", 900ms, 900ms, 1000ms, LockWait::KeepWaiting},
    {"still for the patience", 1000ms, 1000ms, 1000ms, LockWait::GiveUp},
    {"at work, changing the file", 9000ms, 10ms, 1000ms, LockWait::KeepWaiting},
    {"at work past the longest wait", 10'000ms, 10ms, 1000ms, LockWait::GiveUp},
    {"a long patience outlasts the limit", 20'000ms, 20'000ms - 1ms, 30'000ms,
     LockWait::KeepWaiting},
    {"a long patience ends in time", 30'000ms, 10ms, 30'000ms, LockWait::GiveUp},
};

TEST(LockWait, EndsOnceTheHolderIsStillOrTheWaitTooLong) {
    const LockClock::time_point start{};
    for (const WaitCase& c : wait_cases) {
        SCOPED_TRACE(c.what);
        const auto now = start + c.since_start;
        EXPECT_EQ(lock_wait_verdict(now, start, now - c.since_last_change, c.patience), c.verdict);
    }
}

} // namespace
} // namespace mivora
