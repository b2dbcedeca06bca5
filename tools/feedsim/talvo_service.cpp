/*
 * Simulates a bulletin feed on the /all WebSocket path and a typhoon answer over HTTP GET.
 * Bulletins enter only through keep(): configure() loads them from the data file, and store() and
 * on_published() add more. Each one updates latest_ (one current bulletin per sub-source, kept in
 * order_ of first appearance) and lists_ (up to 50 per sub-source, newest first). A client
 * admitted by handshake_refusal() is recorded with its key and sent snapshot(), and "alllist"
 * returns history_lists(). When switched on, a 250 ms timer closes clients whose access token has
 * lapsed in the shared token book; another timer can broadcast heartbeats.
 */
#include "talvo_service.h"

#include "http_service.h"
#include "output.h"
#include "placeholders.h"
#include "talvo_tokens.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

#ifndef LUMARIS_FEEDSIM_DATA_DIR
#define LUMARIS_FEEDSIM_DATA_DIR ""
#endif

namespace lumaris::feedsim {

namespace {

const QString kAllPath = QStringLiteral("/all");
const QString kTyphoonPath = QStringLiteral("/get/typhoon.php");
// The initial typhoon answer: code 200 with an empty data list.
const QByteArray kNoTyphoon = QByteArrayLiteral(R"({"code":200,"msg":"当前无台风","data":[]})");
constexpr qsizetype kMaxListLength = 50;
constexpr qsizetype kMaxSubSources = 200;  // bounds a scenario of invented names
constexpr int kExpiryCheckMs = 250;
constexpr qint64 kMaxBulletinFileBytes = 4 * 1024 * 1024;

// ${cst} is filled in by expand_placeholders when sample_frame() returns this text.
const QByteArray kSample = QByteArrayLiteral(
    R"({"code":200,"msg":"success","Data":[{"tfid":"202412","name":"山陀儿","enname":"KRATHON",)"
    R"("isactive":"1","latitude":"21.2","longitude":"120.1","points":[{"time":"${cst}",)"
    R"("strong":"强台风","power":"15","speed":"48","pressure":"945","movespeed":"8",)"
    R"("movedirection":"北","remark":"预计将在台湾南部沿海登陆"}]}]})");

// Any value that is not an array is written as an object, so a non-object value gives "{}".
QByteArray compact(const QJsonValue& v) {
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

// Hashes the compact form, whose keys QJsonDocument writes sorted, so equal bulletins give equal
// sums however their members were ordered.
QString md5_of(const QJsonObject& bulletin) {
    return QString::fromLatin1(
        QCryptographicHash::hash(compact(bulletin), QCryptographicHash::Md5).toHex());
}

// The history-list frame type of a sub-source.
QString list_type(const QString& short_name) {
    // Example: "jma-volcano" gives "jmavolcanolist_response", while any other name such as "abc"
    // gives "abclist_response".
    if (short_name == QLatin1String("jma-volcano")) {
        return QStringLiteral("jmavolcanolist_response");
    }
    if (short_name == QLatin1String("usgs-volcano")) {
        return QStringLiteral("usgsvolcanolist_response");
    }
    return short_name + QStringLiteral("list_response");
}

// The source member names the sub-source, and the type member is used when source is empty;
// trimming and lower-casing make "Abc " and "abc" one sub-source.
QString sub_source_of(const QJsonObject& frame) {
    QString name = frame.value(QStringLiteral("source")).toString().trimmed().toLower();
    if (name.isEmpty()) {
        name = frame.value(QStringLiteral("type")).toString().trimmed().toLower();
    }
    return name;
}

}  // namespace

TalvoService::TalvoService(QObject* parent)
    : SimulatedService(QStringLiteral("talvo"), {kAllPath}, {kTyphoonPath}, parent),
      typhoon_(kNoTyphoon) {
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
        broadcast(kAllPath,
                  compact(QJsonObject{
                      {QStringLiteral("type"), QStringLiteral("heartbeat")},
                      {QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch()}}),
                  false, true);
    });
    expiry_check_.setInterval(kExpiryCheckMs);
    connect(&expiry_check_, &QTimer::timeout, this, &TalvoService::close_expired);
}

