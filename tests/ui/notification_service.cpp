// A desktop notification service of the tests' own: takes the name org.freedesktop.Notifications
// on the session bus of DBUS_SESSION_BUS_ADDRESS, prints "ready" once it has it, then one line of
// JSON for every Notify call (app_name, replaces_id, app_icon, summary, body, the hints by name,
// expire_timeout) and answers it with a fresh id, and {"closed": id} for every CloseNotification
// call. It claims the capabilities given as arguments
// (such as "body" or "body-markup"). Given "--never-answer" instead, it is a service that has
// hung: it prints {"unanswered": method} for every call it takes and answers none.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace {

const QString interface_name = QStringLiteral("org.freedesktop.Notifications");

void print_line(const QByteArray& line) {
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class NotificationService : public QDBusVirtualObject {
public:
    NotificationService(QStringList capabilities, bool answers)
        : capabilities_(std::move(capabilities)), answers_(answers) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        if (message.interface() != interface_name) return false;
        const QString member = message.member();
        if (!answers_) {
            // Taken, and never answered: the caller waits for its own time limit.
            print_line(QJsonDocument(QJsonObject{{QStringLiteral("unanswered"), member}})
                           .toJson(QJsonDocument::Compact));
            return true;
        }
        if (member == QLatin1String("GetCapabilities"))
            return bus.send(message.createReply(QVariant(capabilities_)));
        if (member == QLatin1String("GetServerInformation"))
            return bus.send(message.createReply(
                QVariantList{QStringLiteral("test"), QStringLiteral("mivora tests"),
                             QStringLiteral("1"), QStringLiteral("1.2")}));
        if (member == QLatin1String("CloseNotification")) {
            print_line(QJsonDocument(QJsonObject{{QStringLiteral("closed"),
                                                  qint64(message.arguments().value(0).toUInt())}})
                           .toJson(QJsonDocument::Compact));
            return bus.send(message.createReply());
        }
        if (member != QLatin1String("Notify") || message.arguments().size() != 8)
            return bus.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                         QStringLiteral("unexpected call")));
        const QVariantList args = message.arguments();
        QJsonObject hints;
        const QVariantMap hint_map = qdbus_cast<QVariantMap>(args[6]);
        for (auto it = hint_map.begin(); it != hint_map.end(); ++it)
            hints.insert(it.key(), QJsonValue::fromVariant(it.value()));
        const QJsonObject call{
            {QStringLiteral("app_name"), args[0].toString()},
            {QStringLiteral("replaces_id"), qint64(args[1].toUInt())},
            {QStringLiteral("app_icon"), args[2].toString()},
            {QStringLiteral("summary"), args[3].toString()},
            {QStringLiteral("body"), args[4].toString()},
            {QStringLiteral("hints"), hints},
            {QStringLiteral("expire_timeout"), args[7].toInt()},
        };
        print_line(QJsonDocument(call).toJson(QJsonDocument::Compact));
        return bus.send(message.createReply(QVariant::fromValue(uint(++last_id_))));
    }

private:
    QStringList capabilities_;
    bool answers_;
    uint last_id_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList capabilities = app.arguments().mid(1);
    const bool answers = !capabilities.removeAll(QStringLiteral("--never-answer"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    NotificationService service(capabilities, answers);
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &service) ||
        !bus.registerService(interface_name)) {
        std::fprintf(stderr, "cannot serve on the session bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    print_line("ready");
    return app.exec();
}
