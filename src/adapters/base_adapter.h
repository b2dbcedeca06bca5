#pragma once

#include "config/config_data.h"
#include "record/event_record.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace lumaris {

// Turns one provider's frames into event records. Each connection has its own instance and
// hands it one frame at a time, on a worker thread; adapters never let an error escape.
class BaseAdapter {
public:
    BaseAdapter(QString source_name, QString source_url);
    virtual ~BaseAdapter();
    BaseAdapter(const BaseAdapter&) = delete;
    BaseAdapter& operator=(const BaseAdapter&) = delete;

    const QString& source_name() const { return source_name_; }
    const QString& source_url() const { return source_url_; }

    // One record, or nothing when the input is no bulletin. `raw` is a decoded JSON value.
    virtual std::optional<EventRecord> parse(const QJsonValue& raw) = 0;
    // The frame's text: decoded, then parse(). Text that is not JSON yields nothing.
    std::optional<EventRecord> parse_text(const QByteArray& text);

    // The record's type, or this adapter's default.
    virtual QString get_message_type(const EventRecord& record) const;
    virtual QString default_message_type() const { return QStringLiteral("report"); }

    // Reformats a time text without changing its zone; unchanged when nothing matches.
    static QString format_time(const QString& text, bool include_date = true);

    virtual QString get_organization_name() const;

    // Optional multi-record operations; callers ask first.
    virtual bool has_parse_all() const { return false; }
    virtual QList<EventRecord> parse_all(const QJsonValue& raw);
    virtual bool has_parse_all_sources() const { return false; }
    virtual QList<EventRecord> parse_all_sources(const QJsonValue& raw);
    virtual bool has_parse_single_item() const { return false; }
    virtual std::optional<EventRecord> parse_single_item(const QJsonObject& item);

    // ---- for polled sources (the HTTP poller asks before each request / after each parse)
    // Extra request headers (an access token); may block for a token request.
    virtual QList<std::pair<QByteArray, QByteArray>> request_headers() { return {}; }
    // The request's time-out in seconds, when the adapter needs another than the poller's.
    virtual std::optional<int> request_timeout_seconds() const { return std::nullopt; }
    // True once after a parse that dropped the body to have it parsed again next time
    // (a detail request failed): the poller then forgets the body's fingerprint.
    virtual bool take_retry_request() { return false; }

    // Route tag the acquisition layer may attach (how to dispatch this connection's frames).
    QString _manager_source_type;

protected:
    // The configuration as of this call (an immutable snapshot; safe on worker threads).
    std::shared_ptr<const ConfigData> config() const;
    QString log_prefix() const;

private:
    QString source_name_;
    QString source_url_;
};

}  // namespace lumaris
