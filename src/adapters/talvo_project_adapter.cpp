/*
 * Turns Talvo frames, given as JSON text or decoded JSON, into EventRecords. parse_value decodes
 * text and builds a Pass holding the settings and the set of switched-on internal types, both read
 * once per call. It then sends each object, by its "type", to the snapshot ("all"), history-list
 * (…list_response) or increment handler. Each handler maps a short name to an internal type, skips
 * unknown and switched-off ones, and hands the bulletin to take, which picks a parser by type
 * family. Across calls the adapter keeps the newest origin time per internal type and the highest
 * update number per warning, and marks records that fall behind these as _parse_status_only.
 */
#include "adapters/talvo_project_adapter.h"

#include "adapters/bulletin_fields.h"
#include "adapters/json_repair.h"
#include "adapters/whews_adapter.h"
#include "base/logger.h"
#include "config/source_catalog.h"
#include "pipeline/place_names.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

namespace lumaris {

namespace {

using L = QLatin1StringView;

// Short names longer than this are junk; logs show at most this much of them.
constexpr qsizetype kMaxShortName = 64;
// A batch this long is unusual enough to be worth a line of its own.
constexpr qsizetype kLargeBatch = 2000;

// Turns the exception text from UTF-8 into a QString for the log lines below.
QString what(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Frames of these types carry no bulletin: parse_object drops them, and parse_increment never uses
// one as a short name.
bool is_control_type(const QString& type) {
    return type == QLatin1String("heartbeat") || type == QLatin1String("ping") ||
           type == QLatin1String("pong") || type == QLatin1String("error");
}

// Truth as the service means it: any non-empty text (also "0") counts.
bool present_truthy(const QJsonValue& v) {
    // Null and Undefined fall to default and count as false. So the number 0 is false, but the
    // text "0" is true.
    switch (v.type()) {
        case QJsonValue::Bool:
            return v.toBool();
        case QJsonValue::Double:
            return v.toDouble() != 0.0;
        case QJsonValue::String:
            return !v.toString().isEmpty();
        case QJsonValue::Array:
            return !v.toArray().isEmpty();
        case QJsonValue::Object:
            return !v.toObject().isEmpty();
        default:
            return false;
    }
}

// A whole number or integer text; none for anything else.
std::optional<int> as_int(const QJsonValue& v) {
    // Only whole, finite numbers within the int range convert. For example, 3.0 gives 3, while 3.5
    // and 3e10 give none.
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d) && std::floor(d) == d && std::abs(d) <= 2147483647.0) {
            return static_cast<int>(d);
        }
        return std::nullopt;
    }
    if (v.isString()) {
        bool ok = false;
        // Text is trimmed before conversion, so " 12 " gives 12. "12.0" fails toInt and gives
        // none.
        const int n = v.toString().trimmed().toInt(&ok);
        return ok ? std::optional<int>(n) : std::nullopt;
    }
    return std::nullopt;
}

// The first truthy member as a whole number.
std::optional<int> update_count(const QJsonObject& o, std::initializer_list<L> keys) {
    // The first truthy key decides, even when it is not an integer. For example, number "abc"
    // stops the search and gives none without trying updates. Number 0 is not truthy, so the next
    // key is tried.
    for (const L key : keys) {
        const QJsonValue v = o.value(key);
        if (present_truthy(v)) {
            return as_int(v);
        }
    }
    return std::nullopt;
}

// The key's text with surrounding whitespace removed.
QString text_of(const QJsonObject& o, L key) {
    return values::text(o.value(key)).trimmed();
}

// A limit of 0, the default, leaves the text uncut, because talvo_clean_text only shortens text
// when limit > 3.
QString clean(const QJsonObject& o, L key, qsizetype limit = 0) {
    return talvo_clean_text(values::text(o.value(key)), limit);
}

// Internal types that parse_bulletin sends to parse_warning. The set is built once, on first use.
const QSet<QString>& warning_types() {
    static const QSet<QString> s = {QStringLiteral("sa"),        QStringLiteral("cea"),
                                    QStringLiteral("cea-pr"),    QStringLiteral("jma"),
                                    QStringLiteral("early_est"), QStringLiteral("cwa-eew"),
                                    QStringLiteral("kma-eew")};
    return s;
}

// Internal types that parse_bulletin sends to parse_tsunami.
const QSet<QString>& tsunami_types() {
    static const QSet<QString> s = {QStringLiteral("tsunami"), QStringLiteral("cwa_tsunami"),
                                    QStringLiteral("jma_tsunami"), QStringLiteral("usgs_tsunami")};
    return s;
}

// talvo_origin_time passes times of these internal types to jst_to_display.
bool is_jma_family(const QString& internal) {
    return internal == QLatin1String("jma") || internal == QLatin1String("jma_eq") ||
           internal == QLatin1String("jma_tsunami") || internal == QLatin1String("jma_volcano");
}

// Short name -> internal type, for the 53 sub-sources.
const QHash<QString, QString>& short_names() {
    // Built once from TALVO_SUB_SOURCE_SPECS. Because QHash::insert replaces, a repeated short
    // name keeps the last row's type.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
            t.insert(QString::fromUtf16(row.short_name), QString::fromUtf16(row.internal_type));
        }
        return t;
    }();
    return table;
}

// Position of an internal type in the catalogue.
qsizetype catalogue_rank(const QString& internal) {
    // Row index per internal type, built once. A type that is not in the catalogue gets
    // ranks.size(), which sorts it after every known type. For example, with three rows an unknown
    // type gets rank 3.
    static const QHash<QString, qsizetype> ranks = [] {
        QHash<QString, qsizetype> r;
        qsizetype i = 0;
        for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
            r.insert(QString::fromUtf16(row.internal_type), i++);
        }
        return r;
    }();
    return ranks.value(internal, ranks.size());
}

// Falls back to the internal type name itself when the lookup gives empty text or throws, so the
// result is empty only when internal is empty.
QString organization_of(const QString& internal) {
    try {
        const QString name = ConfigData::get_organization_name(internal);
        return name.isEmpty() ? internal : name;
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("[Talvo] 获取机构名称失败: ") + what(e));
        return internal;
    }
}

