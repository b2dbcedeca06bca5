/*
 * Polls HTTP data sources on background threads and hands each parsed record to a message
 * callback. The manager decides which URLs are polled and with which adapter, then creates one
 * connection per URL and staggers their first requests. Each connection owns a QThread whose run()
 * builds a PollWorker; the worker issues one GET at a time, caps the body size, skips a body
 * identical to the last one, lets the adapter parse it and passes every delivery that
 * dispatch_record produces to the callback. Stopping clears the connection's running flag and
 * queues the worker's shutdown on its own thread, then joins.
 */
#include "acquisition/http_polling.h"

#include "acquisition/source_availability.h"

#include "adapters/adapter_registry.h"
#include "adapters/eqsc_auth.h"
#include "base/logger.h"
#include "config/app_constants.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "pipeline/message_store.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace lumaris {

namespace {

constexpr double kTickSeconds = 0.5;
constexpr double kErrorLogQuietSeconds = 60.0;
constexpr int kDefaultTimeoutSeconds = 15;
constexpr qint64 kReadBufferBytes = 256 * 1024;
constexpr int kMaxPollIntervalSeconds = 24 * 3600;
// A custom URL longer than this is a pasted document, not an address.
constexpr qsizetype kMaxCustomUrlLength = 4096;

// Turns seconds into timer milliseconds, clamped to 1 ms..2e9 ms so the int cannot overflow and a
// zero delay still starts a timer; e.g. 0.5 s at scale 2 gives 1000 ms, 0 s gives 1 ms.
int scaled_ms(double seconds, double scale) {
    return static_cast<int>(std::clamp(seconds * scale * 1000.0, 1.0, 2.0e9));
}

QString host_port_of(const QString& url) {
    const QUrl u(url);
    if (u.host().isEmpty()) {
        return {};
    }
    return u.port() >= 0 ? QStringLiteral("%1:%2").arg(u.host().toLower()).arg(u.port())
                         : u.host().toLower();
}

// A URL from the settings as a log shows it: no credentials or query, no control characters
// that would break the line, not a whole pasted document.
QString custom_url_for_log(const QString& url) {
    // Truncated to 200 characters before the control characters are replaced, so the loop walks at
    // most 200 characters.
    QString out = url_for_log(url).left(200);
    for (QChar& ch : out) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f) {
            ch = QLatin1Char('?');
        }
    }
    return out;
}

bool is_http_scheme(const QString& url) {
    return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// A URL counts as EQSC when it is one of the catalogue's EQSC keys or shares host and port with
// the EQSC base; an empty host never matches.
bool is_eqsc_url(const QString& url) {
    const SourceCatalog& c = catalog();
    if (c.EQSC_HTTP_SOURCE_KEYS.contains(url)) {
        return true;
    }
    const QString host = host_port_of(url);
    return !host.isEmpty() && host == host_port_of(c.EQSC_HTTP_BASE);
}

}  // namespace

// ---------------------------------------------------------------- the polling thread

// Everything of one connection that lives on its thread: the network access, the timers
// and the request in flight.
class PollWorker : public QObject {
public:
    // Holds a reference to the connection, which therefore must outlive the thread that runs this
    // worker; the connection joins that thread when stopping.
    explicit PollWorker(HTTPPollingConnection& c) : c_(c) {}

    // Runs on the polling thread; every object is parented to the worker so it is destroyed with
    // it when run() returns. The first poll waits for the start delay, already scaled in start(),
    // hence the scale of 1.0 here.
    void begin() {
        network_ = new QNetworkAccessManager(this);
        network_->setProxy(QNetworkProxy::NoProxy);
        next_ = new QTimer(this);
        next_->setSingleShot(true);
        connect(next_, &QTimer::timeout, this, &PollWorker::poll_once);
        deadline_ = new QTimer(this);
        deadline_->setSingleShot(true);
        connect(deadline_, &QTimer::timeout, this,
                [this] { fail_reply(QStringLiteral("请求超时")); });
        next_->start(scaled_ms(c_.startup_delay_, 1.0));
    }

