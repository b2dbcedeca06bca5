/*
 * Feeds provider payloads through adapters the way the running program would, and prints one
 * compact JSON line per resulting record with its formatted text and colour. run sets up logging
 * and a settings source and parses the options. It then either answers a standalone mode (update
 * manifest, hand-off script or translation), or loads the settings, adjusts them for the chosen
 * connection and builds a Target with choose_target. An Inspector takes each payload split from
 * the inputs along one of three routes: WebSocket frame dispatch, start-up history or an HTTP
 * poll. Records pass through the tsunami remarks sequencer before printing, and finish must run
 * last so that held records come out.
 */
#include "inspect.h"

#include "acquisition/frame_dispatch.h"
#include "acquisition/http_polling.h"
#include "acquisition/websocket_manager.h"
#include "adapters/adapter_registry.h"
#include "adapters/eqsc_adapter.h"
#include "adapters/kovra_adapter.h"
#include "adapters/nowquake_adapter.h"
#include "adapters/p2pquake_adapter.h"
#include "adapters/tsunami_remarks.h"
#include "base/logger.h"
#include "config/app_constants.h"
#include "config/config.h"
#include "config/current_config.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "maintenance/update_manifest.h"
#include "maintenance/update_scripts.h"
#include "maintenance/version.h"
#include "pipeline/message_processor.h"
#include "pipeline/time_zones.h"
#include "pipeline/translation_service.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrl>

#include <memory>
#include <optional>

