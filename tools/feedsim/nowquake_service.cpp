/*
 * Simulates a quake service's WebSocket feed and its HTTP lookups. Frames that are stored, or
 * published on the WebSocket path, go through remember. It keeps up to 200 "data" events by eq_id
 * in events_, their arrival order in order_ and the newest id in latest_id_. GET /lastid and
 * /event/{id} answer from that state. prepare_frame swaps a JSON `forecast` for a string from
 * encode_forecast, in the mode that the `forecast` command last set, so changing the mode affects
 * later frames only. A timer started by configure broadcasts heartbeats.
 */
#include "nowquake_service.h"

#include "output.h"
#include "placeholders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <zstd.h>

namespace lumaris::feedsim {

namespace {

const QString kWsPath = QStringLiteral("/websocket");
const QString kLastIdPath = QStringLiteral("/lastid");
const QString kEventPath = QStringLiteral("/event/");
constexpr int kMaxEvents = 200;
// Uncompressed size of the "bomb" payload: 64 MiB.
constexpr qint64 kBombBytes = 64LL * 1024 * 1024;

// Compresses in one call at level 3, because the output buffer is sized by ZSTD_compressBound to
// hold any result. with_size decides whether the frame header records the content size, which is
// what the "nosize" mode leaves out. Returns an empty array on any zstd error.
QByteArray compress(const QByteArray& input, bool with_size) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(input.size()))),
                   Qt::Uninitialized);
    const size_t n = ZSTD_compress2(cctx, out.data(), static_cast<size_t>(out.size()),
                                    input.constData(), static_cast<size_t>(input.size()));
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) {
        // On failure the caller gets empty bytes, and their Base64 is empty text too.
        return {};
    }
    // Shrinks the worst-case buffer to the bytes actually written.
    out.resize(static_cast<qsizetype>(n));
    return out;
}

// An event as the service pushes it, for the damaged-frame faults.
const QByteArray kSample = QByteArrayLiteral(
    R"({"type":"data","eq_id":"CC${cst_id-300}","hypocenter":"四川甘孜州泸定县",)"
    R"("happen_time":${epoch_ms-300},"magnitude":5.2,"latitude":29.59,"longitude":102.08,)"
    R"("depth":12,"update_time":"${cst-60}","maxintensity":7,"info":"最大烈度7度",)"
    R"("stations":[{"longitude":102.1,"latitude":29.6,"int":6.8,"pga":210.5,"pgv":18.2,)"
    R"("location_name":{"province":"四川省","city":"甘孜藏族自治州","county":"泸定县",)"
    R"("town":"磨西镇","placename":"磨西"}}]})");

}  // namespace

QStringList nowquake_forecast_modes() {
    return {QStringLiteral("normal"),   QStringLiteral("quoted"),    QStringLiteral("nosize"),
            QStringLiteral("bomb"),     QStringLiteral("notbase64"), QStringLiteral("notzstd"),
            QStringLiteral("truncated")};
}