    // On the thread: nothing more is started, a request in flight is aborted.
    void shutdown() {
        // Aborting emits finished(), which sees the cleared running flag and only releases the
        // reply; quit() then ends the exec() loop in Thread::run.
        next_->stop();
        deadline_->stop();
        if (reply_ != nullptr) {
            reply_->abort();
        }
        QThread::currentThread()->quit();
    }

private:
    double scale() const { return c_.options_.time_scale; }

    void schedule_next() {
        if (!c_.running_.load()) {
            return;
        }
        // The next poll starts one interval after this one started (at once when the
        // request took longer); polls never overlap and errors never bring one forward.
        const qint64 interval_ms = scaled_ms(c_.poll_interval_, scale());
        // Example: a 10 s interval with a 3 s request waits 7000 ms; a 12 s request gives a
        // negative difference, clamped to 0.
        const qint64 wait = std::max<qint64>(0, interval_ms - started_.elapsed());
        next_->start(static_cast<int>(wait));
    }

    void poll_once() {
        // A reply still in flight blocks a second poll, which keeps requests strictly one at a
        // time.
        if (!c_.running_.load() || reply_ != nullptr) {
            return;
        }
        started_.start();
        try {
            QNetworkRequest request{QUrl(c_.url_)};
            request.setHeader(QNetworkRequest::UserAgentHeader,
                              QStringLiteral("Lumaris/%1").arg(APP_VERSION));
            // The adapter may block here (the token wait that requestInterruption ends), which is
            // why the running flag is checked again below.
            const auto headers = c_.adapter_->request_headers();
            sent_authorization_.clear();
            for (const auto& [name, value] : headers) {
                request.setRawHeader(name, value);
                if (name.compare("Authorization", Qt::CaseInsensitive) == 0) {
                    // The Authorization value actually sent is kept so that a 401 can retire
                    // exactly that token.
                    sent_authorization_ = value;
                }
            }
            // Credentials never follow a redirect to another origin.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 headers.isEmpty() ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                   : QNetworkRequest::SameOriginRedirectPolicy);
            // Only turned off for a custom source whose settings ask for insecure TLS; see
            // start_all_connections.
            if (!c_.verify_tls_) {
                QSslConfiguration ssl = request.sslConfiguration();
                ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
                request.setSslConfiguration(ssl);
            }
            if (!c_.running_.load()) {
                return;  // stopped while the headers were being made
            }
            // Body and failure text are reset per request; failure_ must be empty for fail_reply
            // to record a new reason.
            body_.clear();
            failure_.clear();
            reply_ = network_->get(request);
            // Without a limit the network thread reads a fast endless body into memory
            // without handing any of it over, so the size cap could never act.
            reply_->setReadBufferSize(kReadBufferBytes);
            connect(reply_, &QNetworkReply::metaDataChanged, this, &PollWorker::check_length);
            connect(reply_, &QNetworkReply::readyRead, this, &PollWorker::read_some);
            connect(reply_, &QNetworkReply::finished, this, &PollWorker::finished);
            const int timeout =
                c_.adapter_->request_timeout_seconds().value_or(kDefaultTimeoutSeconds);
            deadline_->start(scaled_ms(timeout, scale()));
        } catch (const std::exception& e) {
            // Nothing was sent, so the failure is recorded and the next poll is still scheduled;
            // without this the polling would stop for good.
            reply_ = nullptr;
            request_failed(QString::fromUtf8(e.what()));
            schedule_next();
        }
    }