bool TalvoService::configure(const ServiceOptions& options, QString* error) {
    const QString file =
        feedsim_share_dir(QStringLiteral(LUMARIS_FEEDSIM_DATA_DIR), QStringLiteral("data")) +
        QStringLiteral("/talvo_bulletins.jsonl");
    QFile f(file);
    // Files above 4 MiB are refused the same way as unreadable ones.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxBulletinFileBytes) {
        *error = QStringLiteral("cannot read %1").arg(file);
        return false;
    }
    // Times are relative to the start, so the snapshot looks current.
    const QByteArray text = expand_placeholders(
        f.readAll(), options.started.isValid() ? options.started : QDateTime::currentDateTimeUtc());
    int line_no = 0;
    for (const QByteArray& line : text.split('\n')) {
        ++line_no;
        const QByteArray trimmed = line.trimmed();
        // Blank lines and lines starting with # are skipped, but line_no still counts them, so
        // errors name the real line.
        if (trimmed.isEmpty() || trimmed.startsWith('#')) {
            continue;
        }
        const QJsonObject frame = QJsonDocument::fromJson(trimmed).object();
        // A line that is not an object with a non-empty Data object and a source or type, or one
        // that names a 201st sub-source, stops configuration with the file and line.
        if (!keep(frame)) {
            *error = QStringLiteral("%1:%2: not a Talvo bulletin").arg(file).arg(line_no);
            return false;
        }
    }
    // An interval of zero or less leaves the heartbeat off; "talvo heartbeat" can start it later.
    if (options.talvo_heartbeat_ms > 0) {
        heartbeat_.start(options.talvo_heartbeat_ms);
    }
    return true;
}

bool TalvoService::keep(const QJsonObject& frame) {
    const QString name = sub_source_of(frame);
    const QJsonValue data = frame.value(QStringLiteral("Data"));
    if (name.isEmpty() || !data.isObject() || data.toObject().isEmpty()) {
        return false;
    }
    // Only a new sub-source counts against the limit of 200; later bulletins for a known one are
    // always kept.
    if (!latest_.contains(name)) {
        if (order_.size() >= kMaxSubSources) {
            return false;
        }
        order_ << name;
    }
    latest_.insert(name, data.toObject());
    QList<QJsonObject>& list = lists_[name];
    // The newest bulletin goes first and the oldest drops off past 50, so each list runs from
    // newest to oldest.
    list.prepend(data.toObject());
    if (list.size() > kMaxListLength) {
        list.removeLast();
    }
    return true;
}

QByteArray TalvoService::snapshot() const {
    // Written by hand: a QJsonObject would sort the members, the service sends them in its
    // own order with the type first.
    QByteArray out = R"({"type":"all")";
    for (const QString& name : order_) {
        const QJsonObject bulletin = latest_.value(name);
        out += ",\"source:" + name.toUtf8() + "\":" +
               compact(QJsonObject{{QStringLiteral("Data"), bulletin},
                                   {QStringLiteral("md5"), md5_of(bulletin)}});
    }
    return out + '}';
}

QList<QByteArray> TalvoService::history_lists() const {
    QList<QByteArray> frames;
    for (const QString& name : order_) {
        QJsonArray data;
        // lists_ already holds bulletins newest first, so the Data array keeps that order; its md5
        // covers the compact array.
        for (const QJsonObject& b : lists_.value(name)) {
            data.append(b);
        }
        frames << compact(QJsonObject{
            {QStringLiteral("type"), list_type(name)},
            {QStringLiteral("Data"), data},
            {QStringLiteral("md5"),
             QString::fromLatin1(
                 QCryptographicHash::hash(compact(data), QCryptographicHash::Md5).toHex())}});
    }
    return frames;
}

// Returns 0 to admit and 401 to refuse, and paths other than /all are always admitted. On /all the
// key query item must have a non-negative expiry in the token book at this moment.
int TalvoService::handshake_refusal(const QString& path, const QUrlQuery& query) const {
    if (path != kAllPath) {
        return 0;
    }
    const QString key = query.queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
    const bool current =
        talvo_token_book().access_expiry(key, QDateTime::currentMSecsSinceEpoch()) >= 0;
    if (!current) {
        log_event(QStringLiteral("talvo:/all: handshake without a current access token (%1)")
                      .arg(key.isEmpty() ? QStringLiteral("no key") : QStringLiteral("stale key")));
    }
    return current ? 0 : 401;
}

void TalvoService::on_client_connected(const QString& /*path*/, QWebSocket* client) {
    // The service forgets a client by disconnecting from it, so connections made here
    // cannot be relied on: QPointer tells when a client is gone.
    admitted_.removeIf([](const Admitted& a) { return a.ws.isNull(); });
    // The key is kept so that close_expired() can check the same token later.
    admitted_.append(Admitted{
        client,
        QUrlQuery(client->requestUrl()).queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded)});
    send_to(client, snapshot());
}

void TalvoService::on_client_text(const QString& path, QWebSocket* client, const QString& text) {
    const QString trimmed = text.trimmed();
    // alllist must match exactly, while ping is matched without regard to case.
    if (trimmed == QLatin1String("alllist")) {
        const QList<QByteArray> lists = history_lists();
        for (const QByteArray& frame : lists) {
            send_to(client, frame);
        }
        log_event(QStringLiteral("%1: alllist answered with %2 list(s)")
                      .arg(endpoint(path))
                      .arg(lists.size()));
        return;
    }
    if (trimmed.compare(QLatin1String("ping"), Qt::CaseInsensitive) == 0) {
        send_to(client, QByteArrayLiteral(R"({"type":"pong"})"));
        return;
    }
    log_event(QStringLiteral("%1: client text ignored").arg(endpoint(path)));
}

