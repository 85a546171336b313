#pragma once

#include "game/app_state.hpp"
#include "game/effect.hpp"
#include "game/message.hpp"

namespace mivora {

// The one place where the state changes: handles `message` and returns the background work it
// starts, in the order it is to be started. The message is taken by value so that the lists a
// finished save hands back move into the state.
Effects update(AppState& state, Message message, const Environment& env);

} // namespace mivora
