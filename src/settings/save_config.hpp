#pragma once

#include "settings/user_config.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace mivora {

// Writes the configuration text to `config_file` as one atomic replacement: the file holds either
// its old text or the new one, never a mixture or a truncated text. A new file gets 0666 less the
// umask; a replaced one keeps its permission bits; a symbolic link stays a link and its target is
// replaced. When the folder takes no new file but the file may be written, it is rewritten in
// place. Fails without touching the file when the text cannot be made, or when the file is not a
// regular file or cannot be written ("配置保存失败：" and the reason).
std::expected<void, std::string> save_config(const UserConfig& config,
                                             const std::string& config_file);

using ConfigChange = std::function<void(UserConfig&)>;

// The stored configuration as `load_config` reads it, under the file's own lock, shared, so that
// a file being rewritten in place is never read half done; a save that replaces the file by a
// rename holds no reader back. Where the file system refuses locks, or a holder stays still past
// the patience, it reads without the lock (and reads again, after a longer wait, when what it
// read then does not load).
std::expected<UserConfig, std::string> load_stored_config(const std::string& config_file,
                                                          const std::string& sound_dir);

// One save of a running copy of the game: under a lock shared by every copy that uses this
// configuration, reloads the stored file, applies `change` and writes the result, so that saves of
// several copies merge instead of overwriting each other. Where the file system refuses locks, or
// another process holds the lock past the patience without changing the file (a stuck copy, a
// stale network lock, or a live copy whose disk takes seconds), the save goes on unlocked.
//
// Either way its commit keeps what it read: it swaps its file in and looks at what it displaced.
// Another copy's text, committed meanwhile, is held beside the file while the save applies its
// change to it, with every record of its own, and commits again, until what it displaces is its
// own text. So no interleaving of two copies' saves costs a record. Temporary files of this copy
// or of copies gone (killed between a commit and the next) are taken over: their records join the
// save, and they go once it is committed. Where the file system cannot swap two names, the check
// sits right before the rename, and only that instant is left open.
//
// A stored file that cannot be read or parsed is left untouched and fails the save. Returns the
// configuration as written. Not for two threads of one process at once.
std::expected<UserConfig, std::string> change_stored_config(const std::string& config_file,
                                                            const std::string& sound_dir,
                                                            const ConfigChange& change);

// The saves of one running copy of the game, in the order they are asked for. A change whose save
// failed is kept and goes, in its place in that order, with the next save that succeeds, of any
// kind: a failed save costs no change. Each save applies every change kept to the file as it is
// stored at that moment, under the lock, so copies still merge; a change may be applied more
// than once and must then give the same result (a record is added once). Not for use by two
// threads at once.
class PendingChanges {
public:
    // Stores `change` with every change kept before it, as `store_change` does. On failure,
    // keeps it too.
    std::expected<UserConfig, std::string> store(ConfigChange change, std::string& notes);
    // Tries once more to store the changes kept; nothing is done when there are none.
    std::expected<void, std::string> store_kept(std::string& notes);
    // How many changes wait for a save that succeeds.
    std::size_t kept() const { return kept_.size(); }

private:
    std::vector<ConfigChange> kept_;
};

// The saves of the running game: each resolves the data paths afresh and changes the stored
// file as above. Failures read "保存失败: " and the cause.
std::expected<UserConfig, std::string> store_change(const ConfigChange& change, std::string& notes);
std::expected<void, std::string> store_grid_size(GridSize size, std::string& notes);
// Success or failure alone, without the configuration a save wrote.
std::expected<void, std::string> outcome_of(const std::expected<UserConfig, std::string>& stored);
std::expected<void, std::string> store_theme(AppTheme theme, std::string& notes);

} // namespace mivora
