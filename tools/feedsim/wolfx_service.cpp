/*
 * Simulates the Wolfx feed on two WebSocket paths: /all_eew for most kinds and /cwa_eew for the
 * kind flagged taiwan. latest_ holds the newest frame text for each bulletin type. configure seeds
 * it from the kKinds templates, expanding placeholders against the start time, and store and
 * on_published replace entries afterwards. Client text is either a ping, answered at once with a
 * pong, or one of the query commands, answered after the configured delay with whatever latest_
 * holds for that type when the timer fires. A heartbeat timer, started only by configure,
 * broadcasts to every path. A query made before configure finds no entry, so send_to receives an
 * empty byte array.
 */
#include "wolfx_service.h"

#include "output.h"
#include "placeholders.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

namespace lumaris::feedsim {

namespace {

// These are the two paths handed to the base class; on_client_text and sample_frame compare
// against kCwaPath to pick the Taiwanese side.
const QString kAllPath = QStringLiteral("/all_eew");
const QString kCwaPath = QStringLiteral("/cwa_eew");

// Describes one bulletin kind: type is the value of the frame's "type" field and its key in
// latest_, query is the exact command text a client sends to ask for it, and initial is the JSON
// template seeded by configure.
struct Kind {
    const char* type;
    const char* query;
    bool taiwan;  // served on /cwa_eew instead of /all_eew
    const char* initial;
};

// The latest bulletin of each kind when the simulator starts: old enough that the program
// shows no warning for them, recent enough that the lists still make sense.
const Kind kKinds[] = {
    {"jma_eew", "query_jmaeew", false,
     R"({"type":"jma_eew","Title":"緊急地震速報（予報）",)"
     R"("CodeType":"Ｍ、最大予測震度及び主要動到達予測時刻の緊急地震速報",)"
     R"("Issue":{"Source":"東京","Status":"通常"},"EventID":"${jst_id-5400}","Serial":5,)"
     R"("AnnouncedTime":"${jst-5352}","OriginTime":"${jst-5400}","Hypocenter":"茨城県南部",)"
     R"("Latitude":36.1,"Longitude":140.1,"Magunitude":4.6,"Depth":50,"MaxIntensity":"3",)"
     R"("Accuracy":{"Epicenter":"IPF 法（5 点以上）","Depth":"IPF 法（5 点以上）",)"
     R"("Magnitude":"防災科研システム"},"MaxIntChange":{"String":"ただし、最大予測震度に変化なし",)"
     R"("Reason":"不明、未設定時、キャンセル時"},"WarnArea":[],"isSea":false,"isTraining":false,)"
     R"("isAssumption":false,"isWarn":false,"isFinal":true,"isCancel":false,)"
     R"("OriginalText":"36 04 00 ${jst_tg-5352} C11 ${jst_tg-5400} ND${jst_id-5400} NCN905 )"
     R"(JD////////////// JN/// 301 N361 E1401 050 46 03 RK66324 RT10/// RC0//// 9999=",)"
     R"("Pond":"5"})"},
    {"sc_eew", "query_sceew", false,
     R"({"type":"sc_eew","ID":"${cst_id-9000}.0003","EventID":"${cst_id-9000}",)"
     R"("ReportTime":"${cst-8985}","ReportNum":3,"OriginTime":"${cst-9000}",)"
     R"("HypoCenter":"四川宜宾市珙县","Latitude":28.2,"Longitude":104.72,"Magunitude":4.1,)"
     R"("Depth":null,"MaxIntensity":5.4})"},
    {"fj_eew", "query_fjeew", false,
     R"({"type":"fj_eew","ID":"${cst_id-86400}.0002","EventID":"${cst_id-86400}",)"
     R"("ReportTime":"${cst-86380}","ReportNum":2,"OriginTime":"${cst-86400}",)"
     R"("HypoCenter":"台湾花莲县海域","Latitude":23.9,"Longitude":121.8,"Magunitude":5.3,)"
     R"("isFinal":true})"},
    {"cq_eew", "query_cqeew", false,
     R"({"type":"cq_eew","ID":"${cst_id-172800}.0001","EventID":"${cst_id-172800}",)"
     R"("ReportTime":"${cst-172790}","ReportNum":1,"OriginTime":"${cst-172800}",)"
     R"("HypoCenter":"重庆荣昌区","Latitude":29.45,"Longitude":105.5,"Magnitude":3.2,)"
     R"("Depth":8,"MaxIntensity":4.6})"},
    {"cenc_eew", "query_cenceew", false,
     R"({"type":"cenc_eew","ID":"${cst_id-14400}.0002","EventID":"${cst_id-14400}",)"
     R"("ReportTime":"${cst-14385}","ReportNum":2,"OriginTime":"${cst-14400}",)"
     R"("HypoCenter":"云南大理州漾濞县","Latitude":25.67,"Longitude":99.87,"Magnitude":4.4,)"
     R"("Depth":10,"MaxIntensity":6})"},
    {"cwa_eew", "query_cwaeew", true,
     R"({"type":"cwa_eew","ID":"1130312","ReportTime":"${cst-21590}","ReportNum":2,)"
     R"("OriginTime":"${cst-21600}","HypoCenter":"花蓮縣近海","Latitude":24.0,)"
     R"("Longitude":121.7,"Magunitude":5.1,"Depth":20,"MaxIntensity":"4"})"},
    {"cenc_eqlist", "query_cenceqlist", false,
     R"({"type":"cenc_eqlist",)"
     R"("No1":{"type":"reviewed","time":"${cst-14400}","location":"云南大理州漾濞县",)"
     R"("magnitude":"4.3","depth":"10","latitude":"25.67","longitude":"99.87","intensity":"5"},)"
     R"("No2":{"type":"reviewed","time":"${cst-40000}","location":"新疆阿克苏地区乌什县",)"
     R"("magnitude":"3.6","depth":"12","latitude":"41.25","longitude":"78.64","intensity":"4"},)"
     R"("No3":{"type":"reviewed","time":"${cst-90000}","location":"西藏日喀则市定日县",)"
     R"("magnitude":"3.1","depth":"10","latitude":"28.53","longitude":"87.45","intensity":"4"},)"
     R"("No4":{"type":"reviewed","time":"${cst-150000}","location":"四川甘孜州泸定县",)"
     R"("magnitude":"3.0","depth":"15","latitude":"29.6","longitude":"102.08","intensity":"4"},)"
     R"("No5":{"type":"reviewed","time":"${cst-230000}","location":"台湾花莲县海域",)"
     R"("magnitude":"4.8","depth":"20","latitude":"23.88","longitude":"121.81","intensity":"5"},)"
     R"("md5":"${md5}"})"},
    {"jma_eqlist", "query_jmaeqlist", false,
     R"({"type":"jma_eqlist",)"
     R"("No1":{"Title":"震源・震度情報","time_full":"${jst-5400}","time":"${jst_min-5400}",)"
     R"("location":"茨城県南部","magnitude":"4.6","shindo":"3","depth":"50km",)"
     R"("latitude":"36.1","longitude":"140.1","info":"この地震による津波の心配はありません。"},)"
     R"("No2":{"Title":"震源・震度情報","time_full":"${jst-60000}","time":"${jst_min-60000}",)"
     R"("location":"石川県能登地方","magnitude":"3.9","shindo":"3","depth":"10km",)"
     R"("latitude":"37.5","longitude":"137.2","info":"この地震による津波の心配はありません。"},)"
     R"("No3":{"Title":"震源・震度情報","time_full":"${jst-130000}","time":"${jst_min-130000}",)"
     R"("location":"千葉県東方沖","magnitude":"4.2","shindo":"2","depth":"30km",)"
     R"("latitude":"35.7","longitude":"140.9","info":"この地震による津波の心配はありません。"},)"
     R"("md5":"${md5}"})"},
};

