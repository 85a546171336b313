#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace mivora::ui {

// Shows short messages through the desktop's notification service (org.freedesktop.Notifications
// on the session bus), which places them where they cover nothing, on X11 and Wayland alike.
// Every call is asynchronous: the GUI thread never waits for the service.
class DesktopNotifications : public QObject {
public:
    // Connects to the session bus in the background, so that not even that waits on the GUI
    // thread.
    explicit DesktopNotifications(QObject* parent = nullptr);

    // Shows `summary` and `body` (plain text, shown as given), replacing the one shown before.
    // Calls `unanswered` on this thread when no service takes it: no session bus, none running
    // on it, or an error in reply.
    void show(const QString& summary, const QString& body, std::function<void()> unanswered);

private:
    void send(const QString& summary, const QString& body, bool markup,
              std::function<void()> unanswered);

    // Whether the session bus is there: not yet known, connected, or not to be had.
    enum class Bus { Unknown, Connected, Absent };
    std::shared_ptr<std::atomic<Bus>> bus_;
    // The notification shown last, replaced by the next one so that failures do not pile up.
    uint shown_id_ = 0;
};

} // namespace mivora::ui
