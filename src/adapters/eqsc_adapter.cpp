/*
 * Turns messages from a multi-source earthquake service into event records. parse accepts JSON
 * text or an object, drops control messages, and picks a scope from the adapter's HTTP scope, the
 * message type or the message's shape. parse_scoped maps the scope to a source type, applies the
 * parse switch and training checks, and parse_kind sends the message to one parser per kind: JMA
 * warnings, reports and tsunami bulletins, CENC intensity reports, typhoons, volcanoes, or the
 * generic list parser. Each parser fingerprints what it read and passes the fingerprint through
 * remember against per-source maps, so an unchanged message gives no record. A CENC intensity list
 * entry only triggers an HTTP detail request, whose parsed result is returned instead.
 */
#include "adapters/eqsc_adapter.h"

#include "adapters/eqsc_auth.h"
#include "adapters/wolfx_adapter.h"
#include "base/logger.h"
#include "config/provider_switches.h"
#include "pipeline/time_zones.h"
#include "record/record_values.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <exception>
#include <initializer_list>
#include <limits>

namespace lumaris {

namespace {

// Source-type names set on each record; they are also the keys of the fingerprint and warning
// maps.
const QString kJmaEew = QStringLiteral("eqsc_jma_eew");
const QString kJmaReport = QStringLiteral("eqsc_jma_report");
const QString kJmaTsunami = QStringLiteral("eqsc_jma_tsunami");
const QString kCenc = QStringLiteral("eqsc_cenc");
const QString kCencIr = QStringLiteral("eqsc_cenc_ir");
const QString kCwa = QStringLiteral("eqsc_cwa");
const QString kHko = QStringLiteral("eqsc_hko");
const QString kUsgs = QStringLiteral("eqsc_usgs");
const QString kEmsc = QStringLiteral("eqsc_emsc");
const QString kTyphoon = QStringLiteral("eqsc_typhoon");
const QString kVolcano = QStringLiteral("eqsc_volcano");
// Record flag set only by the intensity-report list path; parse_scoped reads it to decide whether
// the detail must be fetched.
const QString kNeedDetail = QStringLiteral("eqsc_need_intensity_detail");
// Longest event id put into a detail request; longer ones are no id of the service.
constexpr qsizetype kMaxDetailIdLength = 256;

// Maps scope names, whether message types or HTTP scopes, to source types; the list and detail
// intensity scopes share one source type.
const QHash<QString, QString>& scope_table() {
    static const QHash<QString, QString> t{
        {QStringLiteral("jma_eew"), kJmaEew},
        {QStringLiteral("jma_report"), kJmaReport},
        {QStringLiteral("jma_tsunami"), kJmaTsunami},
        {QStringLiteral("eqlistCENC"), kCenc},
        {QStringLiteral("listIntensityReportCENC"), kCencIr},
        {QStringLiteral("intensityReportCENC"), kCencIr},
        {QStringLiteral("eqlistCWA"), kCwa},
        {QStringLiteral("eqlistHKO"), kHko},
        {QStringLiteral("eqlistUSGS"), kUsgs},
        {QStringLiteral("eqlistEMSC"), kEmsc},
        {QStringLiteral("typhoonNMC"), kTyphoon},
        {QStringLiteral("volcanoJMA"), kVolcano},
    };
    return t;
}

// parse lowers the message type before looking it up, so every entry here is lower case.
const QSet<QString>& control_types() {
    static const QSet<QString> s{QStringLiteral("heartbeat"),
                                 QStringLiteral("request_authentication"),
                                 QStringLiteral("respond_authentication"),
                                 QStringLiteral("authentication_result"),
                                 QStringLiteral("request_data"),
                                 QStringLiteral("disconnect_reason"),
                                 QStringLiteral("ping"),
                                 QStringLiteral("pong")};
    return s;
}

QString text_of(const QJsonValue& v) {
    return values::text(v).trimmed();
}

QString first_text(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QString s = text_of(o.value(QLatin1StringView(k)));
        if (!s.isEmpty()) {
            return s;
        }
    }
    return {};
}

// Unlike first_text, an empty string counts as present here; only missing and null are skipped.
QJsonValue first_present(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QJsonValue v = o.value(QLatin1StringView(k));
        if (!v.isUndefined() && !v.isNull()) {
            return v;
        }
    }
    return QJsonValue(QJsonValue::Undefined);
}

double num(const QJsonValue& v) {
    return WolfxAdapter::_to_float(v, 0.0);
}

// true, or the text 1/true/yes/y/on in any case.
bool eqsc_flag(const QJsonValue& v) {
    if (v.isBool()) {
        return v.toBool();
    }
    const QString s = text_of(v).toLower();
    return s == QLatin1String("1") || s == QLatin1String("true") || s == QLatin1String("yes") ||
           s == QLatin1String("y") || s == QLatin1String("on");
}

// The first candidate that is there, reads as a number and is not negative.
std::optional<double> optional_depth(std::initializer_list<QJsonValue> candidates) {
    for (const QJsonValue& v : candidates) {
        if (values::is_blank(v)) {
            continue;
        }
        // The -1 fallback makes unreadable text fail the sign test like a negative depth, while a
        // real depth of 0 is accepted.
        const double d = WolfxAdapter::_to_float(v, -1.0);
        if (d >= 0.0) {
            return d;
        }
    }
    return std::nullopt;
}

