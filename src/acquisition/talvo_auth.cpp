/*
 * Gets short-lived access tokens from a login service in two steps. A one-use login key is
 * exchanged for a long-lived refresh token, and that refresh token for an access token, each by a
 * blocking POST. A process-wide State holds a cache keyed by credential, a flight record per key
 * so that concurrent callers share one exchange, and the login keys already spent.
 * get_talvo_access_token checks the cache and then waits on or starts a flight; run_exchange does
 * the network steps without the lock; post_exchange and parse_exchange_response turn replies into
 * messages with the credential masked. The seed, peek, invalidate and forget functions adjust the
 * cache, and the clock can be replaced for the expiry arithmetic.
 */
#include "acquisition/talvo_auth.h"

#include "adapters/blocking_http.h"
#include "base/logger.h"
#include "config/credential_prefixes.h"
#include "config/deployment.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace lumaris {

namespace {

// All in seconds. A stored access token expires kAccessSkewSec before its stated lifetime, but
// never sooner than kAccessMinLifetimeSec, and is reused only while more than
// kAccessReuseMarginSec remain.
constexpr double kAccessSkewSec = 120.0;
constexpr double kAccessDefaultLifetimeSec = 3600.0;
constexpr double kAccessMinLifetimeSec = 60.0;
constexpr double kAccessReuseMarginSec = 5.0;
// Used when the service states no refresh lifetime. A stated one is raised to at least
// kRefreshMinLifetimeSec, and a refresh token counts as valid while more than
// kRefreshValidMarginSec remain.
constexpr double kRefreshDefaultLifetimeSec = 15552000.0;
constexpr double kRefreshMinLifetimeSec = 3600.0;
constexpr double kRefreshValidMarginSec = 60.0;
// Stated lifetimes beyond ten years are nonsense and count as absent.
constexpr double kMaxLifetimeSec = 10.0 * 365 * 24 * 3600;

const QString kNotConfigured = QStringLiteral("未配置 Talvo 登录服务");
// run_exchange compares messages with this text by value to tell a cancelled exchange from a
// failed one.
const QString kCancelled = QStringLiteral("已取消");
const QString kBadCredential =
    QStringLiteral("凭据含有空白、控制或特殊字符，请重新粘贴邮件内的原文");

// A zero access_expire_at means no usable access token. A refresh_expire_at of zero or less means
// the expiry is unknown, and refresh_valid then accepts the token.
struct CacheEntry {
    QString refresh_token;
    double refresh_expire_at = 0;
    QString access_token;
    double access_expire_at = 0;
};

// Shared by the thread that runs the exchange and every thread waiting on it; done and result
// change only under State::mutex.
struct Flight {
    bool done = false;
    std::optional<TalvoAccessResult> result;  // none: the starter gave up, start over
};

// One re-entrant lock for both maps, never held during an HTTP call.
struct State {
    std::recursive_mutex mutex;
    // Notified when a flight finishes. Waiters also wake every 50 ms to check for a stop request
    // and their deadline.
    std::condition_variable_any changed;
    QHash<QString, CacheEntry> cache;
    QHash<QString, std::shared_ptr<Flight>> flights;
    // Login keys already exchanged (single use) and the refresh token each bought: such a
    // key is never sent again, whatever the settings still hold.
    QHash<QString, TalvoRefreshBundle> spent_keys;
    // Added to the wall clock only while no replacement clock is set.
    std::atomic<double> clock_offset{0};
    std::mutex clock_mutex;
    std::function<double()> clock;
};

// Function-local static, so it is built on first use and shared by every thread.
State& state() {
    static State s;
    return s;
}

// Set once by the post routine at application teardown and read by stop_requested.
std::atomic<bool> g_quitting{false};
std::once_flag g_post_routine_once;

// Registers nothing when no QCoreApplication exists; only thread interruption can then stop an
// exchange. call_once keeps the routine from being added twice.
void ensure_post_routine() {
    if (QCoreApplication::instance() != nullptr) {
        std::call_once(g_post_routine_once, [] {
            // The application's end stops exchanges in flight instead of waiting them out.
            qAddPostRoutine([] { g_quitting = true; });
        });
    }
}

// Passed to blocking_http_request as its cancel test, and polled while waiting on another caller's
// flight.
bool stop_requested() {
    return g_quitting.load() || QThread::currentThread()->isInterruptionRequested();
}

// Only the characters a bearer credential and a URL query member carry unchanged; anything
// else (white space, control, URL-special) would be refused by the service or change the
// header or the address.
bool is_clean_credential(const QString& token) {
    // Empty or over-long text fails. "abc.DEF-1_~" passes, while "a b" or "a+b" fails.
    if (token.isEmpty() || token.size() > 4096) {
        return false;
    }
    return std::all_of(token.cbegin(), token.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
               u == u'-' || u == u'_' || u == u'.' || u == u'~';
    });
}

