/*
 * Describes where each data service lives. builtin_deployment gives defaults in which private
 * services get unconfigured placeholder hosts under the reserved .invalid domain, while the two
 * public feeds get their published hosts. load_deployment_file overlays one JSON file's services
 * section and top-level keys on those defaults. deployment() picks that file on first use and
 * caches the result. Any read, size or parse failure yields the untouched defaults rather than a
 * partial overlay, because the overlay starts only after parsing succeeds. is_endpoint_configured
 * lets callers recognise URLs built from placeholder hosts.
 */
#include "config/deployment.h"

#include "base/logger.h"
#include "base/paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace lumaris {

namespace {

// Files over 1 MiB (1,048,576 bytes) are refused before any byte is read, and the defaults are
// returned.
constexpr qint64 kMaxDeploymentFileSize = 1024 * 1024;

// secure keeps its default of true, so a placeholder still yields wss/https schemes;
// configured=false and the .invalid host, which is_endpoint_configured rejects, are what mark it
// unset.
ServiceEndpoint placeholder(const QString& name) {
    ServiceEndpoint e;
    e.host = name + QStringLiteral(".invalid");
    e.configured = false;
    return e;
}

// Reads {"host": ..., "port": ..., "scheme": ...}; an empty host leaves the placeholder.
ServiceEndpoint read_service(const QJsonObject& obj, const QString& host_key,
                             ServiceEndpoint fallback) {
    // The host is stored trimmed and lower-case, so " API.Example.org" becomes "api.example.org";
    // a missing or non-string value reads as empty and keeps the fallback.
    const QString host = obj.value(host_key).toString().trimmed().toLower();
    if (host.isEmpty()) {
        return fallback;
    }
    ServiceEndpoint e;
    e.configured = true;
    e.host = host;
    // port and scheme are read under fixed names from the same object as the host, so the two
    // kovra endpoints built from one section share them. A port outside 1..65535, or one given as
    // a string, is dropped: port 70000 on host "h" yields just "h", while 8443 yields "h:8443".
    const int port = obj.value(QStringLiteral("port")).toInt(0);
    if (port > 0 && port < 65536) {
        e.host += QLatin1Char(':') + QString::number(port);
    }
    const QString scheme = obj.value(QStringLiteral("scheme")).toString().trimmed().toLower();
    // Only an explicit ws or http scheme turns TLS off; a missing or unknown scheme such as "ftp"
    // leaves secure true.
    if (scheme == QLatin1String("ws") || scheme == QLatin1String("http")) {
        e.secure = false;
    }
    return e;
}

}  // namespace

QString ServiceEndpoint::domain() const {
    // Cuts through the first dot and keeps any port: "api.example.org:8443" gives
    // "example.org:8443", and "localhost:8080", which has no dot, is returned whole.
    const qsizetype dot = host.indexOf(QLatin1Char('.'));
    return dot >= 0 ? host.mid(dot + 1) : host;
}

Deployment builtin_deployment() {
    // Only the two public feeds start configured; without a deployment file every other service
    // counts as unset.
    Deployment d;
    d.kovra_domain = QStringLiteral("kovra.invalid");
    d.kovra_ws = placeholder(QStringLiteral("ws.kovra"));
    d.kovra_api = placeholder(QStringLiteral("api.kovra"));
    d.whews_primary = placeholder(QStringLiteral("primary.whews"));
    d.whews_backup = placeholder(QStringLiteral("backup.whews"));
    d.talvo = placeholder(QStringLiteral("api.talvo"));
    d.talvo_auth = placeholder(QStringLiteral("auth.talvo"));
    d.wauth = placeholder(QStringLiteral("auth.wejet"));
    d.p2pquake.host = QStringLiteral("api.p2pquake.net");
    d.p2pquake.configured = true;
    d.wolfx.host = QStringLiteral("ws-api.wolfx.jp");
    d.wolfx.configured = true;
    d.nowquake = placeholder(QStringLiteral("ws.nowquake"));
    d.nowquake_http = placeholder(QStringLiteral("api.nowquake"));
    d.openquake = placeholder(QStringLiteral("ws.pancakes"));
    d.eqsc = placeholder(QStringLiteral("api.eqsc"));
    d.translation = placeholder(QStringLiteral("api.translation"));
    return d;
}

