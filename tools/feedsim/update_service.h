#pragma once

#include "http_service.h"

#include <QMap>

namespace lumaris::feedsim {

// An update server: GET /manifest.json answers a manifest filled with the service's own
// address and the digests of the packages it was given; GET /packages/NAME serves them.
// Faults on command (`update fault ...`): a wrong digest, a package cut, trickling, stalled
// or endless, a redirect to plain HTTP or in a loop, a damaged, oversized or BOM-led
// manifest. A manifest of one's own (`update manifest JSON`) may use ${base}, ${version},
// ${url:NAME} and ${sha256:NAME}.
class UpdateService : public HttpService {
public:
    explicit UpdateService(QObject* parent);

    bool command(const QString& rest, QString* answer) override;
    void add_endpoints_root(QJsonObject& root) const override;

protected:
    Response handle(const Request& request) override;

private:
    struct Package {
        QString kind;  // deb, installer, zip
        QString arch;  // deb only
        QString file;
        QString name;  // served as /packages/NAME
        QString sha256;
        qint64 size = 0;
    };

    QByteArray manifest() const;
    QString package_url(const Package& p) const;
    QString expand(QString text) const;

    QString version_ = QStringLiteral("2.9.0");
    QMap<QString, Package> packages_;  // by name
    QString custom_manifest_;
    QString fault_;
    qint64 fault_arg_ = 0;
    int redirect_hops_ = 0;  // answer the manifest through this many redirects first
};

}  // namespace lumaris::feedsim
