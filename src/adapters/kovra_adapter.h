#pragma once

// Kovra: one aggregate WebSocket (/all) relaying early warnings, earthquake reports, moment
// tensors, weather warnings and tsunami bulletins of 24 sub-sources. A snapshot
// (`initial_all`) holds the latest bulletin of each, then every `update` brings one. Without
// an API key the service sends a reduced public stream; with one the client authenticates on
// the open connection and receives the full stream.

#include "adapters/base_adapter.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace lumaris {

// Sub-source codes: the six early warnings, the eighteen others, and the order in which a
// snapshot's records are produced.
const QStringList& KOVRA_WARNING_SOURCES();
const QStringList& KOVRA_REPORT_SOURCES();
const QStringList& KOVRA_SNAPSHOT_ORDER();

// ---------------------------------------------------------------- authentication

// This program's application id at Kovra (deployment value kovra.app_id; never logged).
QString get_kovra_app_id();
// {"type": "auth", "appId": ..., "key": trimmed key}.
QJsonObject build_kovra_auth_payload(const QString& api_key);
// The same as compact JSON with its members in exactly that order and non-ASCII characters
// as they are (the service compares the text).
QString build_kovra_auth_message(const QString& api_key);

struct KovraAuthVerdict {
    std::optional<bool> ok;  // none: the frame is no answer
    QString message;
};
// An answer frame: text (decoded as JSON) or an already decoded value.
KovraAuthVerdict parse_kovra_auth_response(const QJsonValue& data);
KovraAuthVerdict parse_kovra_auth_response(const QByteArray& frame);

// ---------------------------------------------------------------- adapter

class KovraAdapter : public BaseAdapter {
public:
    // The sub-source served comes from a Kovra URL's last path segment (`all` for the
    // aggregate connection), else from the lower-cased source name.
    explicit KovraAdapter(QString source_name = QStringLiteral("all"),
                          QString source_url = QString());

    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    bool has_parse_all_sources() const override { return true; }
    // Every record of an `initial_all` snapshot in snapshot order; empty for anything else.
    QList<EventRecord> parse_all_sources(const QJsonValue& raw) override;

    const QString& data_source_type() const { return data_source_type_; }
    bool is_aggregate() const { return data_source_type_ == QLatin1String("all"); }

    // Settings to read instead of the process-wide snapshot (tools, tests).
    void set_config(std::shared_ptr<const ConfigData> config) { config_override_ = config; }

    // The sub-sources whose records a snapshot may give under these settings.
    static QSet<QString> enabled_sources(const ConfigData& config);

    // One sub-source's bulletin; nothing for empty data or a data kind the sub-source does
    // not take. `update_source` goes into raw_data as _update_source.
    std::optional<EventRecord> _parse_specific_source(const QJsonValue& data,
                                                      const QString& source_type,
                                                      const QString& update_source,
                                                      const ConfigData& config) const;

private:
    std::shared_ptr<const ConfigData> settings() const;
    std::optional<EventRecord> parse_object(const QJsonObject& frame, const ConfigData& config);
    std::optional<EventRecord> parse_update(const QJsonObject& frame, const ConfigData& config);
    std::optional<EventRecord> first_of_snapshot(const QJsonObject& frame,
                                                 const ConfigData& config) const;
    QString organization_of(const QString& code) const;

    QString data_source_type_;
    std::shared_ptr<const ConfigData> config_override_;
};

}  // namespace lumaris
