/*
 * Sends desktop notifications to the freedesktop notification service on the session bus. show
 * asks the bus which connection owns the service; if that owner's markup support is known it sends
 * at once, otherwise it queues the notification and the first one queued starts an asynchronous
 * capabilities call whose answer records markup support and sends the whole queue. in_flight_
 * counts queued and unanswered notifications together and caps them. Because Notify is
 * asynchronous, a failure after show returned Sent reaches the caller only through its
 * late-failure callback.
 */
#include "platform/native_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace lumaris::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// Timeouts of the blocking owner lookup, the capabilities call and each Notify call.
constexpr int kOwnerTimeoutMs = 1000;
constexpr int kCapabilitiesTimeoutMs = 2000;
constexpr int kNotifyTimeoutMs = 5000;
// Notifications sent and not yet answered; a service that stops answering cannot make
// them pile up.
constexpr int kMaxInFlight = 64;
constexpr int kExpireMs = 8000;

// The freedesktop notification service on the session bus. Its presence is asked of the
// bus for every notification (services come and go); its capabilities once per instance
// of the service, without blocking.
class DbusNotifier final : public NativeNotifier {
public:
    bool preferred_over_tray() const override { return true; }
    QString failure_label() const override { return QStringLiteral("桌面通知服务失败"); }

    Result show(const QString& app_name, const QString& title, const QString& body, QString* error,
                FailureReport on_late_failure) override {
        // No reachable session bus gives Unavailable rather than Failed.
        const std::optional<QDBusConnection> bus = session_bus();
        if (!bus) {
            return Result::Unavailable;
        }
        QDBusMessage ask = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
        ask << kService;
        // Blocks for up to kOwnerTimeoutMs; an error reply means no process owns the service name
        // now.
        const QDBusMessage owner_reply = bus->call(ask, QDBus::Block, kOwnerTimeoutMs);
        if (owner_reply.type() != QDBusMessage::ReplyMessage || owner_reply.arguments().isEmpty()) {
            return Result::Unavailable;
        }
        // The owner's unique bus name keys the capability cache, so a restarted service is asked
        // again.
        const QString owner = owner_reply.arguments().constFirst().toString();
        // Checked before anything is queued or sent, so at most kMaxInFlight notifications are
        // queued or awaiting a reply.
        if (in_flight_ >= kMaxInFlight) {
            if (error != nullptr) {
                *error = QStringLiteral("通知服务无应答，已有 %1 条通知等待").arg(in_flight_);
            }
            return Result::Failed;
        }
        Pending p{app_name, title, body, std::move(on_late_failure)};
        const auto known = markup_by_owner_.constFind(owner);
        if (known != markup_by_owner_.constEnd()) {
            send(*bus, p, *known);
            return Result::Sent;
        }
        QList<Pending>& waiting = waiting_for_caps_[owner];
        waiting.append(std::move(p));
        ++in_flight_;
        // Only the first queued notification starts GetCapabilities; later ones for the same owner
        // wait for that answer.
        if (waiting.size() == 1) {
            ask_capabilities(*bus, owner);
        }
        // Sent means accepted: a queued notification can still fail later through on_late_failure.
        return Result::Sent;
    }

private:
    struct Pending {
        QString app_name, title, body;
        FailureReport on_late_failure;
    };

    static std::optional<QDBusConnection> session_bus() {
        // Without an address libdbus would try to launch a bus of its own.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
            if (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus"))) {
                return std::nullopt;
            }
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            return std::nullopt;
        }
        return bus;
    }

    // Created on first use; it parents every call watcher and is the context of their connections,
    // so destroying it deletes the watchers and drops the lambdas that capture this.
    QObject* context() {
        if (!context_) {
            context_ = std::make_unique<QObject>();
        }
        return context_.get();
    }

    void ask_capabilities(QDBusConnection bus, const QString& owner) {
        const QDBusMessage call = QDBusMessage::createMethodCall(owner, kPath, kService,
                                                                 QStringLiteral("GetCapabilities"));
        auto* watcher =
            new QDBusPendingCallWatcher(bus.asyncCall(call, kCapabilitiesTimeoutMs), context());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context(),
                         [this, bus, owner](QDBusPendingCallWatcher* w) {
                             w->deleteLater();
                             const QDBusPendingReply<QStringList> reply = *w;
                             // Unknown capabilities: escape, which is never unsafe.
                             const bool markup =
                                 reply.isError() ||
                                 reply.value().contains(QStringLiteral("body-markup"));
                             // Later notifications to this owner skip the capabilities call.
                             markup_by_owner_.insert(owner, markup);
                             const QList<Pending> waiting = waiting_for_caps_.take(owner);
                             // Queued entries leave the count here and re-enter it one by one in
                             // send, so the count stays the same across the handover.
                             in_flight_ -= static_cast<int>(waiting.size());
                             for (const Pending& p : waiting) {
                                 send(bus, p, markup);
                             }
                         });
    }

    void send(QDBusConnection bus, const Pending& p, bool markup) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
        // Notify arguments in the specification's order: app name, replaces_id 0 for a new
        // notification, no icon, summary, body, no actions, no hints, expiry in milliseconds.
        call << p.app_name << 0u << QString() << p.title
             << (markup ? escape_notification_markup(p.body) : p.body) << QStringList()
             << QVariantMap() << kExpireMs;
        ++in_flight_;
        auto* watcher =
            new QDBusPendingCallWatcher(bus.asyncCall(call, kNotifyTimeoutMs), context());
        // Copied so the lambda still holds the callback once p is gone.
        FailureReport report = p.on_late_failure;
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context(),
                         [this, report](QDBusPendingCallWatcher* w) {
                             w->deleteLater();
                             // Every finished Notify call frees its slot, whether it was answered,
                             // failed or timed out.
                             --in_flight_;
                             if (w->isError() && report) {
                                 const QDBusError e = w->error();
                                 report(e.name() + QStringLiteral(": ") + e.message());
                             }
                         });
    }

    std::unique_ptr<QObject> context_;
    QHash<QString, bool> markup_by_owner_;
    QHash<QString, QList<Pending>> waiting_for_caps_;
    int in_flight_ = 0;
};

}  // namespace

// One notifier per process, built on the first call.
NativeNotifier& native_notifier() {
    static DbusNotifier instance;
    return instance;
}

}  // namespace lumaris::platform
