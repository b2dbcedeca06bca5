#pragma once

#include "config/config_data.h"

#include <QString>

#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace lumaris {

// The explicit application id under which the system groups this program's notifications
// (Windows' AppUserModelID "Kovra.Brevane"). Once per process; elsewhere there is nothing
// to set.
void ensure_windows_app_id();

// The main window registers a getter of its tray icon (which may return null).
using TrayIconProvider = std::function<QSystemTrayIcon*()>;
void set_tray_icon_provider(TrayIconProvider provider);

// Shows one desktop notification, or nothing when the setting is off or the body is empty.
// User-interface thread only; never waits for the notification service.
void show_event_notification(const std::shared_ptr<const ConfigData>& config, const QString& title,
                             const QString& body);

// The title and body as shown: title trimmed, "地震情报" when empty, at most 120 characters;
// body trimmed, at most 500 characters.
QString notification_title(const QString& title);
QString notification_body(const QString& body);

}  // namespace lumaris