// Linear search over the table. The returned pointer points into the static array, so it stays
// valid for the whole run. An empty type never matches, which is how a failed type_of is rejected.
const Kind* kind_by_type(const QString& type) {
    for (const Kind& k : kKinds) {
        if (type == QLatin1String(k.type)) {
            return &k;
        }
    }
    return nullptr;
}

// Same search, keyed by the command text; the comparison is case-sensitive, unlike the ping check.
const Kind* kind_by_query(const QString& query) {
    for (const Kind& k : kKinds) {
        if (query == QLatin1String(k.query)) {
            return &k;
        }
    }
    return nullptr;
}

// Returns the "type" string, or an empty string when the payload is not a JSON object or has no
// string "type".
QString type_of(const QByteArray& payload) {
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    return doc.isObject() ? doc.object().value(QStringLiteral("type")).toString() : QString();
}

}  // namespace

// Registers both paths with the base class; the heartbeat is only connected here and is started in
// configure.
WolfxService::WolfxService(QObject* parent)
    : SimulatedService(QStringLiteral("wolfx"), {kAllPath, kCwaPath}, {}, parent) {
    connect(&heartbeat_, &QTimer::timeout, this, &WolfxService::send_heartbeat);
}

// Never fails. Each call reseeds every kind, so a second configure overwrites bulletins stored
// earlier.
bool WolfxService::configure(const ServiceOptions& options, QString* /*error*/) {
    for (const Kind& k : kKinds) {
        // Placeholders are expanded once, against options.started, so the seeded times stay fixed
        // relative to the start and do not move with each query.
        latest_.insert(QLatin1String(k.type), expand_placeholders(k.initial, options.started));
    }
    query_delay_ms_ = options.wolfx_query_delay_ms;
    // A zero or negative interval leaves the timer stopped, so no heartbeats are sent.
    if (options.wolfx_heartbeat_ms > 0) {
        heartbeat_.start(options.wolfx_heartbeat_ms);
    }
    return true;
}

