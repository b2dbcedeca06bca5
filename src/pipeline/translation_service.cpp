/*
 * Translates short texts into Chinese through an HTTP translation API, with the persistent
 * `TranslationCache` in front. `lookup` checks configuration, trims and normalises the text,
 * answers from the cache, and picks a source language from the script. Otherwise it queues a
 * `Request` in the shared `State`. A `Sender` living on its own `QThread` sends one request at a
 * time, paced by a rate limit and an exponential back-off after failures. It stores useful answers
 * in the cache and signals `State::cv` so that waiting callers wake. Non-waiting callers get the
 * original text at once and find the translation in the cache on a later lookup. A process-wide
 * instance is created on first use and shut down from a Qt post routine.
 */
#include "pipeline/translation_service.h"

#include "base/logger.h"
#include "base/paths.h"
#include "config/app_constants.h"
#include "config/deployment.h"
#include "pipeline/translation_cache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace lumaris {

namespace {

const QString kUnknownPlace = QStringLiteral("未知地点");
const QString kTranslatePath = QStringLiteral("/api/trans/vip/translate");

// A monotonic clock, so pacing and back-off are unaffected by wall-clock changes.
qint64 steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_hangul_syllable(char32_t c) {
    return c >= 0xAC00 && c <= 0xD7A3;
}

bool is_kana(char32_t c) {
    // Hiragana, katakana and the prolonged sound mark U+30FC.
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || c == 0x30FC;
}

QString error_text(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

// Long texts are logged by their beginning.
static QString for_log(const QString& text) {
    constexpr int kMaxLogChars = 120;
    // Cuts by code points, so a surrogate pair is never split. Texts over 120 characters keep
    // their first 120 plus an ellipsis.
    return text.size() <= kMaxLogChars
               ? text
               : cut_to_code_points(text, kMaxLogChars) + QStringLiteral("…");
}

QString BAIDU_TRANSLATE_URL() {
    const ServiceEndpoint& e = deployment().translation;
    // An empty URL makes `lookup` return every text unchanged.
    if (!e.configured) {
        return {};
    }
    return e.http_scheme() + QStringLiteral("://") + e.host + kTranslatePath;
}

QString translation_source_language(const QString& text) {
    bool korean = false;
    bool kana = false;
    bool other_letter = false;
    // Hangul wins over kana, and kana over other non-Han letters. For example, "東京タワー" gives "jp",
    // "Paris" gives "auto", and "北京" or "123" gives an empty string, which `lookup` treats as
    // needing no translation.
    for (const char32_t c : QStringView(text).toUcs4()) {
        if (is_hangul_syllable(c)) {
            korean = true;
        } else if (is_kana(c)) {
            kana = true;
        } else if (QChar::isLetter(c) && QChar::script(c) != QChar::Script_Han) {
            other_letter = true;
        }
    }
    if (korean) {
        return QStringLiteral("kor");
    }
    if (kana) {
        return QStringLiteral("jp");
    }
    if (other_letter) {
        return QStringLiteral("auto");
    }
    return {};
}

QString cut_to_code_points(const QString& text, int max_chars) {
    qsizetype units = 0;
    int chars = 0;
    // A valid high/low surrogate pair counts as one character and a lone surrogate as one. For
    // example, with `max_chars` 2, "a😀b" keeps "a😀", which is three UTF-16 units.
    while (units < text.size() && chars < max_chars) {
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                  text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
        ++chars;
    }
    return text.left(units);
}

QString baidu_sign(const QString& app_id, const QString& text, const QString& salt,
                   const QString& key) {
    // Lower-case hex MD5 of app id, text, salt and secret in that order. The text must be the same
    // one sent as q.
    const QByteArray bytes = (app_id + text + salt + key).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QByteArray baidu_request_body(const QString& text, const QString& from, const QString& app_id,
                              const QString& salt, const QString& sign) {
    // Fields go out in a fixed order, the target is always "zh", and each value is UTF-8
    // percent-encoded. For example, q "a b" becomes q=a%20b.
    const std::pair<const char*, QString> fields[] = {
        {"q", text},       {"from", from}, {"to", QStringLiteral("zh")},
        {"appid", app_id}, {"salt", salt}, {"sign", sign},
    };
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty()) {
            body += '&';
        }
        body += name;
        body += '=';
        body += value.toUtf8().toPercentEncoding();
    }
    return body;
}

TranslationAnswer parse_baidu_answer(const QByteArray& body) {
    TranslationAnswer a;
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        a.error = QStringLiteral("应答不是 JSON 对象");
        return a;
    }
    const QJsonObject obj = doc.object();
    const QJsonValue code = obj.value(QStringLiteral("error_code"));
    // The error code may arrive as a number or a string. A number such as 7 becomes "7", and a
    // string is trimmed.
    const QString code_text =
        code.isDouble() ? QString::number(code.toInteger()) : code.toVariant().toString().trimmed();
    // An absent, null or blank code means no error, and parsing goes on to the results.
    if (!code.isUndefined() && !code.isNull() && !code_text.isEmpty()) {
        const QString msg = obj.value(QStringLiteral("error_msg")).toString();
        get_logger().debug(QStringLiteral("百度翻译 API 错误: %1")
                               .arg(msg.isEmpty() ? QString::fromUtf8(QJsonDocument(obj).toJson(
                                                        QJsonDocument::Compact))
                                                  : msg));
        a.error = QStringLiteral("error_code %1").arg(code_text);
        return a;
    }
    const QJsonValue list = obj.value(QStringLiteral("trans_result"));
    if (!list.isArray() || list.toArray().isEmpty()) {
        a.error = QStringLiteral("应答中没有 trans_result");
        return a;
    }
    QStringList lines;
    // Every item must carry a string dst, or the whole answer fails. The dst values are joined
    // with newlines in order.
    for (const QJsonValue& item : list.toArray()) {
        const QJsonValue dst = item.toObject().value(QStringLiteral("dst"));
        if (!item.isObject() || !dst.isString()) {
            a.error = QStringLiteral("trans_result 中缺少 dst");
            return a;
        }
        lines << dst.toString();
    }
    a.ok = true;
    a.result = lines.join(QLatin1Char('\n'));
    return a;
}

