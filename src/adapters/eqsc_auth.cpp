/*
 * Obtains and caches EQSC access tokens for each trimmed login key in one process-wide State. A
 * cached access token more than five seconds from its recorded expiry is returned directly.
 * Otherwise one caller becomes the leader of a flight for that key: it gets a refresh token when
 * none is cached, when refresh is forced, or when the current one is within a minute of expiry,
 * then gets an access token and stores both. Other callers for the same key wait on the condition
 * variable for the leader's result, or start over when the leader was cancelled. Background
 * warm-ups are counted so the application-end routine can wait for them.
 */
#include "adapters/eqsc_auth.h"

#include "base/logger.h"
#include "config/source_catalog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace lumaris {

namespace {

// Reused until this close to the (already shortened) expiry.
constexpr double kAccessReuseMarginSec = 5.0;
// A refresh token is renewed once it has this many seconds or fewer left, checked only when its
// expiry is known (above zero).
constexpr double kRefreshRenewMarginSec = 60.0;
// Lifetimes beyond ten years are nonsense (and would overflow on the way).
constexpr double kMaxLifetime = 10.0 * 365 * 24 * 3600;
const QString kNeedKey = QStringLiteral("请先填写 EQSC 登录密钥");
const QString kCancelled = QStringLiteral("已取消");

// Times are seconds on the _eqsc_now clock; a refresh expiry of 0 means unknown and is never due
// for renewal, and an empty access_token means none is cached.
struct CacheEntry {
    QString refresh_token;
    double refresh_expire_at = 0;
    QString access_token;
    double access_expire_at = 0;
};

// One fetch in progress for a key, held through shared_ptr so waiters can still read the result
// after the leader removes it from State::flights.
struct Flight {
    bool done = false;
    std::optional<EqscAuthResult> result;  // none: the leader gave up, start over
};

// Every field except clock_offset is guarded by mutex; changed is signalled when a flight finishes
// and when a warm-up ends.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    QHash<QString, CacheEntry> cache;
    QHash<QString, std::shared_ptr<Flight>> flights;
    // Added to wall-clock seconds by _eqsc_now; atomic so tests can shift it without taking the
    // mutex.
    std::atomic<double> clock_offset{0};
    // Background warm-ups still running; the application's end waits for them.
    int warmups = 0;
};

// A function-local static, so the state is built on first use whatever the static initialisation
// order.
State& state() {
    static State s;
    return s;
}

// True only while on_application_end runs; stop_requested reads it so blocking requests and
// waiting callers give up during shutdown.
std::atomic<bool> g_quitting{false};
std::once_flag g_post_routine_once;

// The application is going away: blocking calls end, and its end waits for the warm-ups.
void on_application_end() {
    g_quitting = true;
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Waits at most three seconds; warm-ups whose requests see g_quitting end early, decrement
    // warmups and notify changed.
    s.changed.wait_for(lock, std::chrono::seconds(3), [&] { return s.warmups == 0; });
    g_quitting = false;  // a later application object starts afresh
}

// Registers the end routine once per process, and only once a QCoreApplication exists; every entry
// point that may block calls this.
void ensure_post_routine() {
    if (QCoreApplication::instance() != nullptr) {
        std::call_once(g_post_routine_once, [] { qAddPostRoutine(on_application_end); });
    }
}

// A failing token service is asked again at every poll of every kind: the same line is
// written at most once a minute.
std::mutex g_log_mutex;
// Keyed by the full message text, so lines that differ in HTTP status or description are throttled
// separately.
QHash<QString, qint64> g_log_last;