    // Rejects an oversized body from its declared Content-Length before any of it is read; a
    // missing or unparsable header leaves the check to read_some.
    void check_length() {
        if (reply_ == nullptr) {
            return;
        }
        bool ok = false;
        const qint64 length = reply_->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && length > kHttpPollBodyLimit) {
            fail_reply(QStringLiteral("响应体超过 4 MiB 上限"));
        }
    }

    void read_some() {
        if (reply_ == nullptr) {
            return;
        }
        // The data is moved into body_ chunk by chunk, so with the read buffer cap the size limit
        // is checked at least every 256 KiB.
        body_ += reply_->readAll();
        if (body_.size() > kHttpPollBodyLimit) {
            fail_reply(QStringLiteral("响应体超过 4 MiB 上限"));
        }
    }

    void fail_reply(const QString& text) {
        // Only the first reason is kept; a timeout after an oversize abort does not overwrite it,
        // and once finished() has cleared reply_ nothing happens.
        if (reply_ != nullptr && failure_.isEmpty()) {
            failure_ = text;
            reply_->abort();  // finishes the reply (failure_ says why)
        }
    }

    void finished() {
        // Clearing reply_ first makes a second finished() call a no-op and lets the next poll_once
        // start a request.
        QNetworkReply* reply = std::exchange(reply_, nullptr);
        if (reply == nullptr) {
            return;
        }
        // deleteLater, not delete, since this runs inside the reply's own signal.
        reply->deleteLater();
        deadline_->stop();
        if (!c_.running_.load()) {
            return;
        }
        if (failure_.isEmpty()) {
            // The last data still buffered in the reply is taken and the size limit applied once
            // more.
            body_ += reply->readAll();
            if (body_.size() > kHttpPollBodyLimit) {
                failure_ = QStringLiteral("响应体超过 4 MiB 上限");
            }
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        try {
            if (!failure_.isEmpty()) {
                request_failed(failure_);
            } else if (status == 0) {
                request_failed(reply->errorString());
            } else {
                c_.last_request_time_ = now_epoch_seconds();
                // Only a 200 counts as success for status(); any received response updates the
                // request time.
                c_.last_request_ok_ = status == 200;
                if (status == 401 && !sent_authorization_.isEmpty()) {
                    // The service no longer takes this token: the next poll gets a new one.
                    forget_refused_eqsc_access_token(sent_authorization_);
                }
                if (status != 200) {
                    log_error(QStringLiteral("HTTP %1").arg(status));
                } else {
                    handle_body();
                }
            }
        } catch (const std::exception& e) {
            request_failed(QString::fromUtf8(e.what()));
        }
        // squeeze() gives back the body's capacity between polls instead of holding up to the body
        // limit per connection.
        body_.clear();
        body_.squeeze();
        schedule_next();
    }

    void handle_body() {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(body_, &error);
        QJsonValue raw;
        // A JSON object or array is passed as such; anything unparsable goes on as the raw UTF-8
        // text.
        if (error.error == QJsonParseError::NoError && !doc.isNull()) {
            raw = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
        } else {
            // Passed on as text all the same: an adapter may read more than strict JSON.
            log_throttled(LogLevel::Warning,
                          body_.trimmed().isEmpty()
                              ? QStringLiteral("[%1] 响应为空").arg(c_.source_name_)
                              : QStringLiteral("[%1] 响应不是有效的 JSON: %2（%3 字节）")
                                    .arg(c_.source_name_, error.errorString())
                                    .arg(body_.size()));
            raw = QString::fromUtf8(body_);
        }
        const QByteArray print = QCryptographicHash::hash(body_, QCryptographicHash::Sha1);
        // A body byte-for-byte equal to the last handled one is skipped entirely: no parse and no
        // deliveries.
        if (fingerprint_ && *fingerprint_ == print) {
            return;
        }
        // Kept before parsing: a body that fails to parse is not parsed again.
        fingerprint_ = print;
        BaseAdapter& adapter = *c_.adapter_;
        QList<EventRecord> records;
        if (adapter.has_parse_all()) {
            records = adapter.parse_all(raw);
        } else if (std::optional<EventRecord> one = adapter.parse(raw)) {
            records << *one;
        }
        // The adapter can ask for the same body to be parsed again; dropping the fingerprint lets
        // the next identical body through.
        if (adapter.take_retry_request()) {
            fingerprint_.reset();
        }
        // HTTP records never wait on a Kovra login, hence the false flag.
        FrameContext context{c_.url_, c_.source_name_, false, current_config()};
        for (const EventRecord& record : records) {
            // Empty records are dropped before any source name is worked out.
            if (record.empty()) {
                continue;
            }
            const QString st = record.source_type();
            // A record with no source type, or the custom type, is reported under the connection's
            // name; otherwise under its own type.
            const QString name =
                st.isEmpty() || st == QLatin1String("custom") ? c_.source_name_ : st;
            FrameOutcome out;
            // dispatch_record may turn an early warning past its validity window into a
            // status-only copy, so the deliveries, not the records, are what reach the callback.
            dispatch_record(record, name, context, out);
            for (const Delivery& d : out.deliveries) {
                // A stop midway through a body drops the remaining deliveries.
                if (!c_.running_.load()) {
                    return;
                }
                // A throwing callback is logged and the remaining deliveries still go out.
                try {
                    c_.callback_(d.source_name, d.record);
                } catch (const std::exception& e) {
                    get_logger().error(QStringLiteral("[%1] 处理消息时出错: %2")
                                           .arg(d.source_name, QString::fromUtf8(e.what())));
                }
            }
        }
    }

    // Marks the connection as failed so status() reports "error" from now on until a 200 arrives.
    void request_failed(const QString& text) {
        c_.last_request_ok_ = false;
        c_.last_request_time_ = now_epoch_seconds();
        log_error(text);
    }

    void log_error(const QString& text) {
        log_throttled(LogLevel::Error,
                      QStringLiteral("[%1] 轮询失败: %2").arg(c_.source_name_, text));
    }

    // A line repeated within the quiet time is dropped.
    void log_throttled(LogLevel level, const QString& line) {
        // The quiet time shrinks with the time scale; at scale 1 the same line is logged at most
        // once per 60 s.
        const double quiet_ms = kErrorLogQuietSeconds * scale() * 1000.0;
        // Warnings and errors share one last line, so any different line resets the throttle and
        // is logged at once.
        if (line == last_error_ && last_error_time_.isValid() &&
            static_cast<double>(last_error_time_.elapsed()) < quiet_ms) {
            return;
        }
        last_error_ = line;
        last_error_time_.start();
        get_logger().log(level, line);
    }

    HTTPPollingConnection& c_;
    QNetworkAccessManager* network_ = nullptr;
    QTimer* next_ = nullptr;
    QTimer* deadline_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    QByteArray body_;
    QByteArray sent_authorization_;
    QString failure_;
    QElapsedTimer started_;
    std::optional<QByteArray> fingerprint_;
    QString last_error_;
    QElapsedTimer last_error_time_;
};

