#include "ui/desktop_notifications.hpp"

#include "game/wording.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <memory>

namespace mivora::ui {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

// A service that does not answer within this time counts as none.
constexpr int patience_ms = 5000;

// Whether a session bus was given to the program. Without one the D-Bus library would try to
// start a bus of its own for the X display, which no desktop session needs.
bool session_bus_given() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(service, path, service, method);
}

// Calls `method` and hands its reply to `answered`, or calls `unanswered`.
void call_async(const QDBusMessage& message, QObject* context,
                std::function<void(const QDBusMessage&)> answered,
                std::function<void()> unanswered) {
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(message, patience_ms), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [answered = std::move(answered),
                      unanswered = std::move(unanswered)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (finished->isError()) return unanswered();
                         answered(finished->reply());
                     });
}

} // namespace

DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {}

void DesktopNotifications::show(const QString& summary, const QString& body,
                                std::function<void()> unanswered) {
    waiting_.push_back({summary, body, std::move(unanswered)});
    next();
}

void DesktopNotifications::next() {
    if (sending_ || waiting_.empty()) return;
    switch (bus_) {
    case Bus::Unknown:
        return connect_bus();
    case Bus::Connecting:
        return;
    case Bus::Absent:
        return unanswered();
    case Bus::Connected:
        break;
    }
    sending_ = true;
    // A service that reads the body as markup must be given it escaped.
    call_async(
        call(QStringLiteral("GetCapabilities")), this,
        [this](const QDBusMessage& reply) {
            const bool markup =
                !reply.arguments().isEmpty() &&
                reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
            if (waiting_.front().withdrawn) return sent();
            send(waiting_.front(), markup);
        },
        [this] { unanswered(); });
}

void DesktopNotifications::connect_bus() {
    if (!session_bus_given()) {
        bus_ = Bus::Absent;
        return next();
    }
    bus_ = Bus::Connecting;
    // Reaching the bus blocks until it answers (a stalled bus holds it for the D-Bus library's
    // own time limit), so it is done on a thread of its own that nothing ever waits for: not the
    // GUI thread, not the quit, not the global pool the application drains as it ends. Its
    // outcome comes back to this object through the event loop, and is dropped if the object is
    // gone by then. (Where Qt's accessibility bridge reached the bus at start, the connection is
    // shared and this finds it made.)
    auto connected = std::make_shared<std::atomic<bool>>(false);
    QThread* connecting =
        QThread::create([connected] { *connected = QDBusConnection::sessionBus().isConnected(); });
    connect(connecting, &QThread::finished, connecting, &QObject::deleteLater);
    connect(connecting, &QThread::finished, this, [this, connected] {
        bus_ = *connected ? Bus::Connected : Bus::Absent;
        next();
    });
    connecting->start();
}

void DesktopNotifications::send(const Message& message, bool markup) {
    QDBusMessage notify = call(QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName()},
        // Normal urgency: shown, then kept in the desktop's list of notifications.
        {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))},
    };
    // The name as a player reads it heads the notification; the icon and the desktop entry are
    // the installed ones.
    notify << QString::fromUtf8(product_name) << shown_id_ << QGuiApplication::desktopFileName()
           << message.summary << (markup ? message.body.toHtmlEscaped() : message.body)
           << QStringList{} << hints << qint32(-1);
    call_async(
        notify, this,
        [this](const QDBusMessage& reply) {
            if (!reply.arguments().isEmpty()) shown_id_ = reply.arguments().first().toUInt();
            if (waiting_.front().withdrawn) close_shown();
            sent();
        },
        [this] { unanswered(); });
}

void DesktopNotifications::sent() {
    sending_ = false;
    waiting_.pop_front();
    next();
}

void DesktopNotifications::unanswered() {
    sending_ = false;
    // The messages that waited behind this one would wait as long again for the same service;
    // they go where it goes. A later message tries the service afresh.
    std::deque<Message> given_up;
    given_up.swap(waiting_);
    for (Message& message : given_up)
        if (!message.withdrawn) message.unanswered();
}

void DesktopNotifications::withdraw() {
    if (!sending_) {
        waiting_.clear();
        return close_shown();
    }
    waiting_.erase(waiting_.begin() + 1, waiting_.end());
    waiting_.front().withdrawn = true;
}

void DesktopNotifications::close_shown() {
    if (shown_id_ == 0) return;
    QDBusMessage close = call(QStringLiteral("CloseNotification"));
    close << shown_id_;
    // Its answer tells nothing the game needs.
    QDBusConnection::sessionBus().send(close);
    shown_id_ = 0;
}

} // namespace mivora::ui