QString repaired(const QString& place, double lat, double lon, const QString& internal,
                 bool warning, const ConfigData& config) {
    // Coordinates of exactly (0, 0) are taken to mean no position, so the place is returned
    // unchanged and no repair is tried.
    if (lat == 0.0 && lon == 0.0) {
        return place;
    }
    return repair_adapter_place_name(place, lat, lon, internal, warning, config.translation_config,
                                     QStringLiteral("[Talvo] 地名修正失败: "));
}

// The Chinese place of a Korean bulletin: its own, else the Korean table's by coordinates.
QString korean_zh_name(const QJsonObject& b, double lat, double lon, const ConfigData& config) {
    const QString own = text_of(b, L("placename_zh"));
    if (!own.isEmpty()) {
        return own;
    }
    if ((lat == 0.0 && lon == 0.0) || !should_apply_place_name_fix(config.translation_config)) {
        return {};
    }
    try {
        const std::shared_ptr<RegionNameFixer> fixer = get_kma_region_fixer();
        if (fixer && fixer->is_supported()) {
            return fixer->lookup_zh_name(lat, lon).value_or(QString()).trimmed();
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("[Talvo] KMA placename_zh 查表失败: ") + what(e));
    }
    return {};
}

void set_common(EventRecord& r, const QString& type, const QString& internal,
                const QJsonObject& b) {
    r.set(QStringLiteral("type"), type);
    r.set(QStringLiteral("source_type"), internal);
    r.set(QStringLiteral("raw_data"), b);
    r.set(QStringLiteral("talvo"), true);
}

void set_position(EventRecord& r, const QJsonObject& b) {
    r.set(QStringLiteral("magnitude"), fields::number(b, L("magnitude")));
    r.set(QStringLiteral("latitude"), fields::number(b, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(b, L("longitude")));
    r.set(QStringLiteral("depth"), fields::number(b, L("depth")));
}

// ---------------------------------------------------------------- early warnings

std::optional<EventRecord> parse_warning(const QJsonObject& b, const QString& internal,
                                         const ConfigData& config) {
    // The kma and jma flags decide which extra fields are copied near the end of this function.
    const bool kma = internal == QLatin1String("kma-eew");
    const bool jma = internal == QLatin1String("jma");
    const double lat = fields::number(b, L("latitude"));
    const double lon = fields::number(b, L("longitude"));
    QString place = fields::first_text(b, {L("placeName"), L("place_name"), L("location")});
    QString zh;
    if (kma) {
        zh = korean_zh_name(b, lat, lon, config);
    }
    // A Chinese name, when found, replaces the place outright and skips the coordinate repair.
    place = !zh.isEmpty() ? zh : repaired(place, lat, lon, internal, true, config);
    const QString shock_time = talvo_origin_time(b, internal);
    // At least a place or an origin time is needed. Without either, the result is none, and take
    // reports the bulletin as not taken without counting a failure.
    if (place.isEmpty() && shock_time.isEmpty()) {
        return std::nullopt;
    }

    EventRecord r;
    set_common(r, QStringLiteral("warning"), internal, b);
    set_position(r, b);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), organization_of(internal));
    r.set(QStringLiteral("event_id"), fields::first_text(b, {L("id"), L("eventId")}));
    if (!zh.isEmpty()) {
        r.set(QStringLiteral("placename_zh"), zh);
    }
    // The update count is read from number, updates or serial; order_check later compares it
    // across frames.
    if (const std::optional<int> n = update_count(b, {L("number"), L("updates"), L("serial")})) {
        r.set(QStringLiteral("updates"), *n);
    }
    // Intensity comes from intensity, then epiIntensity, and for kma-eew last from maxMMI.
    QString intensity = fields::intensity_text(b.value(L("intensity")));
    if (intensity.isEmpty()) {
        intensity = fields::intensity_text(b.value(L("epiIntensity")));
    }
    if (intensity.isEmpty() && kma) {
        intensity = fields::intensity_text(b.value(L("maxMMI")));
    }
    if (!intensity.isEmpty()) {
        r.set(QStringLiteral("intensity"), intensity);
    }
    const QJsonValue is_cancel = b.value(L("isCancel"));
    const QJsonValue cancel = b.value(L("cancel"));
    // The cancel flag is set only when isCancel or cancel is present and not null. It is true if
    // either one is truthy. For example, isCancel false with cancel "0" gives true, because any
    // non-empty text counts.
    const bool has_is_cancel = !is_cancel.isUndefined() && !is_cancel.isNull();
    const bool has_cancel = !cancel.isUndefined() && !cancel.isNull();
    if (has_is_cancel || has_cancel) {
        r.set(QStringLiteral("cancel"), present_truthy(is_cancel) || present_truthy(cancel));
    }
    // Only cea-pr bulletins carry a province.
    if (internal == QLatin1String("cea-pr")) {
        const QString province = text_of(b, L("province"));
        if (!province.isEmpty()) {
            r.set(QStringLiteral("province"), province);
        }
    }
    if (kma) {
        const QString info = text_of(b, L("infoTypeName"));
        if (!info.isEmpty()) {
            r.set(QStringLiteral("info_type"), info);
        }
        // For kma-eew, isWarn is stored as a boolean; the jma branch below copies the raw value
        // instead.
        if (b.contains(L("isWarn"))) {
            r.set(QStringLiteral("isWarn"), present_truthy(b.value(L("isWarn"))));
        }
        if (const std::optional<int> phase = as_int(b.value(L("phase")))) {
            r.set(QStringLiteral("phase"), *phase);
        }
        // max_mmi is stored as an integer when as_int accepts it, and otherwise as the raw value
        // unchanged.
        if (b.contains(L("maxMMI"))) {
            const QJsonValue mmi = b.value(L("maxMMI"));
            const std::optional<int> n = as_int(mmi);
            r.set(QStringLiteral("max_mmi"), n ? QJsonValue(*n) : mmi);
        }
        QJsonArray areas;
        // Each area is stored as trimmed text, and empty entries are dropped.
        for (const QJsonValue& a : b.value(L("maxIntensityArea")).toArray()) {
            const QString t = values::text(a).trimmed();
            if (!t.isEmpty()) {
                areas.append(t);
            }
        }
        if (!areas.isEmpty()) {
            r.set(QStringLiteral("affected_areas"), areas);
        }
    }
    if (jma) {
        if (b.contains(L("isWarn"))) {
            r.set(QStringLiteral("isWarn"), b.value(L("isWarn")));
        }
        // These keys are copied as they are. isCancel therefore appears both raw and as the
        // boolean "cancel" set above.
        for (const char* key : {"infoTypeName", "isFinal", "isCancel", "isTraining", "isPLUM"}) {
            if (b.contains(L(key))) {
                r.set(QString::fromLatin1(key), b.value(L(key)));
            }
        }
        // warnArea is used first, then wolfx_warn_areas. Either way the list is stored under
        // wolfx_warn_areas.
        QJsonArray areas = b.value(L("warnArea")).toArray();
        if (areas.isEmpty()) {
            areas = b.value(L("wolfx_warn_areas")).toArray();
        }
        if (!areas.isEmpty()) {
            r.set(QStringLiteral("wolfx_warn_areas"), areas);
        }
    }
    return r;
}

