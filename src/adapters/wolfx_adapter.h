#pragma once

// Wolfx: early warnings of JMA, Sichuan, Fujian, Chongqing, CENC and Taiwan CWA, and the
// latest entries of the CENC and JMA earthquake lists. Two endpoints: the aggregate one for
// everything except Taiwan, and the Taiwanese one.

#include "adapters/base_adapter.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris {

// Start-up query timing (seconds): gap between commands, answer deadline per command, receive
// slice while waiting, and the longest the Taiwanese connection waits for the aggregate one.
inline constexpr double WOLFX_QUERY_STAGGER_INTERVAL_SEC = 1.0;
inline constexpr double WOLFX_QUERY_RESPONSE_DEADLINE_SEC = 20.0;
inline constexpr double WOLFX_QUERY_RECV_CHUNK_SEC = 2.0;
inline constexpr double WOLFX_CWA_WAIT_ALL_EEW_BOOTSTRAP_SEC = 120.0;

// Route tags the connection manager gives the two endpoints' adapters.
inline const QString WOLFX_ALL_EEW_ROUTE = QStringLiteral("wolfx_all_eew");
inline const QString WOLFX_CWA_EEW_ROUTE = QStringLiteral("wolfx_cwa_eew");

// Frame `type` to internal source type.
const QHash<QString, QString>& WOLFX_TYPE_MAP();
// Display organisation of a Wolfx source type ("日本气象厅（Wolfx）", ...).
QString wolfx_organization(const QString& source_type);

// The query commands to send right after a connection opens, in order. `route` is the
// adapter's route tag or the connection URL; the Taiwanese endpoint asks "query_cwaeew", the
// aggregate one the five early warnings and the lists whose enable keys are on.
QStringList wolfx_query_commands(const QString& route, const ConfigData& config);

// Whether a frame received while waiting for a query answer is that answer. Never changes
// the adapter's list memory (the frame goes through the normal dispatch afterwards).
bool _wolfx_message_is_query_response_frame(const QString& text, BaseAdapter* adapter);
bool _wolfx_message_is_query_response_frame(const QByteArray& bytes, BaseAdapter* adapter);

// The warning-area rows of a JMA early warning as the bar reads them (`chiiki`, `shindo1`,
// `shindo2`, `time`, `arrive`, `warn_type`), from areas spelt in either case.
QJsonArray jma_warn_area_rows(const QList<QJsonObject>& areas);

class WolfxAdapter : public BaseAdapter {
public:
    explicit WolfxAdapter(QString source_name = WOLFX_ALL_EEW_ROUTE,
                          QString source_url = QString());

    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    QString default_message_type() const override { return QStringLiteral("warning"); }

    // parse() without remembering a list fingerprint: the same answer, no change of state.
    std::optional<EventRecord> parse_dry_run(const QJsonValue& raw) const;

    // Lenient number: "10km", " 5.2 ", 7; `fallback` for anything without a leading number.
    static double _to_float(const QJsonValue& value, double fallback = 0.0);

    // The remembered list fingerprint of a source type (empty when none).
    QString list_fingerprint(const QString& source_type) const {
        return last_list_fingerprint_.value(source_type);
    }

private:
    // `fingerprint` receives the fingerprint of a list record for the caller to remember.
    std::optional<EventRecord> parse_impl(const QJsonValue& raw, QString* fingerprint) const;
    std::optional<EventRecord> build_list(const QJsonObject& frame, const QString& source_type,
                                          QString* fingerprint) const;
    std::optional<EventRecord> build_warning(const QJsonObject& frame,
                                             const QString& source_type) const;

    // Per list source type, the fingerprint of the last entry turned into a record. Only one
    // frame at a time touches it (one connection, one frame at a time).
    QHash<QString, QString> last_list_fingerprint_;
};

}  // namespace lumaris
