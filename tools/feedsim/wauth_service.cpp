/*
 * Simulates an OAuth 2.0 authorisation-code server with PKCE S256 whose answers can be switched
 * into faults. handle() sends each request by path to authorize(), token() or userinfo().
 * authorize() checks the client and redirect URI and, depending on authorize_mode_, redirects with
 * a fresh code whose Grant it keeps in codes_. token() authenticates the client, consumes that
 * Grant, checks the redirect URI and verifier, and records each new access token in access_
 * against the current user id; userinfo() answers only for a token found there. command() and
 * store() set the modes through the same set_*_mode validators, and issue() numbers every code and
 * token from one counter and reports each.
 */
#include "wauth_service.h"

#include "output.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>

#include <utility>

namespace lumaris::feedsim {

namespace {

// The three endpoint paths are also handed to HttpService in the constructor; handle() matches the
// first two exactly and answers everything else as userinfo.
const QString kAuthorizePath = QStringLiteral("/oauth2/authorize");
const QString kTokenPath = QStringLiteral("/oauth2/token");
const QString kUserinfoPath = QStringLiteral("/oauth2/userinfo");
// Codes live ten minutes (600 × 1000 ms): authorize() stamps now plus this, and a code is refused
// once the clock reaches that stamp.
constexpr qint64 kCodeTtlMs = 600 * 1000;
// Cap on stored codes after expired ones are purged; beyond it authorize() still issues and
// redirects a code but does not store it, so exchanging it fails with invalid_grant.
constexpr int kMaxCodes = 1000;

// Accepted mode names, matched case-sensitively by the set_*_mode validators and listed with '|'
// in their error text.
const QStringList kAuthorizeModes = {QStringLiteral("approve"), QStringLiteral("deny"),
                                     QStringLiteral("wrong-state"), QStringLiteral("no-code"),
                                     QStringLiteral("none")};
const QStringList kTokenModes = {QStringLiteral("normal"), QStringLiteral("error"),
                                 QStringLiteral("notjson"), QStringLiteral("array"),
                                 QStringLiteral("no-api-token")};
const QStringList kUserinfoModes = {QStringLiteral("normal"), QStringLiteral("error"),
                                    QStringLiteral("notjson")};

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Builds n characters drawn uniformly from the 62 letters and digits; bounded(62) yields 0..61, so
// the terminating NUL at index 62 is never picked.
QString random_part(int n) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString s;
    for (int i = 0; i < n; ++i) {
        s += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(62)]);
    }
    return s;
}

// First value of each form member ('+' is a blank).
QHash<QString, QString> form(const QByteArray& body) {
    QHash<QString, QString> out;
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // Empty pieces, from an empty body or '&&', are skipped; a piece without '=' becomes a
        // name with an empty value.
        if (pair.isEmpty()) {
            continue;
        }
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // '+' becomes a space before percent-decoding, so a literal plus sent as %2B survives:
        // "v=a+b%2Bc" gives "a b+c".
        name.replace('+', ' ');
        value.replace('+', ' ');
        const QString key = QString::fromUtf8(QByteArray::fromPercentEncoding(name));
        // Later duplicates are ignored: "code=1&code=2" yields code 1.
        if (!out.contains(key)) {
            out.insert(key, QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
        }
    }
    return out;
}

