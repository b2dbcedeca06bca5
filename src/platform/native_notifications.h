#pragma once

#include <QString>

#include <functional>

namespace lumaris::platform {

// The desktop's own notification service: the freedesktop service on the session bus
// (Linux) or native toasts (Windows). Called on the user-interface thread.
class NativeNotifier {
public:
    enum class Result { Sent, Unavailable, Failed };
    using FailureReport = std::function<void(const QString& error)>;

    virtual ~NativeNotifier() = default;
    // Whether this service is tried before the tray balloon (Linux: the balloon is drawn by
    // the toolkit outside the desktop's own settings) or after it (Windows).
    virtual bool preferred_over_tray() const = 0;
    // Shows one notification without waiting for the service's answer. Unavailable when
    // the service is absent (nothing was sent); Failed with *error when sending failed.
    // Failures the service reports later reach `on_late_failure`.
    virtual Result show(const QString& app_name, const QString& title, const QString& body,
                        QString* error, FailureReport on_late_failure) = 0;
    // Prefix of this service's failure log line.
    virtual QString failure_label() const = 0;
};

NativeNotifier& native_notifier();

// Escapes text for a markup-reading notification body or toast XML: & < > " '.
QString escape_notification_markup(const QString& text);

}  // namespace lumaris::platform
