#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace lumaris::test {

// A desktop notification service for tests: registers org.freedesktop.Notifications on the
// session bus over a connection of its own and records every call. It can announce
// body-markup or not, answer, never answer (stall) or answer with an error.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    enum class Mode { Answer, Stall, Error };
    struct Call {
        QString app_name;
        uint replaces_id = 0;
        QString app_icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expire_timeout = 0;
    };

    explicit NotificationServer(bool body_markup = false, Mode mode = Mode::Answer,
                                QObject* parent = nullptr);
    ~NotificationServer() override;

    bool start();  // false when there is no session bus or the name is taken
    void stop();

    QList<Call> calls;
    int capability_requests = 0;
    std::function<void(const Call&)> on_notify;  // called for each Notify, if set

public Q_SLOTS:
    QStringList GetCapabilities(const QDBusMessage& message);
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout, const QDBusMessage& message);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& spec_version);

private:
    bool body_markup_;
    Mode mode_;
    QString connection_name_;
    bool registered_ = false;
    uint next_id_ = 1;
    QList<QDBusMessage> stalled_;
};

}  // namespace lumaris::test
