// From a press to the redrawn window, on the GUI thread, offscreen: dispatching the press,
// processing the queued redraw and painting, two ways: the whole window synchronously with
// QWidget::repaint() (the most a redraw can cost), and only what changed, as Qt paints it when
// the window system asks (what a player's press costs). Then opening and closing the
// leaderboard with 100 000 stored scores the same way, and changing the theme.
//
//     redraw_bench [presses] [leaderboard rounds]
#include "bench_support.hpp"
#include "game/startup.hpp"
#include "settings/data_paths.hpp"
#include "runtime/program.hpp"
#include "ui/main_window.hpp"

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using namespace mivora;
using Clock = std::chrono::steady_clock;

std::expected<void, std::string> silent(const std::string&) {
    return {};
}

void report(const char* what, const std::vector<std::chrono::nanoseconds>& samples) {
    std::printf("%-34s n=%-6zu median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", what,
                samples.size(), bench::median_us(samples), bench::percentile_us(samples, 0.9),
                bench::percentile_us(samples, 0.99));
}

struct Session {
    Environment env = bench::steady_environment();
    std::unique_ptr<Program> program;
    std::unique_ptr<ui::MainWindow> window;

    explicit Session(UserConfig config) {
        program = std::make_unique<Program>(initial_state(program_version, std::move(config), env),
                                            env, silent);
        window = std::make_unique<ui::MainWindow>(*program);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) std::abort();
        settle();
    }
    ~Session() {
        program->wait_for_saves();
        window.reset();
        program.reset();
    }
    // Everything queued so far, untimed.
    void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // One message to the painted window: dispatch, the queued redraw, widgets the redraw let go,
    // and a synchronous paint.
    std::chrono::nanoseconds timed(const Message& message, bool whole = true) {
        const auto from = Clock::now();
        program->dispatch(message);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (whole) {
            window->repaint();
        } else {
            // The update request the changed widgets made (its delay is set to 0 in main).
            QCoreApplication::processEvents();
        }
        return Clock::now() - from;
    }
};

UserConfig config_of(GridSize size, std::int64_t scores) {
    UserConfig config = bench::config_with_scores(scores);
    config.grid_size = size;
    config.theme = AppTheme::KanagawaDragon;
    return config;
}

void presses(int count, bool whole) {
    Session session(config_of(GridSize::Size6x6, 0));
    std::vector<std::chrono::nanoseconds> correct, completing;
    int k = 1;
    // A first untimed game warms the caches.
    for (int n = -36; n < count; ++n) {
        const auto took = session.timed(msg::CellPressed{std::uint8_t(k)}, whole);
        if (n >= 0) (k == 36 ? completing : correct).push_back(took);
        if (k == 36) {
            session.program->wait_for_saves();
            session.settle();
            session.program->dispatch(msg::Restart{});
            session.settle();
            k = 1;
        } else {
            ++k;
        }
    }
    std::vector<std::chrono::nanoseconds> all = correct;
    all.insert(all.end(), completing.begin(), completing.end());
    const char* how = whole ? "whole window" : "what changed";
    char what[64];
    std::snprintf(what, sizeof what, "6x6 press, %s (all)", how);
    report(what, all);
    std::snprintf(what, sizeof what, "6x6 press, %s (correct)", how);
    report(what, correct);
    std::snprintf(what, sizeof what, "6x6 press, %s (completing)", how);
    report(what, completing);
}

void leaderboard(int rounds, std::int64_t scores) {
    Session session(config_of(GridSize::Size6x6, scores));
    std::vector<std::chrono::nanoseconds> open, close;
    for (int n = -3; n < rounds; ++n) {
        const auto opened = session.timed(msg::ShowLeaderboard{});
        session.settle();
        const auto closed = session.timed(msg::CloseLeaderboard{});
        session.settle();
        if (n < 0) continue;
        open.push_back(opened);
        close.push_back(closed);
    }
    char what[64];
    std::snprintf(what, sizeof what, "leaderboard open  (%lld scores)", (long long)scores);
    report(what, open);
    std::snprintf(what, sizeof what, "leaderboard close (%lld scores)", (long long)scores);
    report(what, close);
}

// Choosing each theme in turn from the list, to the whole window repainted in it.
void theme_changes(int rounds) {
    Session session(config_of(GridSize::Size6x6, 0));
    std::vector<std::chrono::nanoseconds> changes;
    for (int n = -4; n < rounds; ++n) {
        for (AppTheme theme : all_themes) {
            const auto took = session.timed(msg::ThemeSelected{theme});
            session.program->wait_for_saves();
            session.settle();
            if (n >= 0) changes.push_back(took);
        }
    }
    report("theme change, whole window", changes);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    bench::ConfigHome home; // completed games save their scores
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication app(argc, argv);
    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(16);
    QApplication::setFont(font);

    const int press_count = argc > 1 ? std::atoi(argv[1]) : 3600;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    presses(press_count, true);
    presses(press_count, false);
    // 12 scores fill every list's three places: beside it, what 100 000 add.
    for (std::int64_t scores : {0, 12, 100'000})
        leaderboard(rounds, scores);
    theme_changes(rounds / 4);
    return 0;
}
