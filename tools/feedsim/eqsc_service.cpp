/*
 * Serves the simulated EQSC bulletin service over HTTP, with a two-step token chain in front of
 * the data. A client presents the login key as bearer to get a refresh token, presents the refresh
 * token to get an access token, and needs that access token for every other path. Bulletin bodies
 * live in bodies_, keyed by path, and intensity-report details live in details_, keyed by event
 * id, both filled through store(). Issued tokens are kept with their expiry in refresh_tokens_ and
 * access_tokens_. Console commands can expire them, revoke the key, or change how the token
 * endpoints answer.
 */
#include "eqsc_service.h"

#include "output.h"
#include "placeholders.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace lumaris::feedsim {

namespace {

// Token paths are handled by on_http_get and refused by store(), and they are also in the path
// list served by the constructor.
const QString kRefreshPath = QStringLiteral("/createRefreshToken/v1");
const QString kAccessPath = QStringLiteral("/createAccessToken/v1");
const QString kDetailPath = QStringLiteral("/intensityReportCENC.json");
// Oldest details beyond this count are dropped in store(), tracked through detail_order_.
constexpr int kMaxDetails = 100;

// One bulletin path with the body it serves until something is stored for it.
struct Kind {
    const char* path;
    const char* initial;
};

// Nothing current when the simulator starts: lists without entries, no typhoon.
const Kind kKinds[] = {
    {"/jma_eew.json", "{}"},
    {"/jma_report.json", "{}"},
    {"/jma_tsunami.json", R"({"areas":[]})"},
    {"/eqlistCENC.json", "{}"},
    {"/listIntensityReportCENC.json", "{}"},
    {"/eqlistCWA.json", "{}"},
    {"/eqlistHKO.json", "{}"},
    {"/eqlistUSGS4.json", "{}"},
    {"/eqlistEMSC4.json", "{}"},
    {"/typhoonNMC.json", R"({"typhoon":[]})"},
    {"/volcanoJMA.json", R"({"volcanoes":[]})"},
};

// Every served path: the bulletin kinds in table order, then the detail path, then the two token
// paths, passed to the base class as HTTP paths.
QStringList all_paths() {
    QStringList paths;
    for (const Kind& k : kKinds) {
        paths << QLatin1String(k.path);
    }
    return paths << kDetailPath << kRefreshPath << kAccessPath;
}

// Replies with the object serialised compactly, so the body carries no line breaks.
HttpReply json_reply(int status, const QJsonObject& o) {
    return HttpReply{status, "application/json; charset=utf-8",
                     QJsonDocument(o).toJson(QJsonDocument::Compact)};
}

// The 401 body mirrors the token answers' shape, with a code and a description, so a client reads
// refusals with the same fields.
HttpReply refused(const QString& why) {
    return json_reply(
        401, QJsonObject{{QStringLiteral("code"), 401}, {QStringLiteral("description"), why}});
}

// The list entries No1, No2, ... beyond `limit` are left out, as the service does.
QByteArray limited(const QByteArray& body, int limit) {
    // Anything that is not a JSON object, including arrays, damaged text and empty bodies, is
    // served unchanged.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject()) {
        return body;
    }
    // Matches keys such as No1, no_12 or NO3. The number is capped at nine digits, so toLongLong
    // cannot overflow.
    static const QRegularExpression numbered(QStringLiteral("^no_?(\\d{1,9})$"),
                                             QRegularExpression::CaseInsensitiveOption);
    QJsonObject o = doc.object();
    // With limit 2, {"No1":..,"No2":..,"No3":..,"meta":..} loses only No3. The result is
    // re-serialised compactly, so even an unchanged object loses its original formatting.
    for (const QString& key : o.keys()) {
        const QRegularExpressionMatch m = numbered.match(key);
        if (m.hasMatch() && m.captured(1).toLongLong() > limit) {
            o.remove(key);
        }
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Looks for eventInfo at the top level first, then under data, so both wrapped and unwrapped
// detail documents get an id.
QString detail_id(const QJsonObject& o) {
    QJsonObject info = o.value(QStringLiteral("eventInfo")).toObject();
    if (info.isEmpty()) {
        info = o.value(QStringLiteral("data"))
                   .toObject()
                   .value(QStringLiteral("eventInfo"))
                   .toObject();
    }
    const QJsonValue id = info.value(QStringLiteral("eventID"));
    // A numeric id such as 12345 becomes "12345" without a fraction. A string id is trimmed.
    // Anything else yields an empty string, which store() rejects.
    return id.isDouble() ? QString::number(id.toInteger()) : id.toString().trimmed();
}

}  // namespace

// Seeds each bulletin path with its initial body so polls succeed before any store.
EqscService::EqscService(QObject* parent)
    : SimulatedService(QStringLiteral("eqsc"), {}, all_paths(), parent) {
    for (const Kind& k : kKinds) {
        bodies_.insert(QLatin1String(k.path), QByteArray(k.initial));
    }
}

// Reads the key and both lifetimes before rejecting an empty key, so the lifetimes are taken even
// when configuration fails.
bool EqscService::configure(const ServiceOptions& options, QString* error) {
    login_key_ = options.eqsc_login_key.trimmed();
    refresh_ttl_min_ = options.eqsc_refresh_ttl_min;
    access_ttl_sec_ = options.eqsc_access_ttl_sec;
    if (login_key_.isEmpty()) {
        *error = QStringLiteral("the EQSC login key may not be empty");
        return false;
    }
    return true;
}

// Token paths cannot be stored. A detail is filed by its event id. Any other path replaces that
// path's whole body.
bool EqscService::store(const QString& path, const QByteArray& json, QString* error) {
    if (path == kRefreshPath || path == kAccessPath) {
        *error = QStringLiteral("tokens are issued, not stored");
        return false;
    }
    if (path == kDetailPath) {
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        const QString id = doc.isObject() ? detail_id(doc.object()) : QString();
        if (id.isEmpty()) {
            *error = QStringLiteral("a detail needs eventInfo.eventID");
            return false;
        }
        // Re-storing a known id replaces its text but keeps its place in the eviction order, so an
        // updated report is still evicted by its first arrival.
        if (!details_.contains(id)) {
            detail_order_ << id;
        }
        details_.insert(id, json);
        // Evicts from the front of detail_order_, the oldest first-stored ids, until at most
        // kMaxDetails remain.
        while (detail_order_.size() > kMaxDetails) {
            details_.remove(detail_order_.takeFirst());
        }
        log_event(QStringLiteral("eqsc: intensity report detail %1 stored").arg(printable(id, 60)));
        return true;
    }
    // No JSON check here: empty or damaged bodies are stored and served as given.
    bodies_.insert(path, json);
    log_event(QStringLiteral("%1: body is now %2 bytes").arg(endpoint(path)).arg(json.size()));
    return true;
}

QString EqscService::command_help() const {
    return QStringLiteral(
        "eqsc expire access|refresh|all | eqsc revoke key | eqsc restore key | "
        "eqsc token-answer refresh|access normal|notjson|code-text|no-token|huge-lifetime|"
        "negative-lifetime | eqsc tokens");
}

// Arguments are split on any whitespace. A form that matches nothing, or has the wrong argument
// count, answers with the usage text and false.
bool EqscService::command(const QString& rest, QString* result) {
    const QStringList args =
        rest.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    const QString what = args.value(0);
    const QString arg = args.value(1);
    if (what == QLatin1String("expire") && args.size() == 2 &&
        (arg == QLatin1String("access") || arg == QLatin1String("refresh") ||
         arg == QLatin1String("all"))) {
        // "access" clears only access tokens, "refresh" only refresh tokens, and "all" passes both
        // tests and clears both.
        if (arg != QLatin1String("refresh")) {
            access_tokens_.clear();
        }
        if (arg != QLatin1String("access")) {
            refresh_tokens_.clear();
        }
        log_event(QStringLiteral("eqsc: %1 tokens expired").arg(arg));
        *result = QStringLiteral("expire %1").arg(arg);
        return true;
    }
    if ((what == QLatin1String("revoke") || what == QLatin1String("restore")) &&
        arg == QLatin1String("key") && args.size() == 2) {
        // Revoking also drops every issued token, so existing sessions fail at once. Restoring
        // brings none of them back; the client must log in again with the key.
        key_revoked_ = what == QLatin1String("revoke");
        if (key_revoked_) {
            refresh_tokens_.clear();
            access_tokens_.clear();
        }
        log_event(QStringLiteral("eqsc: login key %1")
                      .arg(key_revoked_ ? QStringLiteral("revoked") : QStringLiteral("restored")));
        *result = QStringLiteral("%1 key").arg(what);
        return true;
    }
    if (what == QLatin1String("token-answer") && args.size() == 3 &&
        (arg == QLatin1String("refresh") || arg == QLatin1String("access"))) {
        static const QStringList modes = {
            QStringLiteral("normal"),        QStringLiteral("notjson"),
            QStringLiteral("code-text"),     QStringLiteral("no-token"),
            QStringLiteral("huge-lifetime"), QStringLiteral("negative-lifetime")};
        // An unknown mode leaves the current answer mode unchanged.
        if (!modes.contains(args.at(2))) {
            *result =
                QStringLiteral("answer mode must be one of %1").arg(modes.join(QLatin1Char(',')));
            return false;
        }
        (arg == QLatin1String("refresh") ? refresh_answer_ : access_answer_) = args.at(2);
        *result = QStringLiteral("token-answer %1 %2").arg(arg, args.at(2));
        return true;
    }
    if (what == QLatin1String("tokens") && args.size() == 1) {
        *result = QStringLiteral("tokens refresh=%1 access=%2 key=%3")
                      .arg(refresh_tokens_.size())
                      .arg(access_tokens_.size())
                      .arg(key_revoked_ ? QStringLiteral("revoked") : QStringLiteral("valid"));
        return true;
    }
    *result = QStringLiteral("usage: ") + command_help();
    return false;
}

// Only the exact, case-sensitive prefix "Bearer " is accepted. The token is the rest after its 7
// characters, trimmed.
QString EqscService::bearer() const {
    const QByteArray auth = request_header("authorization");
    if (!auth.startsWith("Bearer ")) {
        return {};
    }
    return QString::fromUtf8(auth.mid(7)).trimmed();
}

// A token is valid only strictly before its expiry; at the expiry millisecond it is already
// refused.
bool EqscService::valid(const QHash<QString, qint64>& tokens, const QString& token) {
    const auto it = tokens.constFind(token);
    return it != tokens.constEnd() && QDateTime::currentMSecsSinceEpoch() < *it;
}

// Builds the token answer in the configured mode. The token looks like rt_N_... or at_N_..., with
// N a counter over both kinds and the rest from the ${uid} placeholder.
HttpReply EqscService::token_answer(bool refresh) {
    const QString& mode = refresh ? refresh_answer_ : access_answer_;
    // issued_ is incremented even when the mode discards the token, so numbers can be skipped.
    const QString token = QStringLiteral("%1_%2_%3")
                              .arg(refresh ? QStringLiteral("rt") : QStringLiteral("at"))
                              .arg(++issued_)
                              .arg(QString::fromLatin1(
                                  expand_placeholders("${uid}", QDateTime::currentDateTimeUtc())));
    const char* lifetime_key = refresh ? "expiresAfterMin" : "expiresAfterSec";
    const int lifetime = refresh ? refresh_ttl_min_ : access_ttl_sec_;
    // Returns before anything is registered, so a notjson answer leaves no valid token behind.
    if (mode == QLatin1String("notjson")) {
        return HttpReply{200, "text/html", "<html><body>token service busy</body></html>"};
    }
    QJsonObject o{{QStringLiteral("code"), 0},
                  {QStringLiteral("token"), token},
                  {QStringLiteral("description"), QStringLiteral("OK")},
                  {QLatin1String(lifetime_key), lifetime}};
    if (mode == QLatin1String("code-text")) {
        o.insert(QStringLiteral("code"), QStringLiteral("zero"));
    } else if (mode == QLatin1String("no-token")) {
        o.remove(QStringLiteral("token"));
    } else if (mode == QLatin1String("huge-lifetime")) {
        // The claimed lifetime changes, but the registered expiry below still uses the configured
        // TTL.
        o.insert(QLatin1String(lifetime_key), 1e300);
    } else if (mode == QLatin1String("negative-lifetime")) {
        o.insert(QLatin1String(lifetime_key), -100000);
    }
    // Only a token the answer really hands out is valid afterwards, for the lifetime the
    // service grants (whatever the answer claims).
    if (o.value(QStringLiteral("code")).isDouble() && o.contains(QStringLiteral("token"))) {
        // The qint64 cast matters: the default 259200 minutes is 15,552,000,000 ms, which would
        // overflow int.
        const qint64 ms =
            refresh ? qint64(refresh_ttl_min_) * 60000 : qint64(access_ttl_sec_) * 1000;
        QHash<QString, qint64>& tokens = refresh ? refresh_tokens_ : access_tokens_;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Expired tokens are pruned only here, when a new token of the same kind is issued.
        tokens.removeIf([now](const auto& it) { return it.value() <= now; });
        tokens.insert(token, now + ms);
    }
    return json_reply(200, o);
}

// Authorisation is checked before the path is looked up. Any path other than the two token paths,
// known or not, gets 401 without a valid access token.
HttpReply EqscService::on_http_get(const QString& path, const QUrlQuery& query) {
    const QString token = bearer();
    if (path == kRefreshPath) {
        // Requires the login key itself as bearer; an empty bearer never matches, and revocation
        // refuses even the right key.
        if (key_revoked_ || token.isEmpty() || token != login_key_) {
            return refused(QStringLiteral("登录密钥无效"));
        }
        return token_answer(true);
    }
    if (path == kAccessPath) {
        if (!valid(refresh_tokens_, token)) {
            return refused(QStringLiteral("RefreshToken 无效或已过期"));
        }
        return token_answer(false);
    }
    if (!valid(access_tokens_, token)) {
        return refused(QStringLiteral("AccessToken 无效或已过期"));
    }
    if (path == kDetailPath) {
        // The id is compared as a decoded string, so "?id=123" finds a detail stored with numeric
        // eventID 123.
        const QString id = query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded);
        const auto it = details_.constFind(id);
        if (it == details_.constEnd()) {
            return json_reply(404, QJsonObject{{QStringLiteral("code"), 404},
                                               {QStringLiteral("description"),
                                                QStringLiteral("no such report")}});
        }
        return HttpReply{200, "application/json; charset=utf-8", *it};
    }
    const auto it = bodies_.constFind(path);
    if (it == bodies_.constEnd()) {
        // Paths outside bodies_ and details_ are left to the base class.
        return SimulatedService::on_http_get(path, query);
    }
    bool ok = false;
    // A missing, non-numeric or below-1 limit serves the full stored body.
    const int limit = query.queryItemValue(QStringLiteral("limit")).toInt(&ok);
    return HttpReply{200, "application/json; charset=utf-8",
                     ok && limit >= 1 ? limited(*it, limit) : *it};
}

// Whatever the path, this produces one numbered list entry whose id and time come from
// placeholders expanded at the current UTC time.
QByteArray EqscService::sample_frame(const QString& /*path*/) const {
    return expand_placeholders(
        QByteArrayLiteral(
            R"({"No1":{"eventID":"CENC${cst_id-600}","type":"automatic","shockTime":"${cst-600}",)"
            R"("placeName":"四川宜宾市珙县","magnitude":"4.2","latitude":"28.2","longitude":"104.7",)"
            R"("depth":"10"}})"),
        QDateTime::currentDateTimeUtc());
}

}  // namespace lumaris::feedsim
