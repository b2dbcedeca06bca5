#pragma once

// WeJet (WHEWS): one aggregate WebSocket (/ws/all) pushing early warnings, earthquake reports
// of many networks, moment tensors, tsunami bulletins, JMA volcano bulletins, Chinese weather
// warnings and typhoons. Each business frame is {"Data": bulletin, "md5": ..., "source":
// short name}; the first connection gets one array with the latest frame of every source.

#include "adapters/base_adapter.h"
#include "config/provider_switches.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace lumaris {

// WHEWS_SOURCE_TO_INTERNAL and WHEWS_SOURCE_FLAG_FIELD live with the other parse-switch
// tables (config/provider_switches.h) and are read from there.

// Trimmed lower-case text of any value; empty for null, lists, objects and booleans.
QString normalize_whews_source(const QJsonValue& value);
// The internal source type of a short name (`jma-eew`, `JMA_EEW` and `jma_eew` all give
// `jma`), or none for a name WeJet does not send.
std::optional<QString> resolve_whews_internal_source(const QString& short_name);

// Texts of the tsunami parsers: trimmed with white-space runs made one blank; a report
// suffix " 第{n}报 {level}" after an organisation.
QString whews_clean_text(const QString& text);
QString whews_report_suffix(const QString& organization, const QJsonValue& count,
                            const QString& level);
// Overseas levels in Chinese ("Warning" gives 警报); unknown levels come back as received.
QString whews_localize_tsunami_level(const QString& level);

class WhewsAdapter : public BaseAdapter {
public:
    // The endpoint is the URL's last path segment (query removed, lower case), `all` when
    // there is none.
    explicit WhewsAdapter(QString source_name = QStringLiteral("whews_all"),
                          QString source_url = QString());

    // One frame, or the first record of an array.
    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    bool has_parse_all_sources() const override { return true; }
    // Every record of the first-connection array in array order (an element that fails is
    // skipped, the others still count); a single object gives at most one.
    QList<EventRecord> parse_all_sources(const QJsonValue& raw) override;

    const QString& endpoint() const { return endpoint_; }

    // The tsunami parsers, by internal type: `tsunami`; `ntwc`, `ptwc`, `incois`,
    // `cat_tsunami`, `cwa_tsunami`; `jma_tsunami`. Nothing without the bulletin's time.
    std::optional<EventRecord> parse_cn_tsunami(const QJsonObject& data) const;
    std::optional<EventRecord> parse_overseas_tsunami(const QJsonObject& data,
                                                      const QString& internal) const;
    std::optional<EventRecord> parse_jma_tsunami(const QJsonObject& data) const;

    // Skips of one array, counted so a replay of thousands of frames logs a summary line
    // rather than one line per frame.
    struct Skips {
        int unsupported = 0;
        int switched_off = 0;
        int unreadable = 0;
    };

protected:
    // One business frame through the dispatch steps. `skips` is given while an array is read.
    virtual std::optional<EventRecord> parse_frame(const QJsonObject& frame,
                                                   const ConfigData& config, Skips* skips) const;

private:
    QList<EventRecord> parse_array(const QJsonArray& frames, bool first_only);

    QString endpoint_;
};

// Display title of a Chinese weather warning: region and warning split at the first "发布"
// and joined by a blank; Hong Kong and Macao warnings get the prefix "【港澳气象预警】".
QString whews_weather_display_title(const QString& text);

// Organisation of an internal type: the catalogue's display name, else the type itself.
QString whews_organization(const QString& internal);

}  // namespace lumaris
