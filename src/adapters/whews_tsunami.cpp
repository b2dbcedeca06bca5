// The three kinds of WeJet tsunami bulletin: the nested bulletins of the Chinese tsunami
// warning centre, the flat bulletins of the overseas centres and the JMA tsunami warnings.

#include "adapters/bulletin_fields.h"
#include "adapters/tsunami_remarks.h"
#include "adapters/whews_adapter.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>

namespace lumaris {

namespace {

using L = QLatin1StringView;

// Log tag for the remarks that attach_tsunami_remarks adds from a detail page; in this file only
// parse_cn_tsunami passes it.
const QString kTsunamiTag = QStringLiteral("[WHEWS][海啸]");

// Fields shared by all three tsunami parsers. Each record is a report flagged is_tsunami, carries
// the caller's internal type as source_type and keeps the whole bulletin as raw_data. The caller
// then sets the rest.
void set_tsunami_core(EventRecord& r, const QString& internal, const QJsonObject& data) {
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("is_tsunami"), true);
    r.set(QStringLiteral("source_type"), internal);
    r.set(QStringLiteral("raw_data"), data);
}

// Ranks JMA's four warning kinds so parse_jma_tsunami can keep the most severe kind across areas.
// Any other text, including 津波情報 and an empty kind, ranks 0, which still beats the starting rank
// of -1 there.
int jma_kind_rank(const QString& kind) {
    if (kind == QStringLiteral("大津波警報")) {
        return 4;
    }
    if (kind == QStringLiteral("津波警報")) {
        return 3;
    }
    if (kind == QStringLiteral("津波注意報")) {
        return 2;
    }
    if (kind == QStringLiteral("津波予報")) {
        return 1;
    }
    return 0;
}

// Unlike jma_kind_rank, the table also names 津波情報. An unlisted kind comes back unchanged, so an
// empty top kind stays empty and the caller's emptiness checks still work.
QString jma_kind_display(const QString& kind) {
    static const QHash<QString, QString> names = {
        {QStringLiteral("大津波警報"), QStringLiteral("大海啸警报")},
        {QStringLiteral("津波警報"), QStringLiteral("海啸警报")},
        {QStringLiteral("津波注意報"), QStringLiteral("海啸注意报")},
        {QStringLiteral("津波予報"), QStringLiteral("海啸预报")},
        {QStringLiteral("津波情報"), QStringLiteral("海啸情报")},
    };
    return names.value(kind, kind);
}

// "…到達予想 2024-01-01 16:22:00" → "16:22": the hour and minute of a display time.
QString arrival_hour_minute(const QString& raw) {
    // The hour and minute are taken from the part after the first blank of the converted time.
    // When the converted text has no blank, the raw arrival text is shown instead.
    const QString shown = jst_to_display(raw);
    const qsizetype blank = shown.indexOf(QLatin1Char(' '));
    if (blank < 0) {
        return raw;
    }
    // Five characters after the blank, so a time part "16:22:00" gives "16:22"; a shorter time
    // part is kept whole.
    return shown.mid(blank + 1, 5);
}

// The descriptive maxHeightDesc wins as written. Otherwise maxHeight gets an "m" appended when
// none of the unit characters occurs in it, so "3" becomes "3m" while "3m" and "3ｍ" stay as they
// are. An area with neither gives empty, which leaves the previously kept height untouched in
// parse_jma_tsunami.
QString jma_area_height(const QJsonObject& area) {
    const QString desc = fields::text(area, L("maxHeightDesc"));
    if (!desc.isEmpty()) {
        return desc;
    }
    const QString height = fields::text(area, L("maxHeight"));
    if (height.isEmpty()) {
        return {};
    }
    static const QRegularExpression unit(QStringLiteral("[mｍメートル米]"),
                                         QRegularExpression::CaseInsensitiveOption);
    return unit.match(height).hasMatch() ? height : height + QLatin1Char('m');
}

}  // namespace

