#pragma once

#include "settings/expected_file.hpp"
#include "settings/file_lock.hpp"
#include "settings/text_taker.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace mivora {

// Replacement of one file that several processes read and write, leaving either the old text or
// the new one, never a mixture. Failures carry the system's reason alone; the caller words them.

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

// How a replacement ended: done, or overtaken because the file did not hold what the caller
// expected (another copy committed meanwhile). After a swap that displaced another copy's text,
// that text lies at `displaced`, held for the caller, who removes it once the file holds all of
// it; a copy killed before then leaves it for a later save to take over.
struct Replacement {
    bool done = false;
    std::string displaced;
};

// Replaces the content of `file` with what `write` gives: into a temporary file beside it, made
// durable, then committed, keeping its permission bits and owner. The commit keeps `expected`:
// - a text: the new file is swapped with the old one (RENAME_EXCHANGE), and what it displaced is
//   compared with the text; where the file system cannot swap, the content is checked and the
//   file's identity again just before the rename, which leaves only that instant open;
// - no file: the new file takes the name only where none stands (RENAME_NOREPLACE, else link);
// - anything: a plain rename.
//
// When `lock` is on the file itself, or the folder takes no new file but the file may be written,
// the file is rewritten in place instead, only under its own exclusive lock (waited for while
// another process holds it, never gone past; only a file system that refuses locks has none):
// first grown to the new length with blank lines and synced, so that a full disk fails the save
// before a byte of the old text is touched, then the whole text in one write from its start,
// padded with blank lines to the length the file has right then. A new file gets 0666 less the
// umask.
std::expected<Replacement, std::string>
replace_file(const ReplacedFile& file, const TextSource& write, const FileLock& lock = {},
             const ExpectedFile& expected = ExpectedFile::anything());

} // namespace mivora