// ---------------------------------------------------------------- shared state

struct TranslationService::State {
    // `key` is the normalised text used for the cache, `pending` and `failures`. `text` is what is
    // sent, and `from` is the source language.
    struct Request {
        QString key;
        QString text;
        QString from;
    };

    explicit State(const TranslationOptions& o) : options(o), cache(o.cache_file) {}

    const TranslationOptions options;
    TranslationCache cache;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Request> queue;
    // A key already pending is not queued again; later callers just wait for the same answer.
    QSet<QString> pending;             // queued or in flight
    QHash<QString, QString> failures;  // key -> why, for waiting callers
    bool in_flight = false;
    bool stopping = false;
    // -1 means nothing has been sent yet, so the first request is not delayed by the rate limit.
    qint64 last_send_ms = -1;
    qint64 backoff_until_ms = 0;
    // Zero when the last answer succeeded. Otherwise it holds the current back-off step, doubled
    // on each failure.
    int backoff_ms = 0;

    QThread thread;
    QObject* worker = nullptr;  // lives on `thread`
    // Makes the missing-URL message appear once per service rather than once per lookup.
    std::atomic<bool> logged_unconfigured{false};

    void kick();
};

namespace {

// Runs on the request thread: sends one request at a time within the rate and back-off.
class Sender : public QObject {
public:
    explicit Sender(TranslationService::State* state) : state_(state), timer_(new QTimer(this)) {
        // The timer is a child of the Sender, so it moves to the request thread along with it.
        timer_->setSingleShot(true);
        connect(timer_, &QTimer::timeout, this, &Sender::send_next);
    }

