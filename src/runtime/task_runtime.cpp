/*
 * Turns each effect into a job on one of two thread pools and brings its outcome back as a Qt
 * event. A save job changes the configuration under the mutex, builds its message from the result
 * and queues it with post(); customEvent() then runs the hooks and delivers the message on the
 * owner's thread. Error reports take neither path: they are written out and passed to the hook
 * directly, with no message.
 */
#include "runtime/task_runtime.hpp"

#include "base/print.hpp"
#include "game/leaderboard.hpp"
#include "game/overloaded.hpp"
#include "game/wording.hpp"
#include "runtime/handover.hpp"
#include "settings/save_config.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QRunnable>
#include <cstdio>

namespace mivora {
namespace {

void write_line(std::FILE* stream, const std::string& text) {
    print_whole(stream, text + '\n');
}

// A task's work on a pool thread, taken over before any of it is read there.
class Job : public QRunnable {
public:
    explicit Job(std::function<void()> work) : work_(std::move(work)) {}
    void run() override {
        take_over(this);
        work_();
    }

private:
    std::function<void()> work_;
};

void start_on(QThreadPool& pool, std::function<void()> work) {
    auto* job = new Job(std::move(work)); // the pool deletes it when it has run
    // Must come before start(): from then on a pool thread may already be running the job or have
    // deleted it.
    hand_over(job);
    pool.start(job);
}

// A task's final message on its way to the thread that owns the state.
struct MessageEvent : QEvent {
    // Registered once for the process, so customEvent() can tell these events from other custom
    // ones before it casts.
    static inline const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
    MessageEvent(Message message, std::string failure_line, bool saved_again)
        : QEvent(kind), message(std::move(message)), failure_line(std::move(failure_line)),
          saved_again(saved_again) {}
    Message message;
    // Empty when there is no failure to report.
    std::string failure_line;
    bool saved_again;
};

} // namespace

TaskRuntime::TaskRuntime(PlaySound play, Deliver deliver, QObject* parent)
    : QObject(parent), play_(std::move(play)), deliver_(std::move(deliver)) {
    // A single thread is what keeps saves in order; with two, a later job could take the mutex
    // first.
    saves_.setMaxThreadCount(1);
    // A sound task holds its thread only until its effect is handed to the player's mixer, or
    // while a changed file is decoded; a few threads keep other presses from waiting on that.
    sounds_.setMaxThreadCount(4);
}

// Jobs use the members and post to this object, so both pools must run dry before either goes
// away. Messages still queued by then are dropped with the QObject.
TaskRuntime::~TaskRuntime() {
    saves_.waitForDone();
    sounds_.waitForDone();
}

void TaskRuntime::start(Effects effects) {
    for (Effect& effect : effects)
        start_one(std::move(effect));
}

// The messages of those saves are only queued when this returns; the event loop has yet to deliver
// them.
void TaskRuntime::wait_for_saves() {
    saves_.waitForDone();
}

void TaskRuntime::save_before_closing() {
    saves_.waitForDone();
    std::string notes;
    // Locked only after the wait: a running save needs this mutex to end, so holding it earlier
    // would block both for good.
    std::lock_guard lock(saving_);
    auto stored = changes_.store_kept(notes);
    print_whole(stdout, notes);
    if (!stored) write_line(stderr, save_failure_line(stored.error()));
}

void TaskRuntime::start_one(Effect effect) {
    std::visit(Overloaded{
                   [&](effect::PlaySound& e) {
                       // The job owns the path, since `effect` may be gone before a pool thread
                       // gets to it. The same holds for the values captured below.
                       start_on(sounds_, [this, path = std::move(e.path)] {
                           if (auto played = play_(path); !played)
                               write_line(stderr, played.error());
                           // Sent after a failed play too, whose error goes to standard error
                           // alone and not to the hook.
                           post(msg::SoundFinished{});
                       });
                   },
                   [&](effect::SaveGridSize& e) {
                       save([size = e.size](UserConfig& c) { c.grid_size = size; },
                            [](auto) { return Message{msg::GridSizeSaved{}}; });
                   },
                   [&](effect::SaveTheme& e) {
                       save([theme = e.theme](UserConfig& c) { c.theme = theme; },
                            [](const auto& stored) {
                                return Message{msg::ThemeSaved{outcome_of(stored)}};
                            });
                   },
                   [&](effect::SaveScore& e) {
                       save([size = e.size,
                             score = e.score](UserConfig& c) { record_score_once(c, size, score); },
                            [](auto stored) {
                                // A failed save gives a message without a configuration; a
                                // successful one carries the configuration as stored.
                                if (!stored) return Message{msg::ScoreSaved{}};
                                return Message{msg::ScoreSaved{std::move(*stored)}};
                            });
                   },
                   [&](effect::ReportError& e) {
                       // Runs on the caller's thread, so the hook has been called before start()
                       // returns.
                       write_line(stderr, e.line);
                       report_failure(e.line);
                   },
               },
               effect);
}

void TaskRuntime::save(ConfigChange change,
                       std::function<Message(std::expected<UserConfig, std::string>)> finished) {
    // The theme save's failure is reported by the update step from its message; the other two
    // messages carry nothing, so their failures are reported here, in the same form.
    start_on(saves_, [this, change = std::move(change), finished = std::move(finished)]() mutable {
        std::string notes;
        std::unique_lock lock(saving_);
        // Read before store() changes the count. If one save fails, the next finds one change kept
        // and, on success, sets `saved_again`; the save after that finds none and leaves it false.
        const bool after_failures = changes_.kept() > 0;
        auto stored = changes_.store(std::move(change), notes);
        lock.unlock();
        print_whole(stdout, notes);
        const bool saved_again = stored && after_failures;
        // Copied out before `stored` is moved into `finished`; an empty string stands for success
        // from here on.
        std::string failure = stored ? std::string() : stored.error();
        Message message = finished(std::move(stored));
        if (failure.empty() || std::holds_alternative<msg::ThemeSaved>(message))
            return post(std::move(message), {}, saved_again);
        post(std::move(message), save_failure_line(failure));
    });
}

void TaskRuntime::post(Message message, std::string failure_line, bool saved_again) {
    // Written on the job's own thread, so the line appears even if the event is never delivered.
    if (!failure_line.empty()) write_line(stderr, failure_line);
    auto* event = new MessageEvent(std::move(message), std::move(failure_line), saved_again);
    hand_over(event);
    // Qt owns the event from here and may deliver and delete it at once, so nothing may touch it
    // afterwards.
    QCoreApplication::postEvent(this, event);
}

void TaskRuntime::customEvent(QEvent* event) {
    take_over(event);
    if (event->type() != MessageEvent::kind) return;
    auto* arrived = static_cast<MessageEvent*>(event);
    // The hooks run before the message, so they come ahead of whatever update it sets off.
    if (!arrived->failure_line.empty()) report_failure(arrived->failure_line);
    if (arrived->saved_again && saved_again_) saved_again_();
    deliver_(std::move(arrived->message));
}

void TaskRuntime::report_failure(const std::string& line) {
    if (report_) report_(line);
}

} // namespace mivora
