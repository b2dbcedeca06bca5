/*
 * Simulates a token-issuing HTTP service over the shared token book: a login key sent as bearer to
 * the refresh path buys a refresh token and is removed, and a refresh token sent to the access
 * path buys an access token and stays usable. configure() resets the book to the one fixed key,
 * while issue_key() and store() add keys. command() changes lifetimes, expires or revokes tokens
 * and picks a scripted answer for each exchange. handle() routes POST requests to exchange(),
 * which either serves the scripted answer or checks the credential, records the new token with its
 * expiry and reports it.
 */
#include "talvo_auth_service.h"

#include "config/credential_prefixes.h"
#include "output.h"
#include "talvo_tokens.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace lumaris::feedsim {

namespace {

const QString kRefreshPath = QStringLiteral("/api/refresh");
const QString kAccessPath = QStringLiteral("/api/access");
const QString kLoginPage = QStringLiteral("/login");
const QString kFixedLoginKey = QStringLiteral("lk_sim-feedsim-login-key");
// Default life of an issued key, 300 s, used when issue-key or a stored login_key gives no TTL.
constexpr int kLoginKeyTtlSec = 300;
// The modes accepted by the answer command; any other word falls through to the usage text.
const QStringList kAnswers = {QStringLiteral("normal"),      QStringLiteral("refuse"),
                              QStringLiteral("refuse-4202"), QStringLiteral("429"),
                              QStringLiteral("notjson"),     QStringLiteral("array"),
                              QStringLiteral("no-token"),    QStringLiteral("empty"),
                              QStringLiteral("html"),        QStringLiteral("control")};

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

qint64 now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString random_part() {
    // Builds 24 characters, each chosen by bounded(36) from the 36 letters and digits of
    // kAlphabet.
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString s;
    for (int i = 0; i < 24; ++i) {
        s += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(36)]);
    }
    return s;
}

// Every credential handed out goes to the output as one event line in this form.
void report_issued(const QString& kind, const QString& value) {
    write_line(QStringLiteral("event issued talvo_auth %1 %2").arg(kind, value));
}

}  // namespace

TalvoAuthService::TalvoAuthService(QObject* parent)
    : HttpService(QStringLiteral("talvo_auth"), {kRefreshPath, kAccessPath, kLoginPage}, parent) {}

bool TalvoAuthService::configure(const ServiceOptions& options, QString* error) {
    if (!HttpService::configure(options, error)) {
        return false;
    }
    // The simulator runs one process per test: the book starts with the fixed key only.
    TalvoTokenBook& book = talvo_token_book();
    // Assigning a default-constructed book drops every key and token held before, so a reconfigure
    // starts again from the fixed key alone.
    book = TalvoTokenBook{};
    // Its expiry is stored as 0, the same value issue_key stores for a TTL of zero or less.
    book.login_keys.insert(kFixedLoginKey, 0);
    return true;
}

QJsonObject TalvoAuthService::endpoints_entry() const {
    QJsonObject o = HttpService::endpoints_entry();
    o.insert(QStringLiteral("login_page"), QString(base_url() + kLoginPage));
    return o;
}

// An empty wanted value gets a generated key made of the login-key prefix, "sim-" and
// random_part(). With a TTL of 300 the stored expiry is now + 300000 ms; 1000LL makes the
// multiplication 64-bit, so a large int TTL cannot overflow.
QString TalvoAuthService::issue_key(const QString& wanted, int ttl_sec) {
    const QString key =
        wanted.isEmpty() ? TALVO_LOGIN_KEY_PREFIX + QStringLiteral("sim-") + random_part() : wanted;
    talvo_token_book().login_keys.insert(key, ttl_sec > 0 ? now_ms() + ttl_sec * 1000LL : 0);
    report_issued(QStringLiteral("login_key"), key);
    log_event(QStringLiteral("talvo_auth: login key issued, valid %1 s").arg(ttl_sec));
    return key;
}