    void schedule() {
        std::lock_guard lock(state_->mutex);
        // Nothing is scheduled while a request is in flight; `finish` calls `schedule` again
        // afterwards.
        if (state_->in_flight || state_->queue.empty() || state_->stopping) {
            return;
        }
        const qint64 now = steady_ms();
        // A rate of zero or less is treated as one request per second. For example, with rate 2
        // the interval is 500 ms: after a send at t=1000 and now at 1200, the timer waits 300 ms.
        // A later `backoff_until_ms` overrides that.
        const double rate = state_->options.max_requests_per_second > 0
                                ? state_->options.max_requests_per_second
                                : 1.0;
        const qint64 interval = static_cast<qint64>(1000.0 / rate);
        qint64 at = now;
        if (state_->last_send_ms >= 0) {
            at = std::max(at, state_->last_send_ms + interval);
        }
        at = std::max(at, state_->backoff_until_ms);
        // Restarting the single-shot timer replaces any earlier pending timeout.
        timer_->start(static_cast<int>(std::max<qint64>(0, at - now)));
    }

private:
    void send_next() {
        TranslationService::State::Request req;
        {
            std::lock_guard lock(state_->mutex);
            // Checked again because the timer may fire after a stop or when the queue has since
            // emptied.
            if (state_->in_flight || state_->queue.empty() || state_->stopping) {
                return;
            }
            req = state_->queue.front();
            state_->queue.pop_front();
            state_->in_flight = true;
            state_->last_send_ms = steady_ms();
        }
        // Credentials are read for every request, so changes to the configuration take effect on
        // the next send.
        std::shared_ptr<const ConfigData> cfg =
            state_->options.config_source ? state_->options.config_source() : current_config();
        const QString app_id = cfg->translation_config.baidu_app_id.trimmed();
        const QString key = cfg->translation_config.baidu_secret.trimmed();
        if (app_id.isEmpty() || key.isEmpty()) {
            // Missing credentials count as a failure, so back-off applies to them as to network
            // errors.
            finish(req, {}, QStringLiteral("百度翻译 API 未配置"), false);
            return;
        }
        const QString salt = QString::number(QRandomGenerator::global()->bounded(32768, 65537)) +
                             QString::number(QDateTime::currentMSecsSinceEpoch());
        const QString sign = baidu_sign(app_id, req.text, salt, key);

        if (nam_ == nullptr) {
            // Created on first send from within this thread, so the manager belongs to the request
            // thread.
            nam_ = new QNetworkAccessManager(this);
        }
        QNetworkRequest request{QUrl(state_->options.url)};
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
        request.setHeader(QNetworkRequest::UserAgentHeader,
                          QStringLiteral("Lumaris/%1").arg(APP_VERSION));
        // Redirects are not followed; a 3xx status then fails in the finished handler.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply =
            nam_->post(request, baidu_request_body(req.text, req.from, app_id, salt, sign));
        reply->setReadBufferSize(TRANSLATION_MAX_ANSWER_BYTES + 1);
        // The deadline timer is parented to the reply and dies with it. On timeout it records its
        // reason before aborting, so that reason wins over the abort's own error.
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, reply, [reply] {
            reply->setProperty("lumaris_error", QStringLiteral("请求超时"));
            reply->abort();
        });
        deadline->start(state_->options.timeout_ms);
        // Aborts when either the declared length or the bytes already buffered exceed the limit.
        auto too_large = [reply] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if ((length.isValid() && length.toLongLong() > TRANSLATION_MAX_ANSWER_BYTES) ||
                reply->bytesAvailable() > TRANSLATION_MAX_ANSWER_BYTES) {
                reply->setProperty(
                    "lumaris_error",
                    QStringLiteral("应答超过 %1 字节").arg(TRANSLATION_MAX_ANSWER_BYTES));
                reply->abort();
            }
        };
        connect(reply, &QNetworkReply::metaDataChanged, reply, too_large);
        connect(reply, &QNetworkReply::readyRead, reply, too_large);
        connect(reply, &QNetworkReply::finished, this, [this, reply, req] {
            reply->deleteLater();
            const QString forced = reply->property("lumaris_error").toString();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Forced reasons come first. A network error with a status below 300 (0 when no HTTP
            // answer arrived) reports Qt's error text. Any other status of 300 or more, or 0, is
            // reported as an HTTP status. Only a clean 2xx answer is parsed.
            if (!forced.isEmpty()) {
                finish(req, {}, forced, false);
            } else if (reply->error() != QNetworkReply::NoError && status < 300) {
                finish(req, {}, reply->errorString(), false);
            } else if (status >= 300 || status == 0) {
                finish(req, {}, QStringLiteral("HTTP 状态 %1").arg(status), false);
            } else {
                const TranslationAnswer a =
                    parse_baidu_answer(reply->read(TRANSLATION_MAX_ANSWER_BYTES + 1));
                finish(req, a.result, a.error, a.ok);
            }
        });
    }