// The first 16 hex digits of a SHA-256 of the UTF-8 text; the same text always gives the same id.
QString hex16(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// Twelve significant digits, so 5.0 becomes "5" and 6.1 stays "6.1"; fingerprints stay the same
// for the same magnitude.
QString number_text(double v) {
    return QString::number(v, 'g', 12);
}

// The key at the top level first, then the same key under a `data` object; anything that is not an
// array gives an empty list.
QJsonArray list_at(const QJsonObject& o, const QString& key) {
    QJsonValue v = o.value(key);
    if (!v.isArray()) {
        v = o.value(QStringLiteral("data")).toObject().value(key);
    }
    return v.toArray();
}

// Every parser starts from this record, so each record gets its source type, the organization
// label for it and these three provider flags.
EventRecord base_record(const QString& type, const QString& st) {
    EventRecord r;
    r.set(QStringLiteral("type"), type);
    r.set(QStringLiteral("source_type"), st);
    r.set(QStringLiteral("organization"), eqsc_organization(st));
    r.set(QStringLiteral("kovra"), false);
    r.set(QStringLiteral("whews"), false);
    r.set(QStringLiteral("eqsc"), true);
    return r;
}

// Four slots joined by "|", each the first non-blank of its keys; missing slots stay empty, as in
// "id|||place". The second slot falls back to magnitude when shockTime is absent.
QString list_fingerprint(const QJsonObject& e) {
    return QStringList{first_text(e, {"eventID", "eventId", "id"}),
                       first_text(e, {"shockTime", "magnitude"}),
                       first_text(e, {"reportTime", "updatedTime"}),
                       first_text(e, {"placeName", "place", "location"})}
        .join(QLatin1Char('|'));
}

// "警報" or "予報" inside the first (full-width or ASCII) parentheses of a title.
QString title_token(const QString& title) {
    static const QRegularExpression re(QStringLiteral("[（(]([^）)]*)[）)]"));
    // No parentheses give an empty capture, which is neither token, so the result is empty.
    const QString t = re.match(title).captured(1).trimmed();
    return t == QStringLiteral("警報") || t == QStringLiteral("予報") ? t : QString();
}

// For log lines only: control characters become "?" and ids longer than 64 characters are cut with
// "…".
QString printable_id(const QString& id) {
    QString out;
    for (const QChar ch : id.left(64)) {
        out += ch.unicode() < 0x20 || ch.unicode() == 0x7f ? QChar(u'?') : ch;
    }
    return id.size() > 64 ? out + QStringLiteral("…") : out;
}

}  // namespace

// An exact match wins. Otherwise trailing digits are dropped and the lookup is repeated, so
// "eqlistCENC2" maps like "eqlistCENC". A scope without trailing digits, or with an unknown stem,
// gives empty text.
QString eqsc_source_type_for_scope(const QString& scope) {
    const QHash<QString, QString>& t = scope_table();
    if (const auto it = t.constFind(scope); it != t.constEnd()) {
        return *it;
    }
    static const QRegularExpression trailing(QStringLiteral("\\d+$"));
    QString stripped = scope;
    stripped.remove(trailing);
    return stripped != scope ? t.value(stripped) : QString();
}

// A source type not in the table gets the plain label "EQSC".
QString eqsc_organization(const QString& source_type) {
    static const QHash<QString, QString> t{
        {kJmaEew, QStringLiteral("日本气象厅（EQSC）")},
        {kJmaReport, QStringLiteral("日本气象厅地震情报（EQSC）")},
        {kJmaTsunami, QStringLiteral("日本气象厅海啸情报（EQSC）")},
        {kCenc, QStringLiteral("中国地震台网中心（EQSC）")},
        {kCencIr, QStringLiteral("中国地震台网中心烈度速报（EQSC）")},
        {kCwa, QStringLiteral("台湾中央气象署（EQSC）")},
        {kHko, QStringLiteral("香港天文台（EQSC）")},
        {kUsgs, QStringLiteral("美国地质调查局（EQSC）")},
        {kEmsc, QStringLiteral("欧洲地中海地震中心（EQSC）")},
        {kTyphoon, QStringLiteral("中央气象台台风（EQSC）")},
        {kVolcano, QStringLiteral("日本气象厅火山（EQSC）")},
    };
    return t.value(source_type, QStringLiteral("EQSC"));
}

// The eleven source types this adapter can produce.
const QSet<QString>& EQSC_DIRECT_SOURCE_TYPES() {
    static const QSet<QString> s{kJmaEew, kJmaReport, kJmaTsunami, kCenc,    kCencIr, kCwa,
                                 kHko,    kUsgs,      kEmsc,       kTyphoon, kVolcano};
    return s;
}

// Fixed keys No1, No_1 and no1 are tried first; after that, any key of the form no_N in any case
// that holds an object, with the lowest N winning, so {"No3": {...}, "no_2": {...}} gives the no_2
// entry. The top level is searched before a `data` object.
std::optional<QJsonObject> _extract_list_entry(const QJsonObject& o) {
    static const QRegularExpression numbered(QStringLiteral("^no_?(\\d{1,9})$"),
                                             QRegularExpression::CaseInsensitiveOption);
    auto search = [](const QJsonObject& obj) -> std::optional<QJsonObject> {
        for (const char* k : {"No1", "No_1", "no1"}) {
            const QJsonValue v = obj.value(QLatin1StringView(k));
            if (v.isObject()) {
                return v.toObject();
            }
        }
        std::optional<QJsonObject> best;
        qint64 best_n = std::numeric_limits<qint64>::max();
        for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
            const QRegularExpressionMatch m = numbered.match(it.key());
            if (m.hasMatch() && it.value().isObject()) {
                const qint64 n = m.captured(1).toLongLong();
                if (n < best_n) {
                    best_n = n;
                    best = it.value().toObject();
                }
            }
        }
        return best;
    };
    if (std::optional<QJsonObject> e = search(o)) {
        return e;
    }
    const QJsonValue data = o.value(QStringLiteral("data"));
    return data.isObject() ? search(data.toObject()) : std::nullopt;
}

// Checks run in order and the first match wins, so a message fitting two shapes takes the earlier
// scope. List scopes are told apart by keys of the first entry or by its eventID prefix, for
// example an entry whose eventID starts with "CWA" gives eqlistCWA. hypoCenterName is tested
// before the CWA signs, and location or shockTime is the catch-all for CENC.
QString _infer_scope(const QJsonObject& o) {
    auto has = [&](const char* k) { return o.contains(QLatin1StringView(k)); };
    if (has("Magunitude") || (has("MaxIntensity") && has("EventID") && has("Hypocenter"))) {
        return QStringLiteral("jma_eew");
    }
    if (has("Control") && has("Head")) {
        return QStringLiteral("jma_report");
    }
    const QJsonArray areas = o.value(QStringLiteral("areas")).toArray();
    if (!areas.isEmpty() && areas.first().isObject() &&
        areas.first().toObject().contains(QStringLiteral("grade"))) {
        return QStringLiteral("jma_tsunami");
    }
    if (has("eventInfo") && has("intensityReport")) {
        return QStringLiteral("intensityReportCENC");
    }
    if (has("typhoon")) {
        return QStringLiteral("typhoonNMC");
    }
    if (has("volcanoes")) {
        return QStringLiteral("volcanoJMA");
    }
    const std::optional<QJsonObject> e = _extract_list_entry(o);
    if (!e) {
        return {};
    }
    const QString event_id = text_of(e->value(QStringLiteral("eventID")));
    auto entry_has = [&](const char* k) { return e->contains(QLatin1StringView(k)); };
    if (entry_has("hypoCenterName")) {
        return QStringLiteral("eqlistHKO");
    }
    if (entry_has("areaIntensity") || event_id.startsWith(QLatin1String("CWA"))) {
        return QStringLiteral("eqlistCWA");
    }
    if (entry_has("author") || event_id.startsWith(QLatin1String("EMSC"))) {
        return QStringLiteral("eqlistEMSC");
    }
    if (entry_has("magnitudeType") || event_id.startsWith(QLatin1String("USGS"))) {
        return QStringLiteral("eqlistUSGS");
    }
    // A list entry whose url mentions "intensity" in any case is taken for the intensity-report
    // list.
    if (text_of(e->value(QStringLiteral("url")))
            .contains(QLatin1String("intensity"), Qt::CaseInsensitive)) {
        return QStringLiteral("listIntensityReportCENC");
    }
    if (entry_has("location") || entry_has("shockTime")) {
        return QStringLiteral("eqlistCENC");
    }
    return {};
}

