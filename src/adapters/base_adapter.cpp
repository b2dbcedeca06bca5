/*
 * Common adapter behaviour. parse_text decodes a frame's bytes as JSON and hands the resulting
 * object or array to the subclass's parse, logging and swallowing any std::exception so that a bad
 * frame yields nothing. format_time normalises three date-time layouts, and the organisation name
 * comes from the configuration, falling back to the source name. The optional multi-record
 * operations return empty results by default.
 */
#include "adapters/base_adapter.h"

#include "base/logger.h"
#include "config/current_config.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>

namespace lumaris {

BaseAdapter::BaseAdapter(QString source_name, QString source_url)
    : source_name_(std::move(source_name)), source_url_(std::move(source_url)) {}

BaseAdapter::~BaseAdapter() = default;

std::shared_ptr<const ConfigData> BaseAdapter::config() const {
    return current_config();
}

QString BaseAdapter::log_prefix() const {
    return QStringLiteral("[%1]").arg(source_name_);
}

std::optional<EventRecord> BaseAdapter::parse_text(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // Both a syntax error and a null document end here with a debug log, so text that is not JSON
    // never reaches parse.
    if (error.error != QJsonParseError::NoError || doc.isNull()) {
        get_logger().debug(QStringLiteral("%1 非 JSON 数据，已忽略").arg(log_prefix()));
        return std::nullopt;
    }
    // Only std::exception and its subclasses are caught here; parse always receives either an
    // object or an array.
    try {
        return parse(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
    } catch (const std::exception& e) {
        get_logger().error(
            QStringLiteral("%1 解析失败: %2").arg(log_prefix(), QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

QString BaseAdapter::get_message_type(const EventRecord& record) const {
    // A blank or missing type falls back to default_message_type, which is "report" unless a
    // subclass overrides it.
    const QString t = record.text(QStringLiteral("type")).trimmed();
    return t.isEmpty() ? default_message_type() : t;
}

QString BaseAdapter::format_time(const QString& text, bool include_date) {
    // The accepted layouts; an offset is dropped, never applied.
    static const QRegularExpression layouts[] = {
        QRegularExpression(QStringLiteral(
            "^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})(?:\\.\\d{1,6})?$")),
        QRegularExpression(
            QStringLiteral("^(\\d{4})/(\\d{2})/(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})$")),
        QRegularExpression(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})"
                                          "(?:\\.\\d{1,6})?(?:Z|[+-]\\d{2}:?\\d{2})?$")),
    };
    // The first layout that matches decides the result. The third layout accepts a T separator,
    // fractional seconds and Z or an offset, and it is rewritten with a space and without them. A
    // text whose digits match but whose month is 13 fails isValid and comes back unchanged.
    try {
        for (const QRegularExpression& re : layouts) {
            const QRegularExpressionMatch m = re.match(text);
            if (!m.hasMatch()) {
                continue;
            }
            const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
            const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
            if (!date.isValid() || !time.isValid()) {
                return text;
            }
            return include_date
                       ? QDateTime(date, time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                       : time.toString(QStringLiteral("HH:mm:ss"));
        }
    } catch (...) {
    }
    return text;
}

QString BaseAdapter::get_organization_name() const {
    // Any std::exception thrown by the configuration lookup falls back to the bare source name.
    try {
        return ConfigData::get_organization_name(source_name_);
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("获取机构名称失败: %1 (%2)")
                               .arg(QString::fromUtf8(e.what()), source_name_));
        return source_name_;
    }
}

// Empty defaults that go with has_parse_all and its siblings returning false.
QList<EventRecord> BaseAdapter::parse_all(const QJsonValue& /*raw*/) {
    return {};
}

QList<EventRecord> BaseAdapter::parse_all_sources(const QJsonValue& /*raw*/) {
    return {};
}

std::optional<EventRecord> BaseAdapter::parse_single_item(const QJsonObject& /*item*/) {
    return std::nullopt;
}

}  // namespace lumaris
