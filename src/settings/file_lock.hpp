#pragma once

#include "base/descriptor.hpp"

#include <chrono>
#include <string>

namespace mivora {

// The lock that several processes take before they write one file, and the readers' lock on the
// file itself. Failures to lock are never errors: where the file system refuses locks, or a holder
// stays still past the patience, the work goes on without the lock (and says so).

enum class LockKind { Shared, Exclusive };

using LockClock = std::chrono::steady_clock;

// How long a holder may go without changing the guarded file before its lock counts as stuck
// (a copy stopped in a debugger, a stale lock of a crashed network client). A real save of
// 100 000 records takes some 60 ms; a holder whose disk takes seconds to sync looks stuck too,
// and is passed all the same: what keeps its change is the check at the commit.
inline constexpr std::chrono::milliseconds lock_patience{1000};

// The longest a holder that keeps changing the file is waited for, whatever the patience.
inline constexpr std::chrono::milliseconds busy_holder_limit{10'000};

// How long a rewrite in place waits for another holder of the file's own lock, which it may never
// write over: longer than two syncs of the slowest disks seen (10 s each), short enough that a
// copy stopped for good costs a save (its change kept for the next), never the game.
inline constexpr std::chrono::milliseconds rewrite_patience{30'000};

// Whether to go on waiting for a lock whose holder last changed the guarded file at `last_change`:
// until it has been still for `patience`, and never past `max(patience, busy_holder_limit)`.
enum class LockWait { KeepWaiting, GiveUp };
LockWait lock_wait_verdict(LockClock::time_point now, LockClock::time_point start,
                           LockClock::time_point last_change, std::chrono::milliseconds patience);

// How a wait for a lock ended.
enum class Locking { Held, Refused, GivenUp };

// Locks `fd`, waiting while another process holds the lock as `lock_wait_verdict` says, watching
// `file` for the holder's changes. `Refused` where the file system cannot lock at all.
Locking lock_descriptor(int fd, LockKind kind, const std::string& file,
                        std::chrono::milliseconds patience);

// A lock on a file, held until the value goes away (or the process ends).
class FileLock {
public:
    FileLock() = default;
    FileLock(Descriptor fd, bool on_guarded_file)
        : fd_(std::move(fd)), on_guarded_file_(on_guarded_file) {}
    static FileLock given_up() {
        FileLock lock;
        lock.given_up_ = true;
        return lock;
    }
    bool held() const { return fd_.valid(); }
    // Whether the lock is on the guarded file itself, opened for reading and writing: the file
    // must then be rewritten in place through `fd()`, never renamed over, so that it stays the
    // one file that everybody locks.
    bool on_guarded_file() const { return held() && on_guarded_file_; }
    int fd() const { return fd_.get(); }
    // Whether another process held the lock all through the patience.
    bool given_up_on_holder() const { return given_up_; }

private:
    Descriptor fd_;
    bool on_guarded_file_ = false;
    bool given_up_ = false;
};

// The file whose lock guards `file` for its writers: "<file>.lock" beside it, opened for reading
// and writing so that network file systems, which lock byte ranges, can lock it exclusively too.
std::string lock_file_of(const std::string& file);

// Takes the lock that guards `file`.
//
// Writers (exclusive) lock the lock file, which they create if need be, or open for reading
// alone when it may not be written (a read-only file, another user's, a directory). Only where
// there is no lock file and none can be made (a folder that takes no new file) do they lock the
// file itself, which they then rewrite in place. So every copy locks the same file.
//
// Readers (shared) lock the file itself: a file replaced by a rename is never seen half done,
// and a rewrite in place always holds the file's own lock, so a reader waits only for that and
// never for a whole save of another copy.
FileLock lock_file(const std::string& file, LockKind kind,
                   std::chrono::milliseconds patience = lock_patience);

} // namespace mivora
