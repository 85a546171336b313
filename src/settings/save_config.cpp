#include "settings/save_config.hpp"

#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"
#include "settings/file_replacement.hpp"

#include <sys/stat.h>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

constexpr const char* write_failure = "配置保存失败：";
constexpr const char* save_failure = "保存失败: ";

Error write_failure_because(const std::string& reason) {
    return Error(write_failure + reason);
}

// How often a save starts again from a file that other copies replaced while it wrote, before it
// gives up (its change is then kept for the next save).
constexpr int attempts = 20;

// The length of the file now; 0 when it cannot be had.
std::uint64_t length_of(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? std::uint64_t(status.st_size) : 0;
}

ContentWriter config_text(const UserConfig& config) {
    return [&config](const PieceTaker& take) { return config_to_toml(config, take); };
}

} // namespace

std::expected<void, std::string> outcome_of(const std::expected<UserConfig, std::string>& stored) {
    if (!stored) return Error(stored.error());
    return {};
}

std::expected<void, std::string> save_config(const UserConfig& config,
                                             const std::string& config_file) {
    if (auto writable = check_writable(config); !writable) return writable;
    auto file = examine_replaced_file(config_file);
    if (!file) return write_failure_because(file.error());
    if (auto written = replace_file(*file, config_text(config)); !written)
        return write_failure_because(written.error());
    return {};
}

std::expected<UserConfig, std::string> load_stored_config(const std::string& config_file,
                                                          const std::string& sound_dir) {
    std::expected<UserConfig, std::string> config;
    bool holder_stuck = false;
    {
        const FileLock lock = lock_file(config_file, LockKind::Shared);
        holder_stuck = lock.given_up_on_holder();
        config = load_config(config_file, sound_dir);
    }
    // A holder that stayed still past the patience may have stopped half way through a rewrite
    // in place: a file that does not load is then read again once that lock is let go (or after
    // a long wait) rather than taken for a broken one.
    if (config || !holder_stuck) return config;
    const FileLock lock = lock_file(config_file, LockKind::Shared, 5 * lock_patience);
    return load_config(config_file, sound_dir);
}

std::expected<UserConfig, std::string> change_stored_config(const std::string& config_file,
                                                            const std::string& sound_dir,
                                                            const ConfigChange& change,
                                                            SeenFile& seen) {
    const FileLock lock = lock_file(config_file, LockKind::Exclusive);
    auto file = examine_replaced_file(config_file);
    if (!file) return write_failure_because(file.error());
    // Without the lock another copy may be writing its own temporary file right now; one that
    // old is a killed save's.
    remove_leftovers(file->path, lock.held() ? std::chrono::seconds(0) : std::chrono::hours(1));

    for (int attempt = 1;; ++attempt) {
        auto stored = load_config_and_text(config_file, sound_dir);
        if (!stored) return Error(stored.error());
        const std::uint64_t size = stored->text ? stored->text->size() : 0;
        // A holder that stopped while it rewrote the file in place, as older copies do by
        // truncating first, can leave a shorter text that still loads.
        if (lock.given_up_on_holder() && size < seen.size)
            return Error(config_file + ": cut short by another process that still holds its lock");
        seen.size = size;
        UserConfig config = std::move(stored->config);
        change(config);
        if (auto writable = check_writable(config); !writable) return Error(writable.error());
        auto replaced = replace_file(*file, config_text(config), lock, &stored->text);
        if (!replaced) return write_failure_because(replaced.error());
        if (*replaced == Replacement::Done) {
            // The new text, or in place the old length where the new text is shorter.
            seen.size = length_of(file->path);
            return config;
        }
        if (attempt == attempts)
            return write_failure_because("replaced by other processes at every try");
        file = examine_replaced_file(config_file);
        if (!file) return write_failure_because(file.error());
    }
}

std::expected<UserConfig, std::string> change_stored_config(const std::string& config_file,
                                                            const std::string& sound_dir,
                                                            const ConfigChange& change) {
    SeenFile seen;
    return change_stored_config(config_file, sound_dir, change, seen);
}

std::expected<UserConfig, std::string> store_change(const ConfigChange& change, std::string& notes,
                                                    SeenFile& seen) {
    auto paths = resolve_data_paths(notes);
    if (!paths) return Error(save_failure + paths.error());
    auto stored = change_stored_config(paths->config_file, paths->sound_dir, change, seen);
    if (!stored) return Error(save_failure + stored.error());
    return stored;
}

std::expected<UserConfig, std::string> store_change(const ConfigChange& change,
                                                    std::string& notes) {
    SeenFile seen;
    return store_change(change, notes, seen);
}

std::expected<UserConfig, std::string> PendingChanges::store(ConfigChange change,
                                                             std::string& notes) {
    kept_.push_back(std::move(change));
    auto stored = store_change(
        [this](UserConfig& config) {
            for (const ConfigChange& each : kept_)
                each(config);
        },
        notes, seen_);
    if (stored) kept_.clear();
    return stored;
}

std::expected<void, std::string> PendingChanges::store_kept(std::string& notes) {
    if (kept_.empty()) return {};
    auto last = std::move(kept_.back());
    kept_.pop_back();
    return outcome_of(store(std::move(last), notes));
}

std::expected<void, std::string> store_grid_size(GridSize size, std::string& notes) {
    return outcome_of(store_change([size](UserConfig& c) { c.grid_size = size; }, notes));
}

std::expected<void, std::string> store_theme(AppTheme theme, std::string& notes) {
    return outcome_of(store_change([theme](UserConfig& c) { c.theme = theme; }, notes));
}

} // namespace mivora
