#pragma once

#include "game/app_state.hpp"
#include "settings/data_paths.hpp"

#include <expected>
#include <string>

namespace mivora {

// The state of a fresh program run with `config` loaded: a new board of its grid size.
AppState initial_state(std::string version, UserConfig config, const Environment& env);

// Resolves the data paths, loads the configuration and builds the first state. Notes for the
// player are appended to `notes`.
std::expected<AppState, std::string> start_up(const Environment& env, std::string& notes);

} // namespace mivora
