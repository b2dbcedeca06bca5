#pragma once

#include "http_service.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>

namespace lumaris::feedsim {

// The Baidu general translation API: POST /api/trans/vip/translate with a form (q, from,
// to, appid, salt, sign). The sign is checked against the credentials given; each line of q
// is answered from a dictionary file, unknown lines as "译:" and the line. Each request is
// reported as `event received translation:/api/trans/vip/translate {JSON}` with
// answer, from, ms (since start), sign_ok, target and text.
class TranslationService : public HttpService {
public:
    explicit TranslationService(QObject* parent);

    bool configure(const ServiceOptions& options, QString* error) override;
    bool command(const QString& rest, QString* answer) override;

protected:
    Response handle(const Request& request) override;

private:
    bool load_dictionary(const QString& file, QString* error);
    QByteArray answer_json(const QString& q, const QString& from, const QString& to) const;

    QString app_id_ = QStringLiteral("20240001");
    QString secret_ = QStringLiteral("feedsim-secret");
    QHash<QString, QString> dictionary_;
    double rate_ = 0;       // requests per second allowed; 0: any
    QList<qint64> recent_;  // request times in ms, for the rate
    QElapsedTimer clock_;
    QString
        fault_;  // empty, error, empty-result, mistyped, nodst, huge, notjson, cut, stall, status
    QString fault_arg_;
};

}  // namespace lumaris::feedsim
