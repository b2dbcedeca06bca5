/*
 * Turns intensity reports pushed by the service into report records. It can also fetch the latest
 * event with two blocking HTTP GETs (/lastid, then /event/{id}) and send it through the same
 * parse. parse keeps a key built from the event id, update time, magnitude, maximum intensity and
 * station count, and drops an event whose key equals the one from the previous record, whichever
 * path delivered it. Stations are copied with alias keys added. The optional forecast text goes
 * through quote removal, a table Base64 decoder and bounded streaming Zstandard decompression, and
 * comes out as GeoJSON. Failures on the fetch and contour paths are caught and logged, so callers
 * only see nullopt.
 */
#include "adapters/nowquake_adapter.h"

#include "base/logger.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "pipeline/time_zones.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#ifdef LUMARIS_HAVE_ZSTD
#include <zstd.h>
#endif

namespace lumaris {

namespace {

// Prefix of every log line written by this file.
const QString kLog = QStringLiteral("[cenc-ir/nowquake]");

// /lastid is a small object; an event with hundreds of stations and its contours is at most
// a few megabytes.
constexpr qint64 kMaxLastIdBytes = 64 * 1024;
// Passed to blocking_get as the body limit for /event/{id}; it is checked while downloading and
// again on the finished body.
constexpr qint64 kMaxEventBytes = 16LL * 1024 * 1024;

// Missing, non-numeric, NaN and infinite values all become 0.0, so every coordinate, magnitude and
// depth set from this helper is finite.
double number_or_zero(const QJsonValue& v) {
    const std::optional<double> n = lenient_number(v);
    return n && std::isfinite(*n) ? *n : 0.0;
}

// Shortest decimal form with at least one decimal place ("104.0", "29.59").
QString decimal_text(double v) {
    // Shortest form prints 104.0 as "104", hence the suffix; exponent forms such as "1e+20" and
    // "nan"/"inf" (both contain 'n') are left as they are.
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) &&
        !s.contains(QLatin1Char('n'))) {
        s += QStringLiteral(".0");
    }
    return s;
}

