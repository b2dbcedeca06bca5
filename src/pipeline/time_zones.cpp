/*
 * Converts times from feeds into "yyyy-MM-dd HH:mm:ss" text in the configured display zone, and
 * labels zones for a settings list. The inputs are UTC, Japan-local and China-local texts, ISO
 * strings with or without offsets, and epoch seconds or milliseconds. A text is first scanned into
 * naive date-time fields, held in a QDateTime tagged UTC as a plain container. It then becomes an
 * instant by subtracting the source zone's offset, and is shifted by the display zone's offset and
 * formatted. Zone objects come from one mutex-guarded cache, and unparsable input comes back
 * unchanged from the text converters and empty from the numeric ones.
 */
#include "pipeline/time_zones.h"

#include "config/current_config.h"

#include <QHash>
#include <QJsonValue>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumaris {

namespace {

// Used as the display zone whenever the configuration names no zone or an unknown one.
const QString kShanghai = QStringLiteral("Asia/Shanghai");

// Zone objects are costly to build; keep one per name.
QTimeZone cached_zone(const QString& name) {
    // Invalid results are cached too, so an unknown name is resolved only once. Once 512 names are
    // stored, new names are still resolved but no longer kept. An empty name gives an invalid
    // zone.
    static QMutex mutex;
    static QHash<QString, QTimeZone> cache;
    QMutexLocker lock(&mutex);
    auto it = cache.constFind(name);
    if (it != cache.constEnd()) {
        return *it;
    }
    QTimeZone zone;
    if (!name.isEmpty() && QTimeZone::isTimeZoneIdAvailable(name.toLatin1())) {
        zone = QTimeZone(name.toLatin1());
    }
    if (cache.size() < 512) {
        cache.insert(name, zone);
    }
    return zone;
}

// Naive date-time layouts, scanned by hand: this runs for every bulletin, and regular
// expressions and local-time conversions cost more than the rest of the dispatch.
// Month, day, hour, minute and second take one or two digits where separators delimit them.
struct Shape {
    // fraction only records that a fraction was present; its digits are discarded.
    char date_sep = 0;  // 0: all digits (12 or 14 of them)
    char mid_sep = 0;
    bool seconds = true;
    bool fraction = false;
};

struct NaiveParts {
    Shape shape;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

bool is_digit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Reads min..max ASCII digits at i.
std::optional<int> read_digits(const QString& t, qsizetype& i, int min, int max) {
    // Advances i while reading, also on failure. It fails when fewer than min digits are read or
    // when a digit still follows after max, so "12345" with max 4 is rejected rather than split.
    int value = 0;
    int n = 0;
    while (i < t.size() && n < max && is_digit(t[i])) {
        value = value * 10 + (t[i].unicode() - '0');
        ++i;
        ++n;
    }
    if (n < min || (i < t.size() && is_digit(t[i]))) {
        return std::nullopt;
    }
    return value;
}

bool take(const QString& t, qsizetype& i, char c) {
    if (i < t.size() && t[i] == QLatin1Char(c)) {
        ++i;
        return true;
    }
    return false;
}

std::optional<NaiveParts> scan_naive(const QString& t) {
    NaiveParts p;
    // The compact form is 14 digits (yyyyMMddHHmmss) or 12 without seconds; "202401020304" reads
    // as 2024-01-02 03:04:00. Field ranges are not checked here; match_naive's QDate and QTime do
    // that.
    if ((t.size() == 14 || t.size() == 12) && std::all_of(t.begin(), t.end(), is_digit)) {
        const auto num = [&t](int at, int len) { return QStringView(t).mid(at, len).toInt(); };
        p.y = num(0, 4);
        p.mo = num(4, 2);
        p.d = num(6, 2);
        p.h = num(8, 2);
        p.mi = num(10, 2);
        p.shape.seconds = t.size() == 14;
        p.s = p.shape.seconds ? num(12, 2) : 0;
        return p;
    }
    qsizetype i = 0;
    const auto y = read_digits(t, i, 4, 4);
    if (!y || i >= t.size()) {
        return std::nullopt;
    }
    // The year must be exactly four digits, and the same separator must repeat between month and
    // day, so "2024-01/02" fails.
    const char sep = static_cast<char>(t[i].unicode());
    if (sep != '-' && sep != '/' && sep != '.') {
        return std::nullopt;
    }
    ++i;
    p.shape.date_sep = sep;
    const auto mo = read_digits(t, i, 1, 2);
    if (!mo || !take(t, i, sep)) {
        return std::nullopt;
    }
    const auto d = read_digits(t, i, 1, 2);
    if (!d || i >= t.size()) {
        return std::nullopt;
    }
    // A dash is also allowed between date and time, as in "2024.01.02-03:04:05".
    const char mid = static_cast<char>(t[i].unicode());
    if (mid != ' ' && mid != 'T' && mid != '-') {
        return std::nullopt;
    }
    ++i;
    p.shape.mid_sep = mid;
    const auto h = read_digits(t, i, 1, 2);
    if (!h || !take(t, i, ':')) {
        return std::nullopt;
    }
    const auto mi = read_digits(t, i, 1, 2);
    if (!mi) {
        return std::nullopt;
    }
    // The text may end after the minutes. A fraction of 1 to 6 digits is accepted only after
    // seconds.
    p.shape.seconds = take(t, i, ':');
    if (p.shape.seconds) {
        const auto sec = read_digits(t, i, 1, 2);
        if (!sec) {
            return std::nullopt;
        }
        p.s = *sec;
        if (take(t, i, '.')) {
            if (!read_digits(t, i, 1, 6)) {
                return std::nullopt;
            }
            p.shape.fraction = true;
        }
    }
    // The whole text must be consumed, so a trailing "Z" or offset makes the scan fail.
    if (i != t.size()) {
        return std::nullopt;
    }
    p.y = *y;
    p.mo = *mo;
    p.d = *d;
    p.h = *h;
    p.mi = *mi;
    return p;
}

bool same_shape(const Shape& a, const Shape& b) {
    return a.date_sep == b.date_sep && a.mid_sep == b.mid_sep && a.seconds == b.seconds &&
           a.fraction == b.fraction;
}

// A naive time is a QDateTime in UTC: never the process's local zone, whose conversions
// ask the C library to re-read the zone file.
std::optional<QDateTime> match_naive(const QString& text, const std::vector<Shape>& shapes) {
    // The layout must be one of the allowed shapes and the values must form a real date and time:
    // "2024-02-30 10:00:00" scans, but QDate rejects it.
    const std::optional<NaiveParts> p = scan_naive(text);
    if (!p || std::none_of(shapes.begin(), shapes.end(),
                           [&p](const Shape& s) { return same_shape(s, p->shape); })) {
        return std::nullopt;
    }
    const QDate date(p->y, p->mo, p->d);
    const QTime time(p->h, p->mi, p->s);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time, Qt::UTC);
}

constexpr Shape kCompact14{0, 0, true, false};
constexpr Shape kCompact12{0, 0, false, false};

const std::vector<Shape>& jst_patterns() {
    // Japan-local texts accept fewer layouts than China-local ones: no dotted dates, no fraction
    // after a space, and no 12-digit compact form.
    static const std::vector<Shape> shapes = {
        {'-', ' ', true, false}, {'/', ' ', true, false}, {'/', ' ', false, false},
        {'-', 'T', true, false}, {'-', 'T', true, true},  kCompact14,
    };
    return shapes;
}

const std::vector<Shape>& cst_patterns() {
    static const std::vector<Shape> shapes = {
        {'-', ' ', true, true},
        {'-', ' ', true, false},
        {'/', ' ', true, false},
        {'.', '-', true, false},
        {'-', 'T', true, false},
        {'-', 'T', true, true},
        kCompact14,
        kCompact12,
    };
    return shapes;
}

// "yyyy-MM-dd HH:mm:ss" without the cost of a format string.
QString format_naive(const QDate& date, const QTime& time) {
    char buf[32];
    const int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(),
                      date.day(), time.hour(), time.minute(), time.second());
    return QString::fromLatin1(buf, n);
}

