#include "pipeline/time_zones.h"

#include "config/current_config.h"

#include <QHash>
#include <QJsonValue>
#include <QMutex>
#include <QRegularExpression>

#include <cmath>

namespace lumaris {

namespace {

const QString kShanghai = QStringLiteral("Asia/Shanghai");

// Zone objects are costly to build; keep one per name.
QTimeZone cached_zone(const QString& name) {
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

// Naive date-time patterns. "1,2" digit fields stand where separators delimit them.
struct Pattern {
    QRegularExpression re;
    bool has_seconds = true;
    bool has_fraction = false;
};

Pattern make(const char* re, bool seconds = true, bool fraction = false) {
    return Pattern{QRegularExpression(QString::fromLatin1(re)), seconds, fraction};
}

const QString kD = QStringLiteral("(\\d{4})");

std::optional<QDateTime> match_naive(const QString& text, const std::vector<Pattern>& patterns) {
    for (const Pattern& p : patterns) {
        const QRegularExpressionMatch m = p.re.match(text);
        if (!m.hasMatch()) {
            continue;
        }
        const int y = m.captured(1).toInt();
        const int mo = m.captured(2).toInt();
        const int d = m.captured(3).toInt();
        const int h = m.captured(4).toInt();
        const int mi = m.captured(5).toInt();
        const int s = p.has_seconds ? m.captured(6).toInt() : 0;
        const QDate date(y, mo, d);
        const QTime time(h, mi, s);
        if (!date.isValid() || !time.isValid()) {
            continue;
        }
        return QDateTime(date, time);
    }
    return std::nullopt;
}

const std::vector<Pattern>& jst_patterns() {
    static const std::vector<Pattern> patterns = {
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})/(\\d{1,2})/(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})/(\\d{1,2})/(\\d{1,2}) (\\d{1,2}):(\\d{1,2})$", false),
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2})T(\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2})T(\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\.\\d{1,6}$"),
        make("^(\\d{4})(\\d{2})(\\d{2})(\\d{2})(\\d{2})(\\d{2})$"),
    };
    return patterns;
}

const std::vector<Pattern>& cst_patterns() {
    static const std::vector<Pattern> patterns = {
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\.\\d{1,6}$"),
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})/(\\d{1,2})/(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})\\.(\\d{1,2})\\.(\\d{1,2})-(\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2})T(\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2})T(\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\.\\d{1,6}$"),
        make("^(\\d{4})(\\d{2})(\\d{2})(\\d{2})(\\d{2})(\\d{2})$"),
        make("^(\\d{4})(\\d{2})(\\d{2})(\\d{2})(\\d{2})$", false),
    };
    return patterns;
}

struct IsoTime {
    QDateTime naive;
    std::optional<int> offset_seconds;
};

// ISO 8601: date, 'T' or space, time with optional fraction, optional offset (Z handled
// by the callers). Month and day are two digits, as ISO requires.
std::optional<IsoTime> parse_iso(const QString& text) {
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
    IsoTime out{QDateTime(date, time), std::nullopt};
    if (!m.captured(8).isEmpty()) {
        const int hours = m.captured(9).toInt();
        const int minutes = m.captured(10).toInt();
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        const int sign = m.captured(8) == QLatin1String("-") ? -1 : 1;
        out.offset_seconds = sign * (hours * 3600 + minutes * 60);
    }
    return out;
}

QString replace_z(QString s) {
    s.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    s.replace(QLatin1Char('z'), QStringLiteral("+00:00"));
    return s;
}

QString local_in(const QDateTime& naive, const QTimeZone& zone) {
    return to_display_string(QDateTime(naive.date(), naive.time(), zone), get_display_zone());
}

QString with_offset(const IsoTime& iso) {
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
    if (!instant.isValid()) {
        return QString();
    }
    return instant.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString utc_to_display(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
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
    if (const std::optional<IsoTime> iso = parse_iso(replace_z(trimmed));
        iso && iso->offset_seconds) {
        return with_offset(*iso);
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
    if (seconds > 10000000000LL) {
        seconds = seconds / 1000;  // milliseconds
    }
    const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    if (!t.isValid() || t.date().year() > 9999 || t.date().year() < 1) {
        return QString();
    }
    return to_display_string(t, get_display_zone());
}

QString timestamp_to_display(const QJsonValue& ts) {
    if (ts.isDouble()) {
        const double d = ts.toDouble();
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
    static const std::vector<Pattern> patterns = {
        make("^(\\d{4})-(\\d{1,2})-(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
        make("^(\\d{4})/(\\d{1,2})/(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"),
    };
    return match_naive(t, patterns);
}

QDateTime now_in_display_tz() {
    const QDateTime local = QDateTime::currentDateTimeUtc().toTimeZone(get_display_zone());
    return QDateTime(local.date(), local.time());
}

QString now_display_str() {
    return now_in_display_tz().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

const std::vector<TzOption>& TZ_OFFSET_CITY() {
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
    for (const auto& [text, zone] : TZ_OFFSET_CITY()) {
        if (zone == name) {
            return text;
        }
    }
    const QTimeZone zone = cached_zone(name);
    if (!zone.isValid()) {
        return QStringLiteral("UTC+8 北京");
    }
    const int offset = zone.offsetFromUtc(QDateTime::currentDateTimeUtc());
    const int abs_offset = std::abs(offset);
    QString label = QStringLiteral("UTC") + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
                    QString::number(abs_offset / 3600);
    if ((abs_offset % 3600) / 60 != 0) {
        label += QStringLiteral(":%1").arg((abs_offset % 3600) / 60, 2, 10, QLatin1Char('0'));
    }
    for (const auto& [text, iana] : TZ_OFFSET_CITY()) {
        if (text.startsWith(label + QLatin1Char(' '))) {
            return text;
        }
    }
    return label + QStringLiteral("（") + name + QStringLiteral("）");
}

}  // namespace lumaris
