#pragma once

#include "runtime/program.hpp"
#include "ui/failure_dialogs.hpp"
#include "ui/renderer.hpp"

#include <QWidget>
#include <functional>
#include <optional>

namespace mivora::ui {

// The one window: redraws itself from the program's state after every batch of messages,
// keeping its title, colours and appearance hint in step with the state.
class MainWindow : public QWidget {
public:
    explicit MainWindow(Program& program);
    ~MainWindow() override;

    // Runs once, after the window's first frame has been painted.
    void on_first_paint(std::function<void()> action) { first_paint_ = std::move(action); }
    // Runs each time the pointer enters the window or moves over it, over any of its widgets:
    // a press may be coming. Told nothing of what it is over; no message, no change of state.
    void on_pointer_over(std::function<void()> action) { pointer_over_ = std::move(action); }

    void redraw();

    // Failed saves, shown beside the window.
    const SaveFailureNotice& save_failures() const { return save_failures_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply_theme(AppTheme theme);

    Program& program_;
    Renderer renderer_;
    SaveFailureNotice save_failures_{this};
    std::optional<AppTheme> theme_;
    std::optional<bool> dark_;
    std::function<void()> first_paint_;
    std::function<void()> pointer_over_;
};

} // namespace mivora::ui