EqscAdapter::EqscAdapter(QString source_name, QString source_url, QString http_scope)
    : BaseAdapter(std::move(source_name), std::move(source_url)),
      http_scope_(std::move(http_scope)) {}

// An adapter built without an HTTP scope falls back to the source type its manager gave it.
QString EqscAdapter::http_scope() const {
    return http_scope_.isEmpty() ? _manager_source_type : http_scope_;
}

// Returns false only when the key already holds exactly this print; any other print replaces it.
// Only the latest print per key is kept, so the sequence A, B, A gives three records.
bool EqscAdapter::remember(QHash<QString, QString>& memory, const QString& key,
                           const QString& print) {
    const auto it = memory.constFind(key);
    if (it != memory.constEnd() && *it == print) {
        return false;
    }
    memory.insert(key, print);
    return true;
}

// No headers without a login token or while network use is off. A failed header request is logged
// through log_quietly and the request goes out without headers.
QList<std::pair<QByteArray, QByteArray>> EqscAdapter::fetch_headers() {
    const QString key = config()->ws_config.eqsc_login_token.trimmed();
    if (key.isEmpty() || !network_allowed_) {
        return {};
    }
    const EqscHeadersResult r = eqsc_auth_headers(key);
    if (!r.ok) {
        log_quietly(false, QStringLiteral("[EQSC] 获取鉴权头失败: %1").arg(r.message));
        return {};
    }
    return r.headers;
}

std::optional<EventRecord> EqscAdapter::parse(const QJsonValue& raw) {
    try {
        QJsonValue value = raw;
        if (value.isString()) {
            const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8());
            // Text that does not parse to a JSON object becomes an undefined value and is rejected
            // below.
            value = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue();
        }
        if (!value.isObject()) {
            return std::nullopt;
        }
        const QJsonObject o = value.toObject();
        const QString type = text_of(o.value(QStringLiteral("type")));
        const QString scope = http_scope();
        // A scoped adapter parses untyped messages with its own scope; typed messages still go
        // through the type and shape checks.
        if (!scope.isEmpty() && type.isEmpty()) {
            return parse_scoped(o, scope);
        }
        if (control_types().contains(type.toLower())) {
            return std::nullopt;
        }
        // The message type is used only when it maps to a source type; otherwise the shape of the
        // object decides.
        QString chosen = !eqsc_source_type_for_scope(type).isEmpty() ? type : QString();
        if (chosen.isEmpty()) {
            chosen = _infer_scope(o);
        }
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        return parse_scoped(o, chosen);
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("[EQSC] 解析失败: %1").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

std::optional<EventRecord> EqscAdapter::parse_scoped(const QJsonObject& o, const QString& scope) {
    const QString st = eqsc_source_type_for_scope(scope);
    if (st.isEmpty()) {
        get_logger().debug(QStringLiteral("[EQSC] 未知类型跳过: %1").arg(scope.left(80)));
        return std::nullopt;
    }
    // The parse is skipped only when the configuration has the switch and it is off; an unset
    // switch lets the message through.
    if (const std::optional<QString> flag = switch_for(EQSC_PARSE_FLAG(), st)) {
        const MessageConfig& mc = config()->message_config;
        if (mc.has_parse_flag(*flag) && !mc.parse_flag(*flag)) {
            return std::nullopt;
        }
    }
    if (eqsc_flag(o.value(QStringLiteral("isTraining"))) ||
        eqsc_flag(o.value(QStringLiteral("is_training")))) {
        get_logger().debug(QStringLiteral("[EQSC] 训练报跳过"));
        return std::nullopt;
    }
    std::optional<EventRecord> r = parse_kind(o, st);
    // Only intensity-report records flagged as a list summary go on to the detail fetch;
    // everything else is returned here.
    if (st != kCencIr || !r || !r->flag(kNeedDetail)) {
        return r;
    }
    // A list summary is never shown: its detail is.
    const QString event_id = r->text(QStringLiteral("event_id"));
    const QString key = config()->ws_config.eqsc_login_token.trimmed();
    // Without a key or network no request is made: asking again would change nothing.
    DetailOutcome outcome = DetailOutcome::Refused;
    std::optional<EventRecord> detail;
    if (!network_allowed_) {
        get_logger().debug(QStringLiteral("[EQSC] 不拉取烈度详情（不发网络请求）event_id=%1")
                               .arg(printable_id(event_id)));
        // Forgetting the list fingerprint lets the same list message trigger the detail again once
        // network use is allowed.
        last_list_fingerprint_.remove(kCencIr);
        return std::nullopt;
    }
    if (!key.isEmpty()) {
        // Twelve seconds for both the token request and the detail request.
        outcome = fetch_detail(event_id, key, 12.0, &detail);
    }
    switch (outcome) {
        case DetailOutcome::Record:
            return detail;
        case DetailOutcome::Unchanged:
            return std::nullopt;  // fetched and already reported: nothing to try again
        case DetailOutcome::Failed:
        case DetailOutcome::Refused:
            break;
    }
    // Clearing the fingerprint makes the next identical list message try the detail again.
    last_list_fingerprint_.remove(kCencIr);
    // A refused id never gets a detail; asking again would only repeat the refusal.
    if (outcome == DetailOutcome::Failed) {
        retry_ = true;
    }
    get_logger().debug(QStringLiteral("[EQSC] CENC IR 详情拉取失败，已丢弃列表摘要 event_id=%1")
                           .arg(printable_id(event_id)));
    return std::nullopt;
}

// The outcome is discarded: refused, failed and unchanged all give an empty optional.
std::optional<EventRecord> EqscAdapter::fetch_intensity_detail(const QString& event_id,
                                                               const QString& login_key,
                                                               double timeout) {
    std::optional<EventRecord> record;
    fetch_detail(event_id, login_key, timeout, &record);
    return record;
}

// A detail that is not published yet, or a token service that is down, fails at every poll:
// the same line at most once a minute.
void EqscAdapter::log_quietly(bool warning, const QString& text) {
    constexpr qint64 kQuietMs = 60000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto it = logged_at_.constFind(text);
    if (it != logged_at_.constEnd() && now - *it < kQuietMs) {
        return;
    }
    // The map is cleared wholesale past 32 texts, which bounds its size but lets cleared lines log
    // again before their minute is up.
    if (logged_at_.size() > 32) {
        logged_at_.clear();
    }
    logged_at_.insert(text, now);
    if (warning) {
        get_logger().warning(text);
    } else {
        get_logger().debug(text);
    }
}

// Checks go from cheap to costly: blank id, control characters, length, auth token, then the
// request. Refused marks an id that can never succeed, Failed a problem that may pass.
EqscAdapter::DetailOutcome EqscAdapter::fetch_detail(const QString& event_id,
                                                     const QString& login_key, double timeout,
                                                     std::optional<EventRecord>* record) {
    if (event_id.trimmed().isEmpty()) {
        return DetailOutcome::Refused;
    }
    const QString shown = printable_id(event_id);
    for (const QChar ch : event_id) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f) {
            get_logger().warning(
                QStringLiteral("[EQSC] 拉取烈度详情失败 id=%1: 编号含控制字符").arg(shown));
            return DetailOutcome::Refused;
        }
    }
    if (event_id.size() > kMaxDetailIdLength) {
        get_logger().warning(QStringLiteral("[EQSC] 拉取烈度详情失败 id=%1: 编号过长").arg(shown));
        return DetailOutcome::Refused;
    }
    const EqscHeadersResult auth = eqsc_auth_headers(login_key, timeout);
    if (!auth.ok) {
        log_quietly(true, QStringLiteral("[EQSC] 烈度详情鉴权失败: %1").arg(auth.message));
        return DetailOutcome::Failed;
    }
    try {
        QUrl url(EQSC_INTENSITY_DETAIL_URL());
        // Every byte outside the unreserved set is escaped: "../x" or "a/b?c" stay one value.
        url.setQuery(QStringLiteral("id=") +
                         QString::fromLatin1(QUrl::toPercentEncoding(event_id.trimmed())),
                     QUrl::StrictMode);
        const EqscReply reply = eqsc_blocking_get(url, auth.headers, timeout);
        // A cancelled request counts as a failure but is not logged.
        if (reply.cancelled) {
            return DetailOutcome::Failed;
        }
        // Status 0 means no HTTP answer arrived; throwing lets every failure share the single
        // quiet logging path below.
        if (reply.status == 0) {
            throw std::runtime_error(reply.error.toStdString());
        }
        if (reply.status < 200 || reply.status >= 300) {
            throw std::runtime_error(QStringLiteral("HTTP %1").arg(reply.status).toStdString());
        }
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
        if (!doc.isObject()) {
            throw std::runtime_error("响应不是 JSON 对象");
        }
        const QJsonObject body = doc.object();
        *record = parse_scoped(body, QStringLiteral("intensityReportCENC"));
        if (*record) {
            return DetailOutcome::Record;
        }
        return DetailOutcome::Unchanged;
    } catch (const std::exception& e) {
        log_quietly(true, QStringLiteral("[EQSC] 拉取烈度详情失败 id=%1: %2")
                              .arg(shown, QString::fromUtf8(e.what())));
        return DetailOutcome::Failed;
    }
}