    void finish(const TranslationService::State::Request& req, const QString& result,
                const QString& error, bool ok) {
        const QString trimmed = result.trimmed();
        // An answer that echoes the sent text counts as success for back-off, but it is not cached
        // and waiters see it as a failure.
        const bool useful = ok && !trimmed.isEmpty() && trimmed != req.text;
        if (useful) {
            state_->cache.insert(req.key, trimmed);
            state_->cache.request_save();
            get_logger().info(
                QStringLiteral("翻译成功: '%1' -> '%2'").arg(for_log(req.text), for_log(trimmed)));
        } else if (!ok) {
            get_logger().debug(QStringLiteral("百度翻译失败，退回原文: %1").arg(error));
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->in_flight = false;
            state_->pending.remove(req.key);
            if (ok) {
                state_->backoff_ms = 0;
                state_->backoff_until_ms = 0;
                if (!useful) {
                    state_->failures.insert(req.key, QStringLiteral("服务返回了原文"));
                }
            } else {
                // With, say, an initial 1000 ms and a maximum of 8000 ms, successive failures wait
                // 1000, 2000, 4000, 8000, 8000 ms. Any successful answer resets the back-off to
                // zero.
                state_->backoff_ms =
                    state_->backoff_ms == 0
                        ? state_->options.backoff_initial_ms
                        : std::min(state_->backoff_ms * 2, state_->options.backoff_max_ms);
                state_->backoff_until_ms = steady_ms() + state_->backoff_ms;
                state_->failures.insert(req.key, error);
            }
            // Only callers that wait read failures; keep the table small for the rest.
            if (state_->failures.size() > TRANSLATION_MAX_QUEUED * 2) {
                state_->failures.clear();
            }
        }
        // Notified after the mutex is released; this wakes waiting lookups and `wait_until_idle`.
        state_->cv.notify_all();
        schedule();
    }

    TranslationService::State* state_;
    QNetworkAccessManager* nam_ = nullptr;
    QTimer* timer_;
};

}  // namespace

