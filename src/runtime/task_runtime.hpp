#pragma once

#include "game/effect.hpp"
#include "game/message.hpp"
#include "settings/save_config.hpp"

#include <QObject>
#include <QThreadPool>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

namespace mivora {

// Runs the effects of the update step off the GUI thread and hands each task's one final message
// back to the thread that owns the state, in the order the tasks end.
//
// Saves go through one serial queue, in the order they were requested, so a reload-modify-write
// never overtakes an earlier save. A change whose save failed goes with the next save that
// succeeds, and is tried once more when the program closes. Sounds are handed to the player from a
// second pool; each sound task ends once its effect is mixing.
class TaskRuntime : public QObject {
public:
    // Plays one effect: the sound player's play(), or a fake in tests.
    using PlaySound = std::function<std::expected<void, std::string>(const std::string& path)>;
    using Deliver = std::function<void(Message)>;

    // `deliver` is called on the thread that creates the runtime.
    TaskRuntime(PlaySound play, Deliver deliver, QObject* parent = nullptr);
    ~TaskRuntime() override;

    // Starts every effect at once, in order; returns without waiting for any of them.
    void start(Effects effects);

    // Blocks until every save requested so far is on disk (or has failed).
    void wait_for_saves();

    // For the end of the program: waits for the saves requested so far, then tries once more to
    // store the changes whose saves failed; a failure then is one line on standard error.
    void save_before_closing();

    // Also hands every failure line written for a save to `report`, on the thread that created
    // the runtime, so the window can show what standard error alone would hide from the player.
    using Report = std::function<void(const std::string& line)>;
    void on_failure(Report report) { report_ = std::move(report); }
    // Called on that thread once a save has written every change kept from failed saves: the
    // failures told so far are mended.
    void on_saved_again(std::function<void()> saved_again) {
        saved_again_ = std::move(saved_again);
    }

protected:
    // Delivers the messages that post() queued, on the thread that owns the runtime.
    void customEvent(QEvent* event) override;

private:
    void start_one(Effect effect);
    // Stores `change` with the changes kept from failed saves; `finished` makes the task's
    // message from the outcome.
    void save(ConfigChange change,
              std::function<Message(std::expected<UserConfig, std::string>)> finished);
    // Posts a task's final message; a failed save's line goes to standard error at once and to
    // the failure hook just before the message is delivered, as does the news that a save has
    // written the changes kept from failed ones.
    void post(Message message, std::string failure_line = {}, bool saved_again = false);
    void report_failure(const std::string& line);

    PlaySound play_;
    Deliver deliver_;
    Report report_;
    std::function<void()> saved_again_;
    // Used by one save at a time; the mutex only makes that plain to the checkers, as the
    // queue's jobs may run on different threads.
    std::mutex saving_;
    PendingChanges changes_;
    QThreadPool saves_;
    QThreadPool sounds_;
};

} // namespace mivora
