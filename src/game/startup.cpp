/*
 * Runs path lookup, configuration loading and state building in that order; the first failure ends
 * the start and its error text is returned instead of a state.
 */
#include "game/startup.hpp"

#include "settings/data_paths.hpp"
#include "settings/save_config.hpp"

namespace mivora {

std::expected<AppState, std::string> start_up(const Environment& env, std::string& notes) {
    auto paths = resolve_data_paths(notes);
    if (!paths) return std::unexpected(paths.error());
    auto config = load_stored_config(paths->config_file, paths->sound_dir);
    if (!config) return std::unexpected(config.error());
    return initial_state(paths->version, std::move(*config), env);
}

} // namespace mivora