// ---------------------------------------------------------------- earthquake reports

std::optional<EventRecord> parse_report(const QJsonObject& b, const QString& internal,
                                        const ConfigData& config) {
    // A kma report keeps its place text unrepaired, and its Chinese name is added separately
    // below.
    const bool kma = internal == QLatin1String("kma");
    const double lat = fields::number(b, L("latitude"));
    const double lon = fields::number(b, L("longitude"));
    QString place = fields::first_text(b, {L("placeName"), L("title")});
    if (!kma) {
        place = repaired(place, lat, lon, internal, false, config);
    }
    const QString shock_time = talvo_origin_time(b, internal);
    if (place.isEmpty() && shock_time.isEmpty()) {
        return std::nullopt;
    }
    QString event_id = fields::first_text(b, {L("id"), L("eventId")});
    // Without an id, the key is built from the type and the time. For example, type kma with shock
    // time T gives "kma:T". With an empty time this gives just "kma:".
    if (event_id.isEmpty()) {
        event_id = internal + QLatin1Char(':') + shock_time;
    }

    EventRecord r;
    set_common(r, QStringLiteral("report"), internal, b);
    set_position(r, b);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), organization_of(internal));
    r.set(QStringLiteral("event_id"), event_id);
    if (kma) {
        const QString zh = korean_zh_name(b, lat, lon, config);
        if (!zh.isEmpty()) {
            r.set(QStringLiteral("placename_zh"), zh);
        }
    }
    const QString info = text_of(b, L("infoTypeName"));
    if (!info.isEmpty()) {
        r.set(QStringLiteral("info_type"), info);
    }
    // Intensity comes from intensity, then maxIntensity.
    QString intensity = fields::intensity_text(b.value(L("intensity")));
    if (intensity.isEmpty()) {
        intensity = fields::intensity_text(b.value(L("maxIntensity")));
    }
    if (!intensity.isEmpty()) {
        r.set(QStringLiteral("intensity"), intensity);
    }
    // The intensityAreas array is copied as is; an empty or missing array is left out.
    const QJsonArray areas = b.value(L("intensityAreas")).toArray();
    if (!areas.isEmpty()) {
        r.set(QStringLiteral("intensity_areas"), areas);
    }
    return r;
}

// ---------------------------------------------------------------- weather

std::optional<EventRecord> parse_weather(const QJsonObject& b) {
    // An empty object gives nothing.
    if (b.isEmpty()) {
        return std::nullopt;
    }
    // The headline falls back to the title, and the title falls back to the headline. So when only
    // one of them is given, both end up the same text.
    const QString title_text = clean(b, L("title"));
    QString headline = clean(b, L("headline"));
    if (headline.isEmpty()) {
        headline = title_text;
    }
    const QString title = title_text.isEmpty() ? headline : title_text;
    QString event_id = fields::first_text(b, {L("id"), L("eventId")});
    // The fallback id uses the raw originTime text only, not the other time keys that
    // talvo_origin_time may use.
    if (event_id.isEmpty() && !headline.isEmpty()) {
        event_id = headline + QLatin1Char('_') + values::text(b.value(L("originTime")));
    }
    const QString display = whews_weather_display_title(headline.isEmpty() ? title : headline);
    const QString shock_time = talvo_origin_time(b, QStringLiteral("weatheralarm"));
    // At least a display title or an origin time is needed.
    if (display.isEmpty() && shock_time.isEmpty()) {
        return std::nullopt;
    }
    // The shown text falls back to the cleaned title when whews_weather_display_title gives
    // nothing.
    const QString shown = display.isEmpty() ? title : display;

    EventRecord r;
    // Weather records all share the internal type weatheralarm and have zero magnitude and depth.
    set_common(r, QStringLiteral("weather"), QStringLiteral("weatheralarm"), b);
    r.set(QStringLiteral("magnitude"), 0);
    r.set(QStringLiteral("depth"), 0);
    r.set(QStringLiteral("latitude"), fields::number(b, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(b, L("longitude")));
    r.set(QStringLiteral("place_name"), shown);
    r.set(QStringLiteral("title"), shown);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), organization_of(QStringLiteral("weatheralarm")));
    // The description is cut to 120 characters, counting the "..." that is added.
    r.set(QStringLiteral("description"), clean(b, L("description"), 120));
    r.set(QStringLiteral("warning_type"), text_of(b, L("type")));
    r.set(QStringLiteral("event_id"), event_id);
    return r;
}

// ---------------------------------------------------------------- tsunami

QString tsunami_unit(const QString& unit) {
    // Maps an orgUnit value to the organization text shown for it. Units not in the table give
    // empty text, so the caller falls back.
    static const QHash<QString, QString> table = {
        {QStringLiteral("NTWC"), QStringLiteral("美国国家海啸预警中心 (NTWC)")},
        {QStringLiteral("PTWC"), QStringLiteral("太平洋海啸预警中心 (PTWC)")},
        {QStringLiteral("NWS"), QStringLiteral("美国国家气象局 (NWS)")},
        {QStringLiteral("気象庁"), QStringLiteral("日本气象厅海啸预警")},
        {QStringLiteral("氣象署"), QStringLiteral("台湾气象署海啸信息")},
        {QStringLiteral("中央氣象署"), QStringLiteral("台湾气象署海啸信息")},
    };
    return table.value(unit);
}

