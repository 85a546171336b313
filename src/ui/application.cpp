#include "ui/application.hpp"

#include "game/startup.hpp"
#include "runtime/program.hpp"
#include "sound/player.hpp"
#include "ui/app_icon.hpp"
#include "ui/main_window.hpp"
#include "ui/quit_signals.hpp"

#include <QApplication>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

namespace mivora::ui {
namespace {

// Qt reports a platform that cannot start with warnings and then aborts. Until the application
// stands, the first warning is kept as the cause and a fatal message ends the process cleanly,
// with one "Error: " line and status 1 instead of a core dump.
QString startup_cause;

void startup_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg) {
        const QString cause = startup_cause.isEmpty() ? text.section('\n', 0, 0) : startup_cause;
        std::fprintf(stderr, "Error: %s\n", cause.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (type != QtDebugMsg && startup_cause.isEmpty()) startup_cause = text;
}

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

} // namespace

int run_application(int argc, char** argv) {
    if (!has_display()) {
        std::fputs("Error: no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY "
                   "is set\n",
                   stderr);
        return 1;
    }
    // The stored configuration is read while the toolkit starts, so that a long history costs
    // the start nothing.
    const Environment env = system_environment();
    auto starting = std::async(std::launch::async, [&env] { return start_up(env, std::cout); });

    QApplication::setApplicationName(QStringLiteral("mivora"));
    QApplication::setDesktopFileName(QStringLiteral("mivora"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QtMessageHandler previous = qInstallMessageHandler(startup_messages);
    QApplication app(argc, argv);
    quit_on_signals();
    qInstallMessageHandler(previous);

    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(16);
    QApplication::setFont(font);

    auto state = starting.get();
    if (!state) {
        std::cerr << state.error() << std::endl;
        return EXIT_FAILURE;
    }

    Program program(std::move(*state), env, play_sound_file);
    MainWindow window(program);
    window.setWindowIcon(app_icon());
    // FFmpeg loads in the background once the window is up, so neither the start nor the
    // first sound waits for it.
    window.on_first_paint([] {
        // A moment after the first frame, so that loading does not hold up the frame's way to
        // the screen; still long before a player's first press.
        QTimer::singleShot(250, [] { QThreadPool::globalInstance()->start(preload_decoder); });
    });
    window.show();
    const int status = app.exec();
    default_quit_signals();

    // Everything that lasts was saved when it happened; wait only for saves still on their way.
    // Sounds still playing are cut off.
    program.wait_for_saves();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace mivora::ui
