/*
 * Windows toasts through WinRT: the first show() creates a notifier for the application name, and
 * each call builds a two-line ToastGeneric XML document from escaped title and body and shows it;
 * WinRT exceptions turn into Failed with their message.
 */
#include "platform/native_notifications.h"

#include <winrt/Windows.Data.Xml.Dom.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.UI.Notifications.h>

#include <optional>

namespace lumaris::platform {

namespace {

namespace toast = winrt::Windows::UI::Notifications;

// Native toasts through the toast notifier of the application name. The back-end is probed
// once; when it is missing, later notifications skip it at once.
class ToastNotifier final : public NativeNotifier {
public:
    bool preferred_over_tray() const override { return false; }
    QString failure_label() const override { return QStringLiteral("WinRT Toast 失败"); }

    // Only exceptions thrown during this call are reported; on_late_failure is never used.
    Result show(const QString& app_name, const QString& title, const QString& body, QString* error,
                FailureReport /*on_late_failure*/) override {
        if (!probed_) {
            // Set before the attempt, so a throwing CreateToastNotifier is not retried and every
            // later call returns Unavailable.
            probed_ = true;
            try {
                notifier_ =
                    toast::ToastNotificationManager::CreateToastNotifier(app_name.toStdWString());
            } catch (...) {
                notifier_.reset();
            }
        }
        if (!notifier_) {
            return Result::Unavailable;
        }
        try {
            // Title and body are spliced into XML, so an unescaped & or < would make LoadXml throw
            // and the call report Failed.
            const QString xml =
                QStringLiteral(
                    "<toast><visual><binding template=\"ToastGeneric\"><text>%1</text>"
                    "<text>%2</text></binding></visual></toast>")
                    .arg(escape_notification_markup(title), escape_notification_markup(body));
            winrt::Windows::Data::Xml::Dom::XmlDocument doc;
            doc.LoadXml(xml.toStdWString());
            notifier_->Show(toast::ToastNotification(doc));
            return Result::Sent;
        } catch (const winrt::hresult_error& e) {
            if (error != nullptr) {
                *error = QString::fromStdWString(std::wstring(e.message()));
            }
        } catch (...) {
            if (error != nullptr) {
                *error = QStringLiteral("unknown error");
            }
        }
        return Result::Failed;
    }

private:
    // Unsynchronised; show relies on being called only from the user-interface thread.
    bool probed_ = false;
    std::optional<toast::ToastNotifier> notifier_;
};

}  // namespace

NativeNotifier& native_notifier() {
    static ToastNotifier instance;
    return instance;
}

}  // namespace lumaris::platform