QString value_text(const QJsonValue& v) {
    if (v.isString()) {
        return v.toString().trimmed();
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        // 9e15 stays below 2^53, where every integer is still exact as a double, so the cast to
        // qint64 cannot lose digits.
        if (std::floor(d) == d && std::abs(d) < 9e15) {
            return QString::number(static_cast<qint64>(d));
        }
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    return {};
}

// A numeric happen_time is read as a millisecond UTC timestamp, and the plain number text is used
// when that conversion yields nothing; text goes through cst_to_display; any other type gives an
// empty time.
QString shock_time_of(const QJsonValue& raw) {
    if (raw.isDouble()) {
        const QString t = ms_timestamp_utc_to_display(raw.toDouble());
        return t.isEmpty() ? value_text(raw) : t;
    }
    if (raw.isString()) {
        return cst_to_display(raw.toString());
    }
    return {};
}

// Lets contour decoding report a reason through the same std::exception catch that also covers
// other failures.
class ForecastError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text of the forecast field with one level of quoting removed; empty: nothing to decode.
[[maybe_unused]] QByteArray unquoted_forecast(const QString& text) {
    // Quoted text is first decoded as a one-element JSON array, which also resolves escapes; when
    // that fails, as it does for single quotes, which JSON does not accept, only the outer pair is
    // cut off. Only one level of quoting is removed.
    QString t = text.trimmed();
    if (t.size() >= 2 && ((t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"'))) ||
                          (t.startsWith(QLatin1Char('\'')) && t.endsWith(QLatin1Char('\''))))) {
        QJsonParseError error{};
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray("[") + t.toUtf8() + QByteArray("]"), &error);
        if (error.error == QJsonParseError::NoError && doc.array().size() == 1 &&
            doc.array().at(0).isString()) {
            t = doc.array().at(0).toString();
        } else {
            t = t.mid(1, t.size() - 2);
        }
    }
    return t.trimmed().toUtf8();
}

// status stays 0 when the reply carries no HTTP status, for example after a connection failure.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// One GET, waited for on this thread's own event loop. Throws with the reason on any
// failure (network, time-out, cancel, too large, error status).
HttpAnswer blocking_get(QNetworkAccessManager& network, const QUrl& url, int timeout_ms,
                        qint64 max_bytes, const std::atomic<bool>* cancel) {
    // NoLessSafeRedirectPolicy follows at most three redirects and refuses a step from https down
    // to http.
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(3);
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QString failure;
    QTimer deadline;
    deadline.setSingleShot(true);
    QTimer poll;
    // Time-out, cancel and size overflow all abort the reply, which then emits finished and ends
    // the loop; each sets `failure` first so its reason is thrown instead of the generic abort
    // error.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        failure = QStringLiteral("请求超时");
        reply->abort();
    });
    // An atomic flag emits no signal, so it is polled every 50 ms; a cancel can therefore take up
    // to that long to take effect.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (cancel != nullptr && cancel->load()) {
            failure = QStringLiteral("连接已结束，已取消请求");
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (received > max_bytes) {
            failure = QStringLiteral("响应过大（超过 %1 字节）").arg(max_bytes);
            reply->abort();
        }
    });
    deadline.start(timeout_ms);
    poll.start(50);
    // If the reply has already finished, its finished signal will not come again, and entering the
    // loop would only return at the deadline.
    if (!reply->isFinished()) {
        loop.exec();
    }
    // Status, error and body are read before the reply is deleted, because the reply is owned here
    // and nothing else frees it.
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString error_text = reply->errorString();
    answer.body = reply->readAll();
    delete reply;
    // Checked first so that a time-out, cancel or size reason wins over the "operation canceled"
    // error that abort() leaves on the reply.
    if (!failure.isEmpty()) {
        throw std::runtime_error(failure.toStdString());
    }
    // An error status is reported as "HTTP 404" and so on, and is checked before the network error
    // that such a status also produces.
    if (answer.status >= 400) {
        throw std::runtime_error(QStringLiteral("HTTP %1").arg(answer.status).toStdString());
    }
    if (error != QNetworkReply::NoError) {
        throw std::runtime_error(error_text.toStdString());
    }
    // Backstop for a body that grew past the limit without a progress report catching it before
    // finished.
    if (answer.body.size() > max_bytes) {
        throw std::runtime_error(
            QStringLiteral("响应过大（超过 %1 字节）").arg(max_bytes).toStdString());
    }
    return answer;
}

// Used only in error text; the query, user info and fragment are removed from it.
QString url_without_query(const QUrl& url) {
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

}  // namespace

// ---------------------------------------------------------------- contours