void log_throttled(bool warning, const QString& text) {
    std::mutex& mutex = g_log_mutex;
    QHash<QString, qint64>& last = g_log_last;
    constexpr qint64 kQuietMs = 60000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        std::lock_guard lock(mutex);
        const auto it = last.constFind(text);
        // Example: a line written at t=0 ms is suppressed up to t=59999 and written again at
        // t=60000.
        if (it != last.constEnd() && now - *it < kQuietMs) {
            return;
        }
        // The whole table is cleared once it holds more than 64 lines, which bounds its size but
        // lets recently throttled lines be written again early.
        if (last.size() > 64) {
            last.clear();
        }
        last.insert(text, now);
    }
    // Logging happens after the lock is released, so a slow logger does not hold up other threads'
    // throttling checks.
    if (warning) {
        get_logger().warning(text);
    } else {
        get_logger().debug(text);
    }
}

// The stop predicate handed to blocking_http_request and polled by callers waiting on a flight.
bool stop_requested() {
    return g_quitting.load() || QThread::currentThread()->isInterruptionRequested();
}

// Whole seconds or minutes of a lifetime member; 0 when it cannot be read or is absurd.
qint64 lifetime_of(const QJsonValue& v) {
    double d = 0;
    // Accepts a JSON number or a numeric string; a fraction is truncated toward zero, so "90.7"
    // gives 90.
    if (v.isDouble()) {
        d = v.toDouble();
    } else if (v.isString()) {
        bool ok = false;
        d = v.toString().trimmed().toDouble(&ok);
        if (!ok) {
            return 0;
        }
    } else {
        return 0;
    }
    if (!std::isfinite(d) || d < 0 || d > kMaxLifetime) {
        log_throttled(true, QStringLiteral("[EQSC] 令牌有效期无效，按默认处理"));
        return 0;
    }
    return static_cast<qint64>(d);
}

EqscTokenAnswer request_token(const QString& url, const QString& bearer, double timeout,
                              const QString& what) {
    EqscTokenAnswer out;
    try {
        const EqscReply reply = eqsc_blocking_get(QUrl(url), _bearer_headers(bearer), timeout);
        if (reply.cancelled) {
            out.cancelled = true;
            out.message = kCancelled;
            return out;
        }
        // Status 0 means no HTTP reply arrived; throwing sends the transport error through the
        // catch below, which logs it as a warning and builds the failure message.
        if (reply.status == 0) {
            throw std::runtime_error(reply.error.toStdString());
        }
        QJsonValue body = QJsonObject{};
        // An empty body is parsed as an empty object, which _parse_token_response reports as code
        // -1; an unparsable body becomes null, which it reports as an invalid format.
        if (!reply.body.trimmed().isEmpty()) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &error);
            body = error.error != QJsonParseError::NoError ? QJsonValue(QJsonValue::Null)
                   : doc.isObject()                        ? QJsonValue(doc.object())
                                                           : QJsonValue(doc.array());
        }
        out = _parse_token_response(body);
        if (!out.ok && out.message.isEmpty()) {
            out.message = QStringLiteral("HTTP %1").arg(reply.status);
        }
        // Refusals from the service are logged at debug level with the message cut to 200
        // characters; transport errors in the catch are warnings.
        if (!out.ok) {
            log_throttled(false, QStringLiteral("[EQSC] %1 请求未成功（HTTP %2）: %3")
                                     .arg(what)
                                     .arg(reply.status)
                                     .arg(out.message.left(200)));
        }
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        log_throttled(true, QStringLiteral("[EQSC] 获取 %1 失败: %2").arg(what, text));
        // The catch yields ok false and cancelled false, so callers treat it as a failure and not
        // as a cancellation.
        out = EqscTokenAnswer{};
        out.message = QStringLiteral("获取 %1 失败: %2").arg(what, text);
    }
    return out;
}

