#pragma once

#include "game/app_state.hpp"
#include "runtime/task_runtime.hpp"

#include <functional>

namespace mivora {

// The run loop's core on the GUI thread: owns the one state, hands each message to the update
// step, starts the effects it returns, and asks for one redraw after the messages at hand.
class Program : public QObject {
public:
    Program(AppState state, Environment env, TaskRuntime::PlaySound play,
            QObject* parent = nullptr);

    void dispatch(Message message);
    const AppState& state() const { return state_; }

    // Called once after each batch of messages has been handled.
    void on_change(std::function<void()> redraw) { redraw_ = std::move(redraw); }

    // Called on the GUI thread with the standard-error line of every failed save.
    void on_save_failure(TaskRuntime::Report report) { runtime_.on_failure(std::move(report)); }
    // Called on the GUI thread once a save has written every change whose save failed.
    void on_saved_again(std::function<void()> saved_again) {
        runtime_.on_saved_again(std::move(saved_again));
    }

    // Blocks until every save requested so far has ended; for the end of the program.
    void wait_for_saves() { runtime_.wait_for_saves(); }

    // For the end of the program: the same, then one more try for the changes whose saves
    // failed.
    void save_before_closing() { runtime_.save_before_closing(); }

private:
    void schedule_redraw();

    AppState state_;
    Environment env_;
    std::function<void()> redraw_;
    bool redraw_pending_ = false;
    TaskRuntime runtime_; // last: its threads are joined before the state goes away
};

} // namespace mivora
