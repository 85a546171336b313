#include "sound/thread_step.hpp"

namespace mivora::sound {

Pass next_pass(const PassFigures& f) {
    if (f.stopping) return {Pass::Action::end};
    if (f.streams && (f.arrived || f.active)) return {Pass::Action::play};
    // Nothing to play, or no stream to play it on: the last one failed and could not be opened
    // again.
    const bool drop = f.arrived && !f.streams;
    if (f.idle_for >= f.rest_after) return {Pass::Action::rest, drop};
    return {Pass::Action::wait, drop, f.rest_after - f.idle_for};
}

bool retry_unheard(bool reopened, bool retried, bool unheard) {
    return reopened && !retried && unheard;
}

} // namespace mivora::sound
