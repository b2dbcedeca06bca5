/*
 * Runs the simulator. It starts the chosen services, can write an endpoints file that points a
 * client at them, and then answers one command per input line with "ok", "error" or "event" lines.
 * Typed commands and scenario lines both become Actions: resolve turns each target into a service
 * plus paths, and perform applies the action. Replays run as Player objects, kept in players_ by
 * id and removed when they emit finished. wait-client requests wait in waits_ and are rechecked on
 * every new connection and on a 50 ms timer. watch echoes service signals as event lines.
 */
#include "simulator.h"

#include "output.h"
#include "placeholders.h"
#include "services.h"
#include "stdin_reader.h"
#include "tls.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>

namespace lumaris::feedsim {

namespace {

// Polling interval for pending wait-client requests. Connections trigger a check directly, so this
// mostly bounds how late a timeout is reported.
constexpr int kWaitCheckMs = 50;
// start_play refuses a new replay once this many are running.
constexpr int kMaxPlayers = 64;
// A base endpoints file larger than 1 MiB is refused before any of it is read.
constexpr qint64 kMaxEndpointsBaseBytes = 1024 * 1024;

// Kinds that act on open WebSocket connections. resolve rejects an explicit HTTP path for these.
bool needs_websocket_path(ActionKind kind) {
    return kind == ActionKind::Send || kind == ActionKind::Close || kind == ActionKind::Oversized ||
           kind == ActionKind::WaitClient;
}

// Kinds that act on every path of a service when the target names only the service.
bool covers_whole_service(ActionKind kind) {
    return kind == ActionKind::Refuse || kind == ActionKind::Accept || kind == ActionKind::Stall ||
           kind == ActionKind::Resume;
}

}  // namespace

// The timer is connected here but not started; check_waits starts it only while waits are pending.
Simulator::Simulator(SimulatorOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    wait_timer_.setInterval(kWaitCheckMs);
    connect(&wait_timer_, &QTimer::timeout, this, &Simulator::check_waits);
}

// Players and services are both QObject children of this simulator. Deleting them explicitly,
// players first, fixes the order, and each deletion also removes the child from the parent's list.
Simulator::~Simulator() {
    qDeleteAll(players_);
    players_.clear();
    qDeleteAll(services_);
    services_.clear();
}

QString Simulator::command_summary() {
    return QStringLiteral(
        "play FILE [wait] [speed=X] | stop [ID|all] | send EP JSON | raw EP TEXT | "
        "store EP JSON | close EP CODE [REASON] | refuse TARGET STATUS [COUNT|all] "
        "[RETRY_AFTER] [keep-alive] | accept TARGET | stall TARGET | resume TARGET | "
        "malformed EP [truncated|notjson|control|binary] | oversized EP BYTES [binary] | "
        "drop EP | wait-client EP [COUNT] [TIMEOUT_MS] | body EP TEXT | slow EP MS [trickle] | "
        "content-type EP TYPE|none|default | redirect EP URL|EP|off [COUNT|all] | "
        "oversized-body EP BYTES|endless [length|nolength|chunked] | stats EP | "
        "SERVICE COMMAND... | status | help | quit");
}

// Each service signal becomes exactly one event line. A new connection also re-runs check_waits,
// so a wait-client request is answered at once instead of on the next timer tick.
void Simulator::watch(SimulatedService* service) {
    connect(
        service, &SimulatedService::client_connected, this,
        [this](const QString& endpoint, int count) {
            write_line(QStringLiteral("event connected %1 clients=%2").arg(endpoint).arg(count));
            check_waits();
        });
    connect(service, &SimulatedService::client_disconnected, this,
            [](const QString& endpoint, int count, int code) {
                write_line(QStringLiteral("event disconnected %1 clients=%2 code=%3")
                               .arg(endpoint)
                               .arg(count)
                               .arg(code));
            });
    connect(
        service, &SimulatedService::text_received, this,
        [](const QString& endpoint, const QString& text) {
            write_line(QStringLiteral("event received %1 %2").arg(endpoint, printable(text, 200)));
        });
    connect(service, &SimulatedService::handshake_refused, this,
            [](const QString& endpoint, int status) {
                write_line(QStringLiteral("event refused %1 %2").arg(endpoint).arg(status));
            });
    connect(service, &SimulatedService::request_answered, this,
            [](const QString& endpoint, int status) {
                write_line(QStringLiteral("event http %1 %2").arg(endpoint).arg(status));
            });
}

// Every requested name is checked before anything is created, so an unknown name fails before any
// socket opens. An empty services option means every registry row. On any failure the caller gets
// false and a message in *error.
bool Simulator::start(QString* error) {
    const QStringList known = service_names();
    const QStringList wanted = options_.services.isEmpty() ? known : options_.services;
    for (const QString& name : wanted) {
        if (!known.contains(name)) {
            *error = QStringLiteral("unknown service '%1' (known: %2)")
                         .arg(name, known.join(QStringLiteral(", ")));
            return false;
        }
    }
    // TLS settings are loaded once and shared by every service.
    QSslConfiguration tls;
    if (options_.service.tls && !load_tls_configuration(&tls, error)) {
        return false;
    }
    // A --port entry for a service that is not running is an error rather than being silently
    // ignored.
    for (auto it = options_.ports.cbegin(); it != options_.ports.cend(); ++it) {
        if (!wanted.contains(it.key())) {
            *error = QStringLiteral("--port names '%1', which is not simulated").arg(it.key());
            return false;
        }
    }
    for (const ServiceInfo& info : service_registry()) {
        if (!wanted.contains(info.name)) {
            continue;
        }
        // The service is appended to services_ before configure and listen. If either fails, the
        // destructor still deletes it.
        SimulatedService* service = info.make(this);
        services_ << service;
        watch(service);
        if (options_.service.tls) {
            service->use_tls(tls);
        }
        if (!service->configure(options_.service, error) ||
            !service->listen(options_.ports.value(info.name, 0), error)) {
            return false;
        }
    }
    // The endpoints file is written only after every service is listening, so the entries can
    // carry the ports in use.
    if (!options_.endpoints_file.isEmpty() && !write_endpoints(error)) {
        return false;
    }
    // Startup replays all share the same wait and speed options; the first replay that fails
    // aborts start.
    for (const QString& file : options_.play) {
        QString result;
        if (!start_play(file, options_.play_wait, options_.play_speed, &result)) {
            *error = result;
            return false;
        }
    }

    // Produces a line such as "ready wolfx=8443 endpoints=/tmp/e.json": one name=port per running
    // service, then the absolute endpoints path if one was written.
    QStringList ready{QStringLiteral("ready")};
    for (const SimulatedService* s : services_) {
        ready << QStringLiteral("%1=%2").arg(s->name()).arg(s->port());
    }
    if (!options_.endpoints_file.isEmpty()) {
        ready << QStringLiteral("endpoints=") +
                     QFileInfo(options_.endpoints_file).absoluteFilePath();
    }
    write_line(ready.join(QLatin1Char(' ')));
    return true;
}

// With a base file, its whole root is kept and only its "services" object is merged into. Without
// one, a skeleton is built: every deployment key with an empty host plus three empty root strings.
// Each running service then adds its own entry and any extra keys, and may edit the root.
// QSaveFile writes to a temporary file and replaces the target only on commit.
bool Simulator::write_endpoints(QString* error) const {
    QJsonObject root;
    QJsonObject services;
    if (!options_.endpoints_base.isEmpty()) {
        QFile f(options_.endpoints_base);
        // The size is checked after opening. isOpen tells a too-large file apart from an open
        // failure in the message.
        if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxEndpointsBaseBytes) {
            *error = QStringLiteral("cannot read %1: %2")
                         .arg(options_.endpoints_base,
                              f.isOpen() ? QStringLiteral("too large") : f.errorString());
            return false;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
        if (!doc.isObject()) {
            *error = QStringLiteral("%1 is not a JSON object").arg(options_.endpoints_base);
            return false;
        }
        root = doc.object();
        // A missing or non-object "services" member yields an empty object, so only the simulated
        // services will appear.
        services = root.value(QStringLiteral("services")).toObject();
    } else {
        // Services the simulator does not stand in for get an empty host: never dialled.
        for (const auto& [key, member] : deployment_service_keys()) {
            services.insert(key, QJsonObject{{member, QString()}});
        }
        root.insert(QStringLiteral("auto_update_manifest_url"), QString());
        root.insert(QStringLiteral("whews_cea_app_id"), QString());
        root.insert(QStringLiteral("whews_cea_app_secret"), QString());
    }
    for (const SimulatedService* s : services_) {
        const QJsonObject entry = s->endpoints_entry();
        // An empty entry leaves the base or skeleton entry for that key untouched.
        if (!entry.isEmpty()) {
            services.insert(s->name(), entry);
        }
        const QJsonObject extra = s->extra_endpoints_entries();
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            services.insert(it.key(), it.value());
        }
        s->add_endpoints_root(root);
    }
    root.insert(QStringLiteral("_comment"),
                QStringLiteral("Written by lumaris-feedsim: the simulated services listen on "
                               "127.0.0.1. Point the bar at this file with "
                               "LUMARIS_ENDPOINTS_FILE."));
    // Inserted last, so the merged object replaces the "services" member copied from the base
    // root.
    root.insert(QStringLiteral("services"), services);

