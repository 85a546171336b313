/*
 * Produces the first AppState of a run. start_up resolves the paths, loads the configuration from
 * them and hands both results to initial_state, passing on the error text of whichever step fails
 * first.
 */
#include "game/startup.hpp"

#include "game/rules.hpp"
#include "settings/save_config.hpp"

namespace mivora {

AppState initial_state(std::string version, UserConfig config, const Environment& env) {
    AppState state;
    state.version = std::move(version);
    state.board = make_board(config.grid_size, env);
    state.right_sound_path = config.right_sound_file;
    state.wrong_sound_path = config.wrong_sound_file;
    state.failed_sound_path = config.failed_sound_file;
    state.success_sound_path = config.success_sound_file;
    state.selected_size = config.grid_size;
    state.selected_theme = config.theme;
    // Has to come last: the move empties `config`, and the lines above still read its paths, grid
    // size and theme.
    state.config = std::move(config);
    return state;
}

std::expected<AppState, std::string> start_up(const Environment& env, std::string& notes) {
    auto paths = resolve_data_paths(notes);
    if (!paths) return std::unexpected(paths.error());
    auto config = load_stored_config(paths->config_file, paths->sound_dir);
    if (!config) return std::unexpected(config.error());
    return initial_state(paths->version, std::move(*config), env);
}

} // namespace mivora
