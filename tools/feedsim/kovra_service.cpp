/*
 * Simulates the Kovra aggregate feed on one WebSocket path, /all. latest_ holds the current data
 * per sub-source: configure loads it from a fixture, and every published or stored update frame
 * replaces that source's entry. A new client gets the public snapshot at once. An auth frame is
 * answered according to the configured auth mode; on success the client joins authenticated_ and
 * receives the full snapshot. delivers_to consults that set, so update frames of non-public
 * sources reach only authenticated clients, while HTTP GETs are served from fixtures.
 */
#include "kovra_service.h"

#include "fixture_data.h"
#include "output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

namespace lumaris::feedsim {

namespace {

const QString kAllPath = QStringLiteral("/all");
const QString kIconPath = QStringLiteral("/we/img/alarm_icon.php");

// What the service sends without a key.
const QStringList kPublicSources = {QStringLiteral("cea"), QStringLiteral("cenc"),
                                    QStringLiteral("weatheralarm")};

// Compact serialisation keeps every frame on a single line of text, with no indentation or
// newlines.
QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Unparsable text, arrays and scalars all become an empty object, so callers only check fields and
// a missing "type" simply fails their comparison.
QJsonObject object_of(const QByteArray& payload) {
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    return doc.isObject() ? doc.object() : QJsonObject();
}

}  // namespace

// Registers /all as the only WebSocket path, and the icon path plus the fixture paths as HTTP
// paths. The heartbeat timer is only connected here; configure decides whether it ever starts.
KovraService::KovraService(QObject* parent)
    : SimulatedService(QStringLiteral("kovra"), {kAllPath},
                       QStringList{kIconPath} + fixture_http_paths(), parent) {
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
        broadcast(kAllPath, QByteArrayLiteral(R"({"type":"heartbeat"})"), false, true);
    });
}

bool KovraService::configure(const ServiceOptions& options, QString* error) {
    // Any fixture that does not yield a JSON object makes configuration fail.
    const QJsonValue fixture = load_fixture(QStringLiteral("kovra/initial_all.json"), error);
    if (!fixture.isObject()) {
        return false;
    }
    latest_ = fixture.toObject();
    // The fixture is a whole initial_all frame; dropping its "type" leaves only sub-source entries
    // in latest_, and snapshot() puts the type back.
    latest_.remove(QStringLiteral("type"));
    app_id_ = options.kovra_app_id;
    key_ = options.kovra_key;
    auth_mode_ = options.kovra_auth_mode;
    // Unknown modes are rejected here, so answer_auth only ever sees these four values and treats
    // everything except silent, snapshot-first and bare-error as plain answering.
    if (!QStringList{QStringLiteral("answer"), QStringLiteral("silent"),
                     QStringLiteral("bare-error"), QStringLiteral("snapshot-first")}
             .contains(auth_mode_)) {
        *error = QStringLiteral("kovra: unknown auth mode %1").arg(auth_mode_);
        return false;
    }
    // An interval of 0 leaves the timer stopped, so no heartbeats are sent at all.
    if (options.kovra_heartbeat_ms > 0) {
        heartbeat_.start(options.kovra_heartbeat_ms);
    }
    return true;
}