    QSaveFile out(options_.endpoints_file);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(QJsonDocument(root).toJson(QJsonDocument::Indented)) < 0 || !out.commit()) {
        *error =
            QStringLiteral("cannot write %1: %2").arg(options_.endpoints_file, out.errorString());
        return false;
    }
    log_event(QStringLiteral("endpoints written to %1").arg(options_.endpoints_file));
    return true;
}

// ---------------------------------------------------------------- targets

std::optional<Simulator::Target> Simulator::resolve(const QString& target, ActionKind kind,
                                                    QString* error) const {
    // A target has one of two forms. The first is a URL whose port picks the service and whose
    // path picks the endpoint; its scheme and host are ignored. The second is "name" or
    // "name:path": for example "wolfx" gives the name "wolfx" and an empty path.
    QString service_name;
    QString path;
    SimulatedService* service = nullptr;
    if (target.contains(QLatin1String("://"))) {
        // A URL the client used: the port names the service.
        const QUrl url(target);
        for (SimulatedService* s : services_) {
            // An invalid URL matches no service. If two services reported the same port, the later
            // one in services_ would win.
            if (url.isValid() && url.port() == s->port()) {
                service = s;
            }
        }
        if (service == nullptr) {
            *error = QStringLiteral("no simulated service at '%1'").arg(target);
            return std::nullopt;
        }
        path = url.path();
    } else {
        const qsizetype colon = target.indexOf(QLatin1Char(':'));
        service_name = colon < 0 ? target : target.left(colon);
        path = colon < 0 ? QString() : target.mid(colon + 1);
        for (SimulatedService* s : services_) {
            if (s->name() == service_name) {
                service = s;
            }
        }
        if (service == nullptr) {
            QStringList names;
            for (const SimulatedService* s : services_) {
                names << s->name();
            }
            *error = QStringLiteral("unknown service '%1' (running: %2)")
                         .arg(service_name, names.join(QStringLiteral(", ")));
            return std::nullopt;
        }
    }
    Target t{service, {}};
    // With no path, refuse, accept, stall and resume cover every path of the service. All other
    // kinds use the first WebSocket path, or the first HTTP path if the service has no WebSocket
    // paths.
    if (path.isEmpty()) {
        const QString main_path = service->ws_paths().isEmpty() ? service->http_paths().value(0)
                                                                : service->ws_paths().value(0);
        t.paths = covers_whole_service(kind) ? service->paths() : QStringList{main_path};
        return t;
    }
    if (!service->has_path(path)) {
        *error = QStringLiteral("%1 has no endpoint %2 (endpoints: %3)")
                     .arg(service->name(), path, service->paths().join(QStringLiteral(", ")));
        return std::nullopt;
    }
    // This check applies only to an explicitly named path.
    if (needs_websocket_path(kind) && !service->is_ws_path(path)) {
        *error = QStringLiteral("%1 is not a WebSocket endpoint").arg(service->endpoint(path));
        return std::nullopt;
    }
    t.paths = {path};
    return t;
}