std::optional<QByteArray> nowquake_base64_decode(const QByteArray& text) {
    // A table decoder: Qt's own runs at about a tenth of the speed of the decompression.
    static const std::array<qint8, 256> kValue = [] {
        // Every byte outside the standard alphabet maps to -1, so URL-safe characters ('-', '_')
        // and an '=' anywhere but the end are rejected.
        std::array<qint8, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<qint8>(i);
        }
        return t;
    }();
    auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    // Line breaks are rare: copy only when there are some.
    QByteArray compact;
    // Without any whitespace, `compact` stays null and the input is read in place without a copy.
    if (std::any_of(text.cbegin(), text.cend(), is_space)) {
        compact = text;
        compact.erase(std::remove_if(compact.begin(), compact.end(), is_space), compact.end());
    }
    const QByteArray& in = compact.isNull() ? text : compact;
    qsizetype n = in.size();
    // Up to two trailing '=' are dropped, so padded and unpadded input decode alike.
    for (int pad = 0; pad < 2 && n > 0 && in.at(n - 1) == '='; ++pad) {
        --n;  // the padding may also be left out
    }
    // A lone leftover character carries only 6 bits, less than one byte, so that length can never
    // be valid Base64.
    if (n % 4 == 1) {
        return std::nullopt;
    }
    // Three bytes per full group of four, plus 1 byte for 2 leftover characters or 2 bytes for 3;
    // for example n=10 gives 2*3+1 = 7 bytes.
    QByteArray out(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1), Qt::Uninitialized);
    const auto* src = reinterpret_cast<const unsigned char*>(in.constData());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4) {
        const int a = kValue[src[i]];
        const int b = kValue[src[i + 1]];
        const int c = kValue[src[i + 2]];
        const int d = kValue[src[i + 3]];
        // A -1 in any of the four values makes the OR negative, which rejects the whole text with
        // a single test.
        if ((a | b | c | d) < 0) {
            return std::nullopt;
        }
        const unsigned v =
            (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        *dst++ = static_cast<unsigned char>(v >> 16);
        *dst++ = static_cast<unsigned char>(v >> 8);
        *dst++ = static_cast<unsigned char>(v);
    }
    // Tail of 2 or 3 characters; the low bits of its last character are dropped without being
    // checked to be zero.
    if (i < n) {
        const int a = kValue[src[i]];
        const int b = kValue[src[i + 1]];
        const int c = n - i == 3 ? kValue[src[i + 2]] : 0;
        if ((a | b | c) < 0) {
            return std::nullopt;
        }
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
        *dst++ = static_cast<unsigned char>(v >> 16);
        if (n - i == 3) {
            *dst++ = static_cast<unsigned char>(v >> 8);
        }
    }
    return out;
}

// Decompresses at most max_output bytes; on any failure it returns nullopt and, when `error` is
// given, sets it to the reason.
std::optional<QByteArray> nowquake_zstd_decompress(const QByteArray& compressed, qint64 max_output,
                                                   QString* error) {
#ifdef LUMARIS_HAVE_ZSTD
    auto fail = [error](const QString& why) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    if (compressed.isEmpty()) {
        return fail(QStringLiteral("Zstandard 数据为空"));
    }
    struct Free {
        void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
    };
    // One decoder context per thread, created on first use and reused. A creation failure stays
    // null for the thread, so every later call on that thread fails at the check below. The window
    // limit of 2^24 bytes (16 MiB) makes the decoder reject frames that need a larger window.
    thread_local std::unique_ptr<ZSTD_DCtx, Free> context = [] {
        std::unique_ptr<ZSTD_DCtx, Free> d(ZSTD_createDCtx());
        if (d) {
            // Output stops at the limit anyway; a larger window only costs memory.
            ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, 24);
        }
        return d;
    }();
    if (!context) {
        return fail(QStringLiteral("无法创建 Zstandard 解压上下文"));
    }
    ZSTD_DCtx* dctx = context.get();
    // A session-only reset clears what an earlier call, even one that failed mid-frame, left in
    // the context, and keeps the window parameter.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    // The declared size only sizes the first allocation; the limit below decides.
    const unsigned long long declared =
        ZSTD_getFrameContentSize(compressed.constData(), static_cast<size_t>(compressed.size()));
    // A declared size beyond max_output reserves no more than max_output, so a false header cannot
    // force a large allocation.
    QByteArray out;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
        out.reserve(static_cast<qsizetype>(
            std::min<unsigned long long>(declared, static_cast<unsigned long long>(max_output))));
    }
    ZSTD_inBuffer in{compressed.constData(), static_cast<size_t>(compressed.size()), 0};
    const qsizetype chunk = static_cast<qsizetype>(ZSTD_DStreamOutSize());
    const qsizetype limit = static_cast<qsizetype>(max_output);
    qsizetype used = 0;
    size_t ret = 0;
    // Each pass offers at least one recommended output chunk, or the rest of the reserved capacity
    // when larger, but never more than limit+1-used; with 10 bytes left below the limit, room is
    // 11, and the 11th byte proves the output is too large.
    for (;;) {
        // One byte past the limit is enough to tell that the output is too large.
        const qsizetype room = std::min(std::max(chunk, out.capacity() - used), limit + 1 - used);
        out.resize(used + room);
        ZSTD_outBuffer o{out.data() + used, static_cast<size_t>(room), 0};
        ret = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(ret)) {
            return fail(QStringLiteral("Zstandard 数据损坏: %1")
                            .arg(QString::fromLatin1(ZSTD_getErrorName(ret))));
        }
        used += static_cast<qsizetype>(o.pos);
        if (used > limit) {
            return fail(QStringLiteral("解压结果超过 %1 字节上限").arg(max_output));
        }
        // When all input is consumed, stop if the frame is complete (ret 0) or the decoder left
        // output room unused. A full buffer means it may still hold data, so the loop runs again
        // to flush it.
        if (in.pos == in.size) {
            // 0: the last frame is complete (another call would start a new one). Output
            // left over: the decoder has given all it can from what there is.
            if (ret == 0 || o.pos < o.size) {
                break;
            }
        }
    }
    // A non-zero hint after all input is used means the frame needs more bytes, so the input was
    // cut short.
    if (ret != 0) {
        return fail(QStringLiteral("Zstandard 数据不完整（被截断）"));
    }
    // Shrinks the buffer from its last offered size to the bytes actually produced.
    out.resize(used);
    return out;