QJsonObject KovraService::endpoints_entry() const {
    // The domain only names the service; both of its hosts are this port.
    return QJsonObject{{QStringLiteral("domain"), QStringLiteral("kovra.feedsim.invalid")},
                       {QStringLiteral("ws_host"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("api_host"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("port"), static_cast<int>(port())},
                       {QStringLiteral("scheme"), QStringLiteral("ws")},
                       {QStringLiteral("app_id"), app_id_}};
}

// With full set, every sub-source is copied; otherwise only the public ones. Example: latest_
// holding cea, cenc and one keyed source gives a reduced snapshot of type, cea and cenc.
QByteArray KovraService::snapshot(bool full) const {
    QJsonObject out{{QStringLiteral("type"), QStringLiteral("initial_all")}};
    for (auto it = latest_.begin(); it != latest_.end(); ++it) {
        if (full || kPublicSources.contains(it.key())) {
            out.insert(it.key(), it.value());
        }
    }
    return with_base(compact(out));
}

void KovraService::on_client_connected(const QString& /*path*/, QWebSocket* client) {
    // Removing the client on destruction keeps a later socket at the same address from inheriting
    // an old authentication.
    connect(client, &QObject::destroyed, this, [this, client] { authenticated_.remove(client); });
    send_to(client, snapshot(false));
}

void KovraService::on_client_text(const QString& path, QWebSocket* client, const QString& text) {
    const QString trimmed = text.trimmed();
    // The ping check runs on trimmed text and ignores case, so " PING\n" also gets the plain-text
    // "pong", which is not JSON.
    if (trimmed.compare(QLatin1String("ping"), Qt::CaseInsensitive) == 0) {
        send_to(client, QByteArrayLiteral("pong"));
        return;
    }
    const QJsonObject frame = object_of(trimmed.toUtf8());
    // Any text that is neither ping nor an auth object, including invalid JSON, is only logged.
    if (frame.value(QStringLiteral("type")).toString() != QLatin1String("auth")) {
        log_event(QStringLiteral("%1: client text ignored").arg(endpoint(path)));
        return;
    }
    answer_auth(client, frame);
}

void KovraService::answer_auth(QWebSocket* client, const QJsonObject& frame) {
    // Silent mode sends nothing and leaves the client's authenticated state as it was.
    if (auth_mode_ == QLatin1String("silent")) {
        log_event(QStringLiteral("kovra: auth left unanswered"));
        return;
    }
    // In snapshot-first mode the public snapshot precedes the auth answer, whether the auth then
    // succeeds or fails.
    if (auth_mode_ == QLatin1String("snapshot-first")) {
        send_to(client, snapshot(false));
    }
    // An empty configured key never matches, so no frame can authenticate when the simulator was
    // given an empty key.
    const bool valid = frame.value(QStringLiteral("appId")).toString() == app_id_ &&
                       frame.value(QStringLiteral("key")).toString() == key_ && !key_.isEmpty();
    if (!valid) {
        // A failed auth revokes an earlier success on the same socket.
        authenticated_.remove(client);
        send_to(client,
                auth_mode_ == QLatin1String("bare-error")
                    ? QByteArrayLiteral(R"({"type":"error"})")
                    : compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                                          {QStringLiteral("message"),
                                           QStringLiteral("鉴权失败：API Key 或 AppId 无效")}}));
        return;
    }
    authenticated_.insert(client);
    send_to(client, compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("auth_success")},
                                        {QStringLiteral("message"),
                                         QStringLiteral("鉴权成功，已接入完整数据流。")}}));
    // The full snapshot follows the success frame, so the client sees the answer before the data.
    send_to(client, snapshot(true));
}

bool KovraService::delivers_to(const QString& /*path*/, const QWebSocket* client,
                               const QByteArray& payload) const {
    const QJsonObject frame = object_of(payload);
    // Heartbeats, snapshots, errors and any frame other than an update reach every client.
    if (frame.value(QStringLiteral("type")).toString() != QLatin1String("update")) {
        return true;
    }
    return kPublicSources.contains(frame.value(QStringLiteral("source")).toString()) ||
           authenticated_.contains(client);
}

// Only update frames naming a source and carrying Data are kept; the entry is replaced by just
// {"Data": ...}, dropping the frame's other fields.
void KovraService::keep(const QJsonObject& frame) {
    const QString source = frame.value(QStringLiteral("source")).toString();
    if (frame.value(QStringLiteral("type")).toString() == QLatin1String("update") &&
        !source.isEmpty() && frame.contains(QStringLiteral("Data"))) {
        latest_.insert(source,
                       QJsonObject{{QStringLiteral("Data"), frame.value(QStringLiteral("Data"))}});
    }
}

void KovraService::on_published(const QString& /*path*/, const QByteArray& payload) {
    keep(object_of(payload));
}

bool KovraService::store(const QString& /*path*/, const QByteArray& json, QString* error) {
    const QJsonObject frame = object_of(with_base(json));
    if (frame.value(QStringLiteral("type")).toString() != QLatin1String("update") ||
        frame.value(QStringLiteral("source")).toString().isEmpty()) {
        *error = QStringLiteral("a Kovra bulletin is an update frame with source and Data");
        return false;
    }
    keep(frame);
    return true;
}

HttpReply KovraService::on_http_get(const QString& path, const QUrlQuery& query) {
    // Any non-empty type value gets the same logo fixture; the value itself is not looked at.
    if (path == kIconPath) {
        const QString type = query.queryItemValue(QStringLiteral("type"));
        if (type.isEmpty()) {
            return HttpReply{400, "text/plain; charset=utf-8", "type missing\n"};
        }
        return *fixture_http_reply(QStringLiteral("/images/logo/icon.png"));
    }
    if (std::optional<HttpReply> reply = fixture_http_reply(path)) {
        return *reply;
    }
    // Paths that are neither the icon nor a fixture fall through to the generic service answer.
    return SimulatedService::on_http_get(path, query);
}

// The sample is an update for cenc carrying that source's current Data, so it looks like a real
// public bulletin.
QByteArray KovraService::sample_frame(const QString& /*path*/) const {
    return compact(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("update")},
        {QStringLiteral("source"), QStringLiteral("cenc")},
        {QStringLiteral("Data"),
         latest_.value(QStringLiteral("cenc")).toObject().value(QStringLiteral("Data"))}});
}

}  // namespace lumaris::feedsim
