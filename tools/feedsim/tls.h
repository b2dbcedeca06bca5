#pragma once

#include <QSslConfiguration>
#include <QString>

namespace lumaris::feedsim {

// A server configuration with a self-signed certificate for 127.0.0.1 and localhost, made
// now with the openssl command (no client trusts it, as with a server whose owner made its
// own certificate). False with *error when openssl is missing or fails.
bool make_self_signed_tls(QSslConfiguration* configuration, QString* error);

}  // namespace lumaris::feedsim