// Fetches what is missing and caches it. Nothing when the thread was asked to stop.
std::optional<EqscAuthResult> fetch_and_cache_access_token(const QString& key, bool force,
                                                           double timeout) {
    State& s = state();
    // Works on a copy of the entry taken under the lock and writes it back under the lock, so the
    // network calls run with the mutex released; the caller's flight keeps this to one fetch per
    // key at a time.
    CacheEntry entry;
    {
        std::lock_guard lock(s.mutex);
        entry = s.cache.value(key);
    }
    const double now = _eqsc_now();
    // A refresh token with unknown expiry (0) is kept until an access request made with it fails.
    const bool need_refresh =
        force || entry.refresh_token.isEmpty() ||
        (entry.refresh_expire_at > 0 && entry.refresh_expire_at - now <= kRefreshRenewMarginSec);
    // Replaces the whole entry, dropping any old access token; a failed request leaves entry
    // untouched. The lifetime is taken as minutes with a one-hour floor: 30 gives 3600 seconds,
    // 1440 gives 86400, and an unstated one gives the 180-day fallback. A cancelled request gives
    // nullopt so the caller abandons the flight.
    auto new_refresh = [&]() -> std::optional<EqscTokenAnswer> {
        EqscTokenAnswer r = create_refresh_token(key, timeout);
        if (r.cancelled) {
            return std::nullopt;
        }
        if (r.ok) {
            const double ttl = r.lifetime <= 0 ? static_cast<double>(_REFRESH_FALLBACK_TTL_SEC)
                                               : std::max(3600.0, r.lifetime * 60.0);
            entry = CacheEntry{r.token, _eqsc_now() + ttl, {}, 0};
            std::lock_guard lock(s.mutex);
            s.cache.insert(key, entry);
        }
        return r;
    };
    if (need_refresh) {
        const std::optional<EqscTokenAnswer> r = new_refresh();
        if (!r) {
            return std::nullopt;
        }
        // A refresh failure ends the attempt with its message; the cached entry stays as it was.
        if (!r->ok) {
            return EqscAuthResult{false, {}, r->message};
        }
    }
    // Uses the refresh token in entry, either just fetched by new_refresh or copied from the
    // cache.
    EqscTokenAnswer access = create_access_token(entry.refresh_token, timeout);
    if (access.cancelled) {
        return std::nullopt;
    }
    if (!access.ok) {
        // The refresh token may have been revoked: one new one, one more try.
        const std::optional<EqscTokenAnswer> r = new_refresh();
        if (!r) {
            return std::nullopt;
        }
        if (!r->ok) {
            // The access failure's message is reported when it has one, otherwise the refresh
            // failure's.
            return EqscAuthResult{
                false, {}, access.message.isEmpty() ? r->message : access.message};
        }
        // entry was replaced by new_refresh, so this retry uses the new refresh token.
        access = create_access_token(entry.refresh_token, timeout);
        if (access.cancelled) {
            return std::nullopt;
        }
        if (!access.ok) {
            return EqscAuthResult{false, {}, access.message};
        }
    }
    // The access lifetime is in seconds, shortened by the 120-second skew with a 60-second floor:
    // a stated 3600 gives 3480, an unstated one counts as 3600, and a stated 100 gives 60.
    const double given = access.lifetime > 0 ? static_cast<double>(access.lifetime) : 3600.0;
    const double access_ttl = std::max(60.0, given - static_cast<double>(_ACCESS_REFRESH_SKEW_SEC));
    const double done = _eqsc_now();
    entry.access_token = access.token;
    entry.access_expire_at = done + access_ttl;
    // An entry without a known refresh expiry gets the 180-day fallback, counted from now.
    if (entry.refresh_expire_at <= 0) {
        entry.refresh_expire_at = done + static_cast<double>(_REFRESH_FALLBACK_TTL_SEC);
    }
    {
        std::lock_guard lock(s.mutex);
        s.cache.insert(key, entry);
    }
    // The reply's description becomes the message, or "OK" when it has none.
    return EqscAuthResult{true, access.token,
                          access.message.isEmpty() ? QStringLiteral("OK") : access.message};
}

}  // namespace