// Passed to the scenario loader, so a scenario line with a bad target fails the play command at
// load time rather than during the replay.
bool Simulator::check_target(const Action& action, QString* error) const {
    return resolve(action.target, action.kind, error).has_value();
}

// Resolves as a Send, so a bare service name maps to its main path. A URL and the equivalent name
// form give the same string. A target that does not resolve is returned unchanged.
QString Simulator::canonical_endpoint(const QString& target) const {
    QString ignored;
    const std::optional<Target> t = resolve(target, ActionKind::Send, &ignored);
    return t ? t->service->endpoint(t->paths.value(0)) : target;
}

// Returns -1 when the target no longer resolves. WaitClient is not a whole-service kind, so a bare
// name counts only the main path.
int Simulator::clients(const QString& target) const {
    QString ignored;
    const std::optional<Target> t = resolve(target, ActionKind::WaitClient, &ignored);
    if (!t) {
        return -1;
    }
    int n = 0;
    for (const QString& path : t->paths) {
        n += t->service->client_count(path);
    }
    return n;
}

// ---------------------------------------------------------------- actions

bool Simulator::perform(const Action& a, const QDateTime& base, QString* result) {
    // base is the time that placeholders in payloads expand against. Single-path kinds act on the
    // first resolved path. The four whole-service kinds loop over every resolved path and report
    // them comma-joined in all.
    QString error;
    const std::optional<Target> t = resolve(a.target, a.kind, &error);
    if (!t) {
        *result = error;
        return false;
    }
    SimulatedService* s = t->service;
    const QString& path = t->paths.value(0);
    const QString ep = s->endpoint(path);
    // Gives, for example, "clients=2" or "clients=2 stalled" when that path is stalled.
    auto clients_text = [s, &path](int n) -> QString {
        return QStringLiteral("clients=%1").arg(n) +
               (s->stalled(path) ? QStringLiteral(" stalled") : QString());
    };
    QStringList endpoints;
    for (const QString& p : t->paths) {
        endpoints << s->endpoint(p);
    }
    const QString all = endpoints.join(QLatin1Char(','));

    switch (a.kind) {
        case ActionKind::Send: {
            // The value publish returns is reported as the client count.
            const int n = s->publish(path, expand_placeholders(a.payload, base), a.binary);
            *result = ep + QLatin1Char(' ') + clients_text(n);
            return true;
        }
        case ActionKind::Store:
            if (!s->store(path, expand_placeholders(a.payload, base), &error)) {
                *result = error;
                return false;
            }
            *result = ep;
            return true;
        case ActionKind::Close: {
            const int n = s->close_clients(path, a.code, a.reason);
            *result = ep + QStringLiteral(" clients=%1 code=%2").arg(n).arg(a.code);
            return true;
        }
        case ActionKind::Refuse:
            for (const QString& p : t->paths) {
                s->refuse(p, a.status, a.count, a.retry_after, a.keep_alive);
            }
            *result = all + QStringLiteral(" status=%1 count=%2%3")
                                .arg(a.status)
                                .arg(a.count < 0 ? QStringLiteral("all") : QString::number(a.count),
                                     a.keep_alive ? QStringLiteral(" keep-alive") : QString());
            return true;
        case ActionKind::Accept:
            for (const QString& p : t->paths) {
                s->accept(p);
            }
            *result = all;
            return true;
        case ActionKind::Stall:
            for (const QString& p : t->paths) {
                s->stall(p);
            }
            *result = all;
            return true;
        case ActionKind::Resume:
            for (const QString& p : t->paths) {
                s->resume(p);
            }
            *result = all;
            return true;
        case ActionKind::Malformed: {
            const int n = s->send_malformed(path, a.malformed);
            *result = ep + QLatin1Char(' ') + malformed_name(a.malformed) + QLatin1Char(' ') +
                      (s->is_ws_path(path) ? clients_text(n) : QStringLiteral("next-request"));
            return true;
        }
        case ActionKind::Oversized: {
            const int n = s->send_oversized(path, a.bytes, a.binary);
            *result = ep + QStringLiteral(" bytes=%1 ").arg(a.bytes) + clients_text(n);
            return true;
        }
        case ActionKind::Drop: {
            const int n = s->drop_clients(path);
            *result = ep + QLatin1Char(' ') +
                      (s->is_ws_path(path) ? QStringLiteral("clients=%1").arg(n)
                                           : QStringLiteral("next-request"));
            return true;
        }
        case ActionKind::WaitClient:
            *result = ep + QStringLiteral(" clients=%1").arg(s->client_count(path));
            return true;
    }
    // Reached only for a kind value outside the cases listed above.
    return false;
}