void TranslationService::State::kick() {
    if (worker == nullptr) {
        return;
    }
    // `lookup` calls this with the state mutex held. Queuing the call to the request thread avoids
    // taking that mutex again on the caller's thread.
    QMetaObject::invokeMethod(
        worker, [w = worker] { static_cast<Sender*>(w)->schedule(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- service

TranslationOptions default_translation_options() {
    TranslationOptions o;
    o.url = BAIDU_TRANSLATE_URL();
    // The request rate comes from the deployment settings. The cache file goes in the user data
    // directory when that directory can be created.
    o.max_requests_per_second = deployment().translation_max_requests_per_second;
    const QString dir = user_data_dir();
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        // Memory only: an installed program writes nothing in the current directory.
        get_logger().error(QStringLiteral("创建翻译缓存目录失败: %1").arg(dir));
    } else {
        o.cache_file = QDir(dir).filePath(QStringLiteral("translation_cache.json"));
    }
    return o;
}

TranslationService::TranslationService(TranslationOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>(options_)) {
    state_->thread.setObjectName(QStringLiteral("TranslationRequests"));
    // Created on this thread and then moved before the thread starts, so all its slots and timers
    // run on the request thread.
    auto* sender = new Sender(state_.get());
    sender->moveToThread(&state_->thread);
    state_->worker = sender;
    state_->thread.start();
}

TranslationService::~TranslationService() {
    shutdown();
}

void TranslationService::shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        // A second call, including the one from the destructor, returns at once.
        if (state_->stopping) {
            return;
        }
        state_->stopping = true;
        // Clearing `pending` together with setting `stopping` wakes every waiting `lookup`, which
        // then sees the stop.
        state_->queue.clear();
        state_->pending.clear();
    }
    state_->cv.notify_all();
    if (state_->worker != nullptr && state_->thread.isRunning()) {
        QObject* w = state_->worker;
        // The Sender is deleted on its own thread, and this call blocks until that is done. Its
        // timers and network manager therefore die on the thread they live on, before the thread
        // quits.
        QMetaObject::invokeMethod(
            w, [w] { delete w; }, Qt::BlockingQueuedConnection);
        state_->worker = nullptr;
        state_->thread.quit();
        state_->thread.wait();
    } else {
        delete state_->worker;
        state_->worker = nullptr;
    }
    // Pending cache saves are written before shutdown returns.
    state_->cache.flush();
}

int TranslationService::queued() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->queue.size());
}

TranslationCache& TranslationService::cache() {
    return state_->cache;
}

bool TranslationService::wait_until_idle(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    {
        std::unique_lock lock(state_->mutex);
        // Returns false on timeout. After success it also waits for the cache file write, which
        // the timeout does not bound.
        if (!state_->cv.wait_until(
                lock, until, [this] { return state_->queue.empty() && !state_->in_flight; })) {
            return false;
        }
    }
    state_->cache.flush();
    return true;
}

QString TranslationService::translate(const QString& text) {
    try {
        // Any exception yields the trimmed original text.
        return lookup(text).text;
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("百度翻译失败，退回原文: %1").arg(error_text(e)));
        return text.trimmed();
    }
}