class HTTPPollingConnection::Thread : public QThread {
public:
    explicit Thread(HTTPPollingConnection& c) : c_(c) {}

protected:
    // The worker lives on this thread's stack and is published under the mutex so request_stop can
    // reach it.
    void run() override {
        PollWorker worker(c_);
        {
            std::lock_guard lock(c_.worker_mutex_);
            c_.worker_ = &worker;
        }
        // A stop that came before the worker existed finds the running flag cleared; one
        // that comes after finds the worker and queues its shutdown.
        if (c_.running_.load()) {
            worker.begin();
            exec();
        }
        // worker_ is cleared under the lock before the worker is destroyed, so a later
        // request_stop finds nothing to queue to.
        std::lock_guard lock(c_.worker_mutex_);
        c_.worker_ = nullptr;
    }

private:
    HTTPPollingConnection& c_;
};

// ---------------------------------------------------------------- connection

HTTPPollingConnection::HTTPPollingConnection(QString url, QString source_name,
                                             std::unique_ptr<BaseAdapter> adapter,
                                             int poll_interval, bool verify_tls,
                                             HTTPPollingOptions options)
    : url_(std::move(url)),
      source_name_(std::move(source_name)),
      adapter_(std::move(adapter)),
      poll_interval_(std::clamp(poll_interval, 1, kMaxPollIntervalSeconds)),
      verify_tls_(verify_tls),
      options_(options) {}

