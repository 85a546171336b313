#include "ui/main_window.hpp"

#include "base/print.hpp"
#include "settings/data_paths.hpp"
#include "ui/theme_style.hpp"
#include "ui/window_hints.hpp"
#include "view/theme.hpp"
#include "view/view.hpp"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace mivora::ui {

MainWindow::MainWindow(Program& program)
    : program_(program),
      renderer_(this, [&program](const Message& message) { program.dispatch(message); }) {
    resize(500, 600);
    program_.on_change([this] { redraw(); });
    program_.on_save_failure([this](const std::string& line) { save_failures_.report(line); });
    program_.on_saved_again([this] { save_failures_.withdraw(); });
    redraw();
    name_desktop_entry(this);
    // Moves over a widget that does not track the pointer reach no widget, but do pass the
    // application's filters: watched there, over every widget of the window.
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
    program_.on_change({});
    program_.on_save_failure({});
    program_.on_saved_again({});
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if ((type == QEvent::Enter || type == QEvent::MouseMove) && pointer_over_ &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this)
        pointer_over_();
    return QWidget::eventFilter(watched, event);
}

void MainWindow::redraw() {
    const AppState& state = program_.state();
    const QString title = QString::fromStdString(view::window_title(state));
    if (windowTitle() != title) setWindowTitle(title);
    apply_theme(state.selected_theme);
    // The donation screen looks for its pictures afresh each time it is built.
    renderer_.render(view::view(state, [] {
        std::string notes;
        auto paths = resolve_data_paths(notes);
        print_whole(stdout, notes);
        if (!paths) return std::expected<std::string, std::string>(std::unexpected(paths.error()));
        return std::expected<std::string, std::string>(paths->image_dir);
    }));
}

void MainWindow::apply_theme(AppTheme theme) {
    if (theme_ == theme) return;
    theme_ = theme;
    // The application's palette is for the dialogs, menus and title bars that Qt draws; it
    // reaches a window only a turn of the event loop later, so the window takes it at once as its
    // own.
    const QPalette palette = theme_palette(theme);
    qApp->setPalette(palette);
    setPalette(palette);
    renew_decoration(this);
    renderer_.set_theme(theme);
    save_failures_.set_theme(theme);
    // Renewed only when the character changes, as desktops read it for the decorations.
    const bool dark = view::is_dark(theme);
    if (dark_ != dark) {
        dark_ = dark;
        set_appearance_hint(this, dark);
    }
}

void MainWindow::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (first_paint_) QTimer::singleShot(0, this, std::exchange(first_paint_, nullptr));
}

} // namespace mivora::ui