namespace lumaris::inspect {

namespace {

// Larger inputs are refused rather than read into memory.
constexpr qint64 kMaxInputBytes = 256LL * 1024 * 1024;

// Selects the path a Target takes through Inspector::payload; choose_target picks it once and it
// stays fixed for the whole run.
enum class Route {
    WebSocket,  // the frame dispatch of a live connection
    History,    // the P2PQuake history read at start-up
    Http,       // an HTTP poll: parse_all when offered, else parse
};

// Holds the raw command-line choices from parse_options. now stays empty until run parses
// now_text, because reading it needs the display zone of the loaded settings.
struct Options {
    QString adapter_class;
    QString url;
    QString custom_url;
    QString source_name;
    QString settings_file;
    QString now_text;
    std::optional<QDateTime> now;  // naive, display zone (read once the settings are in place)
    bool ignore_expiry = false;
    bool all_switches = false;
    bool verbose = false;
    bool fetch = true;  // remarks pages of tsunami bulletins
    QStringList inputs;
    QString update_manifest;  // decide on this manifest file instead
    QString current_version;
    QString arch;
    QString kind;
    bool downgrades = false;
    std::optional<QString> translate_text;
    QString handoff_script;  // JSON: dir, deb, sha256, version, result_file
};

// Bundles the adapter and connection data for one run. The history route has no adapter, so any
// code that reads adapter must check it first, as print does.
struct Target {
    Route route = Route::Http;
    std::unique_ptr<BaseAdapter> adapter;  // null for the history
    QString url;
    QString source_name;
};

// Writes the text as UTF-8 followed by a newline; used both for error messages and for JSON output
// lines.
void write_line(QIODevice& device, const QString& text) {
    device.write(text.toUtf8());
    device.write("\n");
}

// The live WebSocket URL the connection manager opens for an adapter class.
QString websocket_url_of(const QString& adapter_class) {
    const SourceCatalog& c = catalog();
    if (adapter_class == QLatin1String("WolfxAdapter")) {
        return c.WOLFX_ALL_EEW_URL;
    }
    if (adapter_class == QLatin1String("P2PQuakeWebSocketAdapter")) {
        return c.P2PQUAKE_WSS_URL;
    }
    if (adapter_class == QLatin1String("KovraAdapter")) {
        return c.KOVRA_ALL_URL;
    }
    if (adapter_class == QLatin1String("WhewsAdapter")) {
        return whews_ws_url(QStringLiteral("all"));
    }
    if (adapter_class == QLatin1String("TalvoProjectAdapter")) {
        return c.TALVO_PROJECT_ALL_URL;
    }
    if (adapter_class == QLatin1String("NowquakeCencintAdapter")) {
        return c.NOWQUAKE_CENCINT_WSS_URL;
    }
    if (adapter_class == QLatin1String("OpenQuakeApiAdapter")) {
        return c.OPENQUAKE_WS_ALL_URL;
    }
    return {};
}

// Only the three P2PQuake classes and CustomAdapter have names of their own; any other class is
// named after itself.
QString default_source_name(const QString& adapter_class) {
    if (adapter_class == QLatin1String("P2PQuakeAdapter")) {
        return P2PQUAKE_SOURCE_NAME;
    }
    if (adapter_class == QLatin1String("P2PQuakeTsunamiAdapter")) {
        return P2PQUAKE_TSUNAMI_SOURCE_NAME;
    }
    if (adapter_class == QLatin1String("P2PQuakeEEWAdapter")) {
        return P2PQUAKE_EEW_SOURCE_NAME;
    }
    if (adapter_class == QLatin1String("CustomAdapter")) {
        return QStringLiteral("custom");
    }
    return adapter_class;
}

// Matches the aggregate URL exactly, or any URL on the same non-empty host whose path ends in
// /v2/history, so a query string does not prevent a match.
bool is_history_url(const QString& url) {
    const SourceCatalog& c = catalog();
    if (url == c.P2PQUAKE_HISTORY_AGGREGATE_URL) {
        return true;
    }
    const QUrl u(url);
    const QUrl history(c.P2PQUAKE_HISTORY_AGGREGATE_URL);
    return !u.host().isEmpty() && u.host() == history.host() &&
           u.path().endsWith(QLatin1String("/v2/history"));
}

// "YYYY-MM-DD HH:MM:SS" in the display zone, or an ISO 8601 time with an offset.
std::optional<QDateTime> parse_now(const QString& text) {
    // The display format is tried first. Only if that fails is the text converted from an offset
    // time into the display zone and parsed again. If both fail the result is nullopt, which run
    // reports as an unreadable time.
    const QString trimmed = text.trimmed();
    if (std::optional<QDateTime> t = parse_display_time(trimmed)) {
        return t;
    }
    return parse_display_time(utc_to_display(trimmed));
}

// Seconds from `from` to `to`, both naive display times.
double seconds_between(const QDateTime& from, const QDateTime& to) {
    // Both times are relabelled as UTC, so no zone or daylight-saving shift enters the difference.
    // Example: from 12:00:00 to 12:01:30 gives 90.0; the result is negative when to comes first.
    const QDateTime a(from.date(), from.time(), QTimeZone::utc());
    const QDateTime b(to.date(), to.time(), QTimeZone::utc());
    return static_cast<double>(a.msecsTo(b)) / 1000.0;
}

// Returns nullopt with exit_code set when the run should stop here: on a parse error, on --help or
// on --list-adapters. Otherwise exit_code is left untouched.
std::optional<Options> parse_options(const QStringList& arguments, QIODevice& out, QIODevice& err,
                                     int* exit_code) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs provider payloads through an adapter and the frame dispatch as the "
                       "program would, and prints one JSON line per event record."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption adapter(
        {QStringLiteral("a"), QStringLiteral("adapter")},
        QStringLiteral(
            "Adapter class, e.g. WolfxAdapter, P2PQuakeWebSocketAdapter, P2PQuakeAdapter."),
        QStringLiteral("class"));
    const QCommandLineOption url(
        {QStringLiteral("u"), QStringLiteral("url")},
        QStringLiteral("Connection URL: chooses the adapter as the connection managers do (a "
                       "polled URL runs each input as one poll: an unchanged body prints "
                       "nothing); the P2PQuake history URL replays the start-up history."),
        QStringLiteral("url"));
    const QCommandLineOption custom_url(
        QStringLiteral("custom-url"),
        QStringLiteral("Make this URL the custom source in the settings copy (and the URL "
                       "inspected when --url is not given)."),
        QStringLiteral("url"));
    const QCommandLineOption source_name(QStringLiteral("source-name"),
                                         QStringLiteral("Display name of the connection."),
                                         QStringLiteral("name"));
    const QCommandLineOption settings(
        {QStringLiteral("s"), QStringLiteral("settings")},
        QStringLiteral("Settings file to use instead of the defaults (read from a copy)."),
        QStringLiteral("file"));
    const QCommandLineOption now(
        QStringLiteral("now"),
        QStringLiteral("Measure warning validity from this time (\"YYYY-MM-DD HH:MM:SS\" in the "
                       "display zone, or ISO 8601 with an offset)."),
        QStringLiteral("time"));
    const QCommandLineOption ignore_expiry(QStringLiteral("ignore-expiry"),
                                           QStringLiteral("Treat every warning as still valid."));
    const QCommandLineOption all_switches(
        QStringLiteral("all-switches"),
        QStringLiteral("Turn on the parse switches that are off by default (and the Wolfx list "
                       "switches)."));
    const QCommandLineOption list(QStringLiteral("list-adapters"),
                                  QStringLiteral("List the adapter classes and exit."));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Show every log line on standard error."));
    const QCommandLineOption no_fetch(
        QStringLiteral("no-fetch"),
        QStringLiteral("Do not fetch the remarks pages of tsunami bulletins (records leave their "
                       "remarks out)."));
    const QCommandLineOption update_manifest(
        QStringLiteral("update-manifest"),
        QStringLiteral("Decide on an update manifest file (offline) and print the decision."),
        QStringLiteral("file"));
    const QCommandLineOption current(QStringLiteral("current"),
                                     QStringLiteral("Installed version for --update-manifest "
                                                    "(default: this build's)."),
                                     QStringLiteral("version"));
    const QCommandLineOption arch(QStringLiteral("arch"),
                                  QStringLiteral("Debian architecture for --update-manifest "
                                                 "(default: this build's)."),
                                  QStringLiteral("arch"));
    const QCommandLineOption kind(QStringLiteral("kind"),
                                  QStringLiteral("Package kind for --update-manifest: deb "
                                                 "(default), installer or zip."),
                                  QStringLiteral("kind"));
    const QCommandLineOption downgrades(
        QStringLiteral("allow-downgrade"),
        QStringLiteral("Offer any different version (auto_update_upgrade_only off)."));
    const QCommandLineOption translate(
        QStringLiteral("translate"),
        QStringLiteral("Translate one text with the credentials of --settings and the "
                       "deployment's translation service, waiting for the answer."),
        QStringLiteral("text"));
    const QCommandLineOption handoff(
        QStringLiteral("handoff-script"),
        QStringLiteral("Print the Debian update hand-off script for a downloaded package: a JSON "
                       "object with dir, deb, sha256, version and result_file (no process is "
                       "waited for)."),
        QStringLiteral("json"));
    parser.addOptions({help, adapter, url, custom_url, source_name, settings, now, ignore_expiry,
                       all_switches, list, verbose, update_manifest, current, arch, kind,
                       downgrades, translate, handoff, no_fetch});
    parser.addPositionalArgument(QStringLiteral("files"),
                                 QStringLiteral("Payload files (JSON or JSON Lines); none or - "
                                                "reads standard input."),
                                 QStringLiteral("[files...]"));