// Each branch returns Base64 text, except "quoted", which returns a JSON string literal, and
// "notbase64", which returns fixed non-Base64 bytes.
QByteArray encode_forecast(const QByteArray& json, const QString& mode) {
    if (mode == QLatin1String("normal")) {
        return compress(json, true).toBase64();
    }
    if (mode == QLatin1String("quoted")) {
        // The Base64 text once more as a JSON string (quotes and all).
        const QByteArray b64 = compress(json, true).toBase64();
        // Serialising a one-element array and cutting off the brackets leaves the JSON string
        // form. For example, ["QUJD"] becomes "QUJD" with its quotes.
        return QJsonDocument(QJsonArray{QString::fromLatin1(b64)})
            .toJson(QJsonDocument::Compact)
            .mid(1)
            .chopped(1);
    }
    if (mode == QLatin1String("nosize")) {
        return compress(json, false).toBase64();
    }
    if (mode == QLatin1String("bomb")) {
        // 64 MiB of white space inside a list: a few kilobytes on the wire. Made once: it
        // takes a while, and every event carries the same.
        static const QByteArray bomb = [] {
            // Making the first and last bytes brackets turns the blank run into a valid JSON empty
            // array, so only its size on decompression is extreme. A function-local static is
            // initialised once, even across threads.
            QByteArray big(kBombBytes, ' ');
            big[0] = '[';
            big[big.size() - 1] = ']';
            return compress(big, true).toBase64();
        }();
        return bomb;
    }
    if (mode == QLatin1String("notbase64")) {
        return QByteArrayLiteral("这不是Base64!!@@##");
    }
    if (mode == QLatin1String("notzstd")) {
        // Base64 of the plain JSON with no compression, so a decoder finds no zstd frame.
        return json.toBase64();
    }
    if (mode == QLatin1String("truncated")) {
        const QByteArray whole = compress(json, true);
        // Keeps only the first half of the compressed bytes; with 41 bytes, the first 20 are
        // encoded.
        return whole.left(whole.size() / 2).toBase64();
    }
    return {};
}

// Registers /websocket as the only WebSocket path and /lastid and /event/ as the HTTP paths.
NowQuakeService::NowQuakeService(QObject* parent)
    : SimulatedService(QStringLiteral("nowquake"), {kWsPath}, {kLastIdPath, kEventPath}, parent) {
    connect(&heartbeat_, &QTimer::timeout, this, &NowQuakeService::send_heartbeat);
}

bool NowQuakeService::configure(const ServiceOptions& options, QString* /*error*/) {
    // A zero or negative interval leaves the timer stopped, so no heartbeats are sent; configure
    // never reports an error.
    if (options.nowquake_heartbeat_ms > 0) {
        heartbeat_.start(options.nowquake_heartbeat_ms);
    }
    return true;
}

QJsonObject NowQuakeService::extra_endpoints_entries() const {
    QJsonObject http = endpoints_entry();
    http.insert(QStringLiteral("scheme"), tls() ? QStringLiteral("https") : QStringLiteral("http"));
    return QJsonObject{{QStringLiteral("nowquake_http"), http}};
}

QString NowQuakeService::endpoint_path(const QString& request_path) const {
    // Folds every /event/<id> request onto the single key "/event/", so on_http_get matches
    // kEventPath and reads the id itself from request_path().
    return request_path.startsWith(kEventPath) ? kEventPath : request_path;
}

QString NowQuakeService::command_help() const {
    return QStringLiteral("nowquake forecast ") + nowquake_forecast_modes().join(QLatin1Char('|'));
}

bool NowQuakeService::command(const QString& rest, QString* result) {
    // Splits on any run of whitespace and drops empty parts, so "  forecast   bomb " is accepted.
    const QStringList args =
        rest.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // Needs exactly two words, and the mode must be one that nowquake_forecast_modes lists.
    if (args.size() == 2 && args.at(0) == QLatin1String("forecast") &&
        nowquake_forecast_modes().contains(args.at(1))) {
        forecast_mode_ = args.at(1);
        log_event(QStringLiteral("nowquake: forecasts are now sent %1").arg(forecast_mode_));
        *result = QStringLiteral("forecast %1").arg(forecast_mode_);
        return true;
    }
    *result = QStringLiteral("usage: ") + command_help();
    return false;
}