Deployment load_deployment_file(const QString& path, QString* error) {
    // Starting from the defaults lets every early return below hand back a complete Deployment,
    // and lets services absent from the file keep their defaults.
    Deployment d = builtin_deployment();
    QFile f(path);
    // Each failure writes its message only through a non-null error pointer and returns the
    // defaults; source_file stays empty on these paths.
    if (!f.open(QIODevice::ReadOnly)) {
        if (error != nullptr) {
            *error = f.errorString();
        }
        return d;
    }
    if (f.size() > kMaxDeploymentFileSize) {
        if (error != nullptr) {
            *error = QStringLiteral("文件过大");
        }
        return d;
    }
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    // A document that parses but is an array or scalar is rejected too, with its own message,
    // since perr reports no error in that case.
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        if (error != nullptr) {
            *error = perr.error != QJsonParseError::NoError ? perr.errorString()
                                                            : QStringLiteral("不是 JSON 对象");
        }
        return d;
    }
    const QJsonObject root = doc.object();
    // A missing or non-object services entry becomes an empty object, as does each missing service
    // below, which makes read_service return its fallback.
    const QJsonObject services = root.value(QStringLiteral("services")).toObject();
    auto service = [&services](const char* name) {
        return services.value(QLatin1String(name)).toObject();
    };

    const QJsonObject kovra = service("kovra");
    const QString domain = kovra.value(QStringLiteral("domain")).toString().trimmed().toLower();
    // The kovra endpoints are read only when domain is set; without it, ws_host and api_host are
    // ignored, and both endpoints and kovra_domain stay placeholders.
    if (!domain.isEmpty()) {
        d.kovra_domain = domain;
        // The default host is inserted into a copy of the section, so read_service treats the
        // derived host exactly like an explicit one: domain "example.org" gives "ws.example.org"
        // and, below, "api.example.org".
        QJsonObject ws = kovra;
        if (ws.value(QStringLiteral("ws_host")).toString().trimmed().isEmpty()) {
            ws.insert(QStringLiteral("ws_host"), QString(QStringLiteral("ws.") + domain));
        }
        d.kovra_ws = read_service(ws, QStringLiteral("ws_host"), d.kovra_ws);
        QJsonObject api = kovra;
        if (api.value(QStringLiteral("api_host")).toString().trimmed().isEmpty()) {
            api.insert(QStringLiteral("api_host"), QString(QStringLiteral("api.") + domain));
        }
        d.kovra_api = read_service(api, QStringLiteral("api_host"), d.kovra_api);
    }
    // app_id is read whether or not domain is set, and is empty when absent.
    d.kovra_app_id = kovra.value(QStringLiteral("app_id")).toString().trimmed();
    const QString host = QStringLiteral("host");
    d.whews_primary = read_service(service("whews_primary"), host, d.whews_primary);
    d.whews_backup = read_service(service("whews_backup"), host, d.whews_backup);
    d.talvo = read_service(service("talvo"), host, d.talvo);
    const QJsonObject talvo_auth = service("talvo_auth");
    d.talvo_auth = read_service(talvo_auth, host, d.talvo_auth);
    // The login page, app ids and secrets are only trimmed; their form is not checked.
    d.talvo_auth_page = talvo_auth.value(QStringLiteral("login_page")).toString().trimmed();
    const QJsonObject wauth = service("wauth");
    d.wauth = read_service(wauth, host, d.wauth);
    d.wauth_app_id = wauth.value(QStringLiteral("app_id")).toString().trimmed();
    d.wauth_app_secret = wauth.value(QStringLiteral("app_secret")).toString().trimmed();
    // The two public services default to their published hosts; an explicit empty
    // host switches them off.
    const QJsonObject p2p = service("p2pquake");
    // A non-blank host replaces the published default and takes this section's port and scheme;
    // contains() decides rather than emptiness, so "host": "" differs from having no host key.
    d.p2pquake = p2p.contains(host)
                     ? read_service(p2p, host, placeholder(QStringLiteral("api.p2pquake")))
                     : d.p2pquake;
    const QJsonObject wolfx = service("wolfx");
    d.wolfx = wolfx.contains(host)
                  ? read_service(wolfx, host, placeholder(QStringLiteral("ws-api.wolfx")))
                  : d.wolfx;
    d.nowquake = read_service(service("nowquake"), host, d.nowquake);
    d.nowquake_http = read_service(service("nowquake_http"), host, d.nowquake_http);
    d.openquake = read_service(service("openquake"), host, d.openquake);
    d.eqsc = read_service(service("eqsc"), host, d.eqsc);
    const QJsonObject translation = service("translation");
    d.translation = read_service(translation, host, d.translation);
    // A missing or non-numeric rate reads as 1.0, and anything outside (0, 50] also falls back to
    // 1.0: 0 or 80 gives 1.0, while 12.5 is kept.
    const double rate = translation.value(QStringLiteral("max_requests_per_second")).toDouble(1.0);
    d.translation_max_requests_per_second =
        rate > 0 && rate <= kMaxTranslationRequestsPerSecond ? rate : 1.0;

    // These top-level keys need no services entry and are empty when absent; the logo host is
    // lower-cased like service hosts.
    d.auto_update_manifest_url =
        root.value(QStringLiteral("auto_update_manifest_url")).toString().trimmed();
    d.whews_cea_app_id = root.value(QStringLiteral("whews_cea_app_id")).toString().trimmed();
    d.whews_cea_app_secret =
        root.value(QStringLiteral("whews_cea_app_secret")).toString().trimmed();
    d.tsunami_logo_host =
        root.value(QStringLiteral("tsunami_logo_host")).toString().trimmed().toLower();
    // Set only on success, so a non-empty source_file shows that a file was applied.
    d.source_file = QFileInfo(path).absoluteFilePath();
    return d;
}