// Offsets of fixed-offset and zone-file zones, without building a QDateTime in the zone.
QDateTime in_zone(const QDateTime& instant, const QTimeZone& zone) {
    // Shifts the epoch milliseconds by the zone's offset at that instant and tags the result UTC,
    // so date() and time() read the zone's wall clock; an invalid zone uses offset 0. For example,
    // 2024-01-01 00:00Z in Asia/Shanghai (28800 s) reads 08:00.
    const qint64 ms = instant.toMSecsSinceEpoch();
    const int offset = zone.isValid() ? zone.offsetFromUtc(instant) : 0;
    return QDateTime::fromMSecsSinceEpoch(ms + offset * 1000LL, Qt::UTC);
}

struct IsoTime {
    QDateTime naive;
    std::optional<int> offset_seconds;
};

// ISO 8601: date, 'T' or space, time with optional fraction, optional offset (Z handled
// by the callers). Month and day are two digits, as ISO requires.
std::optional<IsoTime> parse_iso(const QString& text) {
    // Month and day take two digits. Seconds and a 1 to 6 digit fraction (ignored) are optional,
    // and the offset is a sign, two hour digits, an optional colon and two minute digits. A Z has
    // already been turned into +00:00 by the callers.
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,6}))?)?"
        "(?:([+-])(\\d{2}):?(\\d{2}))?$"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(),
                     m.captured(6).isEmpty() ? 0 : m.captured(6).toInt());
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    // Only date() and time() of naive are read later, so its time spec plays no part.
    IsoTime out{QDateTime(date, time), std::nullopt};
    if (!m.captured(8).isEmpty()) {
        const int hours = m.captured(9).toInt();
        const int minutes = m.captured(10).toInt();
        // "+24:00" or "+05:60" pass the expression but are rejected here.
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        const int sign = m.captured(8) == QLatin1String("-") ? -1 : 1;
        out.offset_seconds = sign * (hours * 3600 + minutes * 60);
    }
    return out;
}

