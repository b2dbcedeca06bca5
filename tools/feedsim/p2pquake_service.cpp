/*
 * Simulates a quake service's live WebSocket and its history endpoint. history_ holds bulletin
 * objects newest first, up to kHistoryCapacity. configure can fill it from a JSON file, and store
 * and frames published on the live path prepend to it through remember, which skips code-555 peer
 * counts. GET /v2/history filters by codes, skips offset matches and returns at most limit items.
 * A timer started by configure broadcasts the peer-count message.
 */
#include "p2pquake_service.h"

#include "output.h"
#include "placeholders.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace lumaris::feedsim {

namespace {

const QString kLivePath = QStringLiteral("/v2/ws");
const QString kHistoryPath = QStringLiteral("/v2/history");
// The history query defaults to 10 items; limit may be 1 to 100 and offset 0 to 1000.
constexpr int kDefaultLimit = 10;
constexpr int kMaxLimit = 100;
constexpr int kMaxOffset = 1000;
constexpr int kLivenessCode = 555;
// The size cap is checked before the file is read.
constexpr qint64 kMaxHistoryFileBytes = 16 * 1024 * 1024;

// Peer counts per area: the service's periodic 555 message.
const QByteArray kLivenessTemplate = QByteArrayLiteral(
    R"({"_id":"${uid}","areas":[{"id":10,"peer":3},{"id":25,"peer":5},{"id":100,"peer":12},)"
    R"({"id":250,"peer":40},{"id":270,"peer":21},{"id":275,"peer":17},{"id":300,"peer":33},)"
    R"({"id":301,"peer":9},{"id":350,"peer":28},{"id":400,"peer":6},{"id":550,"peer":19},)"
    R"({"id":600,"peer":11},{"id":700,"peer":4},{"id":900,"peer":8}],"code":555,)"
    R"("id":"${uid}","time":"${jst_ms}"})");

// An early warning as the service relays it, for the damaged-frame faults.
const QByteArray kSampleTemplate = QByteArrayLiteral(
    R"({"_id":"${uid}","areas":[{"arrivalTime":"${jst+4}","kindCode":"10","name":"石川県能登",)"
    R"("pref":"石川","scaleFrom":55,"scaleTo":60}],"cancelled":false,"code":556,)"
    R"("earthquake":{"arrivalTime":"${jst-4}","condition":"","hypocenter":{"depth":10,)"
    R"("latitude":37.5,"longitude":137.2,"magnitude":6.2,"name":"能登半島沖",)"
    R"("reduceName":"石川県"},"originTime":"${jst-6}"},"id":"${uid}",)"
    R"("issue":{"eventId":"${jst_id-6}","serial":"2","time":"${jst}"},"test":false,)"
    R"("time":"${jst_ms}"})");

// The message code, also when written as numeric text.
std::optional<int> code_of(const QJsonObject& item) {
    // A JSON number gives its integer part and a string is trimmed, so " 551 " gives 551. A
    // missing or non-numeric code gives nullopt.
    const QJsonValue v = item.value(QStringLiteral("code"));
    if (v.isDouble()) {
        return v.toInt();
    }
    bool ok = false;
    const int code = v.toString().trimmed().toInt(&ok);
    return ok ? std::optional<int>(code) : std::nullopt;
}

// Every rejected query is a 400 with {"error": what}.
HttpReply bad_request(const QString& what) {
    return HttpReply{
        400, "application/json; charset=utf-8",
        QJsonDocument(QJsonObject{{QStringLiteral("error"), what}}).toJson(QJsonDocument::Compact)};
}

}  // namespace

P2PQuakeService::P2PQuakeService(QObject* parent)
    : SimulatedService(QStringLiteral("p2pquake"), {kLivePath}, {kHistoryPath}, parent) {
    connect(&liveness_, &QTimer::timeout, this, &P2PQuakeService::send_liveness);
}

