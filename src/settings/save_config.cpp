#include "settings/save_config.hpp"

#include "settings/config_file.hpp"
#include "settings/data_paths.hpp"
#include "settings/file_replacement.hpp"
#include "settings/leftovers.hpp"
#include "settings/save_failure.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

constexpr const char* write_failure = "配置保存失败：";

Error write_failure_because(const std::string& reason) {
    return Error(write_failure + reason);
}

// How often a save starts again from a file that other copies replaced while it wrote, before it
// gives up (its change is then kept for the next save).
constexpr int attempts = 50;

// Before it starts again, a save overtaken waits a random moment, longer at each try, so that two
// copies saving without a lock as fast as they can do not overtake each other at every turn.
void back_off(int attempt) {
    thread_local std::minstd_rand random{std::random_device{}()};
    const int most = std::min(attempt, 20);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (500 * most + 1)));
}

// A reader waits this long for a holder of the file's own lock, which rewrites it in place, before
// it reads without the lock: a copy stopped there keeps no other copy's window from opening.
constexpr auto reader_patience = lock_patience / 4;

TextSource config_text(const UserConfig& config) {
    return [&config](const TextTaker& take) { return config_to_toml(config, take); };
}

// Files beside the configuration whose records a save must bring into it before they go: those
// it takes over from copies gone, and texts of other copies its own commits displaced.
class HeldFiles {
public:
    // Takes over the leftovers of this copy and of copies gone: those that load join the save,
    // the others (a new text cut short by a full disk or a kill) go at once.
    void take_over_leftovers(const std::string& file, const std::string& sound_dir) {
        for (std::string& path : leftovers_to_take_over(file)) {
            if (auto stored = load_config(path, sound_dir)) {
                records_.push_back(std::move(*stored));
                paths_.push_back(std::move(path));
            } else {
                ::unlink(path.c_str());
            }
        }
    }
    void hold(std::string path, UserConfig records) {
        paths_.push_back(std::move(path));
        records_.push_back(std::move(records));
    }
    // Every record held, added to `config`.
    void add_records_to(UserConfig& config) const {
        for (const UserConfig& each : records_)
            add_missing_records(config, each);
    }
    // Once the file holds all their records.
    void remove_all() {
        for (const std::string& path : paths_)
            ::unlink(path.c_str());
        paths_.clear();
        records_.clear();
    }

private:
    std::vector<std::string> paths_;
    std::vector<UserConfig> records_;
};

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
        const FileLock lock = lock_file(config_file, LockKind::Shared, reader_patience);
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
                                                            const ConfigChange& change) {
    const FileLock lock = lock_file(config_file, LockKind::Exclusive);
    auto file = examine_replaced_file(config_file);
    if (!file) return write_failure_because(file.error());
    HeldFiles held;
    held.take_over_leftovers(file->path, sound_dir);
    auto stored = load_config_and_text(config_file, sound_dir);
    if (!stored) return Error(stored.error());

    for (int attempt = 1;; ++attempt) {
        UserConfig config = std::move(stored->config);
        held.add_records_to(config);
        change(config);
        if (auto writable = check_writable(config); !writable) return Error(writable.error());
        auto replaced = replace_file(*file, config_text(config), lock,
                                     ExpectedFile::as_read(std::move(stored->text)));
        if (!replaced) return write_failure_because(replaced.error());
        if (replaced->done) {
            held.remove_all();
            return config;
        }
        if (attempt == attempts)
            return write_failure_because("replaced by other processes at every try");
        back_off(attempt);
        if (!replaced->displaced.empty()) {
            // The file holds this save's text now, and the displaced one is another copy's. The
            // next text is that copy's with the change applied again and every record of this
            // save's text added; the displaced file stays until a commit holds it all.
            auto displaced = load_config(replaced->displaced, sound_dir);
            if (!displaced) return Error(displaced.error());
            auto own_text = config_to_toml(config);
            if (!own_text) return Error(own_text.error());
            held.hold(std::move(replaced->displaced), config);
            stored = StoredConfig{std::move(*displaced), std::move(*own_text)};
        } else {
            stored = load_config_and_text(config_file, sound_dir);
            if (!stored) return Error(stored.error());
        }
        file = examine_replaced_file(config_file);
        if (!file) return write_failure_because(file.error());
    }
}

std::expected<UserConfig, std::string> store_change(const ConfigChange& change,
                                                    std::string& notes) {
    auto paths = resolve_data_paths(notes);
    if (!paths) return Error(std::string(save_failed_words) + paths.error());
    auto stored = change_stored_config(paths->config_file, paths->sound_dir, change);
    if (!stored) return Error(std::string(save_failed_words) + stored.error());
    return stored;
}

std::expected<UserConfig, std::string> PendingChanges::store(ConfigChange change,
                                                             std::string& notes) {
    kept_.push_back(std::move(change));
    auto stored = store_change(
        [this](UserConfig& config) {
            for (const ConfigChange& each : kept_)
                each(config);
        },
        notes);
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