std::optional<EventRecord> parse_tsunami(const QJsonObject& b, const QString& internal,
                                         const ConfigData& config) {
    // An empty object gives nothing.
    if (b.isEmpty()) {
        return std::nullopt;
    }
    const QString shock_time = talvo_origin_time(b, internal);
    const QString title = clean(b, L("title"));
    const QString level_raw = text_of(b, L("level"));
    const QString level = talvo_localize_tsunami_level(level_raw);
    // The place is taken from place, then placeName. Failing that, it is the title part after the
    // first middle dot (U+00B7): for example, "A·B" gives "B". A title without a dot is used whole
    // unless it looks like a product code.
    QString place = clean(b, L("place"));
    if (place.isEmpty()) {
        place = clean(b, L("placeName"));
    }
    if (place.isEmpty() && !title.isEmpty()) {
        const qsizetype dot = title.indexOf(QChar(0x00B7));
        if (dot >= 0) {
            place = title.mid(dot + 1).trimmed();
        } else if (!talvo_is_product_code(title)) {
            place = title;
        }
    }
    const QString headline = clean(b, L("headline"));
    const QString description = clean(b, L("description"), 220);
    const QString area = clean(b, L("area"), 200);
    // The bulletin is dropped only when time, title, place and description are all empty.
    if (shock_time.isEmpty() && title.isEmpty() && place.isEmpty() && description.isEmpty()) {
        return std::nullopt;
    }
    // Unlike warnings, serial is not read here.
    const std::optional<int> count = update_count(b, {L("number"), L("updates")});
    const QString unit = text_of(b, L("orgUnit"));
    QString organization = tsunami_unit(unit);
    if (organization.isEmpty()) {
        organization = organization_of(internal);
    }
    // organization_of gives the internal type name when it has no name, so this branch is reached
    // only when internal is empty.
    if (organization.isEmpty()) {
        organization = unit.isEmpty() ? QStringLiteral("海啸预警") : unit;
    }
    // The count and level are appended and the result is trimmed. For example, organization O with
    // count 3 and level L becomes "O 第3报 L".
    if (count) {
        organization += QStringLiteral(" 第%1报").arg(*count);
    }
    if (!level.isEmpty()) {
        organization += QLatin1Char(' ') + level;
    }
    organization = organization.trimmed();
    // Only usgs_tsunami places are repaired, and an empty repair result keeps the original place.
    if (internal == QLatin1String("usgs_tsunami") && !place.isEmpty()) {
        const QString fixed = repaired(place, fields::number(b, L("latitude")),
                                       fields::number(b, L("longitude")), internal, false, config);
        if (!fixed.isEmpty()) {
            place = fixed;
        }
    }
    // A headline that looks like a product code is stored as tsunami_product_code and blanked in
    // tsunami_headline. talvo_is_product_code is also true for empty text, hence the non-empty
    // check below.
    const bool headline_is_code = talvo_is_product_code(headline);

    EventRecord r;
    set_common(r, QStringLiteral("report"), internal, b);
    set_position(r, b);
    r.set(QStringLiteral("is_tsunami"), true);
    // The place falls back to the level, then to a fixed label.
    r.set(QStringLiteral("place_name"),
          !place.isEmpty() ? place : (!level.isEmpty() ? level : QStringLiteral("海啸信息")));
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("organization"), organization);
    r.set(QStringLiteral("event_id"), text_of(b, L("id")));
    // The same localized level is stored under both keys.
    r.set(QStringLiteral("tsunami_level"), level);
    r.set(QStringLiteral("tsunami_warning_level"), level);
    r.set(QStringLiteral("tsunami_level_raw"), level_raw);
    r.set(QStringLiteral("tsunami_headline"), headline_is_code ? QString() : headline);
    r.set(QStringLiteral("tsunami_description"), description);
    r.set(QStringLiteral("tsunami_warning_title"), title);
    if (!area.isEmpty()) {
        r.set(QStringLiteral("tsunami_area"), area);
    }
    if (!headline.isEmpty() && headline_is_code) {
        r.set(QStringLiteral("tsunami_product_code"), headline);
    }
    const QString url = fields::first_text(b, {L("htmlUrl"), L("url")});
    if (!url.isEmpty()) {
        r.set(QStringLiteral("detail_url"), url);
    }
    // A telegram is stored only when truthy, as trimmed text.
    if (present_truthy(b.value(L("telegram")))) {
        r.set(QStringLiteral("telegram"), text_of(b, L("telegram")));
    }
    return r;
}

// ---------------------------------------------------------------- volcano