void TalvoService::on_published(const QString& path, const QByteArray& payload) {
    if (path != kAllPath) {
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    // A batch is an array of frames; list and control frames are not bulletins to keep.
    const QJsonArray frames = doc.isArray() ? doc.array() : QJsonArray{doc.object()};
    for (const QJsonValue& v : frames) {
        const QJsonObject frame = v.toObject();
        const QString type = frame.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("all") || type.endsWith(QLatin1String("_response")) ||
            type == QLatin1String("heartbeat")) {
            continue;
        }
        // keep()'s result is ignored, so a frame without a source or Data is dropped silently.
        keep(frame);
    }
}

void TalvoService::close_expired() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<QPointer<QWebSocket>> expired;
    // Disconnected or deleted clients are only dropped. Clients whose token has lapsed are dropped
    // and collected, and are closed after the pass.
    admitted_.removeIf([&](const Admitted& a) {
        if (a.ws.isNull() || a.ws->state() != QAbstractSocket::ConnectedState) {
            return true;
        }
        if (talvo_token_book().access_expiry(a.token, now) < 0) {
            expired << a.ws;
            return true;
        }
        return false;
    });
    for (const QPointer<QWebSocket>& ws : expired) {
        if (ws) {
            log_event(QStringLiteral("talvo:/all: access token expired, connection closed"));
            // The close uses the policy-violation code with the reason "token expired".
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("token expired"));
        }
    }
}

QString TalvoService::command_help() const {
    return QStringLiteral("talvo close-expired on|off | talvo heartbeat MS");
}

bool TalvoService::command(const QString& rest, QString* answer) {
    const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (args.size() == 2 && args.at(0) == QLatin1String("close-expired") &&
        (args.at(1) == QLatin1String("on") || args.at(1) == QLatin1String("off"))) {
        // Turning it on starts a check every 250 ms; turning it off stops the checks, and
        // connections with lapsed tokens then stay open.
        close_expired_ = args.at(1) == QLatin1String("on");
        if (close_expired_) {
            expiry_check_.start();
        } else {
            expiry_check_.stop();
        }
        *answer = QStringLiteral("close-expired ") + args.at(1);
        return true;
    }
    if (args.size() == 2 && args.at(0) == QLatin1String("heartbeat")) {
        bool ok = false;
        const int ms = args.at(1).toInt(&ok);
        // 0 stops the heartbeat and a positive value restarts it at that interval; negative or
        // non-numeric values get the usage answer.
        if (ok && ms >= 0) {
            if (ms > 0) {
                heartbeat_.start(ms);
            } else {
                heartbeat_.stop();
            }
            *answer = QStringLiteral("heartbeat %1").arg(ms);
            return true;
        }
    }
    *answer = QStringLiteral("usage: ") + command_help();
    return false;
}

bool TalvoService::store(const QString& path, const QByteArray& json, QString* error) {
    if (path == kAllPath) {
        // A bulletin for the next snapshot and lists, sent to nobody now.
        if (!keep(QJsonDocument::fromJson(json).object())) {
            *error = QStringLiteral(R"(a Talvo bulletin is {"source": SHORT, "Data": {...}})");
            return false;
        }
        return true;
    }
    // Any other path is refused; only /all and the typhoon path take stored data.
    if (path != kTyphoonPath) {
        *error = QStringLiteral("store the typhoon on talvo:%1").arg(kTyphoonPath);
        return false;
    }
    // Stored as given, without checking that it is JSON, and every later GET of the typhoon path
    // returns it.
    typhoon_ = json;
    log_event(QStringLiteral("talvo: typhoon answer is now %1")
                  .arg(printable(QString::fromUtf8(json), 80)));
    return true;
}

HttpReply TalvoService::on_http_get(const QString& path, const QUrlQuery& query) {
    if (path != kTyphoonPath) {
        return SimulatedService::on_http_get(path, query);
    }
    return HttpReply{200, "application/json; charset=utf-8", typhoon_};
}

QByteArray TalvoService::sample_frame(const QString& path) const {
    if (path == kAllPath) {
        // With no sub-sources the name is empty and Data is an empty object.
        const QString name = order_.value(0);
        return compact(QJsonObject{{QStringLiteral("type"), name},
                                   {QStringLiteral("source"), name},
                                   {QStringLiteral("Data"), latest_.value(name)}});
    }
    // Other paths get the fixed typhoon sample, with placeholders filled from the current time.
    return expand_placeholders(kSample, QDateTime::currentDateTimeUtc());
}

}  // namespace lumaris::feedsim