// ---------------------------------------------------------------- commands

void Simulator::handle_line(const QString& line) {
    // Blank lines and lines starting with '#' are skipped with no reply. The verb is
    // case-insensitive. Built-in verbs are tried first, then command_http, then the action verbs.
    // A verb that command_http handles never reaches action parsing.
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) {
        return;
    }
    log_event(QStringLiteral("command: %1").arg(printable(trimmed)));
    const auto [word, rest] = split_first(trimmed);
    const QString verb = word.toLower();
    if (verb == QLatin1String("help")) {
        write_line(QStringLiteral("ok help ") + command_summary());
    } else if (verb == QLatin1String("status")) {
        write_line(QStringLiteral("ok status ") + status_line());
    } else if (verb == QLatin1String("play")) {
        command_play(rest);
    } else if (verb == QLatin1String("stop")) {
        command_stop(rest);
    } else if (verb == QLatin1String("quit") || verb == QLatin1String("exit")) {
        write_line(QStringLiteral("ok quit"));
        Q_EMIT quit_requested();
    } else if (verb == QLatin1String("wait-client")) {
        command_wait_client(rest);
    } else if (command_http(verb, rest)) {
        // answered
    } else if (is_action_verb(verb)) {
        QString error;
        const std::optional<Action> action = action_from_command(verb, rest, &error);
        QString result;
        if (!action) {
            write_line(QStringLiteral("error %1 %2").arg(verb, error));
            log_event(QStringLiteral("%1 refused: %2").arg(verb, error));
        } else if (perform(*action, QDateTime::currentDateTimeUtc(), &result)) {
            write_line(QStringLiteral("ok %1 %2").arg(verb, result));
        } else {
            write_line(QStringLiteral("error %1 %2").arg(verb, result));
            log_event(QStringLiteral("%1 refused: %2").arg(verb, result));
        }
    } else {
        // The echoed verb is limited to 40 printable characters, so a long junk line cannot flood
        // the reply.
        write_line(QStringLiteral("error %1 unknown command (try help)").arg(printable(verb, 40)));
        log_event(QStringLiteral("unknown command '%1'").arg(printable(verb, 40)));
    }
}