// A service's text in a message or log line: one line, bounded, never the credential sent.
QString service_text(QString text, const QString& credential) {
    // Masking comes before the clean-up, so every copy of the credential is replaced while the
    // text is still intact.
    if (!credential.isEmpty()) {
        text.replace(credential, QStringLiteral("***"));
    }
    // Control and format characters become spaces, then simplified collapses runs of space and the
    // result is cut to 200 characters.
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            c = QLatin1Char(' ');
        }
    }
    return text.simplified().left(200);
}

// Numbers become text: 42.0 gives "42" and 1.5 gives "1.5". Booleans, objects and absent members
// give an empty string.
QString text_member(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1StringView(name));
    if (v.isString()) {
        return v.toString().trimmed();
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        return std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e15
                   ? QString::number(static_cast<qint64>(d))
                   : QString::number(d);
    }
    return {};
}

// A whole, non-negative, sane number of `unit_seconds`; 0 otherwise.
qint64 lifetime_member(const QJsonValue& v, double unit_seconds) {
    // The result stays in the given unit. With unit 1, 90 gives 90, while 1.5 and -5 give 0; a
    // minute count whose seconds pass ten years also gives 0.
    if (!v.isDouble()) {
        return 0;
    }
    const double d = v.toDouble();
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d * unit_seconds > kMaxLifetimeSec) {
        return 0;
    }
    return static_cast<qint64>(d);
}

// lifetime is in minutes when in_minutes is set and in seconds otherwise; 0 means none was stated.
// refusal_text decides whether post_exchange keeps message or puts the HTTP status in its place.
struct ParsedAnswer {
    bool ok = false;
    QString token;
    QString message;
    qint64 lifetime = 0;
    bool in_minutes = false;
    bool refusal_text = false;  // the message came from the service
};

ParsedAnswer parse_exchange_response(const QByteArray& body, const QString& credential) {
    ParsedAnswer out;
    QJsonObject o;
    // An empty body is read as an empty object, so it ends as a missing-token failure rather than
    // a format error.
    if (!body.trimmed().isEmpty()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            out.message = QStringLiteral("响应格式无效");
            return out;
        }
        o = doc.object();
    }
    // "error" wins over "message" when both carry text.
    QString text = text_member(o, "error");
    if (text.isEmpty()) {
        text = text_member(o, "message");
    }
    text = service_text(text, credential);
    const QJsonValue ok = o.value(QStringLiteral("ok"));
    // Only an explicit false counts as a refusal; a missing "ok" goes on to look for a token.
    if (ok.isBool() && !ok.toBool()) {
        out.refusal_text = !text.isEmpty();
        out.message = text.isEmpty() ? QStringLiteral("鉴权失败") : text;
        const QString code = service_text(text_member(o, "code"), credential).left(40);
        // The code, up to 40 characters, marks the message as the service's own even when the
        // default text was used.
        if (o.contains(QStringLiteral("code")) && !code.isEmpty()) {
            out.message += QStringLiteral(" (code=%1)").arg(code);
            out.refusal_text = true;
        }
        return out;
    }
    const QJsonValue token_value = o.value(QStringLiteral("token"));
    const QString token = token_value.isString() ? token_value.toString().trimmed() : QString();
    if (token.isEmpty()) {
        out.refusal_text = !text.isEmpty();
        out.message = text.isEmpty() ? QStringLiteral("未返回令牌") : text;
        return out;
    }
    // The token goes through the same character check as credentials, because it is later sent as
    // a bearer header or a URL query item.
    if (!is_clean_credential(token)) {
        out.message = QStringLiteral("响应中的令牌格式无效");
        return out;
    }
    out.ok = true;
    out.token = token;
    out.message = QStringLiteral("OK");
    // A present, non-null seconds member wins. Otherwise minutes are read, and in_minutes is set
    // even when that member is absent, with lifetime 0.
    const QJsonValue seconds = o.value(QStringLiteral("expires_after_sec"));
    if (!seconds.isUndefined() && !seconds.isNull()) {
        out.lifetime = lifetime_member(seconds, 1.0);
    } else {
        out.lifetime = lifetime_member(o.value(QStringLiteral("expires_after_min")), 60.0);
        out.in_minutes = true;
    }
    return out;
}