// CWA, HKO, USGS, EMSC and CENC lists all share the generic list parser.
std::optional<EventRecord> EqscAdapter::parse_kind(const QJsonObject& o, const QString& st) {
    if (st == kJmaEew) {
        return parse_jma_eew(o, st);
    }
    if (st == kJmaReport) {
        return parse_jma_report(o, st);
    }
    if (st == kJmaTsunami) {
        return parse_jma_tsunami(o, st);
    }
    if (st == kCencIr) {
        return parse_cenc_ir(o, st);
    }
    if (st == kTyphoon) {
        return parse_typhoon(o, st);
    }
    if (st == kVolcano) {
        return parse_volcano(o, st);
    }
    return parse_list(o, st);
}

std::optional<EventRecord> EqscAdapter::parse_jma_eew(const QJsonObject& o, const QString& st) {
    // The "Magunitude" key is preferred whenever it exists, even holding null; the other spellings
    // are read only without it.
    const QJsonValue mag_value = o.contains(QStringLiteral("Magunitude"))
                                     ? o.value(QStringLiteral("Magunitude"))
                                     : first_present(o, {"Magnitude", "magnitude"});
    const double magnitude = num(mag_value);
    const QJsonArray warn_list = o.value(QStringLiteral("WarnArea")).toArray();
    QString place = first_text(o, {"Hypocenter", "HypoCenter", "hypocenter"});
    if (place.isEmpty() && !warn_list.isEmpty()) {
        place = text_of(warn_list.first().toObject().value(QStringLiteral("Chiiki")));
    }
    const double latitude = num(first_present(o, {"Latitude", "latitude"}));
    const double longitude = num(first_present(o, {"Longitude", "longitude"}));
    const std::optional<double> depth =
        optional_depth({o.value(QStringLiteral("Depth")), o.value(QStringLiteral("depth"))});
    const QString time_text = first_text(o, {"OriginTime", "origin_time"});
    // Origin times are Japan Standard Time and are converted for display.
    const QString shock_time = time_text.isEmpty() ? QString() : jst_to_display(time_text);
    QString event_id = first_text(o, {"EventID", "event_id"});
    // Without an EventID the id is built from the source type and display time, e.g.
    // "eqsc_jma_eew_{shock_time}".
    if (event_id.isEmpty() && !shock_time.isEmpty()) {
        event_id = QStringLiteral("%1_%2").arg(st, shock_time);
    }
    // An answer with no event and no origin time (an empty object between warnings) is no
    // warning: left as it was, it would sound as one from "未知地区".
    if (event_id.isEmpty() && place.isEmpty() && magnitude == 0.0) {
        get_logger().debug(QStringLiteral("[EQSC] 紧急地震速报无事件内容，跳过"));
        return std::nullopt;
    }
    std::optional<int> updates;
    // The first of Serial, ReportNum and updates holding a number in [1, 1e9) gives the report
    // number.
    for (const char* k : {"Serial", "ReportNum", "updates"}) {
        const std::optional<double> n = lenient_number(o.value(QLatin1StringView(k)));
        if (n && *n >= 1.0 && *n < 1e9) {
            updates = static_cast<int>(*n);
            break;
        }
    }
    QJsonValue intensity = o.value(QStringLiteral("MaxIntensity"));
    if (values::is_blank(intensity)) {
        intensity = first_present(o, {"maxIntensity", "epiIntensity"});
    }
    const QString intensity_text = text_of(intensity);
    // A re-sent warning with the same id, serial, magnitude, intensity and announcement time gives
    // no record; a change in any one of them is a new record.
    const QString dup_key = QStringList{event_id, updates ? QString::number(*updates) : QString(),
                                        number_text(magnitude), intensity_text,
                                        text_of(o.value(QStringLiteral("AnnouncedTime")))}
                                .join(QLatin1Char('|'));
    if (!remember(last_warning_key_, st, dup_key)) {
        return std::nullopt;
    }

    QList<QJsonObject> areas;
    const QJsonValue warn_value = o.value(QStringLiteral("WarnArea"));
    // WarnArea may be a single object or a list; both forms are collected, the object first.
    if (warn_value.isObject()) {
        areas << warn_value.toObject();
    }
    for (const QJsonValue& item : warn_list) {
        if (item.isObject()) {
            areas << item.toObject();
        }
    }
    // The warning type comes from the first area's Type, then from the title token, then from
    // isWarn: a true-like value gives "警報", false or the text "false" gives "予報". Other values
    // such as "0" leave it empty.
    QString warn_area_type;
    for (const QJsonObject& area : areas) {
        warn_area_type = first_text(area, {"Type", "type"});
        if (!warn_area_type.isEmpty()) {
            break;
        }
    }
    if (warn_area_type.isEmpty()) {
        warn_area_type = title_token(first_text(o, {"Title", "title"}));
    }
    if (warn_area_type.isEmpty() && o.contains(QStringLiteral("isWarn"))) {
        const QJsonValue is_warn = o.value(QStringLiteral("isWarn"));
        if (eqsc_flag(is_warn)) {
            warn_area_type = QStringLiteral("警報");
        } else if ((is_warn.isBool() && !is_warn.toBool()) ||
                   text_of(is_warn).toLower() == QLatin1String("false")) {
            warn_area_type = QStringLiteral("予報");
        }
    }
    const QJsonArray rows = jma_warn_area_rows(areas);

    EventRecord r = base_record(QStringLiteral("warning"), st);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), latitude);
    r.set(QStringLiteral("longitude"), longitude);
    r.set(QStringLiteral("place_name"), place.isEmpty() ? QStringLiteral("未知地区") : place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("event_id"), event_id);
    r.set(QStringLiteral("final"), eqsc_flag(o.value(QStringLiteral("isFinal"))));
    r.set(QStringLiteral("cancel"), eqsc_flag(o.value(QStringLiteral("isCancel"))));
    r.set(QStringLiteral("raw_data"), o);
    if (depth) {
        r.set(QStringLiteral("depth"), *depth);
    }
    if (updates) {
        r.set(QStringLiteral("updates"), *updates);
    }
    if (!intensity_text.isEmpty()) {
        r.set(QStringLiteral("epiIntensity"), intensity_text);
        r.set(QStringLiteral("intensity"), intensity_text);
    }
    if (!warn_area_type.isEmpty()) {
        r.set(QStringLiteral("warn_area_type"), warn_area_type);
    }
    // The same rows are stored under two keys.
    if (!rows.isEmpty()) {
        r.set(QStringLiteral("wolfx_warn_areas"), rows);
        r.set(QStringLiteral("eqsc_warn_areas"), rows);
    }
    // The Accuracy members are copied under lower-case names.
    const QJsonValue accuracy_value = o.value(QStringLiteral("Accuracy"));
    if (accuracy_value.isObject()) {
        const QJsonObject a = accuracy_value.toObject();
        r.set(QStringLiteral("accuracy"),
              QJsonObject{{QStringLiteral("epicenter"), a.value(QStringLiteral("Epicenter"))},
                          {QStringLiteral("depth"), a.value(QStringLiteral("Depth"))},
                          {QStringLiteral("magnitude"), a.value(QStringLiteral("Magnitude"))}});
    }
    return r;
}

