#pragma once

// Talvo Project: one aggregate WebSocket (/all). After connecting it sends a snapshot
// {"type":"all","source:<short name>":{"Data":bulletin},...}, on request history lists
// {"type":"<x>list_response","Data":[bulletins]}, then one increment per new bulletin
// {"type":...,"source":<short name>,"Data":bulletin}; any of these may come in a JSON array.

#include "adapters/base_adapter.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <deque>
#include <optional>

namespace lumaris {

// The internal source type of a short name (trimmed, any case; `_` and `-` interchangeable),
// or none for a name that is not one of the Talvo sub-sources.
std::optional<QString> resolve_talvo_internal_source(const QString& short_name);
// The short name in a snapshot member's name ("source:cenc", "SOURCE： jma-eew"), lower case;
// none when the name is not of that form.
std::optional<QString> talvo_snapshot_member_source(const QString& member_name);
// The short name a history list's type stands for (`cenclist_response` gives `cenc`).
QString talvo_list_short_name(const QString& type);

// The display time of a bulletin's origin time (originTime in epoch seconds or milliseconds,
// ISO texts with an offset, JMA texts in UTC+9, others as Beijing time); empty without one.
QString talvo_origin_time(const QJsonObject& bulletin, const QString& internal);
// Trimmed, line breaks and white-space runs made one blank; with `limit` > 0 a longer text
// is cut to limit - 3 characters and "...".
QString talvo_clean_text(const QString& text, qsizetype limit = 0);
QString talvo_localize_tsunami_level(const QString& level);
// A text not meant for display: empty, six or more digits, or 3-6 letters and up to 4 digits
// (a bulletin heading such as WEAK53).
bool talvo_is_product_code(const QString& text);

class TalvoProjectAdapter : public BaseAdapter {
public:
    explicit TalvoProjectAdapter(QString source_name = QStringLiteral("talvo"),
                                 QString source_url = QString());

    // A single frame's record, or the first record of a snapshot, history list or batch.
    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    bool has_parse_all_sources() const override { return true; }
    // Every record of a snapshot, history list or batch, in frame order; a single frame gives
    // at most one. A bulletin that fails costs only itself.
    QList<EventRecord> parse_all_sources(const QJsonValue& raw) override;

    // Entries kept by the reordering memory (bounded; see below).
    qsizetype remembered_warning_updates() const { return update_order_.size(); }

    static constexpr qsizetype kMaxRememberedWarnings = 512;

protected:
    // One bulletin through the parser of its internal type, without the enable check.
    virtual std::optional<EventRecord> parse_bulletin(const QJsonObject& bulletin,
                                                      const QString& internal,
                                                      const ConfigData& config) const;

private:
    struct Pass;

    QList<EventRecord> parse_value(const QJsonValue& value, bool first_only);
    void parse_object(const QJsonObject& frame, Pass& pass);
    void parse_snapshot(const QJsonObject& frame, Pass& pass);
    void parse_history_list(const QJsonObject& frame, const QString& type, Pass& pass);
    void parse_increment(const QJsonObject& frame, const QString& type, Pass& pass);
    // Parses one bulletin, catching its failure; true when a record came out.
    bool take(const QJsonObject& bulletin, const QString& internal, Pass& pass);
    // Stale warning updates become status-only records; newer ones are remembered.
    void order_check(EventRecord& record);
    void remember_origin(const QString& internal, const QString& display_time);

    // Highest warning update handed out per sub-source and event, oldest entries dropped
    // first, so a late lower update is not shown over a newer one.
    QHash<QString, int> highest_update_;
    std::deque<QString> update_order_;
    // Newest origin time handed out per sub-source (at most one per sub-source).
    QHash<QString, QDateTime> newest_origin_;
};

}  // namespace lumaris
