#pragma once

#include "base/descriptor.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace mivora {

// Safe replacement of one file that several processes read and write: a lock shared by all of
// them, and a replacement that leaves either the old text or the new one, never a mixture.
// Failures carry the system's reason alone; the caller words them.

enum class LockKind { Shared, Exclusive };

// A lock on a file, held until the value goes away (or the process ends). Where the file system
// refuses locks it holds nothing and the work goes on without it.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(Descriptor fd) : fd_(std::move(fd)) {}
    bool held() const { return fd_.valid(); }

private:
    Descriptor fd_;
};

// The file whose lock guards `file`: "<file>.lock" beside it, opened for reading and writing so
// that network file systems, which lock byte ranges, can lock it exclusively too.
std::string lock_file_of(const std::string& file);

// Takes the lock that guards `file`: the lock file beside it, or, where the folder takes no new
// file and none is there yet, the file itself (which is then rewritten in place, so it stays the
// same file for everyone). Waits a few seconds for another holder. An exclusive lock that stays
// held elsewhere fails; a shared one is then given up and the read goes on unlocked, as it does
// whenever the file system refuses locks (ENOLCK, EOPNOTSUPP, ENOSYS, EBADF, EINVAL, …).
std::expected<FileLock, std::string> lock_file(const std::string& file, LockKind kind);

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

// Writes the new content to an open file and fails with the system's reason.
using ContentWriter = std::function<std::expected<void, std::string>(int fd)>;

// Replaces the content of `file` with what `write` gives: into a temporary file beside it, made
// durable, then renamed over it, keeping its permission bits and owner. When the folder takes no
// new file but the file may be written, it is rewritten in place instead, which only the lock
// guards against readers. A new file gets 0666 less the umask.
std::expected<void, std::string> replace_file(const ReplacedFile& file, const ContentWriter& write);

// Removes temporary files that replacements killed before their rename left beside `file`.
// A holder of the exclusive lock, while no replacement of any process is under way, removes them
// all; without the lock only those last written `older_than` ago or more, which no replacement
// still under way can have left.
void remove_leftovers(const std::string& file,
                      std::chrono::seconds older_than = std::chrono::seconds(0));

} // namespace mivora