std::optional<EventRecord> EqscAdapter::parse_jma_report(const QJsonObject& o, const QString& st) {
    // Missing levels of the Head/Body nesting give empty objects, so each read below falls back
    // quietly.
    const QJsonObject head = o.value(QStringLiteral("Head")).toObject();
    const QJsonObject body = o.value(QStringLiteral("Body")).toObject();
    const QJsonObject quake = body.value(QStringLiteral("Earthquake")).toObject();
    const QJsonObject hypo = quake.value(QStringLiteral("Hypocenter")).toObject();
    const QJsonObject area = hypo.value(QStringLiteral("Area")).toObject();
    // The title is taken from Head, else from Control.
    const QString title = first_text(head, {"Title"}).isEmpty()
                              ? first_text(o.value(QStringLiteral("Control")).toObject(), {"Title"})
                              : first_text(head, {"Title"});
    // Place: the area name, then the hypocenter name, then the title.
    QString place = first_text(area, {"Name"});
    if (place.isEmpty()) {
        place = first_text(hypo, {"Name"});
    }
    if (place.isEmpty()) {
        place = title;
    }
    // Coordinates come from Area when it has either key, else from Hypocenter; the reference binds
    // to one of two locals that outlive it.
    const QJsonObject& coords =
        area.contains(QStringLiteral("Latitude")) || area.contains(QStringLiteral("Longitude"))
            ? area
            : hypo;
    const double latitude = num(coords.value(QStringLiteral("Latitude")));
    const double longitude = num(coords.value(QStringLiteral("Longitude")));
    const std::optional<double> depth =
        optional_depth({area.value(QStringLiteral("Depth")), hypo.value(QStringLiteral("Depth")),
                        quake.value(QStringLiteral("Depth"))});
    QJsonValue mag_value = quake.value(QStringLiteral("Magnitude"));
    if (values::is_blank(mag_value)) {
        mag_value = quake.value(QStringLiteral("MagnitudeInfo"))
                        .toObject()
                        .value(QStringLiteral("Magnitude"));
    }
    const double magnitude = num(mag_value);
    // Without OriginTime, the head's target or report time stands in; both are read as Japan
    // Standard Time.
    QString time_text = first_text(quake, {"OriginTime"});
    if (time_text.isEmpty()) {
        time_text = first_text(head, {"TargetDateTime", "ReportDateTime"});
    }
    const QString shock_time = time_text.isEmpty() ? QString() : jst_to_display(time_text);
    QString event_id = first_text(head, {"EventID"});
    if (event_id.isEmpty()) {
        event_id = first_text(o, {"EventID"});
    }
    if (event_id.isEmpty() && shock_time.isEmpty() && place.isEmpty() && magnitude == 0.0) {
        get_logger().debug(QStringLiteral("[EQSC] 地震情报无事件内容，跳过"));
        return std::nullopt;
    }
    // The title is part of the print, so a re-issued report with a new title gives a new record;
    // the print doubles as event_id when there is no EventID.
    const QString print =
        QStringList{event_id, shock_time, number_text(magnitude), place, title}.join(
            QLatin1Char('|'));
    if (!remember(last_list_fingerprint_, st, print)) {
        return std::nullopt;
    }
    const QJsonObject observation = body.value(QStringLiteral("Intensity"))
                                        .toObject()
                                        .value(QStringLiteral("Observation"))
                                        .toObject();
    const QString max_int = first_text(observation, {"MaxInt", "maxInt"});

    EventRecord r = base_record(QStringLiteral("report"), st);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), latitude);
    r.set(QStringLiteral("longitude"), longitude);
    r.set(QStringLiteral("place_name"), place.isEmpty() ? QStringLiteral("未知地区") : place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("event_id"), event_id.isEmpty() ? print : event_id);
    r.set(QStringLiteral("raw_data"), o);
    if (depth) {
        r.set(QStringLiteral("depth"), *depth);
    }
    if (!max_int.isEmpty()) {
        r.set(QStringLiteral("epiIntensity"), max_int);
        r.set(QStringLiteral("intensity"), max_int);
    }
    if (!title.isEmpty()) {
        r.set(QStringLiteral("eqsc_jma_report_title"), title);
    }
    return r;
}