TranslationOutcome TranslationService::lookup(const QString& text) {
    auto unchanged = [](const QString& t, const QString& why) {
        return TranslationOutcome{t, TranslationStatus::Unchanged, why};
    };
    // The exact placeholder "未知地点" is returned as it is.
    if (text.isEmpty() || text == kUnknownPlace) {
        return unchanged(text, QStringLiteral("空文本或未知地点"));
    }
    QString t = text.trimmed();
    if (t.isEmpty()) {
        return unchanged(t, QStringLiteral("空文本"));
    }
    std::shared_ptr<const ConfigData> cfg =
        options_.config_source ? options_.config_source() : current_config();
    if (cfg->translation_config.baidu_app_id.trimmed().isEmpty() ||
        cfg->translation_config.baidu_secret.trimmed().isEmpty()) {
        get_logger().debug(QStringLiteral("百度翻译 API 未配置，跳过翻译"));
        return unchanged(t, QStringLiteral("百度翻译 API 未配置"));
    }
    if (options_.url.isEmpty()) {
        if (!state_->logged_unconfigured.exchange(true)) {
            get_logger().debug(QStringLiteral("部署中未配置翻译服务地址，跳过翻译"));
        }
        return unchanged(t, QStringLiteral("部署中未配置翻译服务地址"));
    }
    // No more UTF-16 units than the limit means no more characters either.
    const QString cut =
        t.size() <= BAIDU_MAX_QUERY_LEN ? t : cut_to_code_points(t, BAIDU_MAX_QUERY_LEN);
    if (cut.size() != t.size()) {
        get_logger().debug(QStringLiteral("翻译文本过长，已截断"));
        t = cut.trimmed();
    }
    const QString key = normalize_translation_text(t);
    if (key.isEmpty()) {
        return unchanged(t, QStringLiteral("空文本"));
    }
    // The cache is checked before language detection, so a cached entry is returned even for text
    // needing no translation.
    if (std::optional<QString> hit = state_->cache.find(key)) {
        return {*hit, TranslationStatus::Cached, {}};
    }
    const QString from = translation_source_language(key);
    if (from.isEmpty()) {
        return unchanged(t, QStringLiteral("中文文本，无需翻译"));
    }

    std::unique_lock lock(state_->mutex);
    if (state_->stopping) {
        return unchanged(t, QStringLiteral("翻译服务已停止"));
    }
    // A key already pending is neither queued again nor refused; the caller may simply wait for
    // it.
    if (!state_->pending.contains(key)) {
        // During back-off, waiting callers get the text unchanged instead of blocking. Non-waiting
        // callers still queue, and their requests are sent after the back-off.
        if (options_.wait_for_answers && state_->backoff_until_ms > steady_ms()) {
            return unchanged(t, QStringLiteral("上次请求失败，暂停翻译请求"));
        }
        if (static_cast<int>(state_->queue.size()) >= TRANSLATION_MAX_QUEUED) {
            return unchanged(t, QStringLiteral("翻译请求队列已满"));
        }
        state_->queue.push_back({key, t, from});
        state_->pending.insert(key);
        // Clears an older reason, so a waiter reads only the outcome of this request.
        state_->failures.remove(key);
        state_->kick();
    }
    if (!options_.wait_for_answers) {
        return {t, TranslationStatus::Queued, QStringLiteral("翻译请求已排队")};
    }
    // There is no timeout; this returns once the key leaves `pending` or the service stops.
    state_->cv.wait(lock,
                    [this, &key] { return state_->stopping || !state_->pending.contains(key); });
    // `take` removes the reason. An empty reason, from a stop or one already taken, is reported
    // with the stop message.
    const QString failure = state_->failures.take(key);
    lock.unlock();
    // Success is judged by the cache, since `finish` stores only useful answers.
    if (std::optional<QString> hit = state_->cache.find(key)) {
        return {*hit, TranslationStatus::Translated, {}};
    }
    return {t, TranslationStatus::Failed,
            failure.isEmpty() ? QStringLiteral("翻译服务已停止") : failure};
}

// ---------------------------------------------------------------- process-wide service

namespace {

std::mutex& shared_mutex() {
    // Function-local statics are created on first use, so their construction is not tied to static
    // initialisation order.
    static std::mutex m;
    return m;
}

std::shared_ptr<TranslationService>& shared_slot() {
    static std::shared_ptr<TranslationService> s;
    return s;
}

bool& shared_wait_flag() {
    static bool wait = false;
    return wait;
}

void stop_shared_service() {
    std::shared_ptr<TranslationService> s;
    {
        std::lock_guard lock(shared_mutex());
        s = shared_slot();
    }
    if (s) {
        s->shutdown();
    }
}

}  // namespace

std::shared_ptr<TranslationService> shared_translation_service() {
    std::lock_guard lock(shared_mutex());
    std::shared_ptr<TranslationService>& slot = shared_slot();
    if (!slot) {
        TranslationOptions o = default_translation_options();
        // The wait flag set by `register_translation_service` applies only to a service not yet
        // created.
        o.wait_for_answers = shared_wait_flag();
        slot = std::make_shared<TranslationService>(std::move(o));
        // The request thread must end while Qt is still there.
        qAddPostRoutine(stop_shared_service);
    }
    return slot;
}

void register_translation_service(bool wait_for_answers) {
    {
        std::lock_guard lock(shared_mutex());
        shared_wait_flag() = wait_for_answers;
    }
    // Each processor's factory call returns the same process-wide instance, created on first call.
    set_translator_factory(
        []() -> std::shared_ptr<Translator> { return shared_translation_service(); });
}

}  // namespace lumaris