// Returns the payload unchanged unless it is a JSON object whose `forecast` is an object or array.
// Otherwise the forecast is re-serialised compactly, encoded, and the whole frame is serialised
// again in compact form.
QByteArray NowQuakeService::prepare_frame(const QString& /*path*/, const QByteArray& payload) {
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    if (!doc.isObject()) {
        return payload;
    }
    QJsonObject o = doc.object();
    const QJsonValue forecast = o.value(QStringLiteral("forecast"));
    if (!forecast.isObject() && !forecast.isArray()) {
        return payload;
    }
    const QByteArray json = forecast.isObject()
                                ? QJsonDocument(forecast.toObject()).toJson(QJsonDocument::Compact)
                                : QJsonDocument(forecast.toArray()).toJson(QJsonDocument::Compact);
    o.insert(QStringLiteral("forecast"), QString::fromUtf8(encode_forecast(json, forecast_mode_)));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Ignores non-objects, frames whose type is present but not "data", and frames with an empty id.
// Storing an id again replaces its frame but keeps its old place in order_, and it still becomes
// latest_id_. When a new id makes 201, the oldest id in order_ is removed from both containers.
void NowQuakeService::remember(const QByteArray& frame) {
    const QJsonDocument doc = QJsonDocument::fromJson(frame);
    if (!doc.isObject()) {
        return;
    }
    const QJsonObject o = doc.object();
    const QString type = o.value(QStringLiteral("type")).toString();
    const QJsonValue id_value = o.value(QStringLiteral("eq_id"));
    const QString id =
        id_value.isDouble() ? QString::number(id_value.toInteger()) : id_value.toString().trimmed();
    if ((!type.isEmpty() && type != QLatin1String("data")) || id.isEmpty()) {
        return;
    }
    if (!events_.contains(id)) {
        order_ << id;
    }
    events_.insert(id, frame);
    latest_id_ = id;
    while (order_.size() > kMaxEvents) {
        events_.remove(order_.takeFirst());
    }
}

bool NowQuakeService::store(const QString& path, const QByteArray& json, QString* error) {
    // Only the WebSocket path and the event path accept stored events.
    if (path != kWsPath && path != kEventPath) {
        *error = QStringLiteral("store an event on nowquake:%1").arg(kWsPath);
        return false;
    }
    // The forecast is encoded before the frame is kept, so /event/{id} returns the same bytes a
    // subscriber would get.
    const QByteArray frame = prepare_frame(path, json);
    const QJsonObject o = QJsonDocument::fromJson(frame).object();
    // toVariant().toString() also accepts numeric ids, so only a missing or blank eq_id is
    // rejected here.
    if (o.value(QStringLiteral("eq_id")).toVariant().toString().trimmed().isEmpty()) {
        *error = QStringLiteral("an event needs an eq_id");
        return false;
    }
    remember(frame);
    return true;
}

void NowQuakeService::on_published(const QString& path, const QByteArray& payload) {
    if (path == kWsPath) {
        remember(payload);
    }
}

HttpReply NowQuakeService::on_http_get(const QString& path, const QUrlQuery& query) {
    // Before any event has been remembered, the answer is {"eq_id":""}.
    if (path == kLastIdPath) {
        return HttpReply{200, "application/json; charset=utf-8",
                         QJsonDocument(QJsonObject{{QStringLiteral("eq_id"), latest_id_}})
                             .toJson(QJsonDocument::Compact)};
    }
    if (path == kEventPath) {
        // Takes the id from the full request path after "/event/" and percent-decodes it, so
        // "/event/CC%201" looks up "CC 1".
        const QString id =
            QUrl::fromPercentEncoding(request_path().mid(kEventPath.size()).toUtf8());
        const auto it = events_.constFind(id);
        if (it == events_.constEnd()) {
            return HttpReply{404, "application/json; charset=utf-8",
                             R"({"error":"event not found"})"};
        }
        // Returns the stored frame byte for byte.
        return HttpReply{200, "application/json; charset=utf-8", *it};
    }
    return SimulatedService::on_http_get(path, query);
}

void NowQuakeService::send_heartbeat() {
    // Each heartbeat carries the current time in epoch milliseconds.
    broadcast(kWsPath,
              expand_placeholders(R"({"type":"heartbeat","timestamp":${epoch_ms}})",
                                  QDateTime::currentDateTimeUtc()),
              false, true);
}

// The placeholders are expanded at the current UTC time on every call, so the sample's times stay
// relative to now.
QByteArray NowQuakeService::sample_frame(const QString& /*path*/) const {
    return expand_placeholders(kSample, QDateTime::currentDateTimeUtc());
}

}  // namespace lumaris::feedsim