// Trims first, so no edge blank survives. Then every run of Unicode white space, line breaks
// included, becomes one blank: "  A\n\n  B " gives "A B".
QString whews_clean_text(const QString& text) {
    static const QRegularExpression white(QStringLiteral("\\s+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    QString out = text.trimmed();
    out.replace(white, QStringLiteral(" "));
    return out;
}

// Builds "<organisation> 第<n>报 <level>" and drops each empty piece: (X, 3, 警报) gives "X 第3报 警报",
// and (X, 0, "") gives just "X". A count that is neither a number nor a string adds no report
// number.
QString whews_report_suffix(const QString& organization, const QJsonValue& count,
                            const QString& level) {
    QString out = organization.trimmed();
    QString n;
    // Numbers are truncated toward zero, so 2.7 gives 第2报 and -0.4 gives nothing. NaN and infinity
    // add no number.
    if (count.isDouble() && std::isfinite(count.toDouble())) {
        const double whole = std::trunc(count.toDouble());
        if (whole != 0.0) {
            // Below 1e15 the truncated value converts exactly to qint64. Larger magnitudes use
            // values::text of the original count.
            n = std::abs(whole) < 1e15 ? QString::number(static_cast<qint64>(whole))
                                       : values::text(count);
        }
    } else if (count.isString()) {
        // A string count is trimmed first. " 3 " gives 3, "0" gives no number, and text that is
        // not an integer, such as "2.5" or "3a", is used as written.
        const QString s = count.toString().trimmed();
        bool ok = false;
        const qint64 v = s.toLongLong(&ok);
        if (ok && v != 0) {
            n = QString::number(v);
        } else if (!ok && !s.isEmpty()) {
            n = s;
        }
    }
    if (!n.isEmpty()) {
        out += QStringLiteral(" 第%1报").arg(n);
    }
    if (!level.trimmed().isEmpty()) {
        out += QLatin1Char(' ') + level.trimmed();
    }
    return out;
}

// Matching ignores case, blanks, underscores and hyphens: "WARNING" and " Cancel-led " both hit
// the table. A miss returns the trimmed original, so "Threat Level" (key "threatlevel") comes back
// unchanged.
QString whews_localize_tsunami_level(const QString& level) {
    static const QHash<QString, QString> table = {
        {QStringLiteral("information"), QStringLiteral("信息")},
        {QStringLiteral("info"), QStringLiteral("信息")},
        {QStringLiteral("advisory"), QStringLiteral("咨询")},
        {QStringLiteral("watch"), QStringLiteral("注意报")},
        {QStringLiteral("warning"), QStringLiteral("警报")},
        {QStringLiteral("alert"), QStringLiteral("警报")},
        {QStringLiteral("threat"), QStringLiteral("威胁")},
        {QStringLiteral("cancellation"), QStringLiteral("解除")},
        {QStringLiteral("cancel"), QStringLiteral("解除")},
        {QStringLiteral("cancelled"), QStringLiteral("解除")},
        {QStringLiteral("canceled"), QStringLiteral("解除")},
    };
    static const QRegularExpression strip(QStringLiteral("[\\s_\\-]"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    const QString trimmed = level.trimmed();
    const QString key = QString(trimmed).remove(strip).toLower();
    return table.value(key, trimmed);
}

// Chinese centre bulletins nest their parts in warningInfo, timeInfo, shockInfo and details. The
// time comes from shockInfo.shockTime, else timeInfo.alarmDate; with neither, no record is built.
// A missing member makes its object empty, so the reads below give empty text or the fields::
// defaults.
std::optional<EventRecord> WhewsAdapter::parse_cn_tsunami(const QJsonObject& data) const {
    const QJsonObject warning = fields::object(data, L("warningInfo"));
    const QJsonObject times = fields::object(data, L("timeInfo"));
    const QJsonObject shock = fields::object(data, L("shockInfo"));
    const QJsonObject details = fields::object(data, L("details"));
    QString time_raw = fields::text(shock, L("shockTime"));
    if (time_raw.isEmpty()) {
        time_raw = fields::text(times, L("alarmDate"));
    }
    if (time_raw.isEmpty()) {
        return std::nullopt;
    }
    const QString level = fields::text(warning, L("level"));
    QString organization = fields::text(warning, L("orgUnit"));
    if (organization.isEmpty()) {
        organization = whews_organization(QStringLiteral("tsunami"));
    }
    // The batch is passed as text, so whews_report_suffix takes its string path: "2" gives 第2报,
    // while "0" or an empty batch adds no number. The level is appended after it.
    organization =
        whews_report_suffix(organization, QJsonValue(fields::text(details, L("batch"))), level);
    QString title = fields::text(warning, L("title"));
    if (title.isEmpty()) {
        title = QStringLiteral("海啸信息");
    }
    const QString subtitle = fields::text(warning, L("subtitle"));
    // Without a placeName the subtitle stands in. That value feeds both the summary and
    // tsunami_place.
    QString place = fields::text(shock, L("placeName"));
    if (place.isEmpty()) {
        place = subtitle;
    }
    const QJsonArray forecasts = fields::list(data, L("forecasts"));
    const QString html_url = fields::text(details, L("htmlUrl"));
    const QString logo = fields::tsunami_logo_url(fields::text(details, L("logoUrl")), html_url);

    EventRecord r;
    set_tsunami_core(r, QStringLiteral("tsunami"), data);
    // place_name is the summary that fields::tsunami_summary builds from place, forecasts and
    // level, while tsunami_place below keeps the bare place.
    r.set(QStringLiteral("place_name"), fields::tsunami_summary(place, forecasts, level));
    r.set(QStringLiteral("shock_time"), cst_to_display(time_raw));
    r.set(QStringLiteral("organization"), organization);
    r.set(QStringLiteral("magnitude"), fields::number(shock, L("magnitude")));
    r.set(QStringLiteral("depth"), fields::number(shock, L("depth")));
    r.set(QStringLiteral("latitude"), fields::number(shock, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(shock, L("longitude")));
    // event_id prefers id and falls back to code, whereas tsunami_code always holds code alone.
    r.set(QStringLiteral("event_id"), fields::first_text(data, {L("id"), L("code")}));
    r.set(QStringLiteral("tsunami_code"), fields::text(data, L("code")));
    r.set(QStringLiteral("tsunami_warning_level"), level);
    r.set(QStringLiteral("tsunami_level"), level);
    r.set(QStringLiteral("tsunami_warning_title"), title);
    r.set(QStringLiteral("tsunami_warning_subtitle"), subtitle);
    r.set(QStringLiteral("tsunami_place"), place);
    r.set(QStringLiteral("tsunami_update_time"), fields::text(times, L("updateDate")));
    r.set(QStringLiteral("tsunami_alarm_time"), fields::text(times, L("alarmDate")));
    r.set(QStringLiteral("tsunami_forecasts"), forecasts);
    r.set(QStringLiteral("tsunami_water_level_monitoring"),
          fields::list(data, L("waterLevelMonitoring")));
    r.set(QStringLiteral("tsunami_maps"), fields::object(details, L("maps")));
    // Logo, detail link and page remarks are added only when present. Remarks need the html link,
    // so a bulletin without one gets none.
    if (!logo.isEmpty()) {
        r.set(QStringLiteral("logo_url"), logo);
    }
    if (!html_url.isEmpty()) {
        r.set(QStringLiteral("detail_url"), html_url);
        attach_tsunami_remarks(r, html_url, kTsunamiTag);
    }
    return r;
}

// Overseas bulletins are flat objects. Their time is shockTime, else issueTime; with neither there
// is no record. `internal` becomes source_type and chooses the organisation name.
std::optional<EventRecord> WhewsAdapter::parse_overseas_tsunami(const QJsonObject& data,
                                                                const QString& internal) const {
    const QString time_raw = fields::first_text(data, {L("shockTime"), L("issueTime")});
    if (time_raw.isEmpty()) {
        return std::nullopt;
    }
    const QString level_raw = fields::text(data, L("level"));
    const QString level = whews_localize_tsunami_level(level_raw);
    // Removes one leading "in", "near", "off", "off the", "offshore" or "offshore of" with the
    // blanks after it, then strips blanks, commas, periods and hyphens at both ends. "Off the
    // coast of X." gives "coast of X". If nothing remains, the raw place is kept.
    static const QRegularExpression leading_word(
        QStringLiteral("^(?:in|near|off(?:\\s+the)?|offshore(?:\\s+of)?)\\s+"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression edges(QStringLiteral("^[ ,.\\-]+|[ ,.\\-]+$"));
    const QString place_raw = fields::text(data, L("placeName"));
    QString place = place_raw;
    place.remove(leading_word);
    place.remove(edges);
    if (place.isEmpty()) {
        place = place_raw;
    }
    QString headline = whews_clean_text(fields::text(data, L("headline")));
    if (headline.isEmpty()) {
        headline = whews_clean_text(fields::text(data, L("title")));
    }

    EventRecord r;
    set_tsunami_core(r, internal, data);
    // Fallback order is place, then the localised level, then 海啸信息.
    r.set(QStringLiteral("place_name"), !place.isEmpty()   ? place
                                        : !level.isEmpty() ? level
                                                           : QStringLiteral("海啸信息"));
    r.set(QStringLiteral("shock_time"), cst_to_display(time_raw));
    // The report number comes from updates as received (number or string), and the level is the
    // localised one.
    r.set(QStringLiteral("organization"),
          whews_report_suffix(whews_organization(internal), data.value(L("updates")), level));
    r.set(QStringLiteral("magnitude"), fields::number(data, L("magnitude")));
    r.set(QStringLiteral("depth"), fields::number(data, L("depth")));
    r.set(QStringLiteral("latitude"), fields::number(data, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(data, L("longitude")));
    r.set(QStringLiteral("event_id"), fields::first_text(data, {L("eventId"), L("id")}));
    r.set(QStringLiteral("tsunami_level"), level);
    r.set(QStringLiteral("tsunami_warning_level"), level);
    // The level as received is kept beside the localised copies.
    r.set(QStringLiteral("tsunami_level_raw"), level_raw);
    r.set(QStringLiteral("tsunami_headline"), headline);
    r.set(QStringLiteral("tsunami_description"),
          whews_clean_text(fields::text(data, L("description"))));
    r.set(QStringLiteral("tsunami_instruction"),
          whews_clean_text(fields::text(data, L("instruction"))));
    r.set(QStringLiteral("tsunami_mag_type"), fields::text(data, L("magType")));
    // This converts issueTime on its own, even when shock_time came from shockTime.
    r.set(QStringLiteral("tsunami_issue_time"), cst_to_display(fields::text(data, L("issueTime"))));
    r.set(QStringLiteral("tsunami_bulletin_type"), fields::text(data, L("bulletinType")));
    r.set(QStringLiteral("tsunami_maps"), fields::object(data, L("maps")));
    // Each of the three link members is copied under its snake_case key only when it is non-empty.
    for (const auto& [from, to] :
         {std::pair{"capUrl", "cap_url"}, std::pair{"bulletinUrl", "bulletin_url"},
          std::pair{"detailUrl", "detail_url"}}) {
        const QString url = fields::text(data, L(from));
        if (!url.isEmpty()) {
            r.set(QString::fromLatin1(to), url);
        }
    }
    return r;
}

// JMA bulletins are timed by createTime alone, converted from Japan time; without it there is no
// record. A bulletin counts as cancelled when cancel is truthy or infoTypeName reads 取消.
std::optional<EventRecord> WhewsAdapter::parse_jma_tsunami(const QJsonObject& data) const {
    const QString time_raw = fields::text(data, L("createTime"));
    if (time_raw.isEmpty()) {
        return std::nullopt;
    }
    const QString info_type = fields::text(data, L("infoTypeName"));
    const bool cancel =
        values::truthy(data.value(L("cancel"))) || info_type == QStringLiteral("取消");
    // Only object entries of areas are kept. The same filtered list is stored as tsunami_areas.
    QJsonArray areas;
    for (const QJsonValue& a : fields::list(data, L("areas"))) {
        if (a.isObject()) {
            areas.append(a);
        }
    }
    // One pass over all areas gathers three things: the highest-ranked kind, a wave height and up
    // to eight "name(arrival)" items.
    QString top_kind;
    int top_rank = -1;
    QString height;
    int height_rank = -1;
    QStringList items;
    for (const QJsonValue& a : areas) {
        const QJsonObject area = a.toObject();
        // The area's warning kind in JMA's words (津波警報, ...).
        const QString kind = fields::first_text(area, {L("kind"), L("kindName"), L("grade")});
        const int rank = jma_kind_rank(kind);
        // The strict comparison lets the first area with the top rank set top_kind. When no kind
        // is ranked, the first area's kind still wins, because 0 beats -1.
        if (rank > top_rank) {
            top_rank = rank;
            top_kind = kind;
        }
        const QString h = jma_area_height(area);
        // The comparison uses >=, so a later area of equal rank replaces the height. Rank-3 areas
        // with 3m then 5m give 5m, and a following rank-2 area with 1m cannot replace it.
        if (!h.isEmpty() && rank >= height_rank) {
            height = h;
            height_rank = rank;
        }
        const QString name = fields::text(area, L("name"));
        // Nameless areas add no item, and items stop at eight. Ranking and height still see every
        // area.
        if (name.isEmpty() || items.size() >= 8) {
            continue;
        }
        QString eta;
        const QString arrival = fields::text(area, L("arrivalTime"));
        // The shown time is the arrival's hour and minute, else the area's condition text as
        // given. An area with neither is listed by name alone.
        eta = arrival.isEmpty() ? fields::text(area, L("condition")) : arrival_hour_minute(arrival);
        items << (eta.isEmpty() ? name : QStringLiteral("%1(%2)").arg(name, eta));
    }
    const QString top_display = jma_kind_display(top_kind);
    // A cancellation sets the level to 解除 whatever kinds the areas carry.
    const QString level = cancel ? QStringLiteral("解除") : top_display;
    // The line reads "<kind> 预计浪高约<height>。<items joined by 、>". For top kind 津波警報, height 3m and
    // items A(16:22) and B, it gives "海啸警报 预计浪高约3m。A(16:22)、B". The trim drops the trailing blank
    // when only a kind was written.
    QString line;
    if (cancel) {
        line = QStringLiteral("解除 ");
    } else if (!top_display.isEmpty()) {
        line = top_display + QLatin1Char(' ');
    }
    if (!height.isEmpty()) {
        line += QStringLiteral("预计浪高约%1。").arg(height);
    }
    line += items.join(QStringLiteral("、"));
    line = line.trimmed();
    const QString headline = whews_clean_text(fields::text(data, L("headline")));
    const QString title = whews_clean_text(fields::text(data, L("title")));
    // With no kind, height or item, the headline, then the title, then 海啸信息 is used.
    if (line.isEmpty()) {
        line = !headline.isEmpty() ? headline
               : !title.isEmpty()  ? title
                                   : QStringLiteral("海啸信息");
    }

    EventRecord r;
    set_tsunami_core(r, QStringLiteral("jma_tsunami"), data);
    r.set(QStringLiteral("place_name"), line);
    r.set(QStringLiteral("shock_time"), jst_to_display(time_raw));
    // When the level is empty, because nothing was ranked or displayed, infoTypeName stands in as
    // the suffix level. The report number comes from updates.
    r.set(QStringLiteral("organization"),
          whews_report_suffix(whews_organization(QStringLiteral("jma_tsunami")),
                              data.value(L("updates")), level.isEmpty() ? info_type : level));
    // These bulletins give no epicentre, so magnitude, depth and coordinates are set to zero.
    r.set(QStringLiteral("magnitude"), 0);
    r.set(QStringLiteral("depth"), 0);
    r.set(QStringLiteral("latitude"), 0);
    r.set(QStringLiteral("longitude"), 0);
    r.set(QStringLiteral("event_id"), fields::text(data, L("id")));
    r.set(QStringLiteral("tsunami_cancel"), cancel);
    r.set(QStringLiteral("tsunami_headline"), headline);
    r.set(QStringLiteral("tsunami_title"), title);
    r.set(QStringLiteral("tsunami_info_type"), info_type);
    r.set(QStringLiteral("tsunami_level"), level);
    r.set(QStringLiteral("tsunami_warning_level"), level);
    r.set(QStringLiteral("tsunami_areas"), areas);
    return r;
}

}  // namespace lumaris
