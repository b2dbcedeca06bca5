#pragma once

#include <QString>

namespace lumaris {

// Prefixes the Talvo service puts in front of its three kinds of credential.
inline const QString TALVO_LOGIN_KEY_PREFIX = QStringLiteral("lk_");
inline const QString TALVO_REFRESH_TOKEN_PREFIX = QStringLiteral("rt_");
inline const QString TALVO_ACCESS_TOKEN_PREFIX = QStringLiteral("at_");

// What the Talvo login-key field may store: a login key, else nothing.
inline QString storable_talvo_login_key(const QString& field_text) {
    const QString key = field_text.trimmed();
    return key.startsWith(TALVO_LOGIN_KEY_PREFIX) ? key : QString();
}

}  // namespace lumaris
