#include "ui/application.hpp"

#include "game/startup.hpp"
#include "runtime/program.hpp"
#include "sound/player.hpp"
#include "ui/app_icon.hpp"
#include "ui/main_window.hpp"
#include "ui/quit_signals.hpp"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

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

    const Environment env = system_environment();
    auto state = start_up(env, std::cout);
    if (!state) {
        std::cerr << state.error() << std::endl;
        return EXIT_FAILURE;
    }

    SoundPlayer player;
    std::vector<std::string> effects{state->right_sound_path, state->wrong_sound_path,
                                     state->failed_sound_path, state->success_sound_path};
    Program program(std::move(*state), env,
                    [&player](const std::string& path) { return player.play(path); });
    MainWindow window(program);
    window.setWindowIcon(app_icon());
    // The output stream opens and the effects are decoded in the background once the window is
    // up, so neither the start nor the first sound waits for them.
    window.on_first_paint([&player, effects = std::move(effects)] {
        // A moment after the first frame, so that the work does not hold up the frame's way to
        // the screen; still long before a player's first press.
        QTimer::singleShot(250, [&player, effects] { player.prepare(effects); });
    });
    window.show();
    const int status = app.exec();

    // Everything that lasts was saved when it happened; wait only for saves still on their way.
    // Sounds still playing are cut off.
    program.wait_for_saves();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace mivora::ui