// Built from the catalog's EQSC_HTTP_BASE at each call rather than stored here.
QString EQSC_CREATE_REFRESH_TOKEN_URL() {
    return catalog().EQSC_HTTP_BASE + QStringLiteral("/createRefreshToken/v1");
}

QString EQSC_CREATE_ACCESS_TOKEN_URL() {
    return catalog().EQSC_HTTP_BASE + QStringLiteral("/createAccessToken/v1");
}

QString EQSC_INTENSITY_DETAIL_URL() {
    return catalog().EQSC_HTTP_BASE + QStringLiteral("/intensityReportCENC.json");
}

// Lets tests see every failure line again at once.
void _reset_eqsc_log_quiet() {
    std::lock_guard lock(g_log_mutex);
    g_log_last.clear();
}

// Seconds since the epoch at millisecond resolution plus the test offset; every cache expiry is
// compared on this clock, so an offset of 3600 makes an access token 3480 seconds from expiry look
// expired.
double _eqsc_now() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 +
           state().clock_offset.load();
}

void _set_eqsc_clock_offset(double seconds) {
    state().clock_offset = seconds;
}

// Looks up by the trimmed key like the cache writers; nullopt when no access token is cached,
// including after a refusal has cleared it.
std::optional<double> _eqsc_access_expiry(const QString& login_key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.cache.constFind(login_key.trimmed());
    if (it == s.cache.constEnd() || it->access_token.isEmpty()) {
        return std::nullopt;
    }
    return it->access_expire_at;
}

