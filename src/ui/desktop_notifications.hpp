#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>

namespace mivora::ui {

// Shows short messages through the desktop's notification service (org.freedesktop.Notifications
// on the session bus), which places them where they cover nothing, on X11 and Wayland alike.
// Every call is asynchronous: the GUI thread never waits for the bus or the service.
class DesktopNotifications : public QObject {
public:
    // Nothing is connected yet: failures are rare, so the session bus is reached only for the
    // first message.
    explicit DesktopNotifications(QObject* parent = nullptr);

    // Shows `summary` and `body` (plain text, shown as given), replacing the one shown before.
    // Calls `unanswered` on this thread when no service takes it: no session bus, none running
    // on it, no answer in time, or an error in reply. Messages are sent one at a time, in order;
    // one that comes while the bus is being reached waits for it.
    void show(const QString& summary, const QString& body, std::function<void()> unanswered);

    // Withdraws what was shown: the notification shown last is closed, the messages waiting are
    // dropped, and one on its way is closed as soon as it is shown (and never handed to its
    // `unanswered`).
    void withdraw();

private:
    struct Message {
        QString summary;
        QString body;
        std::function<void()> unanswered;
        bool withdrawn = false;
    };

    // Sends the next waiting message, once the bus is known and nothing else is on its way.
    void next();
    void connect_bus();
    void send(const Message& message, bool markup);
    // The message on its way was answered (or not): on to the next, or, when not, the waiting
    // ones go where it went.
    void sent();
    void unanswered();
    void close_shown();

    // Whether the session bus is there: not yet asked for, being reached, connected, or not to
    // be had.
    enum class Bus { Unknown, Connecting, Connected, Absent };
    Bus bus_ = Bus::Unknown;
    // The message on its way is the front one.
    std::deque<Message> waiting_;
    bool sending_ = false;
    // The notification shown last, replaced by the next one so that failures do not pile up.
    uint shown_id_ = 0;
};

} // namespace mivora::ui