// Fully decoded, so percent escapes in state or redirect_uri are compared and echoed as plain
// text.
QString query_value(const QUrlQuery& query, const QString& name) {
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

// Percent-encodes both sides of each pair, so spaces become %20 rather than '+':
// {("error","access_denied"),("state","a b")} gives "error=access_denied&state=a%20b".
QByteArray form_encode(const QList<std::pair<QString, QString>>& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty()) {
            out += '&';
        }
        out += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

WAuthService::Response json_response(int status, const QJsonObject& o) {
    WAuthService::Response r;
    r.status = status;
    r.body = json(o);
    return r;
}

WAuthService::Response oauth_error(int status, const QString& error, const QString& description) {
    return json_response(status, QJsonObject{{QStringLiteral("error"), error},
                                             {QStringLiteral("error_description"), description}});
}

// HTML answer for cases that must not redirect; title and text are HTML-escaped, and the title
// fills both <title> and <h1>.
WAuthService::Response page(int status, const QString& title, const QString& text) {
    WAuthService::Response r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = QStringLiteral(
                 "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                 "<title>%1</title></head><body><h1>%1</h1><p>%2</p></body></html>")
                 .arg(title.toHtmlEscaped(), text.toHtmlEscaped())
                 .toUtf8();
    return r;
}

WAuthService::Response redirect(const QString& redirect_uri,
                                const QList<std::pair<QString, QString>>& fields) {
    WAuthService::Response r;
    r.status = 302;
    r.content_type = "text/plain; charset=utf-8";
    const QByteArray target = redirect_uri.toUtf8() +
                              (redirect_uri.contains(QLatin1Char('?')) ? '&' : '?') +
                              form_encode(fields);
    r.headers.append({QByteArrayLiteral("Location"), target});
    r.body = "Found\n";
    return r;
}

// S256 transform: base64url of the verifier's SHA-256 with no '=' padding; the 32-byte digest
// always gives 43 characters, the length authorize() requires of code_challenge.
QString pkce_challenge(const QString& verifier) {
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace

// Starts with fixed credentials and a loopback redirect URI; `wauth credentials` and `wauth
// redirect-uri` replace them, and each request reads the current values.
WAuthService::WAuthService(QObject* parent)
    : HttpService(QStringLiteral("wauth"), {kAuthorizePath, kTokenPath, kUserinfoPath}, parent),
      app_id_(QStringLiteral("feedsim-wauth-app")),
      app_secret_(QStringLiteral("feedsim-wauth-secret")),
      redirect_uri_(QStringLiteral("http://127.0.0.1:18765/callback")) {}

// Publishes the client credentials beside the base entry, so a client under test can learn what
// token() will accept.
QJsonObject WAuthService::endpoints_entry() const {
    QJsonObject entry = HttpService::endpoints_entry();
    entry.insert(QStringLiteral("app_id"), app_id_);
    entry.insert(QStringLiteral("app_secret"), app_secret_);
    return entry;
}

QString WAuthService::issue(const QString& kind) {
    // One letter per kind, so a leaked value tells what it was.
    const QChar letter = kind == QLatin1String("code")           ? QLatin1Char('c')
                         : kind == QLatin1String("access_token") ? QLatin1Char('t')
                                                                 : QLatin1Char('k');
    // The value is "wj", the kind letter, the running count and 24 random characters; issued_ is
    // shared by all kinds, so if the third value of a run is an access token it reads wjt_3_
    // followed by 24 characters.
    const QString value =
        QStringLiteral("wj%1_%2_%3").arg(letter).arg(++issued_).arg(random_part(24));
    write_line(QStringLiteral("event issued wauth %1 %2").arg(kind, value));
    return value;
}

QString WAuthService::command_help() const {
    return QStringLiteral(
        "wauth authorize approve|deny|wrong-state|no-code|none [COUNT] | wauth token "
        "normal|error|notjson [STATUS]|array|no-api-token | wauth userinfo normal|error|notjson | "
        "wauth user NAME [ID] | wauth credentials APPID SECRET | wauth redirect-uri URI | "
        "wauth expire codes");
}

bool WAuthService::set_authorize_mode(const QString& mode, int count, QString* error) {
    // count -1 means until changed; 0 and anything below -1 are rejected. approve ignores the
    // count and lasts until changed; another mode with count N ≥ 1 serves the next N well-formed
    // authorize requests, then reverts to approve.
    if (!kAuthorizeModes.contains(mode) || count == 0 || count < -1) {
        *error = QStringLiteral("authorize needs one of %1 and a count >= 1")
                     .arg(kAuthorizeModes.join(QLatin1Char('|')));
        return false;
    }
    authorize_mode_ = mode;
    authorize_left_ = mode == QLatin1String("approve") ? -1 : count;
    return true;
}

bool WAuthService::set_token_mode(const QString& mode, int status, QString* error) {
    // status 0 means none was given; any other value must be 200..599. Only notjson uses it, and
    // the token mode has no count, so it lasts until changed.
    if (!kTokenModes.contains(mode) || (status != 0 && (status < 200 || status > 599))) {
        *error = QStringLiteral("token needs one of %1").arg(kTokenModes.join(QLatin1Char('|')));
        return false;
    }
    token_mode_ = mode;
    token_status_ = status;
    return true;
}

bool WAuthService::set_userinfo_mode(const QString& mode, QString* error) {
    if (!kUserinfoModes.contains(mode)) {
        *error =
            QStringLiteral("userinfo needs one of %1").arg(kUserinfoModes.join(QLatin1Char('|')));
        return false;
    }
    userinfo_mode_ = mode;
    return true;
}

bool WAuthService::command(const QString& rest, QString* answer) {
    // Only the verb is lowercased; modes, user names, credentials and the URI are taken exactly as
    // typed.
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = words.value(0).toLower();
    QString error;
    if (verb == QLatin1String("authorize") && (words.size() == 2 || words.size() == 3)) {
        bool ok = true;
        // A missing count passes -1 (until changed); a non-numeric one leaves ok false, and the
        // request falls through to the usage answer.
        const int count = words.size() == 3 ? words.at(2).toInt(&ok) : -1;
        if (ok && set_authorize_mode(words.at(1), count, &error)) {
            *answer =
                QStringLiteral("authorize %1 count=%2").arg(authorize_mode_).arg(authorize_left_);
            return true;
        }
    } else if (verb == QLatin1String("token") && (words.size() == 2 || words.size() == 3)) {
        bool ok = true;
        // A missing status passes 0, which lets notjson fall back to 502.
        const int status = words.size() == 3 ? words.at(2).toInt(&ok) : 0;
        if (ok && set_token_mode(words.at(1), status, &error)) {
            *answer = QStringLiteral("token %1").arg(token_mode_);
            return true;
        }
    } else if (verb == QLatin1String("userinfo") && words.size() == 2) {
        if (set_userinfo_mode(words.at(1), &error)) {
            *answer = QStringLiteral("userinfo %1").arg(userinfo_mode_);
            return true;
        }
    } else if (verb == QLatin1String("user") && (words.size() == 2 || words.size() == 3)) {
        username_ = words.at(1);
        // With no id given, the current user id stays.
        user_id_ = words.value(2, user_id_);
        *answer = QStringLiteral("user %1 %2").arg(username_, user_id_);
        return true;
    } else if (verb == QLatin1String("credentials") && words.size() == 3) {
        app_id_ = words.at(1);
        app_secret_ = words.at(2);
        *answer = QStringLiteral("credentials");
        return true;
    } else if (verb == QLatin1String("redirect-uri") && words.size() == 2) {
        redirect_uri_ = words.at(1);
        *answer = QStringLiteral("redirect-uri %1").arg(redirect_uri_);
        return true;
    } else if (verb == QLatin1String("expire") && words.value(1) == QLatin1String("codes")) {
        // Drops every pending code, so any later exchange of one fails with invalid_grant; the
        // answer tells how many were dropped.
        const qsizetype n = codes_.size();
        codes_.clear();
        *answer = QStringLiteral("expire codes=%1").arg(n);
        return true;
    }
    *answer = error.isEmpty() ? QStringLiteral("usage: ") + command_help() : error;
    return false;
}

// A scenario line sets the next logins' behaviour: {"mode": ..., "count": N} on the
// authorize or token endpoint, {"preferred_username": ..., "sub": ...} on userinfo.
bool WAuthService::store(const QString& path, const QByteArray& text, QString* error) {
    // Text that is not a JSON object yields an empty object, which then fails below for want of a
    // mode or a name.
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    if (path == kUserinfoPath) {
        const QString name = o.value(QStringLiteral("preferred_username")).toString();
        if (name.isEmpty()) {
            *error = QStringLiteral("userinfo needs preferred_username");
            return false;
        }
        username_ = name;
        // toString(user_id_) keeps the current id when sub is missing or not a string.
        user_id_ = o.value(QStringLiteral("sub")).toString(user_id_);
        return true;
    }
    const QString mode = o.value(QStringLiteral("mode")).toString();
    if (path == kAuthorizePath) {
        // The deny description changes only when the line has error_description, and it changes
        // even if the mode below is rejected.
        if (o.contains(QStringLiteral("error_description"))) {
            deny_description_ = o.value(QStringLiteral("error_description")).toString();
        }
        return set_authorize_mode(mode, o.value(QStringLiteral("count")).toInt(-1), error);
    }
    // Any path other than userinfo and authorize is taken as the token endpoint.
    return set_token_mode(mode, o.value(QStringLiteral("status")).toInt(0), error);
}

WAuthService::Response WAuthService::handle(const Request& request) {
    if (request.path == kAuthorizePath) {
        return authorize(request);
    }
    if (request.path == kTokenPath) {
        return token(request);
    }
    return userinfo(request);
}

WAuthService::Response WAuthService::authorize(const Request& request) {
    if (request.method != "GET") {
        return page(405, QStringLiteral("不支持的请求"), QStringLiteral("仅支持 GET。"));
    }
    const QUrlQuery& q = request.query;
    const QString redirect_uri = query_value(q, QStringLiteral("redirect_uri"));
    const QString client_id = query_value(q, QStringLiteral("client_id"));
    // Never redirect to an address the application did not register.
    if (client_id != app_id_) {
        return page(400, QStringLiteral("应用无效"), QStringLiteral("client_id 未登记。"));
    }
    // Exact string match after decoding, so a trailing slash or another port is refused with a
    // page, not a redirect.
    if (redirect_uri != redirect_uri_) {
        return page(400, QStringLiteral("回调地址无效"),
                    QStringLiteral("redirect_uri 与登记的不一致：%1").arg(redirect_uri));
    }
    const QString state = query_value(q, QStringLiteral("state"));
    const QString challenge = query_value(q, QStringLiteral("code_challenge"));
    // Request errors from here on go back to the registered URI as invalid_request with the
    // caller's state. 43 is the length of an unpadded base64url SHA-256; the challenge's content
    // is checked only in token().
    if (query_value(q, QStringLiteral("response_type")) != QLatin1String("code") ||
        query_value(q, QStringLiteral("code_challenge_method")) != QLatin1String("S256") ||
        challenge.size() != 43) {
        return redirect(redirect_uri, {{QStringLiteral("error"), QStringLiteral("invalid_request")},
                                       {QStringLiteral("error_description"),
                                        QStringLiteral("需要 response_type=code 与 S256 的 PKCE")},
                                       {QStringLiteral("state"), state}});
    }
    // The mode is read before the countdown, so the request that uses up the count still gets it:
    // with deny and count 1, authorize_left_ goes from 1 to 0, the mode resets to approve, and
    // this request is denied. Requests rejected above do not count.
    const QString mode = authorize_mode_;
    if (authorize_left_ > 0 && --authorize_left_ == 0) {
        authorize_mode_ = QStringLiteral("approve");
        authorize_left_ = -1;
    }
    log_event(QStringLiteral("wauth: authorize (%1)").arg(mode));
    // none answers 200 with a page and never redirects, so the client's callback is never reached.
    if (mode == QLatin1String("none")) {
        return page(200, QStringLiteral("WeJet 个人中心"), QStringLiteral("您已登录。"));
    }
    if (mode == QLatin1String("deny")) {
        return redirect(redirect_uri, {{QStringLiteral("error"), QStringLiteral("access_denied")},
                                       {QStringLiteral("error_description"), deny_description_},
                                       {QStringLiteral("state"), state}});
    }
    if (mode == QLatin1String("no-code")) {
        return redirect(redirect_uri, {{QStringLiteral("state"), state}});
    }
    // The code is issued and reported before the capacity check, so a code dropped at the cap
    // still shows in the event log.
    const QString code = issue(QStringLiteral("code"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Expired grants are purged only here, on each authorize that gets this far, before the size
    // check.
    codes_.removeIf([now](const auto& it) { return it.value().expires_ms <= now; });
    if (codes_.size() < kMaxCodes) {
        codes_.insert(code, Grant{client_id, redirect_uri, challenge, now + kCodeTtlMs});
    }
    // wrong-state prefixes 'x', so the echoed state never equals the one sent; the code itself is
    // valid and stored.
    return redirect(redirect_uri,
                    {{QStringLiteral("code"), code},
                     {QStringLiteral("state"),
                      mode == QLatin1String("wrong-state") ? QStringLiteral("x") + state : state}});
}

WAuthService::Response WAuthService::token(const Request& request) {
    if (request.method != "POST") {
        return oauth_error(405, QStringLiteral("invalid_request"), QStringLiteral("POST only"));
    }
    const QHash<QString, QString> f = form(request.body);
    // The client may authenticate by basic authentication, by the form, or both; what it
    // sends must all be right.
    bool client_ok = true;
    // At least one client authentication method must be present, and every present one must match.
    bool client_seen = false;
    const QByteArray auth = request.headers.value("authorization");
    if (auth.startsWith("Basic ")) {
        client_seen = true;
        // The decoded Basic value must equal "APPID:SECRET" as a whole.
        const QString pair = QString::fromUtf8(QByteArray::fromBase64(auth.mid(6).trimmed()));
        client_ok = pair == app_id_ + QLatin1Char(':') + app_secret_;
    }
    // Either form field triggers the check of both, so a form with only client_id fails.
    if (f.contains(QStringLiteral("client_id")) || f.contains(QStringLiteral("client_secret"))) {
        client_seen = true;
        client_ok = client_ok && f.value(QStringLiteral("client_id")) == app_id_ &&
                    f.value(QStringLiteral("client_secret")) == app_secret_;
    }
    if (!client_seen || !client_ok) {
        return oauth_error(401, QStringLiteral("invalid_client"),
                           QStringLiteral("client authentication failed"));
    }
    if (f.value(QStringLiteral("grant_type")) != QLatin1String("authorization_code")) {
        return oauth_error(400, QStringLiteral("unsupported_grant_type"),
                           QStringLiteral("grant_type must be authorization_code"));
    }
    const QString code = f.value(QStringLiteral("code"));
    const auto it = codes_.constFind(code);
    // Unknown, expired and already used codes all give the same invalid_grant; an expired one is
    // removed here as well.
    if (it == codes_.constEnd() || it->expires_ms <= QDateTime::currentMSecsSinceEpoch()) {
        codes_.remove(code);
        return oauth_error(400, QStringLiteral("invalid_grant"),
                           QStringLiteral("authorization code unknown, used or expired"));
    }
    // Copied first, because erase invalidates the iterator.
    const Grant grant = *it;
    codes_.erase(it);  // single use, also when the rest of the request is wrong
    // Compared with the URI stored at authorize time, so changing the registered URI later does
    // not affect codes already issued.
    if (f.value(QStringLiteral("redirect_uri")) != grant.redirect_uri) {
        return oauth_error(400, QStringLiteral("invalid_grant"),
                           QStringLiteral("redirect_uri does not match the authorization"));
    }
    if (pkce_challenge(f.value(QStringLiteral("code_verifier"))) != grant.challenge) {
        return oauth_error(400, QStringLiteral("invalid_grant"),
                           QStringLiteral("PKCE verification failed"));
    }
    // Fault modes apply only after every check has passed, so the code is already spent whatever
    // is answered.
    log_event(QStringLiteral("wauth: token (%1)").arg(token_mode_));
    if (token_mode_ == QLatin1String("error")) {
        return oauth_error(400, QStringLiteral("server_error"),
                           QStringLiteral("simulated token failure"));
    }
    if (token_mode_ == QLatin1String("notjson")) {
        Response r;
        // 502 unless a STATUS was given with notjson; the HTML body is padded with 400 dots.
        r.status = token_status_ != 0 ? token_status_ : 502;
        r.content_type = "text/html";
        r.body = "<html><body><h1>502 Bad Gateway</h1>" + QByteArray(400, '.') + "</body></html>";
        return r;
    }
    if (token_mode_ == QLatin1String("array")) {
        Response r;
        r.body = "[\"api_token\"]";
        return r;
    }
    QJsonObject answer{{QStringLiteral("token_type"), QStringLiteral("Bearer")},
                       {QStringLiteral("expires_in"), 3600},
                       {QStringLiteral("scope"), QStringLiteral("openid profile email")}};
    // The access token is bound to the user id current now; userinfo() later reports that id
    // together with whatever username is current then.
    const QString access = issue(QStringLiteral("access_token"));
    access_.insert(access, user_id_);
    answer.insert(QStringLiteral("access_token"), access);
    // no-api-token differs from normal only by leaving api_token out; the access token is still
    // issued and recorded.
    if (token_mode_ != QLatin1String("no-api-token")) {
        answer.insert(QStringLiteral("api_token"), issue(QStringLiteral("api_token")));
    }
    return json_response(200, answer);
}

WAuthService::Response WAuthService::userinfo(const Request& request) {
    const QByteArray auth = request.headers.value("authorization");
    // The "Bearer " prefix is matched case-sensitively and the rest trimmed; any request method is
    // accepted.
    const QString bearer =
        auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)).trimmed() : QString();
    if (bearer.isEmpty() || !access_.contains(bearer)) {
        return oauth_error(401, QStringLiteral("invalid_token"),
                           QStringLiteral("access token unknown"));
    }
    // Faults apply only to a known token, so an unknown one gets 401 whatever the mode.
    if (userinfo_mode_ == QLatin1String("error")) {
        return oauth_error(500, QStringLiteral("server_error"),
                           QStringLiteral("simulated userinfo failure"));
    }
    if (userinfo_mode_ == QLatin1String("notjson")) {
        Response r;
        r.content_type = "text/html";
        r.body = "<html><body>maintenance</body></html>";
        return r;
    }
    return json_response(200, QJsonObject{{QStringLiteral("sub"), access_.value(bearer)},
                                          {QStringLiteral("preferred_username"), username_}});
}

}  // namespace lumaris::feedsim
