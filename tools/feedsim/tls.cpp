#include "tls.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

namespace lumaris::feedsim {

bool make_self_signed_tls(QSslConfiguration* configuration, QString* error) {
    QTemporaryDir dir;
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary folder for the TLS key");
        return false;
    }
    const QString key_file = dir.filePath(QStringLiteral("key.pem"));
    const QString cert_file = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), key_file, QStringLiteral("-out"), cert_file,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        *error = QStringLiteral(
                     "openssl could not make a certificate (is the openssl package "
                     "installed?): %1")
                     .arg(QString::fromLocal8Bit(openssl.readAllStandardError()).trimmed());
        return false;
    }
    QFile key(key_file);
    QFile cert(cert_file);
    if (!key.open(QIODevice::ReadOnly) || !cert.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the certificate openssl made");
        return false;
    }
    const QSslKey private_key(&key, QSsl::Ec, QSsl::Pem);
    const QList<QSslCertificate> chain = QSslCertificate::fromDevice(&cert, QSsl::Pem);
    if (private_key.isNull() || chain.isEmpty()) {
        *error = QStringLiteral("the certificate openssl made is unreadable");
        return false;
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificate(chain.first());
    c.setPrivateKey(private_key);
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    *configuration = c;
    return true;
}

}  // namespace lumaris::feedsim