QString replace_z(QString s) {
    // Replaces every Z or z in the text, not only a trailing one.
    s.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    s.replace(QLatin1Char('z'), QStringLiteral("+00:00"));
    return s;
}

// The instant at which `zone`'s wall clock shows `naive`: the offset at the naive time
// read as UTC, corrected once for a transition in between.
QString local_in(const QDateTime& naive, const QTimeZone& zone) {
    // An invalid zone reads the naive time as UTC.
    if (!zone.isValid()) {
        return to_display_string(naive, get_display_zone());
    }
    // For example, in Tokyo the wall time 2024-01-01 09:00 has a first offset of 32400, giving the
    // instant 00:00Z. The offset there is also 32400, so no correction follows. Near a
    // daylight-saving change the two offsets differ, and the instant is recomputed once with the
    // second one.
    const qint64 wall_ms = naive.toMSecsSinceEpoch();
    const int first = zone.offsetFromUtc(naive);
    QDateTime instant = QDateTime::fromMSecsSinceEpoch(wall_ms - first * 1000LL, Qt::UTC);
    const int second = zone.offsetFromUtc(instant);
    if (second != first) {
        instant = QDateTime::fromMSecsSinceEpoch(wall_ms - second * 1000LL, Qt::UTC);
    }
    return to_display_string(instant, get_display_zone());
}

// Only a text with a zone designator or an offset after its date can carry an offset.
bool may_carry_offset(const QString& t) {
    // Looks for +, -, Z or z at index 10 or later, past "yyyy-MM-dd". "2024-01-01 09:00:00"
    // returns false. A dash between date and time, as in "2024/01/01-09:00:00", also returns true,
    // then fails parse_iso and falls through to the naive match.
    if (t.size() <= 16) {
        return false;
    }
    for (qsizetype i = 10; i < t.size(); ++i) {
        const QChar c = t[i];
        if (c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('Z') ||
            c == QLatin1Char('z')) {
            return true;
        }
    }
    return false;
}

QString with_offset(const IsoTime& iso) {
    // A missing offset is read as UTC.
    const QDateTime instant(iso.naive.date(), iso.naive.time(),
                            QTimeZone(iso.offset_seconds.value_or(0)));
    return to_display_string(instant, get_display_zone());
}

}  // namespace

QTimeZone zone_by_name(const QString& iana) {
    return cached_zone(iana);
}

QString get_display_zone_name() {
    const auto config = current_config();
    // current_config() may give nothing; the name then falls back to Asia/Shanghai.
    const QString name = config ? config->gui_config.timezone.trimmed() : QString();
    if (name.isEmpty() || !cached_zone(name).isValid()) {
        return kShanghai;
    }
    return name;
}

QTimeZone get_display_zone() {
    const QTimeZone zone = cached_zone(get_display_zone_name());
    return zone.isValid() ? zone : cached_zone(kShanghai);
}

QString to_display_string(const QDateTime& instant, const QTimeZone& zone) {
    // An invalid instant gives an empty string.
    if (!instant.isValid()) {
        return QString();
    }
    const QDateTime local = in_zone(instant, zone);
    return format_naive(local.date(), local.time());
}

QString utc_to_display(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    // ISO text without an offset is read as UTC. With a Shanghai display zone,
    // "2024-01-01T00:00:00Z" gives "2024-01-01 08:00:00". Unparsable input returns the original,
    // untrimmed text.
    const std::optional<IsoTime> iso = parse_iso(replace_z(trimmed));
    if (!iso) {
        return text;
    }
    return with_offset(*iso);
}