// The same headers carry the login key or the refresh token on token requests, and the access
// token on data requests.
EqscHeaders _bearer_headers(const QString& token) {
    return {{QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()},
            {QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")},
            {QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Brevane-EQSC/1.0")}};
}

EqscTokenAnswer _parse_token_response(const QJsonValue& body) {
    EqscTokenAnswer out;
    if (!body.isObject()) {
        out.message = QStringLiteral("响应格式无效");
        return out;
    }
    const QJsonObject o = body.toObject();
    const QJsonValue code_value = o.value(QStringLiteral("code"));
    // A number is truncated (0.9 gives 0) and a numeric string is parsed; anything else, a missing
    // code included, counts as -1.
    qint64 code = -1;
    if (code_value.isDouble() && std::isfinite(code_value.toDouble()) &&
        std::abs(code_value.toDouble()) < 1e15) {
        code = static_cast<qint64>(code_value.toDouble());
    } else if (code_value.isString()) {
        bool ok = false;
        const qint64 n = code_value.toString().trimmed().toLongLong(&ok);
        code = ok ? n : -1;
    }
    const QJsonValue token_value = o.value(QStringLiteral("token"));
    const QString token = token_value.isString() ? token_value.toString().trimmed() : QString();
    const QJsonValue description_value = o.value(QStringLiteral("description"));
    const QString description =
        description_value.isString() ? description_value.toString().trimmed() : QString();
    // Example: {"code":"0","token":" abc "} succeeds with token "abc", while {"code":0,"token":""}
    // fails with the description or a message quoting code 0.
    if (code != 0 || token.isEmpty()) {
        out.message =
            description.isEmpty() ? QStringLiteral("鉴权失败(code=%1)").arg(code) : description;
        return out;
    }
    out.ok = true;
    out.token = token;
    out.message = description.isEmpty() ? QStringLiteral("OK") : description;
    // The first of the two members that is present and not null decides the lifetime, even when it
    // cannot be read (then 0); the unit is not recorded, and callers read it as minutes for
    // refresh tokens and seconds for access tokens.
    for (const char* key : {"expiresAfterSec", "expiresAfterMin"}) {
        const QJsonValue v = o.value(QLatin1StringView(key));
        if (!v.isUndefined() && !v.isNull()) {
            out.lifetime = lifetime_of(v);
            break;
        }
    }
    return out;
}

EqscReply eqsc_blocking_get(const QUrl& url, const EqscHeaders& headers, double timeout) {
    ensure_post_routine();
    // stop_requested ends the request early when the application is ending or the thread is
    // interrupted.
    return blocking_http_request(QByteArrayLiteral("GET"), url, headers, {}, timeout,
                                 stop_requested);
}

EqscTokenAnswer create_refresh_token(const QString& login_key, double timeout) {
    const QString key = login_key.trimmed();
    if (key.isEmpty()) {
        // An empty key fails without any request, and with cancelled false.
        return EqscTokenAnswer{false, {}, kNeedKey, 0, false};
    }
    return request_token(EQSC_CREATE_REFRESH_TOKEN_URL(), key, timeout,
                         QStringLiteral("RefreshToken"));
}

EqscTokenAnswer create_access_token(const QString& refresh_token, double timeout) {
    const QString token = refresh_token.trimmed();
    if (token.isEmpty()) {
        return EqscTokenAnswer{false, {}, QStringLiteral("RefreshToken 为空"), 0, false};
    }
    return request_token(EQSC_CREATE_ACCESS_TOKEN_URL(), token, timeout,
                         QStringLiteral("AccessToken"));
}

EqscAuthResult get_eqsc_access_token(const QString& login_key, bool force_refresh, double timeout) {
    const QString key = login_key.trimmed();
    if (key.isEmpty()) {
        return EqscAuthResult{false, {}, kNeedKey};
    }
    ensure_post_routine();
    State& s = state();
    // Waiters allow the leader's timeout plus 10 seconds, with a floor of 5: a 15-second timeout
    // gives 25 seconds.
    const auto wait_limit =
        std::chrono::milliseconds(static_cast<qint64>(std::max(5.0, timeout + 10.0) * 1000.0));
    bool force = force_refresh;
    for (;;) {
        std::unique_lock lock(s.mutex);
        // A forced call skips the cache but still joins a flight already running rather than
        // starting a second one.
        if (!force) {
            const auto it = s.cache.constFind(key);
            if (it != s.cache.constEnd() && !it->access_token.isEmpty() &&
                it->access_expire_at - _eqsc_now() > kAccessReuseMarginSec) {
                return EqscAuthResult{true, it->access_token, QStringLiteral("OK(cached)")};
            }
        }
        if (const std::shared_ptr<Flight> flight = s.flights.value(key)) {
            const auto deadline = std::chrono::steady_clock::now() + wait_limit;
            // Waits in 50 ms steps, so a stop request or the deadline is noticed even when no
            // notification comes.
            while (!flight->done) {
                if (stop_requested()) {
                    return EqscAuthResult{false, {}, kCancelled};
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    return EqscAuthResult{false, {}, QStringLiteral("等待鉴权超时")};
                }
                s.changed.wait_for(lock, std::chrono::milliseconds(50));
            }
            // A flight without a result means its leader was cancelled; the waiter loops as an
            // unforced caller, reads the cache again and may become the new leader.
            if (flight->result) {
                return *flight->result;
            }
            force = false;
            continue;
        }
        // This caller becomes the leader; the lock is released for the network calls so other keys
        // and their waiters are not blocked.
        auto flight = std::make_shared<Flight>();
        s.flights.insert(key, flight);
        lock.unlock();
        std::optional<EqscAuthResult> result;
        try {
            result = fetch_and_cache_access_token(key, force, timeout);
        } catch (const std::exception& e) {
            const QString text = QString::fromUtf8(e.what());
            get_logger().warning(
                QStringLiteral("[EQSC] AccessToken single-flight 异常: %1").arg(text));
            result = EqscAuthResult{false, {}, QStringLiteral("鉴权异常: %1").arg(text)};
        }
        lock.lock();
        flight->result = result;
        flight->done = true;
        // Removes the flight only while the key still maps to this one.
        if (s.flights.value(key) == flight) {
            s.flights.remove(key);
        }
        s.changed.notify_all();
        // A cancelled leader reports the cancel message to its own caller, while its waiters start
        // over.
        return result ? *result : EqscAuthResult{false, {}, kCancelled};
    }
}

std::pair<bool, QString> warm_eqsc_access_token(const QString& login_key, double timeout) {
    const EqscAuthResult r = get_eqsc_access_token(login_key, false, timeout);
    QString message = r.message;
    if (message.isEmpty()) {
        message = r.ok ? QStringLiteral("OK") : QStringLiteral("鉴权失败");
    }
    return {r.ok, message};
}

void warm_eqsc_access_token_in_background(const QString& login_key, double timeout) {
    ensure_post_routine();
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        // The counter is raised before the thread starts, so on_application_end sees it even if
        // the thread has not yet run.
        ++s.warmups;
    }
    std::thread([key = login_key, timeout] {
        try {
            const auto [ok, message] = warm_eqsc_access_token(key, timeout);
            if (ok) {
                get_logger().info(QStringLiteral("EQSC AccessToken 预热成功"));
            } else if (message != kCancelled) {
                get_logger().warning(QStringLiteral("EQSC AccessToken 预热失败: %1").arg(message));
            }
        } catch (const std::exception& e) {
            get_logger().warning(
                QStringLiteral("EQSC AccessToken 预热异常: %1").arg(QString::fromUtf8(e.what())));
        }
        // The decrement comes last, under the lock, with a notification so the wait in
        // on_application_end can end.
        State& st = state();
        std::lock_guard lock(st.mutex);
        --st.warmups;
        st.changed.notify_all();
    }).detach();
}

EqscHeadersResult eqsc_auth_headers(const QString& login_key, double timeout) {
    const EqscAuthResult r = get_eqsc_access_token(login_key, false, timeout);
    // Headers are built only when the result is a success and also carries a non-empty token.
    if (!r.ok || r.token.isEmpty()) {
        return EqscHeadersResult{
            false, {}, r.message.isEmpty() ? QStringLiteral("鉴权失败") : r.message};
    }
    return EqscHeadersResult{true, _bearer_headers(r.token), r.message};
}

std::pair<bool, QString> test_eqsc_auth(const QString& login_key, double timeout) {
    if (login_key.trimmed().isEmpty()) {
        return {false, kNeedKey};
    }
    // The cached tokens are dropped and the refresh forced, so the test exercises the login key
    // itself and not a cached token.
    invalidate_eqsc_token_cache(login_key);
    const EqscAuthResult r = get_eqsc_access_token(login_key, true, timeout);
    if (!r.ok) {
        return {false, r.message.isEmpty() ? QStringLiteral("鉴权失败") : r.message};
    }
    if (r.token.isEmpty()) {
        return {false, QStringLiteral("未返回 AccessToken")};
    }
    return {true, QStringLiteral("鉴权成功，已换取 AccessToken")};
}

void forget_refused_eqsc_access_token(const QByteArray& authorization) {
    // "Bearer " is 7 bytes, so the token text starts at offset 7. Matching is by token text across
    // every key's entry, and only the access token is cleared, so the next request for that key
    // misses the cache and keeps its refresh token.
    if (!authorization.startsWith("Bearer ")) {
        return;
    }
    const QString token = QString::fromUtf8(authorization.mid(7)).trimmed();
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (CacheEntry& entry : s.cache) {
        // The emptiness check keeps a bare "Bearer " from matching entries whose access token is
        // already empty.
        if (!token.isEmpty() && entry.access_token == token) {
            entry.access_token.clear();
            entry.access_expire_at = 0;
        }
    }
}

// Removes by trimmed key; a fetch already in progress still writes its entry back when it
// finishes.
void invalidate_eqsc_token_cache(const std::optional<QString>& login_key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (login_key) {
        s.cache.remove(login_key->trimmed());
    } else {
        s.cache.clear();
    }
}

}  // namespace lumaris