// With keep_running, closing stdin leaves the services serving; only another quit request stops
// them.
void Simulator::input_ended() {
    if (options_.keep_running) {
        log_event(QStringLiteral("end of standard input; still running"));
        return;
    }
    log_event(QStringLiteral("end of standard input; stopping"));
    Q_EMIT quit_requested();
}

void Simulator::input_line_too_long() {
    log_event(QStringLiteral("command line longer than %1 bytes ignored")
                  .arg(StdinReader::kMaxLineBytes));
    // "-" takes the place of the verb, which was never read.
    write_line(QStringLiteral("error - line too long"));
}

// Search order: the name as an existing file; then "scenarios" beside the executable; then the
// build-time scenario directory. In each directory the name is tried as given and then with
// ".jsonl". For example, "quake" tries ".../scenarios/quake" and then ".../scenarios/quake.jsonl".
// If nothing matches, the name is returned unchanged.
QString Simulator::find_scenario(const QString& name) const {
    if (QFileInfo(name).isFile()) {
        return name;
    }
    const QStringList dirs = {
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("scenarios")),
        QStringLiteral(LUMARIS_FEEDSIM_SCENARIO_DIR)};
    for (const QString& dir : dirs) {
        for (const QString& candidate : QStringList{name, name + QStringLiteral(".jsonl")}) {
            const QString path = QDir(dir).filePath(candidate);
            if (QFileInfo(path).isFile()) {
                return path;
            }
        }
    }
    return name;  // reported as unreadable by the loader
}

