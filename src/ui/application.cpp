#include "ui/application.hpp"

#include "base/print.hpp"
#include "game/startup.hpp"
#include "runtime/program.hpp"
#include "settings/config_backup.hpp"
#include "settings/data_paths.hpp"
#include "sound/player.hpp"
#include "sound/stream_name.hpp"
#include "ui/app_icon.hpp"
#include "ui/failure_dialogs.hpp"
#include "ui/main_window.hpp"
#include "ui/quit_signals.hpp"
#include "ui/theme_style.hpp"
#include "view/view.hpp"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fontconfig/fontconfig.h>
#include <future>
#include <optional>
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

// Whether a dialog would reach anyone: not on the toolkit's platforms without a screen.
bool can_ask() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The settings file when start-up failed on it (it exists but cannot be loaded); none when the
// failure lies in the data paths themselves, which a backup could not mend.
std::optional<std::string> unloadable_config_file() {
    std::string already_said;
    auto paths = resolve_data_paths(already_said);
    if (!paths) return std::nullopt;
    return paths->config_file;
}

// Start-up with its notes written out for the player.
std::expected<AppState, std::string> start_up_noted(const Environment& env) {
    std::string notes;
    auto state = start_up(env, notes);
    print_whole(stdout, notes);
    return state;
}

// Start-up, from its first attempt, with the player's say when the settings file stands in the
// way: every failure keeps
// its line on standard error; with a broken file the player may move it aside and start afresh.
std::expected<AppState, std::string> start_up_or_ask(const Environment& env,
                                                     std::expected<AppState, std::string> first) {
    AppState named;
    named.version = program_version;
    const QString title = QString::fromStdString(view::window_title(named));
    for (auto state = std::move(first);; state = start_up_noted(env)) {
        if (state) return state;
        print_whole(stderr, state.error() + '\n');
        const auto config_file = unloadable_config_file();
        if (!config_file || !can_ask()) return state;
        for (std::string cause = state.error();;) {
            if (ask_about_broken_config(title, QString::fromStdString(cause),
                                        QString::fromStdString(*config_file),
                                        UserConfig{}.theme) == BrokenConfigChoice::Quit)
                return state;
            auto backup = back_up_config(*config_file, std::time(nullptr));
            if (backup) {
                print_whole(stdout, "the config file was moved to " + *backup + "\n");
                break;
            }
            cause = "备份失败: " + backup.error();
            print_whole(stderr, cause + '\n');
        }
    }
}

} // namespace

int run_application(int argc, char** argv) {
    if (!has_display()) {
        std::fputs("Error: no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY "
                   "is set\n",
                   stderr);
        return 1;
    }
    sound::name_sound_streams();
    // The random source is readied and the stored configuration read while the toolkit starts,
    // so that neither, nor a long history, costs the start anything. The system's font
    // configuration is loaded there too (about 6 ms of reading files): the toolkit would load it
    // on this thread when the window first measures a text, and finds it ready instead.
    struct Started {
        Environment env;
        std::expected<AppState, std::string> state;
    };
    auto starting = std::async(std::launch::async, [] {
        FcInit();
        Environment env = system_environment();
        auto state = start_up_noted(env);
        return Started{std::move(env), std::move(state)};
    });

    // The one name the window system, the menu entry, the icon and the notifications know the
    // game by.
    const QString app_id = QStringLiteral("mivora");
    QApplication::setApplicationName(app_id);
    QApplication::setDesktopFileName(app_id);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QtMessageHandler previous = qInstallMessageHandler(startup_messages);
    // The program takes no command-line options, so the toolkit gets none of its own either
    // (such as -reverse or -qwindowgeometry); its environment variables still apply.
    int toolkit_argc = 1;
    char* toolkit_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("mivora"), nullptr};
    QApplication app(toolkit_argc, toolkit_argv);
    quit_on_signals();
    qInstallMessageHandler(previous);

    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(16);
    QApplication::setFont(font);

    // The default theme's colours until the settings are loaded, for a dialog shown before.
    qApp->setPalette(theme_palette(UserConfig{}.theme));

    Started started = starting.get();
    const Environment& env = started.env;
    auto state = start_up_or_ask(env, std::move(started.state));
    if (!state) return EXIT_FAILURE;

    SoundPlayer player;
    std::vector<std::string> effects{state->right_sound_path, state->wrong_sound_path,
                                     state->failed_sound_path, state->success_sound_path};
    Program program(std::move(*state), env,
                    [&player](const std::string& path) { return player.play(path); });
    MainWindow window(program);
    // The output stream opens and the effects are decoded in the background once the window is
    // up, so neither the start nor the first sound waits for them. The window's icon, decoded
    // and handed to the display (about 8 ms), follows the first frame too: the desktop shows the
    // icon named in the menu entry meanwhile.
    window.on_first_paint([&window, &player, effects = std::move(effects)] {
        window.setWindowIcon(app_icon());
        // At the loop's next turn, once the first frame is on its way to the screen: the
        // decoding runs in a process of its own, and is done long before a player's first press.
        QTimer::singleShot(0, [&player, effects] { player.prepare(effects); });
    });
    // After a rest the player has closed its streams: the pointer coming to the window opens the
    // first again, before the press it announces (docs/sound.md).
    window.on_pointer_over([&player] { player.get_ready(); });
    window.show();
    const int status = app.exec();
    default_quit_signals();

    // Everything that lasts was saved when it happened; wait only for saves still on their way,
    // and try once more those that failed. Sounds still playing are cut off.
    program.save_before_closing();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace mivora::ui
