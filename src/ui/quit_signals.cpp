#include "ui/quit_signals.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace mivora::ui {
namespace {

// The self-pipe: the handler may only do async-signal-safe work, so it writes one byte and the
// event loop does the rest when the read end becomes readable.
int pipe_ends[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a pending request, so a failed write loses nothing.
    [[maybe_unused]] const auto written = ::write(pipe_ends[1], &byte, 1);
    errno = saved;
}

} // namespace

void quit_on_signals() {
    if (pipe_ends[0] != -1) return;
    if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return;

    auto* notifier = new QSocketNotifier(pipe_ends[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char bytes[64];
        while (::read(pipe_ends[0], bytes, sizeof bytes) > 0) {
        }
        // As a window close: every window closes, then the event loop ends with status 0.
        QApplication::closeAllWindows();
        QCoreApplication::exit(0);
    });

    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void default_quit_signals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
}

} // namespace mivora::ui
