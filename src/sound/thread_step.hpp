#pragma once

#include <chrono>

namespace mivora::sound {

// What the sound thread knows when it begins a pass, once it has adopted the streams handed to
// it.
struct PassFigures {
    bool stopping = false; // the player is going
    bool streams = false;  // the thread has a stream to play on
    bool arrived = false;  // effects were handed over since the last pass
    bool active = false;   // a stream plays, or has not stopped yet
    // Since when nothing has played and no stream has opened, and how long that may last before
    // the player goes to rest.
    std::chrono::steady_clock::duration idle_for{};
    std::chrono::steady_clock::duration rest_after{};

    friend bool operator==(const PassFigures&, const PassFigures&) = default;
};

// What the sound thread does in one pass.
struct Pass {
    enum class Action {
        end,  // the player is going
        play, // place what arrived and take each stream's next step
        wait, // for `wait`, an effect or a stream
        rest, // close every stream and end, unless a press on its way holds the rest off
    };
    Action action = Action::wait;
    // The effects that arrived are told as not played: there is no stream for them.
    bool drop_arrived = false;
    std::chrono::steady_clock::duration wait{};

    friend bool operator==(const Pass&, const Pass&) = default;
};

Pass next_pass(const PassFigures& figures);

// After a stream failed and the streams were opened anew (`reopened`): whether the effects not
// heard at all yet (`unheard`) play on the new stream. Once: not if they were tried again already
// (`retried`) and failed before any was written.
bool retry_unheard(bool reopened, bool retried, bool unheard);

} // namespace mivora::sound