bool Simulator::start_play(const QString& file, bool wait, double speed, QString* result) {
    if (players_.size() >= kMaxPlayers) {
        *result = QStringLiteral("too many replays running");
        return false;
    }
    // The test is written as a negation so that NaN also fails it. command_play sets -1 on a parse
    // error to land here.
    if (!(speed > 0 && speed <= 1000)) {
        *result = QStringLiteral("speed must be above 0 and at most 1000");
        return false;
    }
    QString error;
    std::optional<Scenario> scenario = load_scenario(
        find_scenario(file), [this](const Action& a, QString* why) { return check_target(a, why); },
        &error);
    if (!scenario) {
        *result = error;
        return false;
    }
    QString wait_target;
    // The replay waits on the first Send line's target, or on the first line's target when the
    // scenario has no Send.
    if (wait) {
        const ScenarioLine* first = &scenario->lines.first();
        for (const ScenarioLine& line : scenario->lines) {
            if (line.action.kind == ActionKind::Send) {
                first = &line;
                break;
            }
        }
        wait_target = canonical_endpoint(first->action.target);
    }
    // Ids only increase, so a finished replay's id is never reused within a run.
    const int id = next_play_id_++;
    const qsizetype lines = scenario->lines.size();
    const int skipped = scenario->skipped;
    auto* player = new Player(id, std::move(*scenario), speed, wait_target, this, this);
    players_.insert(id, player);
    connect(player, &Player::started, this,
            [](int pid) { write_line(QStringLiteral("event play-started %1").arg(pid)); });
    connect(player, &Player::finished, this, [this](int pid, bool stopped) {
        write_line(QStringLiteral("event %1 %2")
                       .arg(stopped ? QStringLiteral("play-stopped") : QStringLiteral("play-done"))
                       .arg(pid));
        // take returns null if the id is already gone. deleteLater is used because the player is
        // still inside its own finished emission.
        if (Player* p = players_.take(pid)) {
            p->deleteLater();
        }
    });
    *result = QStringLiteral("%1 lines=%2 skipped=%3").arg(id).arg(lines).arg(skipped) +
              (wait_target.isEmpty() ? QString() : QStringLiteral(" waiting=") + wait_target);
    // The answer goes out before the first frame: start on the next loop turn.
    QTimer::singleShot(0, player, &Player::start);
    return true;
}

// The file name may be double-quoted so it can contain spaces; quotes inside it cannot be escaped.
// The options that follow are "wait" and "speed=X", for example: play "my run" wait speed=2. Any
// other word rejects the whole command.
void Simulator::command_play(const QString& rest) {
    QString text = rest.trimmed();
    QString file;
    if (text.startsWith(QLatin1Char('"'))) {
        const qsizetype close = text.indexOf(QLatin1Char('"'), 1);
        if (close < 0) {
            write_line(QStringLiteral("error play unbalanced quote"));
            return;
        }
        file = text.mid(1, close - 1);
        text = text.mid(close + 1).trimmed();
    } else {
        std::tie(file, text) = split_first(text);
    }
    if (file.isEmpty()) {
        write_line(QStringLiteral("error play missing scenario file"));
        return;
    }
    bool wait = false;
    double speed = 1.0;
    for (const QString& opt :
         text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        if (opt == QLatin1String("wait")) {
            wait = true;
        } else if (opt.startsWith(QLatin1String("speed="))) {
            bool ok = false;
            // mid(6) skips the "speed=" prefix.
            speed = opt.mid(6).toDouble(&ok);
            if (!ok) {
                speed = -1;
            }
        } else {
            write_line(QStringLiteral("error play unknown option '%1'").arg(printable(opt, 40)));
            return;
        }
    }
    QString result;
    if (start_play(file, wait, speed, &result)) {
        write_line(QStringLiteral("ok play ") + result);
    } else {
        write_line(QStringLiteral("error play ") + result);
        log_event(QStringLiteral("play refused: %1").arg(result));
    }
}