    // Unknown options and options missing their value end the run here with EXIT_USAGE.
    if (!parser.parse(arguments)) {
        write_line(err, parser.errorText());
        *exit_code = EXIT_USAGE;
        return std::nullopt;
    }
    if (parser.isSet(help)) {
        out.write(parser.helpText().toUtf8());
        *exit_code = EXIT_OK;
        return std::nullopt;
    }
    if (parser.isSet(list)) {
        // BaseAdapter is left out of the list because choose_target refuses it as well.
        for (const QString& name : AdapterRegistry::instance().class_names()) {
            if (name != QLatin1String("BaseAdapter")) {
                write_line(out, name);
            }
        }
        *exit_code = EXIT_OK;
        return std::nullopt;
    }
    Options o;
    o.adapter_class = parser.value(adapter).trimmed();
    o.url = parser.value(url).trimmed();
    o.custom_url = parser.value(custom_url).trimmed();
    // --custom-url doubles as the inspected URL when --url is absent.
    if (o.url.isEmpty()) {
        o.url = o.custom_url;
    }
    o.source_name = parser.value(source_name).trimmed();
    o.settings_file = parser.value(settings);
    o.ignore_expiry = parser.isSet(ignore_expiry);
    o.all_switches = parser.isSet(all_switches);
    o.verbose = parser.isSet(verbose);
    o.fetch = !parser.isSet(no_fetch);
    o.inputs = parser.positionalArguments();
    o.update_manifest = parser.value(update_manifest);
    o.current_version = parser.value(current).trimmed();
    o.arch = parser.value(arch).trimmed();
    o.kind = parser.value(kind).trimmed();
    o.downgrades = parser.isSet(downgrades);
    if (parser.isSet(translate)) {
        o.translate_text = parser.value(translate);
    }
    o.handoff_script = parser.value(handoff);
    // The standalone modes need neither an adapter nor a URL, and they skip the --now checks
    // below, so --now given alongside them has no effect.
    if (!o.update_manifest.isEmpty() || o.translate_text || !o.handoff_script.isEmpty()) {
        return o;
    }
    // Either one is enough, because choose_target derives the other.
    if (o.adapter_class.isEmpty() && o.url.isEmpty()) {
        write_line(err, QStringLiteral("Give --adapter or --url (see --help)."));
        *exit_code = EXIT_USAGE;
        return std::nullopt;
    }
    if (parser.isSet(now)) {
        if (o.ignore_expiry) {
            write_line(err, QStringLiteral("--now and --ignore-expiry exclude each other."));
            *exit_code = EXIT_USAGE;
            return std::nullopt;
        }
        // Only the text is kept here; run parses it after the settings are loaded, since the
        // display zone comes from them.
        o.now_text = parser.value(now);
    }
    return o;
}

// Builds the built-in source table. It is used when no settings file is given, and also as the
// settings source while the options are parsed.
std::shared_ptr<ConfigData> default_settings() {
    auto c = std::make_shared<ConfigData>();
    c->apply_default_source_table();
    return c;
}

// Defaults, or the given settings file loaded from a copy (loading may rewrite the file).
std::shared_ptr<ConfigData> load_settings(const Options& o, QIODevice& err) {
    if (o.settings_file.isEmpty()) {
        return default_settings();
    }
    if (!QFileInfo(o.settings_file).isFile()) {
        write_line(err, QStringLiteral("Settings file not found: %1").arg(o.settings_file));
        return nullptr;
    }
    // The copy lives in a temporary directory that is removed when this function returns. The
    // snapshot is copied into a new ConfigData before that, so nothing refers to the file
    // afterwards.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("settings.json"));
    // An invalid temporary directory and a failed copy both return null, which run turns into
    // EXIT_USAGE.
    if (!dir.isValid() || !QFile::copy(o.settings_file, copy)) {
        write_line(err, QStringLiteral("Cannot copy the settings file: %1").arg(o.settings_file));
        return nullptr;
    }
    const Config store(copy);
    return std::make_shared<ConfigData>(*store.snapshot());
}

// Only flags whose default is off are switched on, so flags already on stay on. The two earthquake
// list sources are enabled as well.
void turn_on_default_off_switches(ConfigData& c) {
    for (const auto& [name, on] : MessageConfig::parse_flag_defaults()) {
        if (!on) {
            c.message_config.set_parse_flag(name, true);
        }
    }
    c.enabled_sources.set(catalog().WOLFX_CENC_EQLIST_URL, true);
    c.enabled_sources.set(catalog().WOLFX_JMA_EQLIST_URL, true);
}

// Picks one of three routes. History: no class and a history URL. Http: no class and a URL that is
// not a WebSocket key, with the adapter chosen as the poller would choose it. Otherwise a
// WebSocket probe is built from the URL, or from the class's default URL. With no class the probe
// must exist; with a class, the probe's presence decides between WebSocket and Http.
std::optional<Target> choose_target(const Options& o, QIODevice& err) {
    Target t;
    if (o.adapter_class.isEmpty() && is_history_url(o.url)) {
        t.route = Route::History;
        t.url = o.url;
        t.source_name = o.source_name.isEmpty() ? QStringLiteral("p2pquake") : o.source_name;
        return t;
    }
    if (o.adapter_class.isEmpty() && !is_ws_scheme_key(o.url)) {
        // Choosing a polling adapter reads the current settings, which run has already pointed at
        // the loaded copy, including --custom-url.
        const std::shared_ptr<const ConfigData> config = current_config();
        const std::optional<AdapterChoice> choice =
            HTTPPollingManager::adapter_choice(*config, o.url);
        if (choice) {
            t.adapter =
                AdapterRegistry::instance().create(choice->class_name, choice->source_name, o.url);
        }
        // Covers both cases: no choice for the URL, and a class the registry cannot create.
        if (!t.adapter) {
            write_line(err,
                       QStringLiteral("No adapter serves this URL: %1").arg(url_for_log(o.url)));
            return std::nullopt;
        }
        // The route of the choice becomes the adapter's source type, as the polling manager would
        // set it.
        t.adapter->_manager_source_type = choice->route;
        t.route = Route::Http;
        t.url = o.url;
        // A name from the settings takes precedence over the choice's name, and --source-name
        // takes precedence over both.
        QString name = config->get_source_name(o.url);
        if (name.isEmpty()) {
            name = choice->source_name;
        }
        t.source_name = o.source_name.isEmpty() ? name : o.source_name;
        if (o.verbose) {
            get_logger().info(QStringLiteral("每个输入按一次轮询处理；不发出任何网络请求"));
        }
        return t;
    }
    // The manager is built with no entries only to reuse its URL-to-adapter mapping; no connection
    // is opened.
    const WebSocketManager manager({});
    const QString ws_url = o.url.isEmpty() ? websocket_url_of(o.adapter_class) : o.url;
    std::unique_ptr<BaseAdapter> probe;
    QString probe_name;
    // The Kovra aggregate is checked before the scheme test, so it always gets a KovraAdapter with
    // source type "all", whichever host serves it.
    if (!ws_url.isEmpty() && is_kovra_all_url(ws_url)) {
        // The Kovra aggregate, also on a deployment endpoint outside the Kovra domain.
        probe_name = QStringLiteral("all");
        probe = std::make_unique<KovraAdapter>(probe_name, ws_url);
        probe->_manager_source_type = QStringLiteral("all");
    } else if (!ws_url.isEmpty() && is_ws_scheme_key(ws_url)) {
        probe = manager.get_adapter(ws_url, &probe_name);
    }
    // With no class given, the probe itself becomes the adapter.
    if (o.adapter_class.isEmpty()) {
        if (!probe) {
            write_line(err,
                       QStringLiteral("No adapter serves this URL: %1").arg(url_for_log(o.url)));
            return std::nullopt;
        }
        t.route = Route::WebSocket;
        t.url = ws_url;
        // A name of one's own only changes what the dispatch reports the records under.
        t.source_name = o.source_name.isEmpty() ? probe_name : o.source_name;
        t.adapter = std::move(probe);
        return t;
    }

    const AdapterRegistry& registry = AdapterRegistry::instance();
    // BaseAdapter is registered but refused here, just as it is hidden from --list-adapters.
    if (!registry.has(o.adapter_class) || o.adapter_class == QLatin1String("BaseAdapter")) {
        write_line(
            err,
            QStringLiteral("Unknown adapter class: %1 (see --list-adapters)").arg(o.adapter_class));
        return std::nullopt;
    }
    t.url = o.url.isEmpty() ? ws_url : o.url;
    // Source names are chosen in this order: --source-name, then the name the probe gave for the
    // URL, then default_source_name. Example: -a WolfxAdapter with no URL takes the probe's name
    // for the catalogue URL.
    t.source_name = !o.source_name.isEmpty() ? o.source_name
                    : probe                  ? probe_name
                                             : default_source_name(o.adapter_class);
    t.adapter = registry.create(o.adapter_class, t.source_name, t.url);
    if (!t.adapter) {
        write_line(
            err, QStringLiteral("Adapter %1 is not available in this build").arg(o.adapter_class));
        return std::nullopt;
    }
    // The explicit adapter takes the probe's source type, so it parses as the live connection
    // would; without a probe it is treated as polled.
    if (probe) {
        t.route = Route::WebSocket;
        t.adapter->_manager_source_type = probe->_manager_source_type;
    } else {
        t.route = Route::Http;
    }
    return t;
}

// Translation as the program does it, but waiting for each answer and with a cache in
// memory only (the user's cache file is never touched).
std::shared_ptr<TranslationService> waiting_translator(std::shared_ptr<const ConfigData> config) {
    // The request rate comes from the deployment. The settings, including credentials, come from
    // the lambda, which always returns the config passed in.
    TranslationOptions t;
    t.url = BAIDU_TRANSLATE_URL();
    t.max_requests_per_second = deployment().translation_max_requests_per_second;
    t.wait_for_answers = true;
    t.config_source = [config] { return config; };
    return std::make_shared<TranslationService>(std::move(t));
}

// A status outside the listed cases yields an empty string.
QString status_name(TranslationStatus s) {
    switch (s) {
        case TranslationStatus::Translated:
            return QStringLiteral("translated");
        case TranslationStatus::Cached:
            return QStringLiteral("cached");
        case TranslationStatus::Unchanged:
            return QStringLiteral("unchanged");
        case TranslationStatus::Queued:
            return QStringLiteral("queued");
        case TranslationStatus::Failed:
            return QStringLiteral("failed");
    }
    return {};
}

// Makes the decision offline, without downloading anything. It exits with EXIT_OK whatever the
// decision, and the outcome appears only in the printed line.
int run_update_manifest(const Options& o, QIODevice& out, QIODevice& err) {
    QFile f(o.update_manifest);
    if (!f.open(QIODevice::ReadOnly)) {
        write_line(err,
                   QStringLiteral("Cannot read %1: %2").arg(o.update_manifest, f.errorString()));
        return EXIT_INPUT_ERROR;
    }
    // One byte past the cap is enough to refuse it.
    const QByteArray bytes = f.read(UPDATE_MAX_MANIFEST_BYTES + 1);
    // Empty options fall back to this build's version, this build's architecture, and "deb".
    const QString current = o.current_version.isEmpty() ? APP_VERSION : o.current_version;
    const QString arch = o.arch.isEmpty() ? debian_architecture() : o.arch;
    const QString kind = o.kind.isEmpty() ? QStringLiteral("deb") : o.kind;
    // The kind is checked only after the file is opened, so an unreadable file is reported first
    // even when the kind is also bad.
    if (kind != QLatin1String("deb") && kind != QLatin1String("installer") &&
        kind != QLatin1String("zip")) {
        write_line(err, QStringLiteral("Unknown package kind: %1").arg(kind));
        return EXIT_USAGE;
    }
    const UpdateDecision d = decide_update(bytes, current, !o.downgrades, kind, arch);
    QJsonObject line{{QStringLiteral("decision"), d.outcome_name()},
                     {QStringLiteral("offered"), d.offered()},
                     {QStringLiteral("current_version"), current},
                     {QStringLiteral("kind"), kind},
                     {QStringLiteral("refusals"), QJsonArray::fromStringList(d.refusals)}};
    // Only Debian packages depend on the architecture, so other kinds leave it out.
    if (kind == QLatin1String("deb")) {
        line.insert(QStringLiteral("arch"), arch);
    }
    if (!d.remote_version.isEmpty()) {
        line.insert(QStringLiteral("remote_version"), d.remote_version);
        line.insert(QStringLiteral("downgrade"), d.downgrade);
    }
    if (!d.error.isEmpty()) {
        line.insert(QStringLiteral("error"), d.error);
    }
    if (d.package) {
        line.insert(QStringLiteral("package"),
                    QJsonObject{{QStringLiteral("url"), d.package->url},
                                {QStringLiteral("sha256"), d.package->sha256}});
    }
    write_line(out, QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
    return EXIT_OK;
}

// Invalid JSON yields an empty object, which fails the field check below with EXIT_USAGE.
// allow_downgrade is optional and is false when absent.
int run_handoff_script(const QString& json, QIODevice& out, QIODevice& err) {
    const QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
    LinuxHandoff h;
    // The pid is 0 because no process is waited for.
    h.pid = 0;
    h.dir = o.value(QStringLiteral("dir")).toString();
    h.deb = o.value(QStringLiteral("deb")).toString();
    // The digest is trimmed and lower-cased before is_sha256_digest checks it, so upper-case input
    // is accepted.
    h.sha256 = o.value(QStringLiteral("sha256")).toString().trimmed().toLower();
    h.version = o.value(QStringLiteral("version")).toString().trimmed();
    h.result_file = o.value(QStringLiteral("result_file")).toString();
    h.allow_downgrade = o.value(QStringLiteral("allow_downgrade")).toBool();
    if (h.dir.isEmpty() || h.deb.isEmpty() || h.result_file.isEmpty() ||
        !is_sha256_digest(h.sha256) || !Version::parse(h.version)) {
        write_line(err, QStringLiteral("--handoff-script needs dir, deb, result_file, a sha256 "
                                       "digest and a valid version"));
        return EXIT_USAGE;
    }
    out.write(linux_handoff_script(h).toUtf8());
    return EXIT_OK;
}

// The text is echoed trimmed; only a Failed status turns into EXIT_INPUT_ERROR.
int run_translate(const QString& text, std::shared_ptr<const ConfigData> config, QIODevice& out) {
    const std::shared_ptr<TranslationService> service = waiting_translator(std::move(config));
    const TranslationOutcome o = service->lookup(text);
    QJsonObject line{{QStringLiteral("text"), text.trimmed()},
                     {QStringLiteral("status"), status_name(o.status)},
                     {QStringLiteral("result"), o.text}};
    if (!o.reason.isEmpty()) {
        line.insert(QStringLiteral("reason"), o.reason);
    }
    write_line(out, QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
    return o.status == TranslationStatus::Failed ? EXIT_INPUT_ERROR : EXIT_OK;
}

// Holds the state that carries over from one payload to the next within a run: the digest of the
// previous HTTP body, and the remarks fetcher and sequencer, which are created on first use.
// payload may be called any number of times; finish is called once at the end.
class Inspector {
public:
    Inspector(const Options& options, Target target, std::shared_ptr<const ConfigData> config,
              QIODevice& out)
        : options_(options),
          target_(std::move(target)),
          config_(std::move(config)),
          processor_(config_->translation_config.enabled ? waiting_translator(config_) : nullptr,
                     [this] { return config_; }),
          out_(out) {
        // The time the validity windows are measured against; the formatter's own check reads
        // the clock, so a given time is applied as a shift of the remaining time.
        validity_config_ = config_->message_config;
        // run sets this flag whenever --now or --ignore-expiry is given, so the dispatch keeps
        // every warning; this copy turns it back off so the check here still measures validity.
        validity_config_.disable_warning_expiry_for_test = false;
    }

    // Waits for the remarks pages still being fetched; records held for them come out in
    // their order.
    void finish() {
        // Returns at once when nothing was ever submitted or nothing is waiting for a page.
        if (!sequencer_ || sequencer_->held() == 0) {
            return;
        }
        QEventLoop loop;
        QObject::connect(sequencer_.get(), &TsunamiRemarksSequencer::drained, &loop,
                         &QEventLoop::quit);
        // Returns once the sequencer emits drained.
        loop.exec();
    }

    void payload(const QByteArray& bytes) {
        switch (target_.route) {
            case Route::WebSocket:
                websocket(bytes);
                break;
            case Route::History:
                history(bytes);
                break;
            case Route::Http:
                http(bytes);
                break;
        }
    }

private:
    void websocket(const QByteArray& bytes) {
        const FrameContext context{target_.url, target_.source_name, false, config_};
        // The adapter parses and the dispatch routes exactly as they would for a live frame, using
        // the frozen settings.
        const FrameOutcome outcome = process_frame(bytes, *target_.adapter, context);
        for (const Delivery& d : outcome.deliveries) {
            // Status copies only tell the settings window a source was parsed.
            if (d.record.parse_status_only()) {
                continue;
            }
            EventRecord record = d.record;
            // Expired warnings are marked rather than dropped, so they are still printed, with a
            // null text.
            if (expired_at_given_time(record)) {
                record.set(QStringLiteral("_ws_expired"), true);
            }
            deliver(d.source_name, std::move(record));
        }
    }

    // As the connection does: records waiting for a remarks page are held back (only tsunami
    // records behind them wait too).
    void deliver(const QString& source_name, EventRecord record) {
        // With fetching off, the remarks URL key is removed and the record is printed at once,
        // bypassing the sequencer.
        if (!options_.fetch) {
            record.remove(REMARKS_URL_KEY);
            print(source_name, record);
            return;
        }
        // Created on first use. fetcher_ is declared before sequencer_, so the sequencer, which is
        // built from it, is destroyed first.
        if (!sequencer_) {
            fetcher_ = std::make_unique<TsunamiRemarksFetcher>();
            sequencer_ = std::make_unique<TsunamiRemarksSequencer>(*fetcher_);
        }
        // The callback runs when the record may be released, which can be later, from the event
        // loop in finish. It captures this, and the Inspector owns the sequencer, so the Inspector
        // outlives it.
        sequencer_->submit(std::move(record),
                           [this, source_name](const EventRecord& r) { print(source_name, r); });
    }

    void history(const QByteArray& bytes) {
        // An undecodable body is logged with the program's own fetch-failure text and produces no
        // records.
        const std::optional<QJsonValue> body = decode_frame_json(bytes);
        if (!body) {
            get_logger().error(p2pquake_backfill_fetch_failed_log_text(QStringLiteral("JSON")));
            return;
        }
        // History records are printed directly, with no expiry mark and no remarks sequencing.
        for (const SourcedRecord& s : p2pquake_backfill_records(*body, target_.url)) {
            print(s.source_name, s.record);
        }
    }

    void http(const QByteArray& bytes) {
        // As the poller: a body equal to the previous one delivers nothing.
        const QByteArray body_print = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
        if (body_print == last_body_print_) {
            return;
        }
        last_body_print_ = body_print;
        QJsonValue body;
        // A body that is not JSON is handed to the adapter as a string, for adapters that parse
        // text.
        if (const std::optional<QJsonValue> decoded = decode_frame_json(bytes)) {
            body = *decoded;
        } else {
            body = QString::fromUtf8(bytes);
        }
        QList<EventRecord> records;
        // parse_all is used when the adapter offers it, as the poller does; parse yields at most
        // one record.
        if (target_.adapter->has_parse_all()) {
            records = target_.adapter->parse_all(body);
        } else if (std::optional<EventRecord> r = target_.adapter->parse(body)) {
            records << *r;
        }
        // When the adapter asks for a retry, the digest is cleared, so the same body fed again is
        // parsed again instead of skipped.
        if (target_.adapter->take_retry_request()) {
            last_body_print_.clear();
        }
        const FrameContext context{target_.url, target_.source_name, false, config_};
        for (const EventRecord& r : records) {
            if (r.empty()) {
                continue;
            }
            // An empty or "custom" source type is reported under the connection's name; any other
            // type names its own source.
            const QString st = r.source_type();
            FrameOutcome outcome;
            dispatch_record(
                r, st.isEmpty() || st == QLatin1String("custom") ? target_.source_name : st,
                context, outcome);
            for (const Delivery& d : outcome.deliveries) {
                EventRecord record = d.record;
                if (expired_at_given_time(record)) {
                    record.set(QStringLiteral("_ws_expired"), true);
                }
                deliver(d.source_name, std::move(record));
            }
        }
    }

    // Expired when measured from --now (only then; otherwise the dispatch decided already).
    bool expired_at_given_time(const EventRecord& record) const {
        // Without --now, or for records that are not warnings, the dispatch's own decision stands.
        if (!options_.now || record.type() != QLatin1String("warning")) {
            return false;
        }
        const std::optional<double> remaining_now =
            warning_shock_validity_remaining_seconds(record, validity_config_);
        if (!remaining_now) {
            return false;
        }
        // remaining_now is measured against the real clock; adding the seconds from the given time
        // up to now gives what remained at the given time. Example: with 30 s remaining past
        // expiry now (-30) and --now set 60 s ago, the shift is 60 and -30 + 60 = 30 > 0, so the
        // warning is not expired.
        const double shift = seconds_between(*options_.now, now_in_display_tz());
        return *remaining_now + shift <= 0;
    }

    void print(const QString& source_name, const EventRecord& record) {
        std::optional<QString> text;
        // Records expired by the dispatch or at --now get a null text; format_message is also told
        // whether --now was given.
        if (!record.ws_expired() && !expired_at_given_time(record)) {
            text = processor_.format_message(record, options_.now.has_value());
        }
        // The history route has no adapter, so it falls back to the record's own type.
        const QString type =
            target_.adapter ? target_.adapter->get_message_type(record) : record.type();
        QJsonObject line;
        line.insert(QStringLiteral("source_name"), source_name);
        line.insert(QStringLiteral("record"), record.object());
        line.insert(QStringLiteral("text"),
                    text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null));
        line.insert(QStringLiteral("color"),
                    MessageProcessor::get_message_color(type, &record, config_->message_config));
        // Writes one compact JSON object per line, holding source_name, record, text and color.
        out_.write(QJsonDocument(line).toJson(QJsonDocument::Compact));
        out_.write("\n");
    }

    const Options& options_;
    Target target_;
    std::shared_ptr<const ConfigData> config_;
    MessageConfig validity_config_;
    MessageProcessor processor_;
    QIODevice& out_;
    // SHA-1 of the last HTTP body handled; it is empty before the first body and after a retry
    // request.
    QByteArray last_body_print_;
    std::unique_ptr<TsunamiRemarksFetcher> fetcher_;
    std::unique_ptr<TsunamiRemarksSequencer> sequencer_;
};

// "-" reads standard input in 1 MiB chunks until a read returns nothing. The size check comes
// after each append, so up to one chunk past the cap can be held before the input is refused.
std::optional<QByteArray> read_input(const QString& name, QIODevice& standard_input,
                                     QIODevice& err) {
    QByteArray data;
    if (name == QLatin1String("-")) {
        for (;;) {
            const QByteArray chunk = standard_input.read(1 << 20);
            if (chunk.isEmpty()) {
                break;
            }
            data += chunk;
            if (data.size() > kMaxInputBytes) {
                write_line(
                    err,
                    QStringLiteral("Standard input is larger than %1 bytes").arg(kMaxInputBytes));
                return std::nullopt;
            }
        }
        return data;
    }
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        write_line(err, QStringLiteral("Cannot read %1: %2").arg(name, file.errorString()));
        return std::nullopt;
    }
    // The file size is checked before reading, so an oversized file is never loaded.
    if (file.size() > kMaxInputBytes) {
        write_line(err, QStringLiteral("%1 is larger than %2 bytes").arg(name).arg(kMaxInputBytes));
        return std::nullopt;
    }
    return file.readAll();
}

}  // namespace

