#pragma once

#include "game/app_state.hpp"
#include "game/environment.hpp"

#include <string>

namespace mivora {

// The state of a fresh program run with `config` loaded: a new board of its grid size.
AppState initial_state(std::string version, UserConfig config, const Environment& env);

} // namespace mivora
