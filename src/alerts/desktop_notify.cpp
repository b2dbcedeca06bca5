/*
 * Shows one desktop notification per event through one of two channels: the tray icon balloon,
 * reached through a getter registered by the main window and kept behind a mutex, or the
 * platform's native notifier. show_event_notification checks the setting, trims and caps title and
 * body, and sets the application id once. It then tries first the channel the native notifier
 * prefers, then the other. The first channel that reports Shown ends the attempt; each channel
 * turns its own failures into Unavailable, and anything thrown is only logged at debug level.
 */
#include "alerts/desktop_notify.h"

#include "base/logger.h"
#include "platform/app_identity.h"
#include "platform/native_notifications.h"

#include <QSystemTrayIcon>

#include <atomic>
#include <mutex>

namespace lumaris {

namespace {

constexpr int kBalloonMs = 8000;
constexpr int kMaxTitle = 120;
constexpr int kMaxBody = 500;
const QString kAppName = QStringLiteral("Lumaris");

std::mutex& provider_mutex() {
    static std::mutex m;
    return m;
}
TrayIconProvider& provider_slot() {
    static TrayIconProvider provider;
    return provider;
}

enum class Outcome { Shown, Unavailable };

// Copies the getter under the lock and calls it outside the lock, so a concurrent
// set_tray_icon_provider never waits on Qt calls, and the copy stays usable if the slot is
// replaced meanwhile.
Outcome show_tray_balloon(const QString& title, const QString& body) {
    TrayIconProvider provider;
    {
        std::lock_guard lock(provider_mutex());
        provider = provider_slot();
    }
    if (!provider) {
        return Outcome::Unavailable;
    }
    try {
        // A balloon needs an icon object, a system tray that supports messages, and a visible
        // icon; if any of these is missing the result is Unavailable, and the caller moves on to
        // the native channel.
        QSystemTrayIcon* tray = provider();
        if (tray == nullptr || !QSystemTrayIcon::isSystemTrayAvailable() ||
            !QSystemTrayIcon::supportsMessages() || !tray->isVisible()) {
            return Outcome::Unavailable;
        }
        // Without an icon of its own, the balloon shows the standard information icon.
        if (tray->icon().isNull()) {
            tray->showMessage(title, body, QSystemTrayIcon::Information, kBalloonMs);
        } else {
            tray->showMessage(title, body, tray->icon(), kBalloonMs);
        }
        get_logger().debug(QStringLiteral("系统通知已通过托盘气泡显示"));
        return Outcome::Shown;
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("Qt 托盘通知失败: %1").arg(QString::fromUtf8(e.what())));
        return Outcome::Unavailable;
    }
}

// The callback logs a failure reported after show has returned, under the notifier's label. Failed
// logs the error filled in now; any other result besides Sent passes silently as Unavailable.
Outcome show_native(const QString& title, const QString& body) {
    platform::NativeNotifier& notifier = platform::native_notifier();
    const QString label = notifier.failure_label();
    QString error;
    const platform::NativeNotifier::Result r =
        notifier.show(kAppName, title, body, &error, [label](const QString& late) {
            get_logger().debug(QStringLiteral("%1: %2").arg(label, late));
        });
    if (r == platform::NativeNotifier::Result::Sent) {
        get_logger().debug(QStringLiteral("系统通知已发送到桌面通知服务"));
        return Outcome::Shown;
    }
    if (r == platform::NativeNotifier::Result::Failed) {
        get_logger().debug(QStringLiteral("%1: %2").arg(label, error));
    }
    return Outcome::Unavailable;
}

}  // namespace

void ensure_windows_app_id() {
    static std::atomic<bool> done{false};
    // The flag is set only on success, so a failed attempt is tried again on the next
    // notification; platforms without an explicit id return at once.
    if (done.load() || !platform::has_explicit_app_id()) {
        return;
    }
    QString error;
    if (platform::set_explicit_app_id(QStringLiteral("Kovra.Brevane"), &error)) {
        done.store(true);
    } else {
        get_logger().debug(QStringLiteral("设置 AppUserModelID 失败（可忽略）: %1").arg(error));
    }
}

void set_tray_icon_provider(TrayIconProvider provider) {
    std::lock_guard lock(provider_mutex());
    provider_slot() = std::move(provider);
}

// For example, a title of only spaces becomes the default title, and a 150-character title keeps
// its first 120 characters.
QString notification_title(const QString& title) {
    QString t = title.trimmed();
    if (t.isEmpty()) {
        t = QStringLiteral("地震情报");
    }
    return t.left(kMaxTitle);
}

QString notification_body(const QString& body) {
    return body.trimmed().left(kMaxBody);
}

void show_event_notification(const std::shared_ptr<const ConfigData>& config, const QString& title,
                             const QString& body) {
    if (!config || !config->gui_config.toast_notifications_enabled) {
        return;
    }
    try {
        const QString t = notification_title(title);
        const QString b = notification_body(body);
        // A body that is empty after trimming shows nothing, whatever the title.
        if (b.isEmpty()) {
            return;
        }
        ensure_windows_app_id();
        // Linux: the desktop's own service first (a Qt balloon ignores the desktop's
        // settings); Windows: the balloon first, then a toast.
        const bool native_first = platform::native_notifier().preferred_over_tray();
        if (native_first) {
            if (show_native(t, b) == Outcome::Shown || show_tray_balloon(t, b) == Outcome::Shown) {
                return;
            }
        } else {
            if (show_tray_balloon(t, b) == Outcome::Shown || show_native(t, b) == Outcome::Shown) {
                return;
            }
        }
        get_logger().debug(QStringLiteral("系统通知跳过：托盘与 WinRT 均不可用"));
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("系统通知失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace lumaris