#else
    // Without the library every call fails with the "not installed" text.
    Q_UNUSED(compressed);
    Q_UNUSED(max_output);
    if (error != nullptr) {
        *error = QStringLiteral("未安装 zstandard");
    }
    return std::nullopt;
#endif
}

std::optional<QJsonObject> _decode_forecast_geojson(const QJsonValue& forecast) {
    if (!forecast.isString()) {
        return std::nullopt;  // missing, null or not text
    }
    // Blank text means no contours, which is not logged as a failure.
    const QString text = forecast.toString();
    if (text.trimmed().isEmpty()) {
        return std::nullopt;
    }
#ifndef LUMARIS_HAVE_ZSTD
    // Logged on every call that carries a non-blank forecast.
    get_logger().warning(kLog + QStringLiteral(" 未安装 zstandard，跳过等震线解压"));
    return std::nullopt;
#else
    try {
        const QByteArray b64 = unquoted_forecast(text);
        // Nothing left after unquoting, for example for a bare `""`.
        if (b64.isEmpty()) {
            return std::nullopt;
        }
        const std::optional<QByteArray> compressed = nowquake_base64_decode(b64);
        if (!compressed) {
            throw ForecastError("不是有效的 Base64 文本");
        }
        QString error;
        // Decoded output is capped at NOWQUAKE_FORECAST_MAX_BYTES whatever size the frame
        // declares.
        const std::optional<QByteArray> json =
            nowquake_zstd_decompress(*compressed, NOWQUAKE_FORECAST_MAX_BYTES, &error);
        if (!json) {
            throw ForecastError(error.toStdString());
        }
        QJsonParseError perr{};
        const QJsonDocument doc = QJsonDocument::fromJson(*json, &perr);
        // QJsonDocument accepts only an object or an array at the top. Wrapping the text in
        // brackets tells a valid scalar such as 42 or null, which gives no contours quietly, from
        // text that is not JSON at all, which is logged.
        if (perr.error != QJsonParseError::NoError) {
            // A lone number or text is JSON too, just no contours.
            const QJsonDocument scalar =
                QJsonDocument::fromJson(QByteArray("[") + *json + QByteArray("]"));
            if (scalar.isArray() && scalar.array().size() == 1) {
                return std::nullopt;
            }
            throw ForecastError(
                QStringLiteral("JSON 解析失败: %1").arg(perr.errorString()).toStdString());
        }
        // A bare array of features is wrapped as a FeatureCollection; an object is returned as it
        // is, without checking its type member.
        if (doc.isArray()) {
            return QJsonObject{{QStringLiteral("type"), QStringLiteral("FeatureCollection")},
                               {QStringLiteral("features"), doc.array()}};
        }
        if (doc.isObject()) {
            return doc.object();
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        get_logger().debug(kLog + QStringLiteral(" forecast 解压失败: ") +
                           QString::fromUtf8(e.what()));
        return std::nullopt;
    }
#endif
}

// ---------------------------------------------------------------- stations

QJsonObject _normalize_station(const QJsonObject& station) {
    // Keys are only added when absent, so the station's own values win;
    // {"longitude":104.1,"int":3} gains stlo 104.1, stla/latitude 0.0, INT/estimateInt 3 and
    // PGA/PGV 0.0.
    QJsonObject s = station;
    auto add = [&s](const QString& key, const QJsonValue& v) {
        if (!s.contains(key)) {
            s.insert(key, v);
        }
    };
    const double lon = number_or_zero(station.value(QStringLiteral("longitude")));
    const double lat = number_or_zero(station.value(QStringLiteral("latitude")));
    const double intensity = number_or_zero(station.value(QStringLiteral("int")));
    add(QStringLiteral("stlo"), lon);
    add(QStringLiteral("longitude"), lon);
    add(QStringLiteral("stla"), lat);
    add(QStringLiteral("latitude"), lat);
    add(QStringLiteral("INT"), intensity);
    add(QStringLiteral("estimateInt"), intensity);
    add(QStringLiteral("PGA"), number_or_zero(station.value(QStringLiteral("pga"))));
    add(QStringLiteral("PGV"), number_or_zero(station.value(QStringLiteral("pgv"))));
    const QJsonValue location = station.value(QStringLiteral("location_name"));
    // The four address keys are added even when empty; placeName only when there is text for it.
    if (location.isObject()) {
        const QJsonObject l = location.toObject();
        add(QStringLiteral("Province"), value_text(l.value(QStringLiteral("province"))));
        add(QStringLiteral("City"), value_text(l.value(QStringLiteral("city"))));
        add(QStringLiteral("County"), value_text(l.value(QStringLiteral("county"))));
        add(QStringLiteral("Town"), value_text(l.value(QStringLiteral("town"))));
        const QString place = value_text(l.value(QStringLiteral("placename")));
        if (!place.isEmpty()) {
            add(QStringLiteral("placeName"), place);
        }
    }
    return s;
}

// ---------------------------------------------------------------- events

std::optional<EventRecord> NowquakeCencintAdapter::parse(const QJsonValue& raw) {
    if (!raw.isObject()) {
        return std::nullopt;
    }
    const QJsonObject event = raw.toObject();
    const QString type = value_text(event.value(QStringLiteral("type")));
    // An empty type is accepted as well; fetch_latest_event inserts "data" when the type is
    // missing.
    if (!type.isEmpty() && type != QLatin1String("data")) {
        return std::nullopt;  // heartbeats and anything else
    }
    // An event needs an eq_id or hypocenter key, and below also some place or time text.
    if (!event.contains(QStringLiteral("eq_id")) && !event.contains(QStringLiteral("hypocenter"))) {
        return std::nullopt;
    }
    const QString place = value_text(event.value(QStringLiteral("hypocenter")));
    const QJsonValue raw_time = event.value(QStringLiteral("happen_time"));
    if (place.isEmpty() && value_text(raw_time).isEmpty()) {
        return std::nullopt;
    }
    const QString shock_time = shock_time_of(raw_time);
    const double magnitude = number_or_zero(event.value(QStringLiteral("magnitude")));
    const double latitude = number_or_zero(event.value(QStringLiteral("latitude")));
    const double longitude = number_or_zero(event.value(QStringLiteral("longitude")));
    const double depth = number_or_zero(event.value(QStringLiteral("depth")));
    QString event_id = value_text(event.value(QStringLiteral("eq_id")));
    // Fallback id from time and position, such as nowquake_<time>_29.59_104.0; decimal_text keeps
    // it stable whether a coordinate came as 104 or 104.0.
    if (event_id.isEmpty()) {
        event_id = QStringLiteral("nowquake_%1_%2_%3")
                       .arg(shock_time, decimal_text(latitude), decimal_text(longitude));
    }
    const QJsonValue stations_value = event.value(QStringLiteral("stations"));
    const QJsonArray stations = stations_value.isArray() ? stations_value.toArray() : QJsonArray();
    const double max_intensity = number_or_zero(event.value(QStringLiteral("maxintensity")));

    // For example "123|<update_time>|5.1|6.0|42". A change in update time, magnitude, maximum
    // intensity or station count re-emits the event. An exact repeat, such as the fetched event
    // that was just pushed, is dropped.
    const QString key =
        QStringList{event_id, value_text(event.value(QStringLiteral("update_time"))),
                    decimal_text(magnitude), decimal_text(max_intensity),
                    QString::number(stations.size())}
            .join(QLatin1Char('|'));
    // Only the last key is kept, so the sequence A, B, A emits A twice.
    if (key == last_key_) {
        return std::nullopt;
    }
    // The key is stored before the record is built, and no later step in this method can return
    // nothing.
    last_key_ = key;

    QJsonArray normalized;
    // Entries that are not objects are dropped without a log line.
    for (const QJsonValue& s : stations) {
        if (s.isObject()) {
            normalized.append(_normalize_station(s.toObject()));
        }
    }
    const std::optional<QJsonObject> contours =
        _decode_forecast_geojson(event.value(QStringLiteral("forecast")));

    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("source_type"), QStringLiteral("cenc-ir"));
    r.set(QStringLiteral("place_name"), place.isEmpty() ? QStringLiteral("未知地区") : place);
    r.set(QStringLiteral("shock_time"), shock_time);
    r.set(QStringLiteral("magnitude"), magnitude);
    r.set(QStringLiteral("latitude"), latitude);
    r.set(QStringLiteral("longitude"), longitude);
    r.set(QStringLiteral("depth"), depth);
    r.set(QStringLiteral("organization"), NOWQUAKE_CENCINT_ORG);
    r.set(QStringLiteral("event_id"), event_id);
    // Zero or negative maximum intensity is stored as null under both key spellings.
    const QJsonValue max_value = max_intensity > 0 ? QJsonValue(max_intensity) : QJsonValue();
    r.set(QStringLiteral("max_intensity"), max_value);
    r.set(QStringLiteral("maxIntensity"), max_value);
    // raw_data is the unchanged event, with the original stations and the still-encoded forecast
    // text.
    r.set(QStringLiteral("raw_data"), event);
    const QString info = value_text(event.value(QStringLiteral("info")));
    if (!info.isEmpty()) {
        r.set(QStringLiteral("cenc_ir_intensity_info_text"), info);
    }
    // The station list and contour keys are set only when there is something to store.
    if (!normalized.isEmpty()) {
        r.set(QStringLiteral("cenc_ir_instrument_intensity_json"), normalized);
    }
    if (contours) {
        r.set(QStringLiteral("cenc_ir_contour_geojson"), *contours);
    }
    get_logger().info(kLog + QStringLiteral(" 解析: eq_id=%1 place=%2 M%3 stations=%4 contour=%5")
                                 .arg(event_id, place, decimal_text(magnitude))
                                 .arg(stations.size())
                                 .arg(contours ? QStringLiteral("yes") : QStringLiteral("no")));
    return r;
}