std::optional<EventRecord> parse_volcano(const QJsonObject& b, const QString& internal) {
    // An empty object gives nothing.
    if (b.isEmpty()) {
        return std::nullopt;
    }
    // The volcano name comes from title, then volcanoName.
    QString volcano = clean(b, L("title"));
    if (volcano.isEmpty()) {
        volcano = clean(b, L("volcanoName"));
    }
    const QString headline = clean(b, L("headline"));
    // The description comes from description, then observation, then the headline. It is cut to
    // 200 characters only after the fallback, since clean was called with no limit.
    QString description = clean(b, L("description"));
    if (description.isEmpty()) {
        description = clean(b, L("observation"));
    }
    if (description.isEmpty()) {
        description = headline;
    }
    description = talvo_clean_text(description, 200);
    // The bulletin is dropped only when volcano name, headline and description are all empty.
    if (volcano.isEmpty() && headline.isEmpty() && description.isEmpty()) {
        return std::nullopt;
    }
    const QString color = text_of(b, L("colorCode"));
    const QString alert = text_of(b, L("alertLevel"));
    QString organization = organization_of(internal);
    // Only usgs_volcano adds the observatory and colour/alert, then trims spaces and slashes from
    // both ends. For example, organization O with colour C and no alert gives "O C/", which trims
    // to "O C". Separators in the middle stay.
    if (internal == QLatin1String("usgs_volcano")) {
        const QString observatory = text_of(b, L("observatory"));
        if (!observatory.isEmpty()) {
            organization += QStringLiteral(" (%1)").arg(observatory);
        }
        if (!color.isEmpty() || !alert.isEmpty()) {
            organization += QLatin1Char(' ') + color + QLatin1Char('/') + alert;
        }
        qsizetype from = 0;
        qsizetype to = organization.size();
        auto strip = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('/'); };
        while (from < to && strip(organization.at(from))) {
            ++from;
        }
        while (to > from && strip(organization.at(to - 1))) {
            --to;
        }
        organization = organization.mid(from, to - from);
    }
    // Without a headline, the title comes from the alert level, then the colour code, then a fixed
    // label.
    QString title = headline;
    if (title.isEmpty()) {
        title = !alert.isEmpty()   ? QStringLiteral("警戒级别 ") + alert
                : !color.isEmpty() ? color
                                   : QStringLiteral("火山情报");
    }

    EventRecord r;
    set_common(r, QStringLiteral("volcano"), internal, b);
    r.set(QStringLiteral("title"), title);
    r.set(QStringLiteral("volcano"), volcano);
    r.set(QStringLiteral("description"), description);
    r.set(QStringLiteral("name"), organization);
    r.set(QStringLiteral("organization"), organization);
    r.set(QStringLiteral("shock_time"), talvo_origin_time(b, internal));
    // The place falls back to the title when there is no volcano name.
    r.set(QStringLiteral("place_name"), volcano.isEmpty() ? title : volcano);
    r.set(QStringLiteral("event_id"), text_of(b, L("id")));
    r.set(QStringLiteral("latitude"), fields::number(b, L("latitude")));
    r.set(QStringLiteral("longitude"), fields::number(b, L("longitude")));
    return r;
}