QString jst_to_display(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    // An explicit offset wins over Japan time. ISO text without one falls through, so
    // "2024-01-01T09:00:00" matches a JST shape and is read as Tokyo time.
    if (may_carry_offset(trimmed)) {
        if (const std::optional<IsoTime> iso = parse_iso(replace_z(trimmed));
            iso && iso->offset_seconds) {
            return with_offset(*iso);
        }
    }
    if (const std::optional<QDateTime> naive = match_naive(trimmed, jst_patterns())) {
        return local_in(*naive, cached_zone(QStringLiteral("Asia/Tokyo")));
    }
    return text;
}

QString cst_to_display(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    if (const std::optional<QDateTime> naive = match_naive(trimmed, cst_patterns())) {
        return local_in(*naive, cached_zone(kShanghai));
    }
    return text;
}

QString flexible_time_to_display(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    const QString z = replace_z(trimmed);
    // ISO text with an offset keeps it. Without one, the T becomes a space and left(19) drops any
    // fraction before the text is read as China time: "2024-01-01T08:00:00.5" becomes "2024-01-01
    // 08:00:00", which is 00:00Z. Text without a T goes on trimmed, without the Z replacement.
    if (z.contains(QLatin1Char('T'))) {
        if (const std::optional<IsoTime> iso = parse_iso(z)) {
            if (iso->offset_seconds) {
                return with_offset(*iso);
            }
            QString naive = z;
            naive.replace(naive.indexOf(QLatin1Char('T')), 1, QLatin1Char(' '));
            return cst_to_display(naive.left(19));
        }
    }
    return cst_to_display(trimmed);
}

QString timestamp_to_display(qint64 ts) {
    qint64 seconds = ts;
    // Values above 1e10 are taken as milliseconds, so 1700000000000 becomes 1700000000 seconds;
    // 1e10 seconds falls in the year 2286.
    if (seconds > 10000000000LL) {
        seconds = seconds / 1000;  // milliseconds
    }
    const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    // Years outside 1 to 9999 give an empty string.
    if (!t.isValid() || t.date().year() > 9999 || t.date().year() < 1) {
        return QString();
    }
    return to_display_string(t, get_display_zone());
}

QString timestamp_to_display(const QJsonValue& ts) {
    if (ts.isDouble()) {
        const double d = ts.toDouble();
        // Doubles are floored, and non-finite values or magnitudes above 9e15 give an empty
        // string. Strings must parse as whole integers, so "1.5" gives an empty string.
        if (!std::isfinite(d) || std::abs(d) > 9e15) {
            return QString();
        }
        return timestamp_to_display(static_cast<qint64>(std::floor(d)));
    }
    if (ts.isString()) {
        bool ok = false;
        const qint64 v = ts.toString().trimmed().toLongLong(&ok);
        return ok ? timestamp_to_display(v) : QString();
    }
    return QString();
}

QString ms_timestamp_utc_to_display(double ms) {
    if (!std::isfinite(ms) || std::abs(ms) > 9e15) {
        return QString();
    }
    const qint64 whole_ms = static_cast<qint64>(std::floor(ms));
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(whole_ms, Qt::UTC);
    if (!t.isValid() || t.date().year() > 9999 || t.date().year() < 1) {
        return QString();
    }
    return to_display_string(t, get_display_zone());
}

std::optional<QDateTime> parse_display_time(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        return std::nullopt;
    }
    // Only the dash and slash layouts with seconds are accepted. The result holds display-zone
    // wall time tagged UTC, not an instant.
    static const std::vector<Shape> shapes = {{'-', ' ', true, false}, {'/', ' ', true, false}};
    return match_naive(t, shapes);
}

QDateTime now_in_display_tz() {
    // Follows the same convention: the fields show the display zone's wall clock under a UTC tag.
    return in_zone(QDateTime::currentDateTimeUtc(), get_display_zone());
}

QString now_display_str() {
    const QDateTime now = now_in_display_tz();
    return format_naive(now.date(), now.time());
}

