#include "runtime/program.hpp"

#include "game/update.hpp"

namespace mivora {

Program::Program(AppState state, Environment env, TaskRuntime::PlaySound play, QObject* parent)
    : QObject(parent), state_(std::move(state)), env_(std::move(env)),
      runtime_(
          std::move(play), [this](Message message) { dispatch(std::move(message)); }, this) {}

void Program::dispatch(Message message) {
    runtime_.start(update(state_, std::move(message), env_));
    schedule_redraw();
}

void Program::schedule_redraw() {
    if (redraw_pending_) return;
    redraw_pending_ = true;
    // Queued behind the messages already waiting, so a burst of them gives one redraw.
    QMetaObject::invokeMethod(
        this,
        [this] {
            redraw_pending_ = false;
            if (redraw_) redraw_();
        },
        Qt::QueuedConnection);
}

} // namespace mivora