std::optional<EventRecord> EqscAdapter::parse_jma_tsunami(const QJsonObject& o, const QString& st) {
    // English grade codes become Chinese labels; an unknown code is shown as it is.
    static const QHash<QString, QString> grades{
        {QStringLiteral("Minor"), QStringLiteral("若干的海面变动")},
        {QStringLiteral("Watch"), QStringLiteral("海啸注意报")},
        {QStringLiteral("Warning"), QStringLiteral("海啸警报")},
        {QStringLiteral("MajorWarning"), QStringLiteral("大海啸警报")},
    };
    const QJsonArray areas = list_at(o, QStringLiteral("areas"));
    QString summary;
    if (areas.isEmpty()) {
        // No area under any grade: no tsunami bulletin is in force.
        get_logger().debug(QStringLiteral("[EQSC] 海啸情报无区域，跳过"));
        return std::nullopt;
    } else {
        QString grade;
        QString height;
        QStringList regions;
        // Grade and height come from the first areas that have them, while every named area is
        // listed with its first-wave condition or arrival time.
        for (const QJsonValue& item : areas) {
            const QJsonObject a = item.toObject();
            const QString g = text_of(a.value(QStringLiteral("grade")));
            if (grade.isEmpty() && !g.isEmpty()) {
                grade = grades.value(g, g);
            }
            const QJsonValue mh = a.value(QStringLiteral("maxHeight"));
            if (height.isEmpty() && mh.isObject()) {
                const QJsonObject h = mh.toObject();
                height = text_of(h.value(QStringLiteral("description")));
                if (height.isEmpty()) {
                    const QString v = text_of(h.value(QStringLiteral("value")));
                    // A bare value gets "m", so 3 becomes "3m".
                    height = v.isEmpty() ? QString() : v + QStringLiteral("m");
                }
            }
            const QString name = text_of(a.value(QStringLiteral("name")));
            if (!name.isEmpty()) {
                const QJsonObject first = a.value(QStringLiteral("firstHeight")).toObject();
                QString arrival = text_of(first.value(QStringLiteral("condition")));
                if (arrival.isEmpty()) {
                    arrival = text_of(first.value(QStringLiteral("arrivalTime")));
                }
                regions << (arrival.isEmpty() ? name : QStringLiteral("%1(%2)").arg(name, arrival));
            }
        }
        QStringList parts;
        if (!grade.isEmpty()) {
            parts << grade;
        }
        if (!height.isEmpty()) {
            parts << QStringLiteral("预计浪高约%1").arg(height);
        }
        if (!regions.isEmpty()) {
            parts << regions.mid(0, 8).join(QStringLiteral("、"));
        }
        // Example: grade "Warning", maxHeight value 3 and one area "A" with condition "到達中" give
        // "海啸警报。预计浪高约3m。A(到達中)".
        summary = parts.join(QStringLiteral("。"));
        if (summary.isEmpty()) {
            summary = QStringLiteral("海啸情报");
        }
    }
    // Only the first 120 characters are compared and hashed into the id, so changes beyond them
    // are not seen as a new bulletin.
    const QString print = summary.left(120);
    if (!remember(last_list_fingerprint_, st, print)) {
        return std::nullopt;
    }
    EventRecord r = base_record(QStringLiteral("report"), st);
    r.set(QStringLiteral("is_tsunami"), true);
    r.set(QStringLiteral("magnitude"), 0.0);
    r.set(QStringLiteral("latitude"), 0.0);
    r.set(QStringLiteral("longitude"), 0.0);
    r.set(QStringLiteral("depth"), 0.0);
    r.set(QStringLiteral("place_name"), summary);
    r.set(QStringLiteral("shock_time"), QString());
    r.set(QStringLiteral("event_id"), QString(QStringLiteral("eqsc_tsunami_") + hex16(print)));
    r.set(QStringLiteral("raw_data"), o);
    return r;
}