const std::vector<TzOption>& TZ_OFFSET_CITY() {
    // Each label carries one fixed offset next to an IANA zone name.
    static const std::vector<TzOption> list = {
        {QStringLiteral("UTC-12 贝克岛"), QStringLiteral("Pacific/Baker")},
        {QStringLiteral("UTC-11 萨摩亚"), QStringLiteral("Pacific/Pago_Pago")},
        {QStringLiteral("UTC-10 火奴鲁鲁"), QStringLiteral("Pacific/Honolulu")},
        {QStringLiteral("UTC-9 安克雷奇"), QStringLiteral("America/Anchorage")},
        {QStringLiteral("UTC-8 洛杉矶"), QStringLiteral("America/Los_Angeles")},
        {QStringLiteral("UTC-7 丹佛"), QStringLiteral("America/Denver")},
        {QStringLiteral("UTC-6 芝加哥"), QStringLiteral("America/Chicago")},
        {QStringLiteral("UTC-5 纽约"), QStringLiteral("America/New_York")},
        {QStringLiteral("UTC-4 圣地亚哥"), QStringLiteral("America/Santiago")},
        {QStringLiteral("UTC-3 圣保罗"), QStringLiteral("America/Sao_Paulo")},
        {QStringLiteral("UTC-2 努瓦克肖特"), QStringLiteral("Africa/Nouakchott")},
        {QStringLiteral("UTC-1 亚速尔"), QStringLiteral("Atlantic/Azores")},
        {QStringLiteral("UTC+0 伦敦"), QStringLiteral("Europe/London")},
        {QStringLiteral("UTC+1 巴黎"), QStringLiteral("Europe/Paris")},
        {QStringLiteral("UTC+2 开罗"), QStringLiteral("Africa/Cairo")},
        {QStringLiteral("UTC+3 莫斯科"), QStringLiteral("Europe/Moscow")},
        {QStringLiteral("UTC+4 迪拜"), QStringLiteral("Asia/Dubai")},
        {QStringLiteral("UTC+5 卡拉奇"), QStringLiteral("Asia/Karachi")},
        {QStringLiteral("UTC+5:30 新德里"), QStringLiteral("Asia/Kolkata")},
        {QStringLiteral("UTC+6 达卡"), QStringLiteral("Asia/Dhaka")},
        {QStringLiteral("UTC+7 曼谷"), QStringLiteral("Asia/Bangkok")},
        {QStringLiteral("UTC+8 北京"), QStringLiteral("Asia/Shanghai")},
        {QStringLiteral("UTC+9 东京"), QStringLiteral("Asia/Tokyo")},
        {QStringLiteral("UTC+10 悉尼"), QStringLiteral("Australia/Sydney")},
        {QStringLiteral("UTC+11 所罗门群岛"), QStringLiteral("Pacific/Guadalcanal")},
        {QStringLiteral("UTC+12 奥克兰"), QStringLiteral("Pacific/Auckland")},
        {QStringLiteral("UTC+13 汤加"), QStringLiteral("Pacific/Tongatapu")},
        {QStringLiteral("UTC+14 莱恩群岛"), QStringLiteral("Pacific/Kiritimati")},
    };
    return list;
}

std::vector<TzOption> get_tz_options() {
    return TZ_OFFSET_CITY();
}

QString iana_to_display(const QString& name) {
    // An exact match in the list wins, and an unknown zone gets the Beijing label. Otherwise the
    // current offset is rendered and matched against the list: Asia/Seoul (32400) becomes "UTC+9"
    // and picks "UTC+9 东京", while Asia/Kathmandu (20700) becomes "UTC+5:45" and ends as
    // "UTC+5:45（Asia/Kathmandu）".
    for (const auto& [text, zone] : TZ_OFFSET_CITY()) {
        if (zone == name) {
            return text;
        }
    }
    const QTimeZone zone = cached_zone(name);
    if (!zone.isValid()) {
        return QStringLiteral("UTC+8 北京");
    }
    // The offset is taken at the current moment, so a zone with daylight saving can map to a
    // different label by season.
    const int offset = zone.offsetFromUtc(QDateTime::currentDateTimeUtc());
    const int abs_offset = std::abs(offset);
    QString label = QStringLiteral("UTC") + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
                    QString::number(abs_offset / 3600);
    if ((abs_offset % 3600) / 60 != 0) {
        label += QStringLiteral(":%1").arg((abs_offset % 3600) / 60, 2, 10, QLatin1Char('0'));
    }
    for (const auto& [text, iana] : TZ_OFFSET_CITY()) {
        // The trailing space keeps "UTC+5" from matching "UTC+5:30 新德里".
        if (text.startsWith(label + QLatin1Char(' '))) {
            return text;
        }
    }
    return label + QStringLiteral("（") + name + QStringLiteral("）");
}

}  // namespace lumaris