// An empty argument or "all" stops every replay. The reply counts the ids that were asked to stop;
// each player leaves players_ later, when its finished signal fires.
void Simulator::command_stop(const QString& rest) {
    const QString arg = rest.trimmed();
    QList<int> ids;
    if (arg.isEmpty() || arg == QLatin1String("all")) {
        ids = players_.keys();
    } else {
        bool ok = false;
        const int id = arg.toInt(&ok);
        if (!ok || !players_.contains(id)) {
            write_line(QStringLiteral("error stop no replay '%1'").arg(printable(arg, 40)));
            return;
        }
        ids << id;
    }
    for (const int id : ids) {
        if (Player* p = players_.value(id)) {
            p->stop();  // its finished signal removes it
        }
    }
    write_line(QStringLiteral("ok stop %1").arg(ids.size()));
}

// The arguments are parsed by the shared action parser, so count and timeout follow the same rules
// as in scenarios. The target is resolved once here to fail early, and the canonical endpoint is
// stored for reply text. The raw target is re-resolved on every check, so the count stays live.
// The immediate check answers a wait that is already satisfied.
void Simulator::command_wait_client(const QString& rest) {
    QString error;
    const std::optional<Action> a =
        action_from_command(QStringLiteral("wait-client"), rest, &error);
    if (!a) {
        write_line(QStringLiteral("error wait-client ") + error);
        return;
    }
    if (!resolve(a->target, ActionKind::WaitClient, &error)) {
        write_line(QStringLiteral("error wait-client ") + error);
        return;
    }
    ClientWait w;
    w.target = a->target;
    w.endpoint = canonical_endpoint(a->target);
    w.count = a->count;
    w.timeout_ms = a->timeout_ms;
    w.clock.start();
    waits_ << w;
    check_waits();
}

// The index advances only when no entry is removed. A timeout of zero or less waits forever. For
// example, with count 2, one client connected and a 5000 ms timeout, the wait is rechecked every
// 50 ms and on each connection, and fails after about 5000 ms with "timeout clients=1". The timer
// runs only while waits are pending.
void Simulator::check_waits() {
    for (qsizetype i = 0; i < waits_.size();) {
        const ClientWait& w = waits_.at(i);
        const int n = clients(w.target);
        if (n >= w.count) {
            write_line(QStringLiteral("ok wait-client %1 clients=%2").arg(w.endpoint).arg(n));
            waits_.removeAt(i);
        } else if (w.timeout_ms > 0 && w.clock.elapsed() >= w.timeout_ms) {
            write_line(
                QStringLiteral("error wait-client %1 timeout clients=%2").arg(w.endpoint).arg(n));
            waits_.removeAt(i);
        } else {
            ++i;
        }
    }
    if (waits_.isEmpty()) {
        wait_timer_.stop();
    } else if (!wait_timer_.isActive()) {
        wait_timer_.start();
    }
}

// Parts come in this order: name=port for each service, then a client count per WebSocket
// endpoint, then each service's own status words, then stalled, refusing and playing. An empty
// list is shown as "-", so a quiet run ends with "stalled=- refusing=- playing=0".
QString Simulator::status_line() const {
    QStringList parts;
    QStringList stalled;
    QStringList refusing;
    for (const SimulatedService* s : services_) {
        parts << QStringLiteral("%1=%2").arg(s->name()).arg(s->port());
    }
    for (const SimulatedService* s : services_) {
        for (const QString& path : s->paths()) {
            if (s->is_ws_path(path)) {
                parts << QStringLiteral("%1=%2").arg(s->endpoint(path)).arg(s->client_count(path));
            }
            if (s->stalled(path)) {
                stalled << s->endpoint(path);
            }
            const QString refusal = s->refusal(path);
            if (!refusal.isEmpty()) {
                refusing << s->endpoint(path) + QLatin1Char('=') + refusal;
            }
        }
    }
    for (const SimulatedService* s : services_) {
        if (const QString words = s->status_words(); !words.isEmpty()) {
            parts << words;
        }
    }
    parts << QStringLiteral("stalled=") +
                 (stalled.isEmpty() ? QStringLiteral("-") : stalled.join(QLatin1Char(',')));
    parts << QStringLiteral("refusing=") +
                 (refusing.isEmpty() ? QStringLiteral("-") : refusing.join(QLatin1Char(',')));
    parts << QStringLiteral("playing=%1").arg(players_.size());
    return parts.join(QLatin1Char(' '));
}

}  // namespace lumaris::feedsim
