/*
 * Decodes a frame of JSON bytes to an object or array, retrying once after a text repair that
 * strips every control character and drops leading zeros from the number after an "updates" or
 * "Updates" key. A frame that fails both attempts gives nothing.
 */
#include "adapters/json_repair.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace lumaris {

QString sanitize_json_text(const QString& text) {
    static const QRegularExpression controls(QStringLiteral("[\\x{0000}-\\x{001F}]+"));
    static const QRegularExpression leading_zeros(
        QStringLiteral("(\"(?:updates|Updates)\"\\s*:\\s*)0+(\\d+)\\b"));
    QString s = text;
    s.remove(controls);
    // Example: "updates": 007 becomes "updates": 7, while a lone 0 stays, since at least one digit
    // must follow the zeros.
    s.replace(leading_zeros, QStringLiteral("\\1\\2"));
    return s;
}

std::optional<QJsonValue> decode_frame_json(const QByteArray& frame) {
    auto decode = [](const QByteArray& bytes) -> std::optional<QJsonValue> {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError || doc.isNull()) {
            return std::nullopt;
        }
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    };
    if (auto v = decode(frame)) {
        return v;
    }
    return decode(sanitize_json_text(QString::fromUtf8(frame)).toUtf8());
}

}  // namespace lumaris
