#include "runtime/task_runtime.hpp"

#include "game/overloaded.hpp"
#include "settings/save_config.hpp"

#include <cstdio>
#include <sstream>

namespace mivora {
namespace {

// Whole lines in one write, so lines from several threads never interleave.
void write_line(std::FILE* stream, const std::string& text) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

void write_notes(const std::ostringstream& notes) {
    const std::string text = notes.str();
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

TaskRuntime::TaskRuntime(SoundPlayer play, Deliver deliver, QObject* parent)
    : QObject(parent), play_(std::move(play)), deliver_(std::move(deliver)) {
    saves_.setMaxThreadCount(1);
    // A sound task holds its thread only until its effect is handed to the player's mixer, or
    // while a changed file is decoded; a few threads keep other presses from waiting on that.
    sounds_.setMaxThreadCount(4);
}

TaskRuntime::~TaskRuntime() {
    saves_.waitForDone();
    sounds_.waitForDone();
}

void TaskRuntime::start(Effects effects) {
    for (Effect& effect : effects)
        start_one(std::move(effect));
}

void TaskRuntime::wait_for_saves() {
    saves_.waitForDone();
}

void TaskRuntime::start_one(Effect effect) {
    std::visit(
        Overloaded{
            [&](effect::PlaySound& e) {
                sounds_.start([this, path = std::move(e.path)] {
                    if (auto played = play_(path); !played) write_line(stderr, played.error());
                    post(msg::SoundFinished{});
                });
            },
            [&](effect::SaveGridSize& e) {
                save([size = e.size](std::ostream& notes) { return store_grid_size(size, notes); },
                     [](auto) { return Message{msg::GridSizeSaved{}}; });
            },
            [&](effect::SaveTheme& e) {
                save([theme = e.theme](std::ostream& notes) { return store_theme(theme, notes); },
                     [](auto outcome) { return Message{msg::ThemeSaved{std::move(outcome)}}; });
            },
            [&](effect::SaveScores& e) {
                save([config = std::move(e.config)](
                         std::ostream& notes) { return store_config(config, notes); },
                     [](auto) { return Message{msg::ScoreSaved{}}; });
            },
            [&](effect::ReportError& e) { write_line(stderr, e.line); },
        },
        effect);
}

void TaskRuntime::save(std::function<std::expected<void, std::string>(std::ostream&)> job,
                       std::function<Message(std::expected<void, std::string>)> finished) {
    // The theme save's failure is reported by the update step from its message; the other two
    // messages carry nothing, so their failures are reported here, in the same form.
    saves_.start([this, job = std::move(job), finished = std::move(finished)] {
        std::ostringstream notes;
        auto outcome = job(notes);
        write_notes(notes);
        Message message = finished(outcome);
        if (!outcome && !std::holds_alternative<msg::ThemeSaved>(message))
            write_line(stderr, "❌ 保存失败: " + outcome.error());
        post(std::move(message));
    });
}

void TaskRuntime::post(Message message) {
    QMetaObject::invokeMethod(
        this, [this, message = std::move(message)] { deliver_(message); }, Qt::QueuedConnection);
}

} // namespace mivora