std::optional<EventRecord> EqscAdapter::parse_list(const QJsonObject& o, const QString& st) {
    // The numbered entry is preferred; a flat object with any of the listed keys is read as the
    // entry itself.
    std::optional<QJsonObject> entry = _extract_list_entry(o);
    if (!entry) {
        for (const char* k : {"eventID", "magnitude", "shockTime", "place", "location"}) {
            if (o.contains(QLatin1StringView(k))) {
                entry = o;
                break;
            }
        }
    }
    if (!entry) {
        return std::nullopt;
    }
    const QJsonObject& e = *entry;
    const QString print = list_fingerprint(e);
    if (!remember(last_list_fingerprint_, st, print)) {
        return std::nullopt;
    }
    const QString place = first_text(e, {"location", "placeName", "place", "hypoCenterName"});
    QString time_text = first_text(e, {"shockTime"});
    if (time_text.isEmpty()) {
        time_text = first_text(e, {"time"});
    }
    QString shock_time;
    if (!time_text.isEmpty()) {
        // USGS and EMSC times are UTC; the other lists are read as China Standard Time.
        shock_time =
            st == kUsgs || st == kEmsc ? utc_to_display(time_text) : cst_to_display(time_text);
    }
    const QString event_id = first_text(e, {"eventID", "eventId"});
    EventRecord r = base_record(QStringLiteral("report"), st);
    r.set(QStringLiteral("magnitude"), num(e.value(QStringLiteral("magnitude"))));
    r.set(QStringLiteral("latitude"), num(e.value(QStringLiteral("latitude"))));
    r.set(QStringLiteral("longitude"), num(e.value(QStringLiteral("longitude"))));
    r.set(QStringLiteral("place_name"), place.isEmpty() ? QStringLiteral("未知地区") : place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("event_id"), event_id.isEmpty() ? print : event_id);
    r.set(QStringLiteral("raw_data"), e);
    if (const std::optional<double> depth = optional_depth({e.value(QStringLiteral("depth"))})) {
        r.set(QStringLiteral("depth"), *depth);
    }
    // Only the CENC list sets a measurement type; values other than reviewed and automatic leave
    // it unset.
    if (st == kCenc) {
        const QString kind = text_of(e.value(QStringLiteral("type"))).toLower();
        if (kind == QLatin1String("reviewed")) {
            r.set(QStringLiteral("info_type"), QStringLiteral("正式测定"));
        } else if (kind == QLatin1String("automatic")) {
            r.set(QStringLiteral("info_type"), QStringLiteral("自动测定"));
        }
        const QString intensity = text_of(e.value(QStringLiteral("intensity")));
        if (!intensity.isEmpty()) {
            r.set(QStringLiteral("intensity"), intensity);
            r.set(QStringLiteral("epiIntensity"), intensity);
        }
    }
    return r;
}

std::optional<EventRecord> EqscAdapter::parse_cenc_ir(const QJsonObject& o, const QString& st) {
    // A detail may carry eventInfo at the top or under `data`; list messages have neither and are
    // handled further down.
    QJsonObject holder = o;
    if (!o.value(QStringLiteral("eventInfo")).isObject() &&
        o.value(QStringLiteral("data")).toObject().value(QStringLiteral("eventInfo")).isObject()) {
        holder = o.value(QStringLiteral("data")).toObject();
    }
    if (holder.value(QStringLiteral("eventInfo")).isObject()) {
        const QJsonObject info = holder.value(QStringLiteral("eventInfo")).toObject();
        const QJsonObject report = holder.value(QStringLiteral("intensityReport")).toObject();
        const double magnitude = num(info.value(QStringLiteral("magnitude")));
        QString time_text = first_text(info, {"shockTime"});
        // A time starting with eight digits and a space has slashes put between year, month and
        // day before the China Standard Time conversion.
        static const QRegularExpression compact(QStringLiteral("^(\\d{4})(\\d{2})(\\d{2}) "));
        if (const QRegularExpressionMatch m = compact.match(time_text); m.hasMatch()) {
            time_text =
                QStringLiteral("%1/%2/%3").arg(m.captured(1), m.captured(2), m.captured(3)) +
                time_text.mid(8);
        }
        const QString shock_time = time_text.isEmpty() ? QString() : cst_to_display(time_text);
        const QString info_text = text_of(report.value(QStringLiteral("info")));
        QString max_intensity = text_of(report.value(QStringLiteral("maxIntensity")));
        if (max_intensity.isEmpty()) {
            max_intensity = text_of(report.value(QStringLiteral("MaxIntensity")));
        }
        const QString event_id = first_text(info, {"eventID"});
        const QString print =
            QStringList{event_id, number_text(magnitude), max_intensity, info_text.left(40)}.join(
                QLatin1Char('|'));
        // Details are fingerprinted under their own key, so parse_scoped clearing the list
        // fingerprint does not make a detail repeat.
        if (!remember(last_list_fingerprint_, st + QStringLiteral("#detail"), print)) {
            return std::nullopt;
        }
        const QString place = first_text(info, {"placeName"});
        EventRecord r = base_record(QStringLiteral("report"), st);
        r.set(QStringLiteral("magnitude"), magnitude);
        r.set(QStringLiteral("latitude"), num(info.value(QStringLiteral("latitude"))));
        r.set(QStringLiteral("longitude"), num(info.value(QStringLiteral("longitude"))));
        r.set(QStringLiteral("place_name"), place.isEmpty() ? QStringLiteral("未知地区") : place);
        r.set(QStringLiteral("shock_time"), shock_time);
        r.set(QStringLiteral("event_id"), event_id.isEmpty() ? print : event_id);
        r.set(QStringLiteral("raw_data"), o);
        if (const std::optional<double> depth =
                optional_depth({info.value(QStringLiteral("depth"))})) {
            r.set(QStringLiteral("depth"), *depth);
        }
        if (!max_intensity.isEmpty()) {
            // The maximum intensity is stored under three keys.
            r.set(QStringLiteral("max_intensity"), max_intensity);
            r.set(QStringLiteral("maxIntensity"), max_intensity);
            r.set(QStringLiteral("epiIntensity"), max_intensity);
        }
        if (!info_text.isEmpty()) {
            r.set(QStringLiteral("cenc_ir_intensity_info_text"), info_text);
        }
        return r;
    }
    // A list entry has no coordinates or time; the flag makes parse_scoped fetch the detail and
    // return that instead.
    const std::optional<QJsonObject> entry = _extract_list_entry(o);
    if (!entry) {
        return std::nullopt;
    }
    const QString print = list_fingerprint(*entry);
    if (!remember(last_list_fingerprint_, st, print)) {
        return std::nullopt;
    }
    const QString place = first_text(*entry, {"placeName"});
    const QString event_id = first_text(*entry, {"eventID"});
    EventRecord r = base_record(QStringLiteral("report"), st);
    r.set(QStringLiteral("magnitude"), num(entry->value(QStringLiteral("magnitude"))));
    r.set(QStringLiteral("latitude"), 0.0);
    r.set(QStringLiteral("longitude"), 0.0);
    r.set(QStringLiteral("place_name"), place.isEmpty() ? QStringLiteral("未知地区") : place);
    r.set(QStringLiteral("shock_time"), QString());
    r.set(QStringLiteral("event_id"), event_id.isEmpty() ? print : event_id);
    r.set(QStringLiteral("raw_data"), *entry);
    r.set(kNeedDetail, true);
    return r;
}

