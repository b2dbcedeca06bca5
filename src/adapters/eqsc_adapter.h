#pragma once

// EQSC: one polled URL per bulletin kind (JMA early warnings, reports and tsunami, the
// CENC, CWA, HKO, USGS and EMSC lists, CENC intensity reports, NMC typhoons, JMA volcanoes).
// Each body gives at most one record: lists are reduced to their newest entry and each kind
// remembers what it last reported. A CENC intensity-report list entry is reported through
// its detail, fetched with the access token.

#include "adapters/base_adapter.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <optional>

namespace lumaris {

// Source type of a scope (or its alias, or the scope without trailing digits); empty when
// it names no kind.
QString eqsc_source_type_for_scope(const QString& scope);
// The scope a body's structure shows; empty when it shows none.
QString _infer_scope(const QJsonObject& o);
// The newest entry of a list body (No1, No_1, no1, else the smallest No<n>, also inside data).
std::optional<QJsonObject> _extract_list_entry(const QJsonObject& o);
QString eqsc_organization(const QString& source_type);
// The eleven source types of the kinds (each reported under its own name).
const QSet<QString>& EQSC_DIRECT_SOURCE_TYPES();

class EqscAdapter : public BaseAdapter {
public:
    explicit EqscAdapter(QString source_name = QStringLiteral("eqsc"),
                         QString source_url = QString(), QString http_scope = QString());

    std::optional<EventRecord> parse(const QJsonValue& raw) override;

    QList<std::pair<QByteArray, QByteArray>> request_headers() override { return fetch_headers(); }
    std::optional<int> request_timeout_seconds() const override { return fetch_timeout(); }
    bool take_retry_request() override { return retry_.exchange(false); }

    // The data-request headers for the configured login key; empty without a token.
    QList<std::pair<QByteArray, QByteArray>> fetch_headers();
    int fetch_timeout() const { return 20; }
    std::optional<EventRecord> fetch_intensity_detail(const QString& event_id,
                                                      const QString& login_key,
                                                      double timeout = 12.0);

    // Off: no request is ever made (a summary that needs its detail gives nothing).
    void set_network_allowed(bool on) { network_allowed_ = on; }
    QString http_scope() const;

private:
    enum class DetailOutcome { Record, Unchanged, Failed, Refused };
    DetailOutcome fetch_detail(const QString& event_id, const QString& login_key, double timeout,
                               std::optional<EventRecord>* record);
    std::optional<EventRecord> parse_scoped(const QJsonObject& o, const QString& scope);
    std::optional<EventRecord> parse_kind(const QJsonObject& o, const QString& source_type);
    std::optional<EventRecord> parse_jma_eew(const QJsonObject& o, const QString& st);
    std::optional<EventRecord> parse_jma_report(const QJsonObject& o, const QString& st);
    std::optional<EventRecord> parse_jma_tsunami(const QJsonObject& o, const QString& st);
    std::optional<EventRecord> parse_list(const QJsonObject& o, const QString& st);
    std::optional<EventRecord> parse_cenc_ir(const QJsonObject& o, const QString& st);
    std::optional<EventRecord> parse_typhoon(const QJsonObject& o, const QString& st);
    std::optional<EventRecord> parse_volcano(const QJsonObject& o, const QString& st);
    // False when equal to the remembered one (then nothing is reported).
    bool remember(QHash<QString, QString>& memory, const QString& key, const QString& print);
    void log_quietly(bool warning, const QString& text);

    QString http_scope_;
    bool network_allowed_ = true;
    std::atomic<bool> retry_{false};
    QHash<QString, QString> last_list_fingerprint_;  // also the detail's, under "<type>#detail"
    QHash<QString, QString> last_warning_key_;
    QHash<QString, qint64> logged_at_;  // failure lines and when they were last written
};

}  // namespace lumaris
