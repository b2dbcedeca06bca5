/*
 * Serves the desktop notification interface over a session bus connection opened under its own
 * name, so it can register and leave without touching the process's default connection. start()
 * opens that connection, exports every slot at the standard object path and claims the well-known
 * name. stop() answers any held messages with an error and then undoes each step in reverse.
 * Notify records each call and runs on_notify. The mode then picks one reply: a rising id, no
 * reply at all (the message is held), or an error.
 */
#include "support/notification_server.h"

#include <QUuid>

namespace lumaris::test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

// The random suffix gives each server its own connection name, so two servers in one process never
// share a connection.
NotificationServer::NotificationServer(bool body_markup, Mode mode, QObject* parent)
    : QObject(parent),
      body_markup_(body_markup),
      mode_(mode),
      connection_name_(QStringLiteral("notification-server-") +
                       QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

NotificationServer::~NotificationServer() {
    stop();
}

bool NotificationServer::start() {
    // Without a session bus address there is nothing to connect to, so start() fails before
    // trying.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return false;
    }
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_);
    if (!bus.isConnected()) {
        return false;
    }
    // If exporting the object fails, the name is never claimed. The name is then taken last and
    // decides the result, so registered_ is true only when both steps succeeded.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots)) {
        return false;
    }
    registered_ = bus.registerService(kService);
    return registered_;
}

void NotificationServer::stop() {
    if (!registered_) {
        return;
    }
    // The named connection is looked up again by name. Held callers get a NoReply error now
    // instead of waiting out their own timeouts. registered_ turns false at the end, so the
    // destructor's call after an explicit stop() does nothing.
    QDBusConnection bus(connection_name_);
    for (const QDBusMessage& m : std::as_const(stalled_)) {
        bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                    QStringLiteral("server stopped")));
    }
    stalled_.clear();
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(connection_name_);
    registered_ = false;
}

// body and persistence are always announced, body-markup only when the server was built with it;
// the counter lets a test see how often a client asked.
QStringList NotificationServer::GetCapabilities(const QDBusMessage& /*message*/) {
    ++capability_requests;
    QStringList caps = {QStringLiteral("body"), QStringLiteral("persistence")};
    if (body_markup_) {
        caps << QStringLiteral("body-markup");
    }
    return caps;
}

uint NotificationServer::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                const QString& summary, const QString& body,
                                const QStringList& actions, const QVariantMap& hints,
                                int expire_timeout, const QDBusMessage& message) {
    // The call is recorded and on_notify runs before the mode is looked at, so held and refused
    // calls appear in calls too.
    calls.append(
        Call{app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout});
    if (on_notify) {
        on_notify(calls.last());
    }
    // setDelayedReply stops Qt D-Bus from sending the returned 0; the kept message is answered
    // only by stop().
    if (mode_ == Mode::Stall) {
        message.setDelayedReply(true);
        stalled_.append(message);
        return 0;
    }
    if (mode_ == Mode::Error) {
        message.setDelayedReply(true);
        QDBusConnection(connection_name_)
            .send(message.createErrorReply(QStringLiteral("org.freedesktop.Notifications.Refused"),
                                           QStringLiteral("refused by the test server")));
        return 0;
    }
    // Ids start at 1 and rise by one for each answered call; held and refused calls use no id.
    return next_id_++;
}

// Accepts any id and has no effect on calls or on held messages.
void NotificationServer::CloseNotification(uint /*id*/) {}

// The out-parameters become further D-Bus return values after the returned server name.
QString NotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                 QString& spec_version) {
    vendor = QStringLiteral("lumaris-tests");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("test-notifications");
}

}  // namespace lumaris::test
