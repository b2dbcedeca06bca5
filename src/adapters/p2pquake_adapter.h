#pragma once

// P2PQuake: JMA bulletins relayed by the P2PQuake service. Code 551 earthquake information,
// 552 tsunami forecast, 556 early warning; the live connection hands each frame to one of
// them by its code, and the start-up history backfill parses the service's recent history.

#include "adapters/base_adapter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace lumaris {

inline constexpr int P2PQUAKE_CODE_EARTHQUAKE = 551;
inline constexpr int P2PQUAKE_CODE_TSUNAMI = 552;
inline constexpr int P2PQUAKE_CODE_EEW = 556;
inline constexpr int P2PQUAKE_CODE_LIVENESS = 555;

inline const QString P2PQUAKE_SOURCE_NAME = QStringLiteral("p2pquake");
inline const QString P2PQUAKE_TSUNAMI_SOURCE_NAME = QStringLiteral("p2pquake_tsunami");
inline const QString P2PQUAKE_EEW_SOURCE_NAME = QStringLiteral("p2pquake_eew");
inline const QString P2PQUAKE_WS_SOURCE_NAME = QStringLiteral("p2pquake_ws");

// The history fetch at start-up gives up after this long.
inline constexpr int P2PQUAKE_BACKFILL_TIMEOUT_SEC = 10;

// A message code: an integer, or numeric text ("556"); none for anything else.
std::optional<int> p2pquake_code(const QJsonValue& value);

// The parse switch of a code (p2pquake_parse_551/552/556); a missing switch counts as off for
// 551 and on for 552 and 556. Codes without a switch are off.
bool p2pquake_code_enabled(const ConfigData& config, int code);

// 551 earthquake information.
class P2PQuakeAdapter : public BaseAdapter {
public:
    explicit P2PQuakeAdapter(QString source_name = P2PQUAKE_SOURCE_NAME,
                             QString source_url = QString());

    // A single object, or the first valid item of an array.
    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    bool has_parse_all() const override { return true; }
    // Every valid item of an array, in order; anything but an array gives nothing.
    QList<EventRecord> parse_all(const QJsonValue& raw) override;
    // One history object.
    std::optional<EventRecord> _parse_single_item(const QJsonObject& item);

private:
    std::optional<EventRecord> build(const QJsonObject& item) const;
};

// 552 tsunami forecast.
class P2PQuakeTsunamiAdapter : public BaseAdapter {
public:
    explicit P2PQuakeTsunamiAdapter(QString source_name = P2PQUAKE_TSUNAMI_SOURCE_NAME,
                                    QString source_url = QString());

    // A single object, or the first valid item of an array.
    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    bool has_parse_single_item() const override { return true; }
    std::optional<EventRecord> parse_single_item(const QJsonObject& item) override;

    // The place text of a tsunami forecast: grade, expected height and regions with arrival.
    static QString tsunami_summary(const QJsonObject& item);

private:
    std::optional<EventRecord> build(const QJsonObject& item) const;
};

// 556 early warning.
class P2PQuakeEEWAdapter : public BaseAdapter {
public:
    explicit P2PQuakeEEWAdapter(QString source_name = P2PQUAKE_EEW_SOURCE_NAME,
                                QString source_url = QString());

    // A single object, or the first item of an array whose code is the number 556 and that
    // parses.
    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    QString default_message_type() const override { return QStringLiteral("warning"); }
    bool has_parse_single_item() const override { return true; }
    std::optional<EventRecord> parse_single_item(const QJsonObject& item) override;

    // "石川県能登(震度6弱)、富山県" from the first 12 areas; empty when none has a name.
    static QString warning_area_summary(const QJsonArray& areas);

private:
    std::optional<EventRecord> build(const QJsonObject& item) const;
};

// The live connection: routes each frame to the adapter of its code, behind its parse switch.
class P2PQuakeWebSocketAdapter : public BaseAdapter {
public:
    explicit P2PQuakeWebSocketAdapter(QString source_name = P2PQUAKE_WS_SOURCE_NAME,
                                      QString source_url = QString());
    ~P2PQuakeWebSocketAdapter() override;

    // Text or an object; arrays give nothing.
    std::optional<EventRecord> parse(const QJsonValue& raw) override;

private:
    std::unique_ptr<P2PQuakeAdapter> earthquake_;
    std::unique_ptr<P2PQuakeTsunamiAdapter> tsunami_;
    std::unique_ptr<P2PQuakeEEWAdapter> eew_;
};

// ---------------------------------------------------------------- start-up backfill

struct SourcedRecord {
    QString source_name;
    EventRecord record;
};

// Log lines of the history fetch around the parsing, for the connection manager.
QString p2pquake_backfill_start_log_text();
QString p2pquake_backfill_fetch_failed_log_text(const QString& error);
QString p2pquake_backfill_stage_failed_log_text(const QString& error);

// The records of the history body (the decoded array), in array order, each marked
// _suppress_tts and paired with the source name it is delivered under. Reads the parse
// switches once; logs a wrong body, item failures and the counts.
QList<SourcedRecord> p2pquake_backfill_records(const QJsonValue& body,
                                               const QString& history_url = QString());
// The same from the response body's bytes: empty bytes end silently, text that is not JSON
// is logged as a failed fetch.
QList<SourcedRecord> p2pquake_backfill_records_from_body(const QByteArray& body,
                                                         const QString& history_url = QString());

}  // namespace lumaris