struct Exchange {
    ParsedAnswer answer;
    bool cancelled = false;
};

// One POST with the credential as bearer; a transport error is logged as
// "[Talvo] {failure}: {e}" and answered "{failure}: {e}".
Exchange post_exchange(const QString& url, const QString& credential, double timeout,
                       const QString& failure) {
    Exchange out;
    // Checked before anything else, so a credential that fails the check never reaches a header.
    if (!is_clean_credential(credential)) {
        out.answer.message = kBadCredential;  // never put into a header
        return out;
    }
    if (!talvo_auth_configured()) {
        out.answer.message = kNotConfigured;
        return out;
    }
    // Registered before the first blocking call, so the application's end can cancel it.
    ensure_post_routine();
    try {
        const HttpHeaders headers{
            {QByteArrayLiteral("Authorization"), "Bearer " + credential.toLatin1()},
            {QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")},
            {QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Brevane-Talvo/1.0")}};
        // The POST has an empty body; stop_requested is polled while it runs.
        const BlockingReply reply = blocking_http_request(QByteArrayLiteral("POST"), QUrl(url),
                                                          headers, {}, timeout, stop_requested);
        if (reply.cancelled) {
            out.cancelled = true;
            out.answer.message = kCancelled;
            return out;
        }
        // A zero status is treated as a transport failure and thrown, so the catch below logs it
        // and words the message.
        if (reply.status == 0) {
            throw std::runtime_error(service_text(reply.error, credential).toStdString());
        }
        out.answer = parse_exchange_response(reply.body, credential);
        const bool success_status = reply.status >= 200 && reply.status < 300;
        // A token in a non-2xx reply is dropped. The reset leaves no message and no refusal_text,
        // so the status line below takes over.
        if (out.answer.ok && !success_status) {
            out.answer = ParsedAnswer{};
        }
        // For example, a 503 with an HTML body fails to parse with refusal_text false and becomes
        // "HTTP 503". A 2xx refusal without text keeps its default message.
        if (!out.answer.ok && !out.answer.refusal_text) {
            // A refusal without its own text, or an answer that is no answer (a proxy's
            // page, a 429 or 5xx with any body): the status says most.
            if (!success_status) {
                out.answer.message = QStringLiteral("HTTP %1").arg(reply.status);
            }
        }
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        get_logger().warning(QStringLiteral("[Talvo] %1: %2").arg(failure, text));
        out.answer = ParsedAnswer{};
        out.answer.message = QStringLiteral("%1: %2").arg(failure, text);
    }
    return out;
}

// The host of the auth page URL comes first, then the deployment's host when configured, then a
// fixed label.
QString login_prefix_hint_host() {
    const QUrl page(TALVO_AUTH_PAGE());
    if (!page.host().isEmpty()) {
        return page.host();
    }
    return deployment().talvo_auth.configured ? deployment().talvo_auth.host
                                              : QStringLiteral("Talvo 登录页");
}

// Example: with now at 1000 and expire_at at 1050, only 50 s remain, which is not over 60, so the
// token is not valid.
bool refresh_valid(const QString& token, double expire_at, double now) {
    return classify_talvo_credential(token) == TalvoCredentialKind::refresh &&
           (expire_at <= 0 || expire_at - now > kRefreshValidMarginSec);
}

// Examples: 0 minutes gives now plus the default; 30 minutes gives max(3600, 1800), so now plus
// 3600; 120 minutes gives now plus 7200.
double refresh_expiry_from(qint64 lifetime_minutes, double now) {
    return lifetime_minutes <= 0
               ? now + kRefreshDefaultLifetimeSec
               : now + std::max(kRefreshMinLifetimeSec, static_cast<double>(lifetime_minutes) * 60);
}

// key is the cache key. login_key is empty when only a refresh token is known, and then nothing
// can be renewed.
struct RunArgs {
    QString key;
    QString login_key;
    QString stored_refresh;
    double stored_expire = 0;
    bool force = false;
    double timeout = 15;
};

// Marks a login key as used up, with what it bought.
void remember_spent(const QString& login_key, const QString& refresh_token, double expire_at) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.spent_keys.insert(login_key, TalvoRefreshBundle{refresh_token, expire_at});
}

// The exchange for one cache key; nothing when the thread was asked to stop.
std::optional<TalvoAccessResult> run_exchange(const RunArgs& a) {
    State& s = state();
    QString refresh = a.stored_refresh;
    double refresh_expire = a.stored_expire;
    {
        // The cached refresh token for this key is preferred when the caller gave none or the same
        // one, since the cache may hold a newer expiry. A cached expiry of 0 keeps the caller's.
        std::lock_guard lock(s.mutex);
        const auto it = s.cache.constFind(a.key);
        if (it != s.cache.constEnd() && !it->refresh_token.isEmpty() &&
            (a.stored_refresh.isEmpty() || it->refresh_token == a.stored_refresh)) {
            refresh = it->refresh_token;
            if (it->refresh_expire_at != 0) {
                refresh_expire = it->refresh_expire_at;
            }
        }
    }
    // A new refresh token from the login key; replaces the key's cache entry.
    auto new_refresh = [&]() -> std::optional<std::pair<bool, QString>> {
        const TalvoRefreshAnswer r = talvo::create_refresh_token(a.login_key, a.timeout);
        if (r.message == kCancelled && !r.ok) {
            return std::nullopt;
        }
        if (!r.ok) {
            return std::pair{false, r.message};
        }
        refresh = r.refresh_token;
        refresh_expire = refresh_expiry_from(r.lifetime_minutes, _talvo_now());
        remember_spent(a.login_key, refresh, refresh_expire);
        std::lock_guard lock(s.mutex);
        s.cache.insert(a.key, CacheEntry{refresh, refresh_expire, {}, 0});
        if (refresh != a.key) {
            s.cache.insert(refresh, CacheEntry{refresh, refresh_expire, {}, 0});
        }
        return std::pair{true, QString()};
    };
    // force is only ever true when a login key is present; see get_talvo_access_token.
    const bool need_refresh = a.force || !refresh_valid(refresh, refresh_expire, _talvo_now());
    if (need_refresh) {
        // With no login key, an invalid refresh token cannot be renewed here.
        if (a.login_key.isEmpty()) {
            return TalvoAccessResult{
                false,
                {},
                QStringLiteral("请粘贴邮件内新的 %1 登录密钥（约 5 分钟有效）；换票成功后会本地"
                               "保存 180 天长期 Token")
                    .arg(TALVO_LOGIN_KEY_PREFIX)};
        }
        const auto r = new_refresh();
        if (!r) {
            return std::nullopt;
        }
        if (!r->first) {
            QString text = r->second.isEmpty() ? QStringLiteral("换取长期 Token 失败") : r->second;
            // The re-apply hint is added only when the message carries one of these markers.
            if (text.contains(QLatin1String("4101")) ||
                text.contains(QLatin1String("invalid_login_key"))) {
                text += QStringLiteral("。%1 约 5 分钟有效且用后作废，请到 %2 重新申请邮件密钥")
                            .arg(TALVO_LOGIN_KEY_PREFIX, login_prefix_hint_host());
            }
            return TalvoAccessResult{false, {}, text};
        }
    }
    TalvoAccessAnswer access = talvo::create_access_token(refresh, a.timeout);
    if (!access.ok && access.message == kCancelled) {
        return std::nullopt;
    }
    if (!access.ok) {
        // The refresh token was not just made and a login key is at hand, so the code gets one new
        // refresh token and tries once more. If renewing fails, the first access message is
        // preferred.
        if (!a.login_key.isEmpty() && !need_refresh) {
            // The refresh token may have been revoked: one new one, one more try.
            const QString first = access.message;
            const auto r = new_refresh();
            if (!r) {
                return std::nullopt;
            }
            if (!r->first) {
                return TalvoAccessResult{false, {}, first.isEmpty() ? r->second : first};
            }
            access = talvo::create_access_token(refresh, a.timeout);
            if (!access.ok && access.message == kCancelled) {
                return std::nullopt;
            }
            if (!access.ok) {
                return TalvoAccessResult{false, {}, access.message};
            }
        } else if (!a.login_key.isEmpty()) {
            // The login key was just spent on this refresh token: it cannot buy another.
            return TalvoAccessResult{false, {}, access.message};
        } else {
            // Only a refresh token is known, so the hint to fetch a new login key is added when
            // the message carries one of these markers.
            QString text = access.message.isEmpty() ? QStringLiteral("长期 Token 换取访问令牌失败")
                                                    : access.message;
            if (text.contains(QLatin1String("4201")) || text.contains(QLatin1String("4202")) ||
                text.contains(QLatin1String("invalid"), Qt::CaseInsensitive)) {
                text += QStringLiteral("。请重新申请邮件 %1 并点「连接」换取新的长期 Token")
                            .arg(TALVO_LOGIN_KEY_PREFIX);
            }
            return TalvoAccessResult{false, {}, text};
        }
    }
    const double now = _talvo_now();
    // Example: a stated 3600 s gives now plus 3480, and a stated 100 s gives max(60, -20), so now
    // plus 60. A lifetime of 0 uses the one-hour default.
    const double lifetime = access.lifetime_seconds > 0
                                ? static_cast<double>(access.lifetime_seconds)
                                : kAccessDefaultLifetimeSec;
    CacheEntry bundle;
    bundle.refresh_token = refresh;
    // An unknown refresh expiry is stored as now plus the default lifetime.
    bundle.refresh_expire_at =
        refresh_expire > 0 ? refresh_expire : now + kRefreshDefaultLifetimeSec;
    bundle.access_token = access.access_token;
    bundle.access_expire_at = now + std::max(kAccessMinLifetimeSec, lifetime - kAccessSkewSec);
    {
        std::lock_guard lock(s.mutex);
        s.cache.insert(a.key, bundle);
        // The bundle is also cached under the refresh token when it looks like one, so later calls
        // keyed by it reuse the access token.
        if (classify_talvo_credential(refresh) == TalvoCredentialKind::refresh &&
            refresh != a.key) {
            s.cache.insert(refresh, bundle);
        }
    }
    return TalvoAccessResult{true, access.access_token,
                             access.message.isEmpty() ? QStringLiteral("OK") : access.message};
}

}  // namespace

// Scheme and host come from the deployment; the refresh and access URLs add their paths to this.
QString TALVO_AUTH_BASE() {
    const ServiceEndpoint& e = deployment().talvo_auth;
    return e.http_scheme() + QStringLiteral("://") + e.host;
}

QString TALVO_REFRESH_URL() {
    return TALVO_AUTH_BASE() + QStringLiteral("/api/refresh");
}

QString TALVO_ACCESS_URL() {
    return TALVO_AUTH_BASE() + QStringLiteral("/api/access");
}

QString TALVO_AUTH_PAGE() {
    return deployment().talvo_auth_page;
}

bool talvo_auth_configured() {
    return deployment().talvo_auth.configured;
}

// Prefixes are tried in the order login, refresh, access, so text matching more than one takes the
// first.
TalvoCredentialKind classify_talvo_credential(const QString& text) {
    const QString t = text.trimmed();
    if (t.startsWith(TALVO_LOGIN_KEY_PREFIX)) {
        return TalvoCredentialKind::login;
    }
    if (t.startsWith(TALVO_REFRESH_TOKEN_PREFIX)) {
        return TalvoCredentialKind::refresh;
    }
    if (t.startsWith(TALVO_ACCESS_TOKEN_PREFIX)) {
        return TalvoCredentialKind::access;
    }
    return TalvoCredentialKind::unknown;
}

// A replacement clock wins, and the offset is then ignored. Otherwise the result is wall-clock
// seconds since the epoch plus the offset.
double _talvo_now() {
    State& s = state();
    {
        std::lock_guard lock(s.clock_mutex);
        if (s.clock) {
            return s.clock();
        }
    }
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 +
           s.clock_offset.load();
}

void _set_talvo_clock_offset(double seconds) {
    state().clock_offset = seconds;
}

// Passing an empty function returns to the wall clock, since the clock is used only when set.
void _set_talvo_clock(std::function<double()> clock) {
    State& s = state();
    std::lock_guard lock(s.clock_mutex);
    s.clock = std::move(clock);
}

namespace talvo {

TalvoRefreshAnswer create_refresh_token(const QString& login_key, double timeout) {
    const QString key = login_key.trimmed();
    if (key.isEmpty()) {
        return {false,
                {},
                QStringLiteral("请先填写 Talvo 登录密钥（邮件内 %1…）").arg(TALVO_LOGIN_KEY_PREFIX),
                0};
    }
    // The prefix is checked before any request, so other credential kinds never reach the refresh
    // endpoint.
    if (classify_talvo_credential(key) != TalvoCredentialKind::login) {
        return {false,
                {},
                QStringLiteral("请填写邮件内 %1 开头的登录密钥（约 5 分钟有效、用后作废）")
                    .arg(TALVO_LOGIN_KEY_PREFIX),
                0};
    }
    const Exchange e =
        post_exchange(TALVO_REFRESH_URL(), key, timeout, QStringLiteral("获取长期 Token 失败"));
    TalvoRefreshAnswer out;
    out.ok = e.answer.ok;
    out.message = e.answer.message;
    if (out.ok) {
        out.refresh_token = e.answer.token;
        // Result in minutes. 7200 seconds gives 120, 30 seconds gives max(1, 0) = 1, minutes pass
        // through, and 0 stays 0 so refresh_expiry_from uses its default.
        out.lifetime_minutes = e.answer.in_minutes || e.answer.lifetime == 0
                                   ? e.answer.lifetime
                                   : std::max<qint64>(1, e.answer.lifetime / 60);
    }
    return out;
}

// No prefix check here; post_exchange still applies its character check.
TalvoAccessAnswer create_access_token(const QString& refresh_token, double timeout) {
    const QString token = refresh_token.trimmed();
    if (token.isEmpty()) {
        return {false, {}, QStringLiteral("长期 Token 为空"), 0};
    }
    const Exchange e =
        post_exchange(TALVO_ACCESS_URL(), token, timeout, QStringLiteral("获取访问令牌失败"));
    TalvoAccessAnswer out;
    out.ok = e.answer.ok;
    out.message = e.answer.message;
    if (out.ok) {
        out.access_token = e.answer.token;
        // Result in seconds. 5 minutes gives 300, seconds pass through, and 0 stays 0 so
        // run_exchange uses its default.
        out.lifetime_seconds = !e.answer.in_minutes || e.answer.lifetime == 0
                                   ? e.answer.lifetime
                                   : std::max<qint64>(60, e.answer.lifetime * 60);
    }
    return out;
}

}  // namespace talvo

TalvoAccessResult get_talvo_access_token(const QString& login_key, const QString& persisted_refresh,
                                         double persisted_refresh_expire_at, bool force_refresh,
                                         double timeout) {
    QString login = login_key.trimmed();
    QString refresh = persisted_refresh.trimmed();
    double refresh_expire = persisted_refresh_expire_at;
    // A refresh token pasted where the login key goes is used as the refresh token, but only when
    // none was stored.
    if (refresh.isEmpty() && classify_talvo_credential(login) == TalvoCredentialKind::refresh) {
        refresh = login;
        login.clear();
    }
    if (classify_talvo_credential(login) == TalvoCredentialKind::access) {
        return {false,
                {},
                QStringLiteral("请勿填写 %1 访问令牌；请填邮件 %2，由软件换取并保存 %3")
                    .arg(TALVO_ACCESS_TOKEN_PREFIX, TALVO_LOGIN_KEY_PREFIX,
                         TALVO_REFRESH_TOKEN_PREFIX)};
    }
    State& s = state();
    {
        // A login key already exchanged is never sent again: what it bought stands in.
        std::lock_guard lock(s.mutex);
        // A spent key's refresh token stands in only when the caller has none. The key is cleared
        // either way, so it is never sent again.
        const auto spent = s.spent_keys.constFind(login);
        if (!login.isEmpty() && spent != s.spent_keys.constEnd()) {
            if (refresh.isEmpty()) {
                refresh = spent->refresh_token;
                refresh_expire = spent->expire_at;
            }
            login.clear();
        }
    }
    QString key;
    // A known refresh token is seeded into the cache under itself and becomes the key, with the
    // default expiry when none is known. Otherwise the login key is the key.
    if (!refresh.isEmpty()) {
        key = seed_talvo_refresh_cache(
            refresh,
            refresh_expire > 0 ? refresh_expire : _talvo_now() + kRefreshDefaultLifetimeSec,
            refresh);
    } else if (!login.isEmpty()) {
        key = login;
    } else {
        return {false,
                {},
                QStringLiteral("请先填写邮件内 %1 登录密钥，或确认已保存长期 Token")
                    .arg(TALVO_LOGIN_KEY_PREFIX)};
    }
    // Forcing needs a login key, because a refresh token alone cannot be renewed.
    bool force = force_refresh && !login.isEmpty();
    ensure_post_routine();
    // Example: a timeout of 15 s waits up to 25 s for another caller; any timeout under -5 still
    // waits 5 s.
    const auto wait_limit =
        std::chrono::milliseconds(static_cast<qint64>(std::max(5.0, timeout + 10.0) * 1000.0));
    for (;;) {
        std::unique_lock lock(s.mutex);
        if (!force) {
            const auto it = s.cache.constFind(key);
            if (it != s.cache.constEnd() && !it->access_token.isEmpty() &&
                it->access_expire_at - _talvo_now() > kAccessReuseMarginSec) {
                return {true, it->access_token, QStringLiteral("OK(cached)")};
            }
        }
        // Another caller is already exchanging for this key, so this one waits for its result
        // instead of sending a second request.
        if (const std::shared_ptr<Flight> flight = s.flights.value(key)) {
            const auto deadline = std::chrono::steady_clock::now() + wait_limit;
            while (!flight->done) {
                if (stop_requested()) {
                    return {false, {}, kCancelled};
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    return {false, {}, QStringLiteral("等待鉴权超时")};
                }
                s.changed.wait_for(lock, std::chrono::milliseconds(50));
            }
            // No result means the starter was stopped, so the loop starts over without force; it
            // either finds the cache filled or starts its own flight.
            if (flight->result) {
                return *flight->result;
            }
            force = false;
            continue;
        }
        // The flight is registered before the lock is dropped, so later callers for this key wait
        // on it during the network steps.
        auto flight = std::make_shared<Flight>();
        s.flights.insert(key, flight);
        lock.unlock();
        std::optional<TalvoAccessResult> result;
        try {
            result = run_exchange(RunArgs{key, login, refresh, refresh_expire, force, timeout});
        } catch (const std::exception& e) {
            const QString text = QString::fromUtf8(e.what());
            get_logger().warning(
                QStringLiteral("[Talvo] AccessToken single-flight 异常: %1").arg(text));
            result = TalvoAccessResult{false, {}, QStringLiteral("鉴权异常: %1").arg(text)};
        }
        lock.lock();
        flight->result = result;
        flight->done = true;
        // The entry is removed only if it is still this flight.
        if (s.flights.value(key) == flight) {
            s.flights.remove(key);
        }
        s.changed.notify_all();
        // A stopped exchange is reported as cancelled to this caller; waiters see the empty result
        // and retry.
        return result ? *result : TalvoAccessResult{false, {}, kCancelled};
    }
}

// The exact key is tried first. Otherwise the first valid refresh token found in QHash order is
// returned, which is unspecified, and an empty bundle if none is valid.
TalvoRefreshBundle peek_talvo_refresh_bundle(const QString& cache_key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const QString key = cache_key.trimmed();
    if (!key.isEmpty()) {
        const auto it = s.cache.constFind(key);
        if (it != s.cache.constEnd() && !it->refresh_token.isEmpty()) {
            return {it->refresh_token, it->refresh_expire_at};
        }
    }
    const double now = _talvo_now();
    for (auto it = s.cache.cbegin(); it != s.cache.cend(); ++it) {
        if (classify_talvo_credential(it->refresh_token) == TalvoCredentialKind::refresh &&
            (it->refresh_expire_at <= 0 || it->refresh_expire_at - now > kRefreshValidMarginSec)) {
            return {it->refresh_token, it->refresh_expire_at};
        }
    }
    return {};
}

// The key defaults to the token; when both are empty, nothing is stored and an empty key is
// returned.
QString seed_talvo_refresh_cache(const QString& refresh_token, double expire_at,
                                 const QString& cache_key) {
    const QString token = refresh_token.trimmed();
    QString key = cache_key.trimmed();
    if (key.isEmpty()) {
        key = token;
    }
    if (key.isEmpty()) {
        return key;
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    // An access token already cached under the key stays.
    CacheEntry& entry = s.cache[key];
    entry.refresh_token = token;
    entry.refresh_expire_at = expire_at;
    return key;
}

// An empty key clears every entry and every spent login key; any other key drops only its cache
// entry.
void invalidate_talvo_token_cache(const QString& cache_key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const QString key = cache_key.trimmed();
    if (key.isEmpty()) {
        s.cache.clear();
        s.spent_keys.clear();
    } else {
        s.cache.remove(key);
    }
}

// Every entry holding the token loses it, since one bundle may be cached under both its key and
// its refresh token; the refresh tokens stay.
void forget_refused_talvo_access_token(const QString& access_token) {
    if (access_token.isEmpty()) {
        return;
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (CacheEntry& entry : s.cache) {
        if (entry.access_token == access_token) {
            entry.access_token.clear();
            entry.access_expire_at = 0;
        }
    }
}

TalvoAuthTestResult test_talvo_auth(const QString& login_key, const QString& persisted_refresh,
                                    double persisted_refresh_expire_at, double timeout) {
    QString login = login_key.trimmed();
    QString refresh = persisted_refresh.trimmed();
    double refresh_expire = persisted_refresh_expire_at;
    const TalvoCredentialKind kind = classify_talvo_credential(login);
    // A spent key's refresh token replaces the stored one here, unlike in get_talvo_access_token,
    // which keeps a stored one.
    if (kind == TalvoCredentialKind::login) {
        {
            // A key already exchanged buys nothing more: go on with its refresh token.
            State& s = state();
            std::lock_guard lock(s.mutex);
            const auto spent = s.spent_keys.constFind(login);
            if (spent != s.spent_keys.constEnd()) {
                refresh = spent->refresh_token;
                refresh_expire = spent->expire_at;
                login.clear();
            }
        }
    }
    // A fresh login key: cached entries for it and for the stored refresh token are dropped, and
    // the exchange is forced.
    if (kind == TalvoCredentialKind::login && !login.isEmpty()) {
        invalidate_talvo_token_cache(login);
        if (!refresh.isEmpty()) {
            invalidate_talvo_token_cache(refresh);
        }
        const TalvoAccessResult r =
            get_talvo_access_token(login, refresh, refresh_expire, true, timeout);
        if (!r.ok) {
            return {false, r.message.isEmpty() ? QStringLiteral("鉴权失败") : r.message, {}, 0};
        }
        // run_exchange caches the bundle under the login key, so this lookup finds the refresh
        // token it bought.
        const TalvoRefreshBundle b = peek_talvo_refresh_bundle(login);
        if (b.refresh_token.isEmpty()) {
            return {false, QStringLiteral("未返回长期 Token"), {}, 0};
        }
        const QString date = format_talvo_refresh_expire(b.expire_at);
        return {true,
                QStringLiteral("鉴权成功，已换取并保存长期 Token") +
                    (date.isEmpty() ? QStringLiteral("（约 180 天）")
                                    : QStringLiteral("，约有效至 %1").arg(date)),
                b.refresh_token, b.expire_at};
    }
    // A refresh token in the login field becomes the refresh token. Its expiry is unknown unless
    // it equals the stored one.
    if (kind == TalvoCredentialKind::refresh) {
        if (login != refresh) {
            refresh_expire = 0;  // unknown until the service tells
        }
        refresh = login;
        login.clear();
    }
    // get_talvo_access_token refuses access tokens, so this branch always reports failure with its
    // message.
    if (kind == TalvoCredentialKind::access) {
        const TalvoAccessResult r = get_talvo_access_token(login, refresh, refresh_expire);
        return {false, r.message, {}, 0};
    }
    if (refresh.isEmpty()) {
        return {
            false, QStringLiteral("请先粘贴邮件内 %1 登录密钥").arg(TALVO_LOGIN_KEY_PREFIX), {}, 0};
    }
    // Dropping and reseeding makes the service check the token instead of a cached access token
    // answering. An expiry of 0 is reseeded with the default inside get_talvo_access_token.
    invalidate_talvo_token_cache(refresh);
    seed_talvo_refresh_cache(refresh, refresh_expire, refresh);
    const TalvoAccessResult r =
        get_talvo_access_token(QString(), refresh, refresh_expire, false, timeout);
    if (!r.ok) {
        return {false, r.message.isEmpty() ? QStringLiteral("鉴权失败") : r.message, {}, 0};
    }
    // When the cache has no bundle, the token and expiry just tested are returned.
    TalvoRefreshBundle b = peek_talvo_refresh_bundle(refresh);
    if (b.refresh_token.isEmpty()) {
        b = TalvoRefreshBundle{refresh, refresh_expire};
    }
    const QString date = format_talvo_refresh_expire(b.expire_at);
    return {true,
            QStringLiteral("长期 Token 有效，已换取访问令牌") +
                (date.isEmpty() ? QString() : QStringLiteral("，约有效至 %1").arg(date)),
            b.refresh_token, b.expire_at};
}

// An empty URL or token returns the URL unchanged. Any existing "key" items are removed, so the
// result carries exactly one.
QUrl append_talvo_ws_key(const QUrl& url, const QString& access_token) {
    const QString token = access_token.trimmed();
    if (url.isEmpty() || token.isEmpty()) {
        return url;
    }
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("key"));
    // Fully encoded, so that no character of the token can change the address.
    query.addQueryItem(QStringLiteral("key"), QString::fromLatin1(QUrl::toPercentEncoding(token)));
    QUrl out(url);
    out.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return out;
}

QString append_talvo_ws_key(const QString& url, const QString& access_token) {
    if (url.trimmed().isEmpty() || access_token.trimmed().isEmpty()) {
        return url;
    }
    // Only the trimmed URL is parsed; with an empty URL or token, the caller's text is returned
    // untouched.
    return append_talvo_ws_key(QUrl(url.trimmed()), access_token).toString(QUrl::FullyEncoded);
}

QString format_talvo_refresh_expire(double expire_at) {
    // Non-finite, non-positive or too-large values give an empty string; any other value gives the
    // local date as yyyy-MM-dd.
    if (!std::isfinite(expire_at) || expire_at <= 0 || expire_at > 253402300799.0) {
        return {};
    }
    const QDateTime t =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(expire_at * 1000.0), Qt::LocalTime);
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

}  // namespace lumaris