// Stops the thread before the members that the worker refers to are destroyed.
HTTPPollingConnection::~HTTPPollingConnection() {
    stop();
}

// The callback and delay must be set before the thread starts, since the worker reads them without
// a lock.
void HTTPPollingConnection::start(MessageCallback callback, double startup_delay) {
    if (thread_) {
        return;  // connections are never restarted
    }
    callback_ = std::move(callback);
    // The delay is scaled here once; negative delays become 0.
    startup_delay_ = std::max(0.0, startup_delay) * options_.time_scale;
    running_ = true;
    thread_ = std::make_unique<Thread>(*this);
    thread_->setObjectName(QStringLiteral("HTTPPoll-") + source_name_);
    thread_->start();
}

// The flag is cleared first so the worker sees it on any path; the shutdown is queued so it runs
// on the worker's own thread, where the timers and reply live.
void HTTPPollingConnection::request_stop() {
    running_ = false;
    if (thread_) {
        thread_->requestInterruption();  // ends a token wait of the thread
    }
    std::lock_guard lock(worker_mutex_);
    if (worker_ != nullptr) {
        PollWorker* worker = worker_;
        QMetaObject::invokeMethod(
            worker, [worker] { worker->shutdown(); }, Qt::QueuedConnection);
    }
}

// Waits for run() to return; with no thread started it returns at once.
void HTTPPollingConnection::join() {
    if (thread_) {
        thread_->wait();
    }
}

// "unknown" only before the first request has finished or failed; afterwards "ok" or "error" from
// the latest one.
QString HTTPPollingConnection::status() const {
    if (last_request_ok_.load()) {
        return QStringLiteral("ok");
    }
    return last_request_time_.load() > 0 ? QStringLiteral("error") : QStringLiteral("unknown");
}

// ---------------------------------------------------------------- manager

HTTPPollingManager::HTTPPollingManager(MessageCallback message_callback, HTTPPollingOptions options)
    : message_callback_(std::move(message_callback)), options_(options) {
    get_logger().info(QStringLiteral("HTTP轮询管理器初始化完成"));
}

HTTPPollingManager::~HTTPPollingManager() {
    stop_all();
}

// The checks run in order and the first match decides: P2PQuake HTTP URLs and the EQSC master or
// base are never polled, the custom URL always is, and an EQSC URL also needs its master switch
// and a non-empty login token.
bool HTTPPollingManager::is_http_source_enabled(const ConfigData& config, const QString& url) {
    if (url.isEmpty()) {
        return false;
    }
    const SourceCatalog& c = catalog();
    const QString host = host_port_of(url);
    if (c.P2PQUAKE_HTTP_SOURCE_KEYS.contains(url) ||
        (!host.isEmpty() && host == host_port_of(c.P2PQUAKE_HISTORY_AGGREGATE_URL))) {
        return false;
    }
    if (url == c.EQSC_HTTP_MASTER ||
        strip_trailing_slashes(url) == strip_trailing_slashes(c.EQSC_HTTP_BASE)) {
        return false;
    }
    if (is_custom_data_source_url(url, config)) {
        return true;
    }
    if (!config.is_url_active_for_provider(url)) {
        return false;
    }
    if (is_eqsc_url(url)) {
        return config.enabled_sources.value(c.EQSC_HTTP_MASTER, false) &&
               config.enabled_sources.value(url, false) &&
               !config.ws_config.eqsc_login_token.trimmed().isEmpty();
    }
    return config.enabled_sources.value(url, false);
}

// Returns an empty string when the URL is usable, otherwise a short reason; length is tested
// first, so an overlong pasted text is not scanned or parsed.
QString HTTPPollingManager::custom_url_problem(const QString& url) {
    if (url.size() > kMaxCustomUrlLength) {
        return QStringLiteral("地址过长");
    }
    for (const QChar ch : url) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f) {
            return QStringLiteral("地址含控制字符");
        }
    }
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()) {
        return QStringLiteral("地址无效");
    }
    return {};
}