const Deployment& deployment() {
    // A function-local static initialised by a lambda: the file is chosen and read on the first
    // call only, so later edits or environment changes are not seen. C++ makes this initialisation
    // thread-safe.
    static const Deployment instance = [] {
        // A set environment variable wins even when its file is missing; that case then fails in
        // load_deployment_file and logs a warning with the defaults, and the other locations are
        // not tried.
        QString path = qEnvironmentVariable(kEndpointsEnvVar);
        if (path.isEmpty()) {
            const QString beside =
                QDir(get_executable_dir()).filePath(QStringLiteral("endpoints.json"));
            // An installed program keeps it with its other shared files.
            const QString shared = get_resource_path(QStringLiteral("endpoints.json"));
            // The copy beside the executable is preferred; the shared resource copy is consulted
            // only in packaged builds and only when nothing sits beside the executable.
            if (QFileInfo::exists(beside)) {
                path = beside;
            } else if (is_packaged_build() && QFileInfo::exists(shared)) {
                path = shared;
            }
        }
        // Finding no file is logged at debug level; a file that was found but fails to load is
        // logged as a warning.
        if (path.isEmpty()) {
            get_logger().debug(QStringLiteral("未找到部署端点文件，使用内置默认端点"));
            return builtin_deployment();
        }
        QString error;
        Deployment d = load_deployment_file(path, &error);
        if (!error.isEmpty()) {
            get_logger().warning(
                QStringLiteral("读取部署端点文件失败: %1 (%2)，使用内置默认端点").arg(path, error));
        } else {
            get_logger().debug(QStringLiteral("已加载部署端点文件: %1").arg(path));
        }
        return d;
    }();
    return instance;
}

bool is_endpoint_configured(const QString& url) {
    const QString host = QUrl(url).host().toLower();
    return !host.isEmpty() && !host.endsWith(QLatin1String(".invalid"));
}

QString AUTO_UPDATE_MANIFEST_URL_DEFAULT() {
    // Returns the file's auto_update_manifest_url, empty when the deployment sets none; the first
    // call also loads the deployment.
    return deployment().auto_update_manifest_url;
}

}  // namespace lumaris
