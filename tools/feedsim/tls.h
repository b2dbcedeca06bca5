#pragma once

#include <QSslConfiguration>
#include <QString>

namespace lumaris::feedsim {

// The server configuration of --tls: the certificate for 127.0.0.1 and localhost in the
// simulator's "tls" folder. Only a test that adds that certificate to its own process trusts
// it; to everything else it is a server's self-made certificate. False with *error when the
// files cannot be read.
bool load_tls_configuration(QSslConfiguration* configuration, QString* error);

}  // namespace lumaris::feedsim