// The custom URL wins over any catalogue match. An EQSC URL with no known scope gets source name
// "eqsc" and an empty route. Any other URL, or a class the registry cannot create, yields no
// adapter and is not polled.
std::optional<AdapterChoice> HTTPPollingManager::adapter_choice(const ConfigData& config,
                                                                const QString& url) {
    const SourceCatalog& c = catalog();
    std::optional<AdapterChoice> choice;
    if (is_http_scheme(url) && is_custom_data_source_url(url, config)) {
        choice = AdapterChoice{QStringLiteral("CustomAdapter"), QStringLiteral("custom"),
                               QStringLiteral("custom")};
    } else if (QUrl(url).path().endsWith(QLatin1String("typhoon.php")) &&
               host_port_of(url) == host_port_of(c.TALVO_TYPHOON_HTTP)) {
        choice = AdapterChoice{QStringLiteral("TalvoTyphoonHttpAdapter"),
                               QStringLiteral("talvo_typhoon"), QStringLiteral("talvo_typhoon")};
    } else if (is_eqsc_url(url)) {
        const QString scope = c.EQSC_HTTP_URL_TO_SCOPE.value(url);
        choice = AdapterChoice{QStringLiteral("EqscAdapter"),
                               scope.isEmpty() ? QStringLiteral("eqsc") : scope, scope};
    }
    if (choice && !AdapterRegistry::instance().can_create(choice->class_name)) {
        get_logger().debug(QStringLiteral("尚无适配器 %1，跳过HTTP轮询: %2")
                               .arg(choice->class_name, url_for_log(url)));
        return std::nullopt;
    }
    return choice;
}

QStringList HTTPPollingManager::_collect_desired_http_urls() const {
    const std::shared_ptr<const ConfigData> config = current_config();
    const SourceCatalog& c = catalog();
    // This loop only logs the P2PQuake URLs; the returned list comes from
    // collect_desired_http_urls.
    for (const auto& [url, on] : config->enabled_sources) {
        if (is_http_scheme(url) &&
            (c.P2PQUAKE_HTTP_SOURCE_KEYS.contains(url) ||
             host_port_of(url) == host_port_of(c.P2PQUAKE_HISTORY_AGGREGATE_URL))) {
            get_logger().debug(QStringLiteral("跳过 P2PQuake HTTP 持续轮询（仅启动补拉）: %1")
                                   .arg(url_for_log(url)));
        }
    }
    const QString custom = config->custom_data_source_url.trimmed();
    // Custom URLs of other schemes are only warned about here; ws and wss keys are not reported.
    if (!custom.isEmpty() && !is_http_scheme(custom) && !is_ws_scheme_key(custom)) {
        get_logger().warning(
            QStringLiteral("自定义数据源地址协议不受支持（仅 http/https/ws/wss）: %1")
                .arg(custom_url_for_log(custom)));
    }
    if (is_http_scheme(custom)) {
        if (const QString problem = custom_url_problem(custom); !problem.isEmpty()) {
            get_logger().warning(QStringLiteral("自定义数据源地址不可用（%1），不轮询: %2")
                                     .arg(problem, custom_url_for_log(custom)));
        }
    }
    return collect_desired_http_urls(*config);
}