// ---------------------------------------------------------------- first fetch

std::optional<QString> nowquake_event_path(const QString& eq_id, QString* error) {
    auto fail = [error](const QString& why) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    // Length is counted in UTF-16 units.
    if (eq_id.size() > NOWQUAKE_MAX_EQ_ID_LENGTH) {
        return fail(QStringLiteral("eq_id 过长（%1 个字符）").arg(eq_id.size()));
    }
    for (const QChar c : eq_id) {
        const char16_t u = c.unicode();
        // Rejects C0 controls, DEL and C1 controls.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) {
            return fail(QStringLiteral("eq_id 含控制字符"));
        }
    }
    // '.' is unreserved, so encoding leaves "." and ".." unchanged, and URL normalization would
    // treat them as path navigation instead of an id.
    if (eq_id == QLatin1String(".") || eq_id == QLatin1String("..")) {
        return fail(QStringLiteral("eq_id 不是有效的路径段: %1").arg(eq_id));
    }
    // Everything but the unreserved characters is encoded, "/", "?" and "%" included.
    return QStringLiteral("/event/") + QString::fromLatin1(QUrl::toPercentEncoding(eq_id));
}

std::optional<EventRecord> NowquakeCencintAdapter::fetch_latest_event(
    double timeout_seconds, const std::atomic<bool>* cancel, const QString& http_base) {
    try {
        // Trailing slashes are removed so that "/lastid" does not produce a double slash.
        QString base = http_base.isEmpty() ? catalog().NOWQUAKE_CENCINT_HTTP_BASE : http_base;
        while (base.endsWith(QLatin1Char('/'))) {
            base.chop(1);
        }
        // Clamped to 0.05–600 s, then converted to milliseconds: 12.0 gives 12000, and 0 gives 50.
        // The limit applies to each of the two requests.
        const int timeout_ms = static_cast<int>(std::clamp(timeout_seconds, 0.05, 600.0) * 1000);
        // A manager local to this call, without any proxy; it lives only for these two requests on
        // the calling thread.
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);

        const HttpAnswer last = blocking_get(network, QUrl(base + QStringLiteral("/lastid")),
                                             timeout_ms, kMaxLastIdBytes, cancel);
        // An unparsable or non-object /lastid body yields an empty eq_id below, which is logged at
        // debug level and is not thrown.
        const QJsonDocument last_doc = QJsonDocument::fromJson(last.body);
        const QString eq_id = value_text(last_doc.object().value(QStringLiteral("eq_id")));
        if (eq_id.isEmpty()) {
            get_logger().debug(kLog + QStringLiteral(" /lastid 无有效 eq_id"));
            return std::nullopt;
        }
        QString why;
        const std::optional<QString> path = nowquake_event_path(eq_id, &why);
        if (!path) {
            throw std::runtime_error(why.toStdString());
        }
        // StrictMode and the exact path comparison refuse the URL unless QUrl keeps the encoded
        // segment unchanged.
        const QUrl url = QUrl(base + *path, QUrl::StrictMode);
        if (!url.isValid() || url.path(QUrl::FullyEncoded) != *path) {
            throw std::runtime_error(QStringLiteral("无法构造事件地址").toStdString());
        }
        const HttpAnswer answer = blocking_get(network, url, timeout_ms, kMaxEventBytes, cancel);
        QJsonParseError perr{};
        const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &perr);
        if (!doc.isObject()) {
            throw std::runtime_error(QStringLiteral("%1 的响应不是 JSON 对象")
                                         .arg(url_without_query(url))
                                         .toStdString());
        }
        QJsonObject event = doc.object();
        // A missing type becomes "data" so that parse accepts the object; an existing type is kept
        // and may still be rejected.
        if (!event.contains(QStringLiteral("type"))) {
            event.insert(QStringLiteral("type"), QStringLiteral("data"));
        }
        // Goes through the same duplicate key as pushed events, so a fetched event identical to
        // the last push gives nothing.
        return parse(event);
    } catch (const std::exception& e) {
        // Network, status, size, cancel and path errors all end here as a warning and nullopt.
        get_logger().warning(kLog + QStringLiteral(" 首连拉取最新烈度速报失败: ") +
                             QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

}  // namespace lumaris
