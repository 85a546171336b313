#pragma once

#include "base/descriptor.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace mivora {

// Safe replacement of one file that several processes read and write: a lock shared by all of
// them, and a replacement that leaves either the old text or the new one, never a mixture.
// Failures carry the system's reason alone; the caller words them.

enum class LockKind { Shared, Exclusive };

// A lock on a file, held until the value goes away (or the process ends). Where the file system
// refuses locks, or another process has held the lock past the patience, it holds nothing and
// the work goes on without it.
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

// How long a holder may go without changing the guarded file before its lock counts as stuck
// (a copy stopped in a debugger, a stale lock of a crashed network client). A real save of
// 100 000 records takes some 60 ms; a holder whose disk takes seconds to sync looks stuck too,
// and is passed all the same: what keeps its change is the check `replace_file` makes.
inline constexpr auto lock_patience = std::chrono::seconds(1);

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
//
// A holder is waited for while it changes the file and up to `patience` after its last change
// (ten times the usual patience in all); then the work goes on without the lock, as it does
// whenever the file system refuses locks (ENOLCK, EOPNOTSUPP, ENOSYS, EBADF, EINVAL, …).
FileLock lock_file(const std::string& file, LockKind kind,
                   std::chrono::milliseconds patience = lock_patience);

// The file a replacement writes: the target of a symbolic link (a link stays a link), or the
// path itself, with what stands there now.
struct ReplacedFile {
    std::string path;
    bool exists = false;
    struct stat status {};
};

// Finds the file `file` stands for; fails when something other than a regular file the user may
// write stands there, before anything is opened for writing (a FIFO would block).
std::expected<ReplacedFile, std::string> examine_replaced_file(const std::string& file);

// Writes all of `text` to `fd`; false with errno set when the system refuses.
bool write_all(int fd, std::string_view text);

// Takes the new content piece by piece, in order; a piece it refuses ends the writing.
using PieceTaker = std::function<std::expected<void, std::string>(std::string_view piece)>;
// Hands the new content to `take` and fails with the error of a piece refused.
using ContentWriter = std::function<std::expected<void, std::string>(const PieceTaker& take)>;

// How a replacement ended: done, or given up because the file no longer held what the new
// content was made from (another copy replaced it meanwhile); the caller then starts again from
// what the file holds now.
enum class Replacement { Done, Overtaken };

// Replaces the content of `file` with what `write` gives: into a temporary file beside it, made
// durable, then renamed over it, keeping its permission bits and owner. Given `found`, the file
// must still hold exactly that (no file at all for nothing) just before the new content takes the
// old one's place; else nothing is replaced and the answer is `Overtaken`. That check is on the
// content itself, as network file systems cache a file's attributes and some keep coarse times.
//
// When `lock` is on the file itself, or the folder takes no new file but the file may be written,
// the file is rewritten in place instead, under its own exclusive lock, for which readers wait:
// the whole text in one write from its start, never truncated first, and padded with blank lines
// to the old length where it is shorter, so that the file is whole at every moment, and a writer
// stopped anywhere and continued later never writes the rest of an older text over a newer one.
// A new file gets 0666 less the umask.
std::expected<Replacement, std::string>
replace_file(const ReplacedFile& file, const ContentWriter& write, const FileLock& lock = {},
             const std::optional<std::string>* found = nullptr);

// Whether the file at `path` holds exactly `content`, or, for nothing, does not exist.
std::expected<bool, std::string> holds_content(const std::string& path,
                                               const std::optional<std::string>& content);

// Removes temporary files that replacements killed before their rename left beside `file`.
// A holder of the exclusive lock, while no replacement of any process is under way, removes them
// all; without the lock only those last written `older_than` ago or more, which no replacement
// still under way can have left.
void remove_leftovers(const std::string& file,
                      std::chrono::seconds older_than = std::chrono::seconds(0));

} // namespace mivora