// Can be called again after a reload; URLs that already have a connection are kept and only new
// ones are started.
void HTTPPollingManager::start_all_connections() {
    running_ = true;
    QStringList urls;
    for (const QString& url : _collect_desired_http_urls()) {
        if (!is_endpoint_configured(url)) {
            // Each unconfigured URL is logged once for the manager's lifetime, not on every
            // reload.
            if (!unconfigured_logged_.contains(url)) {
                unconfigured_logged_.insert(url);
                get_logger().debug(
                    QStringLiteral("数据源服务地址未配置，不轮询: %1").arg(url_for_log(url)));
            }
            continue;
        }
        urls << url;
    }
    if (urls.isEmpty()) {
        get_logger().info(QStringLiteral("没有启用的HTTP数据源"));
        return;
    }
    // The token warm-up runs on a thread of its own (it may take several requests); the
    // first EQSC polls join its fetch instead of starting their own.
    if (const QString key = current_config()->ws_config.eqsc_login_token.trimmed();
        !key.isEmpty() && std::any_of(urls.cbegin(), urls.cend(), is_eqsc_url)) {
        warm_eqsc_access_token_in_background(key);
    }
    get_logger().info(QStringLiteral("开始启动 %1 个HTTP数据源（首包间隔 %2s）")
                          .arg(urls.size())
                          .arg(HTTP_POLL_STARTUP_STAGGER_SEC, 0, 'f', 1));
    const std::shared_ptr<const ConfigData> config = current_config();
    // The stagger counts existing connections first, so new ones follow them; e.g. with two
    // running and a stagger of S, the next two start after 2S and 3S.
    int number = 0;
    for (const auto& [url, connection] : connections_.asKeyValueRange()) {
        if (connection) {
            ++number;
        }
    }
    for (const QString& url : urls) {
        if (connections_.contains(url)) {
            continue;
        }
        const std::optional<AdapterChoice> choice = adapter_choice(*config, url);
        if (!choice) {
            continue;
        }
        std::unique_ptr<BaseAdapter> adapter =
            AdapterRegistry::instance().create(choice->class_name, choice->source_name, url);
        if (!adapter) {
            continue;
        }
        // The route from the adapter choice is set on the adapter before its first request.
        adapter->_manager_source_type = choice->route;
        QString source_name = config->get_source_name(url);
        // A source name from the settings takes precedence over the adapter's default one.
        if (source_name.isEmpty()) {
            source_name = choice->source_name;
        }
        // Only the custom source may skip TLS verification, and only when its insecure option is
        // set.
        const bool verify_tls =
            !(is_custom_data_source_url(url, *config) && config->custom_data_source_insecure_ssl);
        auto connection = std::make_shared<HTTPPollingConnection>(
            url, source_name, std::move(adapter), config->get_http_poll_interval(url), verify_tls,
            options_);
        const double delay = HTTP_POLL_STARTUP_STAGGER_SEC * number;
        ++number;
        connection->start(message_callback_, delay);
        connections_.insert(url, connection);
        get_logger().info(QStringLiteral("已启动HTTP轮询: %1（首包延迟 %2s）")
                              .arg(source_name)
                              .arg(delay, 0, 'f', 1));
    }
}

// All threads are told to stop before any is joined, so the waits overlap; polling restarts only
// if a callback was given.
void HTTPPollingManager::reload_connections() {
    for (const auto& connection : std::as_const(connections_)) {
        connection->request_stop();
    }
    for (const auto& connection : std::as_const(connections_)) {
        connection->join();
    }
    connections_.clear();
    if (message_callback_) {
        start_all_connections();
    }
}

// Clearing the map drops the last shared references once every thread has ended.
void HTTPPollingManager::stop_all() {
    // Signal every thread first, so that they wind down together.
    for (const auto& connection : std::as_const(connections_)) {
        connection->request_stop();
    }
    for (const auto& connection : std::as_const(connections_)) {
        connection->join();
    }
    connections_.clear();
    running_ = false;
}

// A URL that is not being polled reports "unknown", the same as one that has not yet finished a
// request.
QString HTTPPollingManager::get_custom_source_status(const QString& url) const {
    const auto it = connections_.constFind(url);
    return it == connections_.constEnd() ? QStringLiteral("unknown") : (*it)->status();
}

QMap<QString, QString> HTTPPollingManager::get_connection_status() const {
    QMap<QString, QString> out;
    for (const auto& [url, connection] : connections_.asKeyValueRange()) {
        out.insert(url, connection->status());
    }
    return out;
}

QStringList HTTPPollingManager::polled_urls() const {
    return connections_.keys();
}

}  // namespace lumaris
