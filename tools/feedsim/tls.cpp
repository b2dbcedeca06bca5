/*
 * Builds the server TLS configuration from a PEM certificate and key in the simulator's "tls"
 * folder. Both files must open and parse, or nothing is written to *configuration.
 */
#include "tls.h"

#include "http_service.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#ifndef LUMARIS_FEEDSIM_TLS_DIR
// Left empty when the build gives no folder, so feedsim_share_dir receives an empty first
// argument.
#define LUMARIS_FEEDSIM_TLS_DIR ""
#endif

namespace lumaris::feedsim {

bool load_tls_configuration(QSslConfiguration* configuration, QString* error) {
    const QString dir =
        feedsim_share_dir(QString::fromUtf8(LUMARIS_FEEDSIM_TLS_DIR), QStringLiteral("tls"));
    QFile cert_file(dir + QStringLiteral("/localhost.crt"));
    QFile key_file(dir + QStringLiteral("/localhost.key"));
    if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the TLS certificate in %1").arg(dir);
        return false;
    }
    const QSslCertificate certificate(cert_file.readAll(), QSsl::Pem);
    // The key is parsed as RSA only, so a key of any other algorithm comes out null and is
    // reported as unreadable.
    const QSslKey key(key_file.readAll(), QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        *error = QStringLiteral("the TLS certificate in %1 is unreadable").arg(dir);
        return false;
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificate(certificate);
    c.setPrivateKey(key);
    // The server asks no client for a certificate.
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    *configuration = c;
    return true;
}

}  // namespace lumaris::feedsim
