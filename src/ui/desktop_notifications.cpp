#include "ui/desktop_notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>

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

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent), bus_(std::make_shared<std::atomic<Bus>>(Bus::Unknown)) {
    if (!session_bus_given()) {
        *bus_ = Bus::Absent;
        return;
    }
    QThreadPool::globalInstance()->start([bus = bus_] {
        *bus = QDBusConnection::sessionBus().isConnected() ? Bus::Connected : Bus::Absent;
    });
}

void DesktopNotifications::show(const QString& summary, const QString& body,
                                std::function<void()> unanswered) {
    // A bus still connecting after the player's first move is as good as none.
    if (*bus_ != Bus::Connected) return unanswered();
    // A service that reads the body as markup must be given it escaped.
    call_async(
        call(QStringLiteral("GetCapabilities")), this,
        [this, summary, body, unanswered](const QDBusMessage& reply) {
            const bool markup =
                !reply.arguments().isEmpty() &&
                reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
            send(summary, body, markup, unanswered);
        },
        unanswered);
}

void DesktopNotifications::send(const QString& summary, const QString& body, bool markup,
                                std::function<void()> unanswered) {
    QDBusMessage notify = call(QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("mivora")},
        // Normal urgency: shown, then kept in the desktop's list of notifications.
        {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))},
    };
    notify << QStringLiteral("mivora") << shown_id_ << QStringLiteral("mivora") << summary
           << (markup ? body.toHtmlEscaped() : body) << QStringList{} << hints << qint32(-1);
    call_async(
        notify, this,
        [this](const QDBusMessage& reply) {
            if (!reply.arguments().isEmpty()) shown_id_ = reply.arguments().first().toUInt();
        },
        std::move(unanswered));
}

} // namespace mivora::ui