bool TalvoAuthService::store(const QString& /*path*/, const QByteArray& payload, QString* error) {
    // A scenario's way to announce a key or end credentials mid-play.
    const QJsonObject o = QJsonDocument::fromJson(payload).object();
    if (o.contains(QStringLiteral("login_key"))) {
        issue_key(o.value(QStringLiteral("login_key")).toString().trimmed(),
                  o.value(QStringLiteral("ttl_sec")).toInt(kLoginKeyTtlSec));
        return true;
    }
    if (o.value(QStringLiteral("revoke")).toString() == QLatin1String("refresh")) {
        QString answer;
        return command(QStringLiteral("revoke refresh"), &answer);
    }
    const QString expire = o.value(QStringLiteral("expire")).toString();
    if (!expire.isEmpty()) {
        QString answer;
        // On failure the command's usage answer becomes the error; the comma expression stores it
        // and then yields false.
        return command(QStringLiteral("expire ") + expire, &answer) || (*error = answer, false);
    }
    *error = QStringLiteral(
        R"(talvo_auth takes {"login_key": KEY, "ttl_sec": N}, {"expire": access|refresh|all} )"
        R"(or {"revoke": "refresh"})");
    return false;
}

QString TalvoAuthService::status_words() const {
    return QStringLiteral("talvo_auth_requests=refresh:%1,access:%2")
        .arg(refresh_.requests)
        .arg(access_.requests);
}

QString TalvoAuthService::command_help() const {
    return QStringLiteral(
        "talvo_auth issue-key [KEY] [TTL_SEC] | access-ttl SEC | refresh-ttl SEC | "
        "lifetime refresh|access sec|min|absent | expire access|refresh|all | revoke refresh | "
        "answer refresh|access normal|refuse|refuse-4202|429 [RETRY_AFTER]|notjson|array|"
        "no-token|empty|html|control | counters");
}

bool TalvoAuthService::command(const QString& rest, QString* answer) {
    // Only the command word is lower-cased; arguments such as refresh, access or sec must already
    // be lower case.
    const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString what = args.value(0).toLower();
    TalvoTokenBook& book = talvo_token_book();
    auto exchange_of = [this](const QString& name) -> Exchange* {
        if (name == QLatin1String("refresh")) {
            return &refresh_;
        }
        return name == QLatin1String("access") ? &access_ : nullptr;
    };
    // "issue-key" alone makes a random key valid for 300 s, and "issue-key KEY" uses KEY. A third
    // argument that is not an integer falls through to the usage answer.
    if (what == QLatin1String("issue-key") && args.size() <= 3) {
        bool ok = true;
        const int ttl = args.size() == 3 ? args.at(2).toInt(&ok) : kLoginKeyTtlSec;
        if (ok) {
            *answer = QStringLiteral("issue-key ") + issue_key(args.value(1), ttl);
            return true;
        }
    }
    if ((what == QLatin1String("access-ttl") || what == QLatin1String("refresh-ttl")) &&
        args.size() == 2) {
        bool ok = false;
        const qint64 sec = args.at(1).toLongLong(&ok);
        // Zero, negative or unparsable values are refused. The new TTL applies only to tokens
        // issued afterwards, because stored expiries are not touched.
        if (ok && sec > 0) {
            (what == QLatin1String("access-ttl") ? access_ttl_sec_ : refresh_ttl_sec_) = sec;
            *answer = QStringLiteral("%1 %2").arg(what).arg(sec);
            return true;
        }
    }
    if (what == QLatin1String("lifetime") && args.size() == 3 && exchange_of(args.at(1)) &&
        QStringList{QStringLiteral("sec"), QStringLiteral("min"), QStringLiteral("absent")}
            .contains(args.at(2))) {
        // Changes only how exchange() states the lifetime; the stored expiry is the same in every
        // form.
        exchange_of(args.at(1))->lifetime_form = args.at(2);
        *answer = QStringLiteral("lifetime %1 %2").arg(args.at(1), args.at(2));
        return true;
    }
    if (what == QLatin1String("expire") && args.size() == 2) {
        const QString kind = args.at(1);
        // Setting every expiry to one millisecond ago makes each existing token stale at once
        // while leaving it in the book, unlike revoke, which removes the refresh tokens. Tokens
        // issued later are unaffected.
        const qint64 past = now_ms() - 1;
        auto expire_all = [past](QHash<QString, qint64>& tokens) {
            for (auto it = tokens.begin(); it != tokens.end(); ++it) {
                *it = past;
            }
        };
        if (kind == QLatin1String("access") || kind == QLatin1String("all")) {
            expire_all(book.access_tokens);
        }
        if (kind == QLatin1String("refresh") || kind == QLatin1String("all")) {
            expire_all(book.refresh_tokens);
        }
        // An unknown kind changes nothing here and falls through to the usage answer.
        if (kind == QLatin1String("access") || kind == QLatin1String("refresh") ||
            kind == QLatin1String("all")) {
            log_event(QStringLiteral("talvo_auth: %1 tokens expired").arg(kind));
            *answer = QStringLiteral("expire ") + kind;
            return true;
        }
    }
    if (what == QLatin1String("revoke") && args.value(1) == QLatin1String("refresh")) {
        book.refresh_tokens.clear();
        log_event(QStringLiteral("talvo_auth: refresh tokens revoked"));
        *answer = QStringLiteral("revoke refresh");
        return true;
    }
    if (what == QLatin1String("answer") && args.size() >= 3 && exchange_of(args.at(1)) &&
        kAnswers.contains(args.at(2))) {
        Exchange* e = exchange_of(args.at(1));
        e->answer = args.at(2);
        // Without a fourth argument the Retry-After value is 30, and a non-number becomes 0; it is
        // only sent in 429 mode.
        e->retry_after = args.value(3, QStringLiteral("30")).toInt();
        *answer = QStringLiteral("answer %1 %2").arg(args.at(1), e->answer);
        return true;
    }
    if (what == QLatin1String("counters") && args.size() == 1) {
        *answer = QStringLiteral(
                      "counters refresh=%1 refresh_granted=%2 refresh_refused=%3 access=%4 "
                      "access_granted=%5 access_refused=%6")
                      .arg(refresh_.requests)
                      .arg(refresh_.granted)
                      .arg(refresh_.refused)
                      .arg(access_.requests)
                      .arg(access_.granted)
                      .arg(access_.refused);
        return true;
    }
    *answer = QStringLiteral("usage: ") + command_help();
    return false;
}

