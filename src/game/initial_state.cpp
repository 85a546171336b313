/*
 * Splits a loaded configuration into the fields of a first state, with a board shuffled for its
 * grid size.
 */
#include "game/initial_state.hpp"

#include "game/rules.hpp"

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
    // Moved last, because the lines above still read `config`.
    state.config = std::move(config);
    return state;
}

} // namespace mivora
