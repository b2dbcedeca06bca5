// lumaris-feedsim: stands in for the data services on loopback.
#include "output.h"
#include "services.h"
#include "simulator.h"
#include "stdin_reader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace lumaris::feedsim;

namespace {

// This text is only shown by --help; the commands, events and scenario format it lists are handled
// by Simulator through the lines StdinReader delivers.
const char* const kDescription = R"(
Stands in for the Lumaris data services on 127.0.0.1, one port per service, each serving
its WebSocket and HTTP endpoints at the paths the bar uses:
  p2pquake  ws /v2/ws (bulletins by code, 555 liveness)  http /v2/history
  wolfx     ws /all_eew, /cwa_eew (heartbeats, "ping", query_* commands)
  eqsc      http /jma_eew.json, /eqlistCENC.json, ... (the kinds), /intensityReportCENC.json?id=,
            /createRefreshToken/v1, /createAccessToken/v1 (bearer tokens checked)
  talvo     ws /all?key= (access token checked; snapshot, "alllist" history lists,
            bulletins, batches, heartbeats)  http /get/typhoon.php
  talvo_auth http POST /api/refresh, /api/access (login key -> refresh token -> access
            token), page /login; "talvo_auth issue-key" announces a login key
  nowquake  ws /websocket (heartbeats, "data" events)  http /lastid, /event/{id}
  openquake ws /api/v1/alert/ws/all ("connected" on join, status frames)
  custom    ws /ws  http /feed.json (a user's own feed; not in the endpoints file)
  kovra     ws /all (public snapshot, auth, full stream), http icons, remarks pages, logos
  whews_primary, whews_backup
            ws /ws/all?token= (token frame, 4401, control frames, first array), http pages
  update    http /manifest.json, /packages/ (an update server)
  translation http POST /api/trans/vip/translate
At start it prints one line "ready p2pquake=PORT wolfx=PORT [endpoints=FILE]" on standard
output. --write-endpoints writes a deployment endpoints file for LUMARIS_ENDPOINTS_FILE.

Commands, one per line on standard input; each answers one line "ok VERB ..." or
"error VERB REASON" on standard output. EP is an endpoint "service:/path" (a service name
alone means its main WebSocket path; a ws:// URL of the simulator also works); TARGET is
an endpoint or a whole service.
  play FILE [wait] [speed=X]   replay a scenario (a path, or a shipped name such as demo);
                               wait: start once the first frame's endpoint has a client.
                               Later: "event play-started ID", "event play-done ID"
  stop [ID|all]                stop replays
  send EP JSON                 one JSON frame to every client of EP (placeholders expanded)
  raw EP TEXT                  one text frame, as written
  store EP JSON                keep as current data without sending (P2PQuake history,
                               Wolfx query answers)
  close EP CODE [REASON]       close every client of EP with that close code and reason
  refuse TARGET STATUS [COUNT|all] [RETRY_AFTER] [keep-alive]
                               answer the next COUNT handshakes/requests (default 1) with
                               the HTTP status, optionally with Retry-After seconds;
                               keep-alive leaves the TCP connection open afterwards
  accept TARGET                stop refusing
  stall TARGET                 send nothing, answer nothing, not even pings; new
                               handshakes and requests wait
  resume TARGET                end the stall; what waited is answered now
  malformed EP [truncated|notjson|control|binary]
                               a damaged frame (on /v2/history: the next answer)
  oversized EP BYTES [binary]  one valid JSON frame of exactly BYTES bytes
  drop EP                      half a frame, then the TCP connection ends
                               (on /v2/history: the next answer stops halfway)
  wait-client EP [COUNT] [TIMEOUT_MS]
                               answer once EP has COUNT clients (default 1, 30000 ms;
                               0 waits for ever)
  body EP TEXT                 the HTTP body of EP from now on, any text (also none)
  slow EP MS [trickle]         answers of EP start MS late, or trickle their body over MS
  content-type EP TYPE|none|default
                               answers of EP carry this Content-Type, or none
  redirect EP URL|EP|off [COUNT|all]
                               answer EP with 302 to another origin
  oversized-body EP BYTES|endless [length|nolength|chunked]
                               the next answer of EP is a huge JSON body
  stats EP                     requests, peak concurrent requests, shortest and longest gap
                               between starts (ms), whether the last carried Authorization
  eqsc expire access|refresh|all, eqsc revoke key, eqsc restore key,
  eqsc token-answer refresh|access normal|notjson|code-text|no-token|huge-lifetime|negative-lifetime,
  eqsc tokens                  the EQSC token service
  nowquake forecast normal|quoted|nosize|bomb|notbase64|notzstd|truncated
                               how contours are put on the wire from now on
  status                       ports, clients per endpoint, stalls, refusals, replays
  help, quit
Events on standard output: "event connected EP clients=N", "event disconnected EP
clients=N code=C", "event received EP TEXT", "event refused EP STATUS", "event http EP
STATUS". The end of standard input stops the simulator unless --keep-running is given.
A log line per event goes to standard error.

Scenario files are JSON Lines, one object per line:
  {"delay_ms": 2500, "endpoint": "p2pquake:/v2/ws", "frame": {...}}
delay_ms counts from the previous line. A frame that is a JSON string is sent as raw text
("binary": true sends a binary frame). A line with "action" is a fault or a wait instead:
store (frame), close (code, reason), refuse (status, count, retry_after, keep_alive),
accept, stall, resume, malformed (kind), oversized (bytes, binary), drop, wait_client
(count, timeout_ms). Frames go to the clients connected at that moment; without a client a frame
is only logged (and still kept as current data). Placeholders in frames, relative to the
start of the replay: ${jst}, ${jst_ms}, ${jst_min}, ${jst_hms}, ${jst_id}, ${jst_tg},
${cst}, ${cst_id}, ${utc}, ${epoch}, ${epoch_ms} with an optional offset in seconds
(${jst-10}), ${uid} (a message id) and ${md5} (fingerprint of the frame).)";

}  // namespace

// Turns the command line into SimulatorOptions, validates each value, starts the simulator and
// then feeds it standard input lines until the event loop ends. Every rejected value or start
// failure returns 2 through fail() before any input is read.
int main(int argc, char** argv) {
    // The application object must exist before the parser runs and before any service or socket is
    // built.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumaris-feedsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    // Adds -h and --help; process() prints kDescription with the option list and exits on them.
    parser.addHelpOption();
    // Repeatable and comma-separated; no parser default is set, so options.services stays empty
    // when the option is absent, and the help text names what service_names() returns.
    const QCommandLineOption services_opt(
        QStringLiteral("services"),
        QStringLiteral("Comma-separated services to simulate (default: %1).")
            .arg(service_names().join(QLatin1Char(','))),
        QStringLiteral("list"));
    // Each occurrence is "service=port"; the parsing loop below splits at the first '='.
    const QCommandLineOption port_opt(QStringLiteral("port"),
                                      QStringLiteral("Listen port of a service (repeatable)."),
                                      QStringLiteral("service=port"));
    const QCommandLineOption endpoints_opt(
        QStringLiteral("write-endpoints"),
        QStringLiteral("Write a deployment endpoints file pointing at the simulator."),
        QStringLiteral("file"));
    // Without it, the endpoints file leaves the other services' entries empty.
    const QCommandLineOption base_opt(
        QStringLiteral("endpoints-base"),
        QStringLiteral("Keep the other services' entries of this endpoints file (default: "
                       "they are left empty and never dialled)."),
        QStringLiteral("file"));
    const QCommandLineOption play_opt(QStringLiteral("play"),
                                      QStringLiteral("Replay a scenario at start (repeatable)."),
                                      QStringLiteral("file"));
    const QCommandLineOption wait_opt(
        QStringLiteral("wait"),
        QStringLiteral("Start the --play replays once their endpoint has a client."));
    // Defaults are given as strings so parser.value() always has text, and the same range checks
    // below apply to defaults and user input alike.
    const QCommandLineOption speed_opt(QStringLiteral("speed"),
                                       QStringLiteral("Replay speed factor of --play (default 1)."),
                                       QStringLiteral("factor"), QStringLiteral("1"));
    const QCommandLineOption liveness_opt(
        QStringLiteral("p2pquake-liveness"),
        QStringLiteral("Interval of the P2PQuake 555 frames in ms, 0 for none (default 60000)."),
        QStringLiteral("ms"), QStringLiteral("60000"));
    const QCommandLineOption history_opt(
        QStringLiteral("p2pquake-history"),
        QStringLiteral("JSON array of bulletins (newest first) that /v2/history starts with."),
        QStringLiteral("file"));
    const QCommandLineOption heartbeat_opt(
        QStringLiteral("wolfx-heartbeat"),
        QStringLiteral("Interval of the Wolfx heartbeat frames in ms, 0 for none (default "
                       "60000)."),
        QStringLiteral("ms"), QStringLiteral("60000"));
    const QCommandLineOption query_delay_opt(
        QStringLiteral("wolfx-query-delay"),
        QStringLiteral("Delay of the answers to Wolfx query commands in ms (default 0)."),
        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption eqsc_key_opt(
        QStringLiteral("eqsc-login-key"),
        QStringLiteral("The login key the EQSC refresh endpoint accepts (default "
                       "lk_feedsim_login_key)."),
        QStringLiteral("key"), QStringLiteral("lk_feedsim_login_key"));
    // The default of 259200 minutes is 180 days.
    const QCommandLineOption eqsc_refresh_opt(
        QStringLiteral("eqsc-refresh-ttl-min"),
        QStringLiteral("Lifetime the EQSC refresh tokens are given, in minutes (default 259200)."),
        QStringLiteral("minutes"), QStringLiteral("259200"));
    const QCommandLineOption eqsc_access_opt(
        QStringLiteral("eqsc-access-ttl-sec"),
        QStringLiteral("Lifetime the EQSC access tokens are given, in seconds (default 3600)."),
        QStringLiteral("seconds"), QStringLiteral("3600"));
    const QCommandLineOption openquake_status_opt(
        QStringLiteral("openquake-status"),
        QStringLiteral("Interval of the PancakesAPI status frames in ms, 0 for none (default "
                       "30000)."),
        QStringLiteral("ms"), QStringLiteral("30000"));
    const QCommandLineOption nowquake_heartbeat_opt(
        QStringLiteral("nowquake-heartbeat"),
        QStringLiteral("Interval of the NowQuake heartbeats in ms, 0 for none (default 30000)."),
        QStringLiteral("ms"), QStringLiteral("30000"));
    const QCommandLineOption kovra_app_opt(
        QStringLiteral("kovra-app-id"),
        QStringLiteral("Application id Kovra accepts (default lumaris-feedsim; written to the "
                       "endpoints file)."),
        QStringLiteral("id"), QStringLiteral("lumaris-feedsim"));
    const QCommandLineOption kovra_key_opt(
        QStringLiteral("kovra-key"),
        QStringLiteral("API key Kovra accepts (default feedsim-kovra-key)."), QStringLiteral("key"),
        QStringLiteral("feedsim-kovra-key"));
    const QCommandLineOption kovra_heartbeat_opt(
        QStringLiteral("kovra-heartbeat"),
        QStringLiteral("Interval of the Kovra heartbeats in ms, 0 for none (default 30000)."),
        QStringLiteral("ms"), QStringLiteral("30000"));
    // The mode is not checked here; KovraService::configure rejects anything but answer, silent,
    // bare-error and snapshot-first.
    const QCommandLineOption kovra_auth_opt(
        QStringLiteral("kovra-auth"),
        QStringLiteral("How Kovra answers an auth frame: answer, silent, bare-error, "
                       "snapshot-first (default answer)."),
        QStringLiteral("mode"), QStringLiteral("answer"));
    // No parser default: whews_tokens is only assigned when the option is given, so the default
    // token named in the help comes from elsewhere.
    const QCommandLineOption whews_token_opt(
        QStringLiteral("whews-token"),
        QStringLiteral("Token WeJet accepts (repeatable; default wj-feedsim-token)."),
        QStringLiteral("token"));
    const QCommandLineOption talvo_heartbeat_opt(
        QStringLiteral("talvo-heartbeat"),
        QStringLiteral("Interval of the Talvo heartbeats in ms, 0 for none (default 30000)."),
        QStringLiteral("ms"), QStringLiteral("30000"));
    const QCommandLineOption whews_heartbeat_opt(
        QStringLiteral("whews-heartbeat"),
        QStringLiteral("Interval of the WeJet heartbeats in ms, 0 for none (default 60000)."),
        QStringLiteral("ms"), QStringLiteral("60000"));
    const QCommandLineOption whews_deadline_opt(
        QStringLiteral("whews-token-deadline"),
        QStringLiteral("Time a WeJet client has for its token frame in ms (default 5000)."),
        QStringLiteral("ms"), QStringLiteral("5000"));
    const QCommandLineOption whews_hello_opt(
        QStringLiteral("whews-hello"),
        QStringLiteral("WeJet greeting after the token: none, noauth, needauth (default none)."),
        QStringLiteral("kind"), QStringLiteral("none"));
    // Passed on as raw JSON text without any check here, so strings and negative numbers reach the
    // WeJet service as written.
    const QCommandLineOption whews_expires_opt(
        QStringLiteral("whews-expires-in"),
        QStringLiteral("Send an access-token grant after the token with this expiresIn (JSON "
                       "text: 600, \"600\", -5 ...)."),
        QStringLiteral("json"));
    const QCommandLineOption whews_refresh_opt(
        QStringLiteral("whews-refresh"),
        QStringLiteral("Answer to a WeJet refresh: ok or fail (default ok)."),
        QStringLiteral("answer"), QStringLiteral("ok"));
    const QCommandLineOption whews_junk_opt(
        QStringLiteral("whews-replay-junk"),
        QStringLiteral("Put an element that is not an object into the WeJet first array."));
    const QCommandLineOption tls_opt(
        QStringLiteral("tls"),
        QStringLiteral("Serve every service over TLS (https, wss) with the certificate in "
                       "tools/feedsim/tls/."));
    const QCommandLineOption keep_opt(
        QStringLiteral("keep-running"),
        QStringLiteral("Keep running after the end of standard input."));
    // An option declared above but left out of this list is unknown to the parser, and lookups of
    // its value return nothing.
    parser.addOptions({services_opt,
                       port_opt,
                       endpoints_opt,
                       base_opt,
                       play_opt,
                       wait_opt,
                       speed_opt,
                       liveness_opt,
                       history_opt,
                       heartbeat_opt,
                       query_delay_opt,
                       eqsc_key_opt,
                       eqsc_refresh_opt,
                       eqsc_access_opt,
                       openquake_status_opt,
                       nowquake_heartbeat_opt,
                       kovra_app_opt,
                       kovra_key_opt,
                       kovra_heartbeat_opt,
                       kovra_auth_opt,
                       talvo_heartbeat_opt,
                       whews_token_opt,
                       whews_heartbeat_opt,
                       whews_deadline_opt,
                       whews_hello_opt,
                       whews_expires_opt,
                       whews_refresh_opt,
                       whews_junk_opt,
                       tls_opt,
                       keep_opt});
    // On an unknown option, a missing value or --help, process() prints a message and exits before
    // any simulator state exists.
    parser.process(app);

    // Prints "lumaris-feedsim: MESSAGE" to standard error in the local encoding and yields exit
    // code 2, which main returns directly.
    auto fail = [](const QString& message) {
        std::fprintf(stderr, "lumaris-feedsim: %s\n", message.toLocal8Bit().constData());
        return 2;
    };
    // Accepts whole numbers from 0 to 86400000 (24 hours). Example: "30000" passes, while "-5",
    // "1.5" and "90000000" fail; *out is written even on failure, but main then returns at once.
    auto milliseconds = [&parser](const QCommandLineOption& opt, int* out) {
        bool ok = false;
        *out = parser.value(opt).toInt(&ok);
        return ok && *out >= 0 && *out <= 24 * 3600 * 1000;
    };

    SimulatorOptions options;
    // Values from every occurrence are merged: "--services kovra,wolfx --services ,eqsc" gives
    // kovra, wolfx and eqsc, because empty pieces are skipped and names trimmed. Names are not
    // checked against service_names() here.
    for (const QString& list : parser.values(services_opt)) {
        for (const QString& name : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            options.services << name.trimmed();
        }
    }
    // eq > 0 requires a name before '=': "=8080" yields port 0 with ok false and fails, "kovra="
    // fails because toInt of empty text fails, and "kovra=70000" fails the range check. A port of
    // 0 passes.
    for (const QString& spec : parser.values(port_opt)) {
        const qsizetype eq = spec.indexOf(QLatin1Char('='));
        bool ok = false;
        const int port = eq > 0 ? spec.mid(eq + 1).toInt(&ok) : 0;
        if (!ok || port < 0 || port > 65535) {
            return fail(QStringLiteral("--port needs service=port, got '%1'").arg(spec));
        }
        options.ports.insert(spec.left(eq).trimmed(), static_cast<quint16>(port));
    }
    // Options without a parser default give an empty string when absent.
    options.endpoints_file = parser.value(endpoints_opt);
    options.endpoints_base = parser.value(base_opt);
    options.play = parser.values(play_opt);
    options.play_wait = parser.isSet(wait_opt);
    bool speed_ok = false;
    // The test is written as !(x > 0) so that zero, negatives and a NaN all fail.
    options.play_speed = parser.value(speed_opt).toDouble(&speed_ok);
    if (!speed_ok || !(options.play_speed > 0)) {
        return fail(QStringLiteral("--speed needs a factor above 0"));
    }
    // The checks stop at the first invalid option, and one shared message names the allowed range
    // instead of the option.
    if (!milliseconds(liveness_opt, &options.service.p2pquake_liveness_ms) ||
        !milliseconds(heartbeat_opt, &options.service.wolfx_heartbeat_ms) ||
        !milliseconds(query_delay_opt, &options.service.wolfx_query_delay_ms) ||
        !milliseconds(openquake_status_opt, &options.service.openquake_status_ms) ||
        !milliseconds(nowquake_heartbeat_opt, &options.service.nowquake_heartbeat_ms) ||
        !milliseconds(kovra_heartbeat_opt, &options.service.kovra_heartbeat_ms) ||
        !milliseconds(talvo_heartbeat_opt, &options.service.talvo_heartbeat_ms) ||
        !milliseconds(whews_heartbeat_opt, &options.service.whews_heartbeat_ms) ||
        !milliseconds(whews_deadline_opt, &options.service.whews_token_deadline_ms)) {
        return fail(QStringLiteral("intervals and delays are milliseconds from 0 to 86400000"));
    }
    options.service.p2pquake_history_file = parser.value(history_opt);
    options.service.eqsc_login_key = parser.value(eqsc_key_opt);
    bool refresh_ok = false;
    bool access_ok = false;
    // Only the number format is checked; zero and negative lifetimes pass through to the EQSC
    // service.
    options.service.eqsc_refresh_ttl_min = parser.value(eqsc_refresh_opt).toInt(&refresh_ok);
    options.service.eqsc_access_ttl_sec = parser.value(eqsc_access_opt).toInt(&access_ok);
    if (!refresh_ok || !access_ok) {
        return fail(QStringLiteral("token lifetimes are whole numbers"));
    }
    options.service.kovra_app_id = parser.value(kovra_app_opt);
    options.service.kovra_key = parser.value(kovra_key_opt);
    options.service.kovra_auth_mode = parser.value(kovra_auth_opt);
    // When the option is absent, whews_tokens keeps the value SimulatorOptions starts with.
    if (parser.isSet(whews_token_opt)) {
        options.service.whews_tokens = parser.values(whews_token_opt);
    }
    options.service.whews_hello = parser.value(whews_hello_opt);
    options.service.whews_expires_in = parser.value(whews_expires_opt);
    options.service.whews_refresh_answer = parser.value(whews_refresh_opt);
    options.service.whews_replay_junk = parser.isSet(whews_junk_opt);
    // The start time is taken once here, before the simulator is built, and travels to the
    // services inside options.
    options.service.started = QDateTime::currentDateTimeUtc();
    options.keep_running = parser.isSet(keep_opt);
    options.service.tls = parser.isSet(tls_opt);

    // The simulator lives on main's stack, so it outlives the event loop and is destroyed only
    // after app.exec() returns.
    Simulator simulator(options);
    // Exit is deferred with a zero-delay timer so the slot emitting quit_requested finishes first;
    // the loop then ends with code 0.
    QObject::connect(&simulator, &Simulator::quit_requested, &app,
                     [] { QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); }); });
    QString error;
    // A start failure returns 2 before the stdin reader exists, so no command is read from a
    // half-started simulator.
    if (!simulator.start(&error)) {
        return fail(error);
    }
    // The reader is created only after a successful start; its three signals are connected before
    // start() so no line or end-of-input is missed.
    StdinReader input;
    QObject::connect(&input, &StdinReader::line_read, &simulator, &Simulator::handle_line);
    QObject::connect(&input, &StdinReader::line_too_long, &simulator,
                     &Simulator::input_line_too_long);
    // End of input goes to the simulator, which decides between stopping and --keep-running.
    QObject::connect(&input, &StdinReader::end_of_input, &simulator, &Simulator::input_ended);
    input.start();
    const int code = app.exec();
    // Logged once the event loop has ended, whichever way it ended; the loop's code becomes the
    // exit code.
    log_event(QStringLiteral("stopped"));
    return code;
}