// /login serves the page for any method. Every other path needs POST, and a POST to any path other
// than the refresh path is handled as the access exchange.
HttpService::Response TalvoAuthService::handle(const Request& request) {
    Response r;
    if (request.path == kLoginPage) {
        r.content_type = "text/html; charset=utf-8";
        r.body = QByteArrayLiteral(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Talvo 登录</title></head>"
            "<body><h1>Talvo 登录密钥</h1><p>模拟服务：登录密钥由 lumaris-feedsim 的 "
            "talvo_auth issue-key 命令发出，约 5 分钟有效、用后作废。</p></body></html>");
        return r;
    }
    if (request.method != "POST") {
        r.status = 405;
        r.body = json({{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), QStringLiteral("method not allowed")}});
        return r;
    }
    return exchange(request.path == kRefreshPath, request);
}

HttpService::Response TalvoAuthService::exchange(bool refresh, const Request& request) {
    // Each exchange keeps its own counters and scripted answer, so refresh can fail while access
    // still works.
    Exchange& e = refresh ? refresh_ : access_;
    ++e.requests;
    const QString name = refresh ? QStringLiteral("refresh") : QStringLiteral("access");
    Response r;
    const QString mode = e.answer;
    auto refuse = [&](const QString& error, int code) {
        ++e.refused;
        r.status = 401;
        r.body = json({{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), error},
                       {QStringLiteral("code"), code}});
        log_event(QStringLiteral("talvo_auth: %1 exchange refused (%2)").arg(name).arg(code));
        return r;
    };
    // The broken answers come from in front of the service: nothing is checked or spent.
    if (mode == QLatin1String("429")) {
        ++e.refused;
        r.status = 429;
        r.headers.append({"Retry-After", QByteArray::number(e.retry_after)});
        r.body = json({{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), QStringLiteral("too many requests")}});
        return r;
    }
    if (mode == QLatin1String("notjson")) {
        r.content_type = "text/plain; charset=utf-8";
        r.body = "Bad Gateway";
        return r;
    }
    if (mode == QLatin1String("html")) {
        r.content_type = "text/html";
        r.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
        return r;
    }
    if (mode == QLatin1String("empty")) {
        return r;
    }
    if (mode == QLatin1String("array")) {
        // The token has the right prefix but sits inside a JSON array instead of an object.
        r.body = "[{\"ok\":true,\"token\":\"" +
                 (refresh ? TALVO_REFRESH_TOKEN_PREFIX : TALVO_ACCESS_TOKEN_PREFIX).toUtf8() +
                 "in-an-array\"}]";
        return r;
    }
    if (mode == QLatin1String("no-token")) {
        r.body = json({{QStringLiteral("ok"), true}, {QStringLiteral("expires_after_sec"), 3600}});
        return r;
    }
    if (mode == QLatin1String("control")) {
        // The token value carries a carriage return, a line feed and header-like text after the
        // prefix.
        r.body = json({{QStringLiteral("ok"), true},
                       {QStringLiteral("token"),
                        QString((refresh ? TALVO_REFRESH_TOKEN_PREFIX : TALVO_ACCESS_TOKEN_PREFIX) +
                                QStringLiteral("bad\r\nX-Injected: 1"))},
                       {QStringLiteral("expires_after_sec"), 3600}});
        return r;
    }

    // The credential is whatever follows "Bearer " (case-sensitive, 7 bytes) in the authorization
    // header, trimmed; any other scheme gives an empty credential.
    QByteArray auth = request.headers.value("authorization").trimmed();
    const QString credential =
        auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)).trimmed() : QString();
    TalvoTokenBook& book = talvo_token_book();
    const qint64 now = now_ms();
    if (refresh) {
        // On the refresh exchange both refusal modes give code 4101, the same as a missing or
        // stale login key.
        if (mode == QLatin1String("refuse") || mode == QLatin1String("refuse-4202") ||
            !TalvoTokenBook::current(book.login_keys, credential, now)) {
            return refuse(QStringLiteral("invalid_login_key"), 4101);
        }
        // Removing the key after one success makes the fixed key and every issued key single use.
        book.login_keys.remove(credential);  // single use
    } else {
        // The access exchange tells a revoked refresh token (4202) apart from an invalid one
        // (4201); a refresh token is not consumed by use.
        if (mode == QLatin1String("refuse-4202")) {
            return refuse(QStringLiteral("refresh token revoked"), 4202);
        }
        if (mode == QLatin1String("refuse") ||
            !TalvoTokenBook::current(book.refresh_tokens, credential, now)) {
            return refuse(QStringLiteral("invalid refresh token"), 4201);
        }
    }
    const qint64 ttl = refresh ? refresh_ttl_sec_ : access_ttl_sec_;
    const QString token =
        (refresh ? TALVO_REFRESH_TOKEN_PREFIX : TALVO_ACCESS_TOKEN_PREFIX) + random_part();
    (refresh ? book.refresh_tokens : book.access_tokens).insert(token, now + ttl * 1000);
    ++e.granted;
    QJsonObject o{{QStringLiteral("ok"), true}, {QStringLiteral("token"), token}};
    if (e.lifetime_form == QLatin1String("sec")) {
        o.insert(QStringLiteral("expires_after_sec"), ttl);
    } else if (e.lifetime_form == QLatin1String("min")) {
        // Minutes are truncated: 3600 s is stated as 60 and 90 s as 1. The absent form adds
        // neither field.
        o.insert(QStringLiteral("expires_after_min"), ttl / 60);
    }
    r.body = json(o);
    report_issued(refresh ? QStringLiteral("refresh_token") : QStringLiteral("access_token"),
                  token);
    log_event(QStringLiteral("talvo_auth: %1 token issued, valid %2 s").arg(name).arg(ttl));
    return r;
}

}  // namespace lumaris::feedsim
