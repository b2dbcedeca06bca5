/*
 * Sets this process's Windows application user model ID, reporting a failed HRESULT as eight hex
 * digits; has_explicit_app_id is always true here.
 */
#include "platform/app_identity.h"

#include <shobjidl.h>
#include <windows.h>

namespace lumaris::platform {

bool set_explicit_app_id(const QString& app_id, QString* error) {
    const HRESULT hr =
        ::SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(app_id.utf16()));
    if (FAILED(hr)) {
        if (error != nullptr) {
            *error = QStringLiteral("HRESULT 0x%1")
                         .arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0'));
        }
        return false;
    }
    return true;
}

bool has_explicit_app_id() {
    return true;
}

}  // namespace lumaris::platform