// A whole input that decodes as JSON is one payload; otherwise each non-blank line, trimmed, is
// one payload. So a JSON Lines file whose whole text does not decode gives one payload per line.
QList<QByteArray> split_payloads(const QByteArray& input) {
    // Empty or whitespace-only input gives no payloads, and so no output.
    if (input.trimmed().isEmpty()) {
        return {};
    }
    if (decode_frame_json(input)) {
        return {input};
    }
    QList<QByteArray> lines;
    for (const QByteArray& line : input.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines << trimmed;
        }
    }
    return lines;
}

// Order matters here. The standalone modes run before the settings file is touched. The settings
// are then adjusted and published through set_current_config_source before anything reads them.
// Returns EXIT_INPUT_ERROR if any input could not be read, while still processing the remaining
// inputs.
int run(const QStringList& arguments, QIODevice& standard_input, QIODevice& out, QIODevice& err) {
    // Log lines go to standard error only; the per-user log file is never opened.
    LogSettings log_settings;
    log_settings.output_to_file = false;
    get_logger().set_log_config(log_settings);
    get_logger().set_console_level(LogLevel::Warning);
    // Whatever reads the settings from here on sees this tool's own, never the user's store.
    const std::shared_ptr<const ConfigData> initial = default_settings();
    // Set before option parsing, so anything that reads the settings from then on sees the
    // defaults.
    set_current_config_source([initial] { return initial; });

    int exit_code = EXIT_OK;
    std::optional<Options> options = parse_options(arguments, out, err, &exit_code);
    if (!options) {
        return exit_code;
    }
    if (options->verbose) {
        get_logger().set_console_level(LogLevel::Debug);
    }

    if (!options->update_manifest.isEmpty()) {
        return run_update_manifest(*options, out, err);
    }
    // The manifest mode wins over the hand-off mode when both are given, and both run before
    // --settings is checked.
    if (!options->handoff_script.isEmpty()) {
        return run_handoff_script(options->handoff_script, out, err);
    }
    std::shared_ptr<ConfigData> config = load_settings(*options, err);
    if (!config) {
        return EXIT_USAGE;
    }
    // Translation uses the loaded settings as they are; --all-switches, --custom-url and the
    // expiry options do not affect it.
    if (options->translate_text) {
        const std::shared_ptr<const ConfigData> settings = config;
        set_current_config_source([settings] { return settings; });
        return run_translate(*options->translate_text, settings, out);
    }
    if (options->all_switches) {
        turn_on_default_off_switches(*config);
    }
    if (!options->custom_url.isEmpty()) {
        config->custom_data_source_url = options->custom_url;
    }
    // Either option stops the dispatch from expiring warnings on its own; with --now, Inspector
    // repeats the check against the given time.
    if (options->ignore_expiry || !options->now_text.isEmpty()) {
        config->message_config.disable_warning_expiry_for_test = true;
    }
    // Adapter selection reads the settings too (the custom source URL).
    const std::shared_ptr<const ConfigData> settings = std::make_shared<const ConfigData>(*config);
    set_current_config_source([settings] { return settings; });
    if (!options->now_text.isEmpty()) {
        // A display time is read in the zone of these settings.
        options->now = parse_now(options->now_text);
        if (!options->now) {
            write_line(err, QStringLiteral("Unreadable --now time: %1").arg(options->now_text));
            return EXIT_USAGE;
        }
    }
    // Each failure in choose_target has already printed its reason.
    std::optional<Target> target = choose_target(*options, err);
    if (!target) {
        return EXIT_USAGE;
    }
    if (options->verbose &&
        dynamic_cast<NowquakeCencintAdapter*>(target->adapter.get()) != nullptr) {
        get_logger().info(QStringLiteral(
            "NowQuake 首连拉取（/lastid、/event/{id}）不在此运行：每个输入按一帧推送处理；"
            "不发出任何网络请求"));
    }
    // Network access is turned off for this adapter whichever route was chosen.
    if (auto* eqsc = dynamic_cast<EqscAdapter*>(target->adapter.get())) {
        // No token and no detail request: an intensity-report list entry gives nothing.
        eqsc->set_network_allowed(false);
        if (options->verbose) {
            get_logger().info(QStringLiteral(
                "[EQSC] 不换取令牌、不拉取烈度速报详情；列表摘要不输出，可直接输入详情正文"));
        }
    }
    if (target->route == Route::WebSocket) {
        // The connection exists, so its source counts as switched on, and an aggregate
        // provider's connection only exists while that provider is the active one.
        config->enabled_sources.set(target->url, true);
        // The provider is recognised from the adapter type for Kovra, from the URL for Whews and
        // from the source type for Talvo; any other connection keeps the provider from the
        // settings.
        if (dynamic_cast<KovraAdapter*>(target->adapter.get()) != nullptr) {
            config->data_provider = DATA_PROVIDER_KOVRA;
        } else if (is_whews_url(target->url)) {
            config->data_provider = DATA_PROVIDER_WHEWS;
            config->enabled_sources.set(WHEWS_MASTER_KEY, true);
        } else if (target->adapter->_manager_source_type == QLatin1String("talvo_all")) {
            config->data_provider = DATA_PROVIDER_TALVO;
            config->enabled_sources.set(TALVO_MASTER_KEY, true);
        }
    }
    // These are the final settings: the current-config source and the Inspector see the same
    // object for the rest of the run.
    const std::shared_ptr<const ConfigData> frozen = config;
    set_current_config_source([frozen] { return frozen; });
    Inspector inspector(*options, std::move(*target), frozen, out);

    // With no file arguments, standard input is read.
    const QStringList inputs =
        options->inputs.isEmpty() ? QStringList{QStringLiteral("-")} : options->inputs;
    for (const QString& name : inputs) {
        const std::optional<QByteArray> data = read_input(name, standard_input, err);
        if (!data) {
            // A failed input sets the exit code but does not stop the remaining inputs.
            exit_code = EXIT_INPUT_ERROR;
            continue;
        }
        for (const QByteArray& payload : split_payloads(*data)) {
            inspector.payload(payload);
        }
    }
    // Waits for pending remarks pages, so records held for them are printed before run returns.
    inspector.finish();
    return exit_code;
}

}  // namespace lumaris::inspect