// The path is ignored: a bulletin is filed by its type alone, so a cwa_eew bulletin stored through
// /all_eew still only answers on /cwa_eew.
bool WolfxService::store(const QString& /*path*/, const QByteArray& json, QString* error) {
    const QString type = type_of(json);
    if (kind_by_type(type) == nullptr) {
        *error = QStringLiteral(
            "a Wolfx bulletin needs a known type (jma_eew, sc_eew, fj_eew, "
            "cq_eew, cenc_eew, cwa_eew, cenc_eqlist, jma_eqlist)");
        return false;
    }
    // Replaces the previous bulletin of that type; the bytes are kept exactly as given.
    latest_.insert(type, json);
    return true;
}

// Published frames of a known type also become the answer to later queries; frames of any other
// type, such as pongs or heartbeats, leave latest_ untouched.
void WolfxService::on_published(const QString& /*path*/, const QByteArray& payload) {
    const QString type = type_of(payload);
    if (kind_by_type(type) != nullptr) {
        latest_.insert(type, payload);
    }
}

void WolfxService::on_client_text(const QString& path, QWebSocket* client, const QString& text) {
    // Surrounding whitespace is ignored, so "ping\n" and " query_jmaeew " are both accepted.
    const QString command = text.trimmed();
    if (command.compare(QLatin1String("ping"), Qt::CaseInsensitive) == 0) {
        send_to(client, QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("pong")},
                                                  {QStringLiteral("timestamp"),
                                                   QDateTime::currentMSecsSinceEpoch()}})
                            .toJson(QJsonDocument::Compact));
        return;
    }
    // Text that is neither ping nor a query command is logged and dropped, with no reply to the
    // client.
    const Kind* kind = kind_by_query(command);
    if (kind == nullptr) {
        log_event(QStringLiteral("%1: unknown command ignored").arg(endpoint(path)));
        return;
    }
    // A kind is answered only on its own path. Example: query_cwaeew on /all_eew compares false
    // with true and is refused; query_jmaeew on /cwa_eew compares true with false and is refused
    // too.
    if ((path == kCwaPath) != kind->taiwan) {
        log_event(
            QStringLiteral("%1: %2 is not answered on this endpoint").arg(endpoint(path), command));
        return;
    }
    const QString type = QLatin1String(kind->type);
    // The reply is deferred even with a delay of zero. The QPointer drops the reply if the client
    // is gone when the timer fires. latest_ is read at that moment, so a store made during the
    // delay is what gets sent.
    QTimer::singleShot(query_delay_ms_, this, [this, ws = QPointer<QWebSocket>(client), type] {
        if (ws) {
            send_to(ws.data(), latest_.value(type));
        }
    });
}

// Any path other than /cwa_eew gets the jma_eew bulletin.
QByteArray WolfxService::sample_frame(const QString& path) const {
    return latest_.value(path == kCwaPath ? QStringLiteral("cwa_eew") : QStringLiteral("jma_eew"));
}

// The frame is rebuilt on every tick with the current UTC time, so its placeholders are filled
// anew each time.
void WolfxService::send_heartbeat() {
    const QByteArray frame = expand_placeholders(
        QByteArrayLiteral(R"({"type":"heartbeat","ver":18,"id":"${uid}","timestamp":${epoch_ms}})"),
        QDateTime::currentDateTimeUtc());
    // The same frame is broadcast to every WebSocket path the service serves.
    for (const QString& path : ws_paths()) {
        broadcast(path, frame, false, true);
    }
}

}  // namespace lumaris::feedsim
