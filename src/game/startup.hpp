#pragma once

#include "game/app_state.hpp"
#include "game/environment.hpp"
#include "game/initial_state.hpp"

#include <expected>
#include <string>

namespace mivora {

// Resolves the data paths, loads the configuration and builds the first state. Notes for the
// player are appended to `notes`.
std::expected<AppState, std::string> start_up(const Environment& env, std::string& notes);

} // namespace mivora