std::optional<EventRecord> EqscAdapter::parse_typhoon(const QJsonObject& o, const QString& st) {
    // Active typhoons are shown; with none active, the first three entries are shown, and at most
    // five are labelled.
    const QJsonArray all = list_at(o, QStringLiteral("typhoon"));
    if (all.isEmpty()) {
        return std::nullopt;
    }
    QJsonArray shown;
    for (const QJsonValue& t : all) {
        if (t.toObject().value(QStringLiteral("isActive")).toBool()) {
            shown.append(t);
        }
    }
    if (shown.isEmpty()) {
        for (qsizetype i = 0; i < all.size() && i < 3; ++i) {
            shown.append(all.at(i));
        }
    }
    // The newest track point is the last object in historyTrack; with none, its fields read as
    // empty.
    auto latest_point = [](const QJsonObject& t) {
        const QJsonArray track = t.value(QStringLiteral("historyTrack")).toArray();
        for (qsizetype i = track.size() - 1; i >= 0; --i) {
            if (track.at(i).isObject()) {
                return track.at(i).toObject();
            }
        }
        return QJsonObject{};
    };
    QStringList labels;
    for (qsizetype i = 0; i < shown.size() && i < 5; ++i) {
        const QJsonObject t = shown.at(i).toObject();
        const QString tid = text_of(t.value(QStringLiteral("id")));
        const QString name = first_text(t, {"nameCN", "nameEN"});
        const QJsonObject point = latest_point(t);
        const QString type = first_text(point, {"typeNameCN", "type"});
        // Label "name(id) type", or the bare id when there is no name.
        QString label = name.isEmpty() ? tid : QStringLiteral("%1(%2)").arg(name, tid);
        if (!type.isEmpty()) {
            label += QLatin1Char(' ') + type;
        }
        labels << label;
    }
    QString place = labels.join(QStringLiteral("；"));
    if (place.trimmed().isEmpty()) {
        place = QStringLiteral("台风情报");
    }
    // The joined labels serve as the fingerprint, so a changed name or type among the shown
    // typhoons gives a new record.
    if (!remember(last_list_fingerprint_, st, place)) {
        return std::nullopt;
    }
    // Coordinates and time come from the first shown typhoon's newest point; the time is kept as
    // raw text.
    const QJsonObject first = shown.at(0).toObject();
    const QJsonObject point = latest_point(first);
    const QString tid = text_of(first.value(QStringLiteral("id")));
    EventRecord r = base_record(QStringLiteral("weather"), st);
    r.set(QStringLiteral("magnitude"), 0.0);
    r.set(QStringLiteral("latitude"), num(point.value(QStringLiteral("lat"))));
    r.set(QStringLiteral("longitude"), num(point.value(QStringLiteral("lng"))));
    r.set(QStringLiteral("depth"), 0.0);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), text_of(point.value(QStringLiteral("time"))));
    r.set(QStringLiteral("event_id"), tid.isEmpty() ? place : tid);
    // raw_data holds only the shown typhoons, not the full list.
    r.set(QStringLiteral("raw_data"), QJsonObject{{QStringLiteral("typhoon"), shown}});
    r.set(QStringLiteral("is_typhoon"), true);
    return r;
}

std::optional<EventRecord> EqscAdapter::parse_volcano(const QJsonObject& o, const QString& st) {
    const QJsonArray all = list_at(o, QStringLiteral("volcanoes"));
    if (all.isEmpty()) {
        return std::nullopt;
    }
    struct Item {
        QJsonObject info;
        QString name;
        QString type;
    };
    QList<Item> items;
    // Entries need a name and a typeCode other than "11", at most five; with none, the first three
    // named entries are taken whatever their type.
    for (const QJsonValue& v : all) {
        const QJsonObject vo = v.toObject();
        const QJsonObject info = vo.value(QStringLiteral("volcanoInfo")).toObject();
        const QString name = text_of(info.value(QStringLiteral("name")));
        const QString code = text_of(vo.value(QStringLiteral("typeCode")));
        if (!name.isEmpty() && !code.isEmpty() && code != QLatin1String("11")) {
            const QString type = text_of(vo.value(QStringLiteral("typeName")));
            items.append({info, name, type.isEmpty() ? code : type});
            if (items.size() == 5) {
                break;
            }
        }
    }
    if (items.isEmpty()) {
        for (qsizetype i = 0; i < all.size() && i < 3; ++i) {
            const QJsonObject vo = all.at(i).toObject();
            const QJsonObject info = vo.value(QStringLiteral("volcanoInfo")).toObject();
            const QString name = text_of(info.value(QStringLiteral("name")));
            if (!name.isEmpty()) {
                items.append({info, name, text_of(vo.value(QStringLiteral("typeName")))});
            }
        }
    }
    if (items.isEmpty()) {
        return std::nullopt;
    }
    QStringList parts;
    QJsonArray sample;
    for (const Item& item : items) {
        parts << (item.type.isEmpty() ? item.name
                                      : QStringLiteral("%1（%2）").arg(item.name, item.type));
        sample.append(
            QJsonObject{{QStringLiteral("name"), item.name}, {QStringLiteral("type"), item.type}});
    }
    const QString place = parts.join(QStringLiteral("；"));
    // The total count is part of the print, so a list whose length changes while its first items
    // stay the same still gives a new record.
    const QString print = QStringLiteral("%1|%2").arg(all.size()).arg(place);
    if (!remember(last_list_fingerprint_, st, print)) {
        return std::nullopt;
    }
    EventRecord r = base_record(QStringLiteral("report"), st);
    r.set(QStringLiteral("magnitude"), 0.0);
    r.set(QStringLiteral("latitude"), num(items.first().info.value(QStringLiteral("lat"))));
    r.set(QStringLiteral("longitude"), num(items.first().info.value(QStringLiteral("lng"))));
    r.set(QStringLiteral("depth"), 0.0);
    r.set(QStringLiteral("place_name"), place);
    r.set(QStringLiteral("shock_time"), QString());
    // The id is a hash of the print, so the same volcano list always gets the same id.
    r.set(QStringLiteral("event_id"), QString(QStringLiteral("eqsc_volcano_") + hex16(print)));
    // raw_data keeps the total count and the shown names and types, not the full list.
    r.set(QStringLiteral("raw_data"),
          QJsonObject{{QStringLiteral("count"), all.size()}, {QStringLiteral("sample"), sample}});
    r.set(QStringLiteral("is_volcano"), true);
    return r;
}

}  // namespace lumaris
