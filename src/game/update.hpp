#pragma once

#include "game/app_state.hpp"
#include "game/effect.hpp"
#include "game/message.hpp"

namespace mivora {

// The one place where the state changes: handles `message` and returns the background work it
// starts, in the order it is to be started.
Effects update(AppState& state, const Message& message, const Environment& env);

} // namespace mivora