// The internal types whose parse switches are on (an empty set when they cannot be read).
QSet<QString> enabled_set(const ConfigData& config) {
    QSet<QString> out;
    try {
        for (const TalvoSubSourceSpec& row : TALVO_SUB_SOURCE_SPECS()) {
            const QString internal = QString::fromUtf16(row.internal_type);
            if (talvo_internal_enabled(config, internal)) {
                out.insert(internal);
            }
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("[Talvo] 读取子源开关失败: ") + what(e));
        return {};
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- exported helpers

std::optional<QString> resolve_talvo_internal_source(const QString& short_name) {
    // Names are lowercased and trimmed and must be 1 to 64 characters long. The lookup tries the
    // name as given, then with '_' turned into '-', then with '-' turned into '_'. For example, "
    // JMA_Volcano " also tries "jma-volcano".
    try {
        const QString s = short_name.trimmed().toLower();
        if (s.isEmpty() || s.size() > kMaxShortName) {
            return std::nullopt;
        }
        // Each replace works on a copy, so s itself stays unchanged for the later forms.
        for (const QString& form : {s, QString(s).replace(QLatin1Char('_'), QLatin1Char('-')),
                                    QString(s).replace(QLatin1Char('-'), QLatin1Char('_'))}) {
            const auto it = short_names().constFind(form);
            if (it != short_names().constEnd()) {
                return *it;
            }
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("[Talvo] 解析短名映射失败: ") + what(e));
    }
    return std::nullopt;
}

// Accepts member names such as "Source:abc", with a case-insensitive prefix and an ASCII or
// full-width colon (U+FF1A) at index 6. The result is the trimmed, lowercased rest, here "abc".
// "source" alone is too short and gives none.
std::optional<QString> talvo_snapshot_member_source(const QString& member_name) {
    const QString name = member_name.trimmed();
    if (name.size() < 7 || !name.startsWith(QLatin1String("source"), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    const QChar colon = name.at(6);
    if (colon != QLatin1Char(':') && colon != QChar(0xFF1A)) {
        return std::nullopt;
    }
    const QString short_name = name.mid(7).trimmed().toLower();
    if (short_name.isEmpty()) {
        return std::nullopt;
    }
    return short_name;
}

// The three volcano and weather list types map directly. Any other type loses a trailing
// "_response" (9 characters) and then a trailing "list" (4 characters). For example,
// "abclist_response" gives "abc".
QString talvo_list_short_name(const QString& type) {
    const QString t = type.trimmed().toLower();
    if (t == QLatin1String("jmavolcanolist_response")) {
        return QStringLiteral("jma-volcano");
    }
    if (t == QLatin1String("usgsvolcanolist_response")) {
        return QStringLiteral("usgs-volcano");
    }
    if (t == QLatin1String("weatherlist_response")) {
        return QStringLiteral("weather");
    }
    QString s = t;
    if (s.endsWith(QLatin1String("_response"))) {
        s.chop(9);
    }
    if (s.endsWith(QLatin1String("list"))) {
        s.chop(4);
    }
    return s;
}

QString talvo_origin_time(const QJsonObject& b, const QString& internal) {
    // Only a missing or null originTime falls through to the other keys, and the first non-blank
    // one is used. An originTime of empty text is kept and gives an empty time below.
    QJsonValue raw = b.value(L("originTime"));
    if (raw.isUndefined() || raw.isNull()) {
        raw = QJsonValue(QJsonValue::Undefined);
        for (const char* key :
             {"shockTime", "shock_time", "reportTime", "createTime", "effective"}) {
            const QJsonValue v = b.value(L(key));
            if (!values::is_blank(v)) {
                raw = v;
                break;
            }
        }
    }
    // Numbers, and text made only of digits, are treated as timestamps.
    if (raw.isDouble()) {
        return timestamp_to_display(raw);
    }
    if (!raw.isString()) {
        return {};
    }
    const QString text = raw.toString().trimmed();
    if (text.isEmpty()) {
        return {};
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (digits.match(text).hasMatch()) {
        return timestamp_to_display(QJsonValue(text));
    }
    // Text with a 'T' and either a '+' at index 10 or later, or a trailing Z/z, is tried as ISO
    // time first. If that gives nothing, it falls through to the cases below. Offsets written with
    // '-' skip this branch.
    if (text.contains(QLatin1Char('T')) &&
        (text.indexOf(QLatin1Char('+'), 10) >= 0 || text.endsWith(QLatin1Char('Z')) ||
         text.endsWith(QLatin1Char('z')))) {
        const QString iso = flexible_time_to_display(text);
        if (!iso.isEmpty()) {
            return iso;
        }
    }
    // The jma family, or any text with a +09:00 offset, is read by jst_to_display. Other text is
    // tried with flexible_time_to_display, and cst_to_display is the last resort.
    if (is_jma_family(internal) || text.contains(QLatin1String("+09:00"))) {
        return jst_to_display(text);
    }
    const QString flexible = flexible_time_to_display(text);
    return flexible.isEmpty() ? cst_to_display(text) : flexible;
}

QString talvo_clean_text(const QString& text, qsizetype limit) {
    // Runs of Unicode whitespace collapse to one space. When limit > 3 and the text is longer, the
    // first limit−3 characters are kept, trailing spaces are dropped and "..." is added. For
    // example, limit 10 and "abcdef ghijkl" give "abcdef...".
    static const QRegularExpression white(QStringLiteral("\\s+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    QString s = text.trimmed();
    s.replace(white, QStringLiteral(" "));
    if (limit > 3 && s.size() > limit) {
        s = s.left(limit - 3);
        while (!s.isEmpty() && s.back().isSpace()) {
            s.chop(1);
        }
        s += QStringLiteral("...");
    }
    return s;
}

QString talvo_localize_tsunami_level(const QString& level) {
    // Traditional, English and Japanese level names map to simplified Chinese. The lookup is exact
    // and case-sensitive, and unknown levels come back trimmed but otherwise unchanged.
    static const QHash<QString, QString> table = {
        {QStringLiteral("信息"), QStringLiteral("信息")},
        {QStringLiteral("Information"), QStringLiteral("信息")},
        {QStringLiteral("藍色"), QStringLiteral("蓝色")},
        {QStringLiteral("蓝色"), QStringLiteral("蓝色")},
        {QStringLiteral("黃色"), QStringLiteral("黄色")},
        {QStringLiteral("黄色"), QStringLiteral("黄色")},
        {QStringLiteral("橙色"), QStringLiteral("橙色")},
        {QStringLiteral("紅色"), QStringLiteral("红色")},
        {QStringLiteral("红色"), QStringLiteral("红色")},
        {QStringLiteral("綠色"), QStringLiteral("绿色")},
        {QStringLiteral("绿色"), QStringLiteral("绿色")},
        {QStringLiteral("Tsunami Warning"), QStringLiteral("海啸警报")},
        {QStringLiteral("Warning"), QStringLiteral("警报")},
        {QStringLiteral("Advisory"), QStringLiteral("注意报")},
        {QStringLiteral("Watch"), QStringLiteral("监视")},
        {QStringLiteral("津波予報"), QStringLiteral("海啸预报")},
        {QStringLiteral("津波注意報"), QStringLiteral("海啸注意报")},
        {QStringLiteral("津波警報"), QStringLiteral("海啸警报")},
        {QStringLiteral("大津波警報"), QStringLiteral("大海啸警报")},
    };
    const QString t = level.trimmed();
    return table.value(t, t);
}

bool talvo_is_product_code(const QString& text) {
    // Six or more digits, or 3 to 6 ASCII letters followed by up to 4 digits, count as a code. For
    // example, "ABC123" matches but "ABCDEFG" does not. Empty text also counts as a code.
    static const QRegularExpression code(QStringLiteral("^(?:[0-9]{6,}|[A-Za-z]{3,6}[0-9]{0,4})$"));
    return text.isEmpty() || code.match(text).hasMatch();
}

// ---------------------------------------------------------------- adapter

// One call's work: the settings read once, the records so far and what was skipped.
struct TalvoProjectAdapter::Pass {
    // This is a reference to the settings. parse_value holds their shared pointer for the whole
    // call, which keeps the reference valid.
    const ConfigData& config;
    // The internal types whose switches are on, read once by enabled_set.
    QSet<QString> enabled;
    bool first_only = false;
    QList<EventRecord> records;
    // These counters are reported once at the end of parse_value.
    int unknown = 0;
    int switched_off = 0;
    int malformed = 0;
    int failed = 0;

    // Only in first-only mode, and only once a record exists, does the pass stop early.
    bool done() const { return first_only && !records.isEmpty(); }
};

TalvoProjectAdapter::TalvoProjectAdapter(QString source_name, QString source_url)
    : BaseAdapter(std::move(source_name), std::move(source_url)) {}

std::optional<EventRecord> TalvoProjectAdapter::parse_bulletin(const QJsonObject& bulletin,
                                                               const QString& internal,
                                                               const ConfigData& config) const {
    // The family checks run in order: warnings, weather, tsunami, volcano. Any other internal type
    // is parsed as an earthquake report.
    if (warning_types().contains(internal)) {
        return parse_warning(bulletin, internal, config);
    }
    if (internal == QLatin1String("weatheralarm")) {
        return parse_weather(bulletin);
    }
    if (tsunami_types().contains(internal)) {
        return parse_tsunami(bulletin, internal, config);
    }
    if (internal == QLatin1String("jma_volcano") || internal == QLatin1String("usgs_volcano")) {
        return parse_volcano(bulletin, internal);
    }
    return parse_report(bulletin, internal, config);
}

void TalvoProjectAdapter::remember_origin(const QString& internal, const QString& display_time) {
    // Unparseable display times are ignored. Each internal type keeps only its latest origin time,
    // which only ever increases.
    const std::optional<QDateTime> t = parse_display_time(display_time);
    if (!t) {
        return;
    }
    auto it = newest_origin_.find(internal);
    if (it == newest_origin_.end()) {
        newest_origin_.insert(internal, *t);
    } else if (*t > *it) {
        *it = *t;
    }
}

void TalvoProjectAdapter::order_check(EventRecord& r) {
    // Only warnings that are not cancellations, and that have both an event id and an integer
    // update count, are tracked.
    if (!r.is_warning() || r.is_cancel()) {
        return;
    }
    const QString event_id = r.event_id();
    const std::optional<int> n = as_int(r.value(QStringLiteral("updates")));
    if (event_id.isEmpty() || !n) {
        return;
    }
    // The U+001F separator keeps the source type and the event id from running together into the
    // same key.
    const QString key = r.source_type() + QChar(0x1F) + event_id;
    auto it = highest_update_.find(key);
    if (it != highest_update_.end()) {
        // An update lower than one already seen is kept, but marked parse-status-only. An equal
        // update is not marked, and it leaves the stored number as it is.
        if (*n < *it) {
            get_logger().debug(
                QStringLiteral("[Talvo] 迟到的旧预警更新（第%1报，已收到第%2报），只记为已解析: "
                               "source=%3 event_id=%4")
                    .arg(*n)
                    .arg(*it)
                    .arg(r.source_type(), event_id.left(kMaxShortName)));
            r.set(QStringLiteral("_parse_status_only"), true);
            return;
        }
        *it = *n;
        return;
    }
    // A new key is added to the end of the order list. Once there are more than
    // kMaxRememberedWarnings keys, the earliest-inserted ones are dropped, whether or not they
    // were updated since.
    highest_update_.insert(key, *n);
    update_order_.push_back(key);
    while (static_cast<qsizetype>(update_order_.size()) > kMaxRememberedWarnings) {
        highest_update_.remove(update_order_.front());
        update_order_.pop_front();
    }
}

bool TalvoProjectAdapter::take(const QJsonObject& bulletin, const QString& internal, Pass& pass) {
    try {
        // A parser result of none returns false without counting a failure. Only a thrown
        // exception counts in pass.failed.
        std::optional<EventRecord> r = parse_bulletin(bulletin, internal, pass.config);
        if (!r) {
            return false;
        }
        r->set(QStringLiteral("talvo"), true);
        order_check(*r);
        // Stale updates do not feed the newest-origin memory.
        if (!r->parse_status_only()) {
            remember_origin(internal, r->shock_time());
        }
        // Records are always appended at the end, and parse_history_list relies on this to find
        // the one just added.
        pass.records << std::move(*r);
        return true;
    } catch (const std::exception& e) {
        ++pass.failed;
        get_logger().error(QStringLiteral("[Talvo] 子源 %1 的一条快报解析失败，已跳过: %2")
                               .arg(internal, what(e)));
        return false;
    }
}

void TalvoProjectAdapter::parse_snapshot(const QJsonObject& frame, Pass& pass) {
    // The decoded frame no longer knows its member order: members go in catalogue order
    // (early warnings first), which is also the order the bar ranks the sub-sources in.
    struct Member {
        qsizetype rank;
        QString internal;
        QJsonValue value;
    };
    std::vector<Member> members;
    for (auto it = frame.constBegin(); it != frame.constEnd(); ++it) {
        const std::optional<QString> short_name = talvo_snapshot_member_source(it.key());
        if (!short_name) {
            continue;  // type, md5 and the like
        }
        const std::optional<QString> internal = resolve_talvo_internal_source(*short_name);
        if (!internal) {
            ++pass.unknown;
            get_logger().debug(QStringLiteral("[Talvo] 快照中未知子源 %1，跳过")
                                   .arg(short_name->left(kMaxShortName)));
            continue;
        }
        if (!pass.enabled.contains(*internal)) {
            ++pass.switched_off;
            continue;
        }
        members.push_back({catalogue_rank(*internal), *internal, it.value()});
    }
    // Members are sorted by catalogue rank; stable_sort keeps the frame's iteration order for
    // equal ranks.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.rank < b.rank; });
    for (const Member& m : members) {
        // In first-only mode the first member that parses wins, which is the highest-ranked
        // switched-on one.
        if (pass.done()) {
            break;
        }
        if (!m.value.isObject()) {
            ++pass.malformed;
            continue;
        }
        const QJsonObject value = m.value.toObject();
        // When Data is present and not null it must be an object, and it is used as the bulletin.
        // Otherwise the member object itself is the bulletin. Empty bulletins are skipped without
        // being counted as malformed.
        const QJsonValue data = value.value(L("Data"));
        if (!data.isUndefined() && !data.isNull() && !data.isObject()) {
            ++pass.malformed;
            continue;
        }
        const QJsonObject bulletin = data.isObject() ? data.toObject() : value;
        if (bulletin.isEmpty()) {
            continue;
        }
        take(bulletin, m.internal, pass);
    }
}

void TalvoProjectAdapter::parse_history_list(const QJsonObject& frame, const QString& type,
                                             Pass& pass) {
    const QString short_name = talvo_list_short_name(type);
    const std::optional<QString> internal = resolve_talvo_internal_source(short_name);
    if (!internal) {
        ++pass.unknown;
        get_logger().debug(
            QStringLiteral("[Talvo] 未知的历史列表 %1，跳过").arg(type.left(kMaxShortName)));
        return;
    }
    if (!pass.enabled.contains(*internal)) {
        ++pass.switched_off;
        return;
    }
    const QJsonValue data = frame.value(L("Data"));
    if (!data.isArray()) {
        ++pass.malformed;
        return;
    }
    // The list shows its newest bulletin by origin time, whatever order the list is in.
    struct Candidate {
        QJsonObject bulletin;
        std::optional<QDateTime> origin;
    };
    std::vector<Candidate> candidates;
    const QJsonArray list = data.toArray();
    candidates.reserve(static_cast<size_t>(list.size()));
    for (const QJsonValue& v : list) {
        // Items that are not objects, or are empty objects, count as malformed.
        if (!v.isObject() || v.toObject().isEmpty()) {
            ++pass.malformed;
            continue;
        }
        const QJsonObject o = v.toObject();
        try {
            candidates.push_back({o, parse_display_time(talvo_origin_time(o, *internal))});
        } catch (const std::exception& e) {
            ++pass.failed;
            get_logger().error(QStringLiteral("[Talvo] 子源 %1 的一条快报解析失败，已跳过: %2")
                                   .arg(*internal, what(e)));
        }
    }
    // Items with a time come first, newest first. Items without a time come after, in list order.
    // For example, times [t1, none, t3] with t3 later than t1 give [t3, t1, none].
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.origin.has_value() != b.origin.has_value()) {
                             return a.origin.has_value();
                         }
                         return a.origin && *a.origin > *b.origin;
                     });
    // The newest time from earlier frames is captured before the loop, because take inside the
    // loop may raise it.
    const auto known = newest_origin_.constFind(*internal);
    const std::optional<QDateTime> delivered =
        known == newest_origin_.constEnd() ? std::nullopt : std::optional<QDateTime>(*known);
    // Only the first candidate that parses is taken; candidates that fail fall through to the next
    // one.
    for (const Candidate& c : candidates) {
        const qsizetype before = pass.records.size();
        if (!take(c.bulletin, *internal, pass)) {
            continue;
        }
        EventRecord& r = pass.records[before];
        if (delivered && c.origin && *c.origin < *delivered && !r.parse_status_only()) {
            get_logger().debug(
                QStringLiteral("[Talvo] 历史列表 %1 的最新快报早于已收到的，只记为已解析")
                    .arg(*internal));
            r.set(QStringLiteral("_parse_status_only"), true);
            // It was remembered as delivered; the memory keeps the newer time anyway.
        }
        break;
    }
}

void TalvoProjectAdapter::parse_increment(const QJsonObject& frame, const QString& type,
                                          Pass& pass) {
    const QJsonValue data = frame.value(L("Data"));
    // A missing or null Data is ignored silently, but a Data of any other non-object type counts
    // as malformed.
    if (data.isUndefined() || data.isNull()) {
        return;
    }
    if (!data.isObject()) {
        ++pass.malformed;
        return;
    }
    const QJsonObject bulletin = data.toObject();
    if (bulletin.isEmpty()) {
        return;
    }
    QString short_name = values::text(frame.value(L("source"))).trimmed().toLower();
    // Without a source member, the frame type serves as the short name, unless it is empty, "all",
    // a control type or a response. For example, {type:"abc", Data:{…}} is looked up as "abc".
    if (short_name.isEmpty() && !type.isEmpty() && type != QLatin1String("all") &&
        !is_control_type(type) && !type.endsWith(QLatin1String("_response"))) {
        short_name = type;
    }
    const std::optional<QString> internal = resolve_talvo_internal_source(short_name);
    if (!internal) {
        ++pass.unknown;
        get_logger().debug(
            QStringLiteral("[Talvo] 未知子源 %1，跳过").arg(short_name.left(kMaxShortName)));
        return;
    }
    if (!pass.enabled.contains(*internal)) {
        ++pass.switched_off;
        return;
    }
    take(bulletin, *internal, pass);
}

void TalvoProjectAdapter::parse_object(const QJsonObject& frame, Pass& pass) {
    // An empty or unrecognized type goes to parse_increment, which then relies on the source
    // member.
    const QString type = values::text(frame.value(L("type"))).trimmed().toLower();
    if (is_control_type(type)) {
        return;
    }
    if (type == QLatin1String("all")) {
        parse_snapshot(frame, pass);
    } else if (type.endsWith(QLatin1String("list_response"))) {
        parse_history_list(frame, type, pass);
    } else {
        parse_increment(frame, type, pass);
    }
}

QList<EventRecord> TalvoProjectAdapter::parse_value(const QJsonValue& raw, bool first_only) {
    QJsonValue value = raw;
    if (raw.isString()) {
        // Text that decode_frame_json rejects gives no records and no log line here.
        const std::optional<QJsonValue> decoded = decode_frame_json(raw.toString().toUtf8());
        if (!decoded) {
            return {};
        }
        value = *decoded;
    }
    if (!value.isArray() && !value.isObject()) {
        return {};
    }
    const std::shared_ptr<const ConfigData> settings = config();
    // The fields are initialized in declaration order.
    Pass pass{*settings, enabled_set(*settings), first_only, {}, 0, 0, 0, 0};
    if (value.isObject()) {
        parse_object(value.toObject(), pass);
    } else {
        const QJsonArray batch = value.toArray();
        // An unusually large batch is only logged; every element is still parsed.
        if (batch.size() > kLargeBatch) {
            get_logger().warning(
                QStringLiteral("[Talvo] 批量帧异常庞大（%1 条），逐条解析").arg(batch.size()));
        }
        for (const QJsonValue& element : batch) {
            if (pass.done()) {
                break;
            }
            // Elements that are not objects, including nested arrays, count as malformed.
            if (!element.isObject()) {
                ++pass.malformed;
                continue;
            }
            parse_object(element.toObject(), pass);
        }
        // The batch count is logged only in all-sources mode.
        if (!first_only && !pass.records.isEmpty()) {
            get_logger().info(QStringLiteral("[Talvo] 批量解析 %1 条").arg(pass.records.size()));
        }
    }
    if (pass.malformed > 0) {
        get_logger().warning(
            QStringLiteral("[Talvo] %1 个成员格式不符（不是对象，或 Data 类型不对），已跳过")
                .arg(pass.malformed));
    }
    if (pass.unknown > 0 || pass.failed > 0) {
        get_logger().debug(QStringLiteral("[Talvo] 跳过 %1 个未知子源，%2 条解析失败")
                               .arg(pass.unknown)
                               .arg(pass.failed));
    }
    return pass.records;
}

std::optional<EventRecord> TalvoProjectAdapter::parse(const QJsonValue& raw) {
    // If parse_value throws, the exception is logged and nothing is returned. first_only stops the
    // work after the first record.
    try {
        QList<EventRecord> records = parse_value(raw, true);
        if (records.isEmpty()) {
            return std::nullopt;
        }
        return std::move(records.first());
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("[Talvo] parse 失败: ") + what(e));
        return std::nullopt;
    }
}

QList<EventRecord> TalvoProjectAdapter::parse_all_sources(const QJsonValue& raw) {
    // If parse_value throws, any records collected so far are lost and the result is empty.
    try {
        return parse_value(raw, false);
    } catch (const std::exception& e) {
        get_logger().error(QStringLiteral("[Talvo] parse_all_sources 失败: ") + what(e));
        return {};
    }
}

}  // namespace lumaris