bool P2PQuakeService::configure(const ServiceOptions& options, QString* error) {
    if (options.p2pquake_liveness_ms > 0) {
        liveness_.start(options.p2pquake_liveness_ms);
    }
    // Without a file the history starts empty and configure still succeeds.
    if (options.p2pquake_history_file.isEmpty()) {
        return true;
    }
    QFile f(options.p2pquake_history_file);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(f.fileName(), f.errorString());
        return false;
    }
    if (f.size() > kMaxHistoryFileBytes) {
        *error = QStringLiteral("%1 is larger than %2 bytes")
                     .arg(f.fileName())
                     .arg(kMaxHistoryFileBytes);
        return false;
    }
    QJsonParseError perr{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(expand_placeholders(f.readAll(), options.started), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isArray()) {
        *error = QStringLiteral("%1: expected a JSON array of bulletins (%2)")
                     .arg(f.fileName(), perr.error != QJsonParseError::NoError
                                            ? perr.errorString()
                                            : QStringLiteral("not an array"));
        return false;
    }
    const QJsonArray items = doc.array();
    int index = 0;
    // Bad items are logged and skipped without failing the load. index counts every item, so the
    // fourth entry is reported as item 3. Items beyond the capacity are dropped silently; since
    // the file lists the newest first, the oldest are the ones lost.
    for (const QJsonValue& v : items) {
        QString why;
        if (!v.isObject()) {
            why = QStringLiteral("not an object");
        } else if (!code_of(v.toObject())) {
            why = QStringLiteral("no code");
        }
        if (!why.isEmpty()) {
            log_event(QStringLiteral("p2pquake: history item %1 skipped (%2)").arg(index).arg(why));
        } else if (history_.size() < kHistoryCapacity) {
            history_.append(v.toObject());  // the file lists the newest first, as answers do
        }
        ++index;
    }
    log_event(QStringLiteral("p2pquake: history holds %1 bulletin(s) from %2")
                  .arg(history_.size())
                  .arg(f.fileName()));
    return true;
}

// A bulletin without a code is an error, while 555 is accepted but not kept. New items go to the
// front and the oldest fall off the end past the capacity.
bool P2PQuakeService::remember(const QJsonObject& item, QString* error) {
    const std::optional<int> code = code_of(item);
    if (!code) {
        *error = QStringLiteral("a P2PQuake bulletin needs a code");
        return false;
    }
    if (*code == kLivenessCode) {
        return true;  // peer counts are not history worth answering
    }
    history_.prepend(item);
    while (history_.size() > kHistoryCapacity) {
        history_.removeLast();
    }
    return true;
}

bool P2PQuakeService::store(const QString& /*path*/, const QByteArray& json, QString* error) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) {
        *error = QStringLiteral("a P2PQuake bulletin is a JSON object");
        return false;
    }
    return remember(doc.object(), error);
}

void P2PQuakeService::on_published(const QString& path, const QByteArray& payload) {
    if (path != kLivePath) {
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    QString ignored;
    // Frames that are not objects or have no code are ignored quietly, and remember's error text
    // is thrown away.
    if (doc.isObject() && code_of(doc.object())) {
        remember(doc.object(), &ignored);
    }
}

HttpReply P2PQuakeService::on_http_get(const QString& path, const QUrlQuery& query) {
    if (path != kHistoryPath) {
        return SimulatedService::on_http_get(path, query);
    }
    QList<int> codes;
    // Each repeated `codes` value is parsed on its own, so codes=551&codes=556 works, but
    // codes=551,556 fails to parse and is a 400.
    for (const QString& text : query.allQueryItemValues(QStringLiteral("codes"))) {
        bool ok = false;
        const int code = text.toInt(&ok);
        if (!ok) {
            return bad_request(QStringLiteral("invalid codes"));
        }
        codes << code;
    }
    int limit = kDefaultLimit;
    if (query.hasQueryItem(QStringLiteral("limit"))) {
        bool ok = false;
        limit = query.queryItemValue(QStringLiteral("limit")).toInt(&ok);
        // limit=0 or limit=101 is rejected rather than clamped.
        if (!ok || limit < 1 || limit > kMaxLimit) {
            return bad_request(QStringLiteral("invalid limit"));
        }
    }
    int offset = 0;
    if (query.hasQueryItem(QStringLiteral("offset"))) {
        bool ok = false;
        offset = query.queryItemValue(QStringLiteral("offset")).toInt(&ok);
        if (!ok || offset < 0 || offset > kMaxOffset) {
            return bad_request(QStringLiteral("invalid offset"));
        }
    }
    QJsonArray out;
    int skipped = 0;
    // Matching items are counted toward the offset before any are returned. With codes 551, 556,
    // 551, 551 and the query codes=551&offset=1&limit=1, the first 551 is skipped and the second
    // is returned.
    for (const QJsonObject& item : history_) {
        if (!codes.isEmpty() && !codes.contains(code_of(item).value_or(-1))) {
            continue;
        }
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        out.append(item);
        if (out.size() >= limit) {
            break;
        }
    }
    // An empty array when nothing matches.
    return HttpReply{200, "application/json; charset=utf-8",
                     QJsonDocument(out).toJson(QJsonDocument::Compact)};
}

// The sample is built at the current UTC time, so its JST times sit a few seconds around now.
QByteArray P2PQuakeService::sample_frame(const QString& /*path*/) const {
    return expand_placeholders(kSampleTemplate, QDateTime::currentDateTimeUtc());
}

// Each liveness message gets its placeholders expanded at the current UTC time.
void P2PQuakeService::send_liveness() {
    broadcast(kLivePath, expand_placeholders(kLivenessTemplate, QDateTime::currentDateTimeUtc()),
              false, true);
}

}  // namespace lumaris::feedsim
