#pragma once

#include "adapters/base_adapter.h"

#include <QJsonObject>

namespace lumaris {

// A user's own feed: a flat object, an object whose `Data` holds the bulletin, or arrays of
// either. Bulletins already in the record layout pass through; anything else is read as an
// early warning from a wide range of field names.
class CustomAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    bool has_parse_all() const override { return true; }
    QList<EventRecord> parse_all(const QJsonValue& raw) override;
    QString default_message_type() const override { return QStringLiteral("warning"); }

    // The origin time of a bulletin in the display zone; empty when it has none.
    static QString origin_time(const QJsonObject& bulletin);
    // "YYYY-MM-DD HH:MM:SS" for the first date and time in the text; the stripped text when
    // there is none.
    static QString normalize_time_text(const QString& text);

private:
    std::optional<EventRecord> parse_bulletin(const QJsonObject& object);
};

}  // namespace lumaris
