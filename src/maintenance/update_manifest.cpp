/*
 * Checks an update manifest and the addresses and digests in it, then decides whether it offers a
 * package for this build. decide_update caps the size, parses the JSON, and compares
 * latest_version with the running version through Version. Only for a newer version, or an older
 * one when upgrade_only is false, does it read one package entry with read_package, which relies
 * on is_allowed_update_url and is_sha256_digest. Every refusal comes back as text in the
 * UpdateDecision, and nothing here touches the network or disk.
 */
#include "maintenance/update_manifest.h"

#include "maintenance/version.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>

namespace lumaris {

bool is_loopback_host(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Checks run in order (validity and absoluteness, scheme, non-empty host), so a relative URL gets
// the generic invalid-address reason, never a scheme one; the scheme is lower-cased, so HTTPS
// passes too, and why is written only on refusal.
bool is_allowed_update_url(const QUrl& url, QString* why) {
    auto refuse = [why](const QString& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.isRelative()) {
        return refuse(QStringLiteral("地址无效"));
    }
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        return refuse(QStringLiteral("不支持的地址协议: %1").arg(scheme.left(16)));
    }
    if (url.host().isEmpty()) {
        return refuse(QStringLiteral("地址无效"));
    }
    if (scheme == QLatin1String("https")) {
        return true;
    }
    if (scheme == QLatin1String("http")) {
        if (is_loopback_host(url.host())) {
            return true;
        }
        return refuse(QStringLiteral("拒绝非 HTTPS 地址（HTTP 仅限本机回环地址）"));
    }
    return refuse(QStringLiteral("不支持的地址协议: %1").arg(scheme.left(16)));
}

bool is_sha256_digest(const QString& text) {
    // Compiled once; the text is trimmed before matching, so callers must trim and lower-case the
    // digest themselves, as read_package does.
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return re.match(text.trimmed()).hasMatch();
}

// Maps Qt's build CPU names to Debian names; an unlisted name, or big-endian power64, is returned
// unchanged and then simply matches no key under the manifest's deb object.
QString debian_architecture() {
    const QString cpu = QSysInfo::buildCpuArchitecture();
    if (cpu == QLatin1String("x86_64")) {
        return QStringLiteral("amd64");
    }
    if (cpu == QLatin1String("i386")) {
        return QStringLiteral("i386");
    }
    if (cpu == QLatin1String("arm64")) {
        return QStringLiteral("arm64");
    }
    if (cpu == QLatin1String("arm")) {
        return QStringLiteral("armhf");
    }
    if (cpu == QLatin1String("power64") && QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
        return QStringLiteral("ppc64el");
    }
    return cpu;
}

QString UpdateDecision::outcome_name() const {
    switch (outcome) {
        case ManifestError:
            return QStringLiteral("manifest_error");
        case MissingVersion:
            return QStringLiteral("missing_version");
        case InvalidVersion:
            return QStringLiteral("invalid_version");
        case UpToDate:
            return QStringLiteral("up_to_date");
        case Offered:
            return QStringLiteral("offered");
        case NoPackage:
            return QStringLiteral("no_package");
    }
    return {};
}

namespace {

// One package object; nothing (with the reason) when it cannot be used.
std::optional<UpdatePackage> read_package(const QJsonValue& value, const QString& kind,
                                          const QString& label, QStringList* refusals) {
    // Checks stop at the first problem, so each unusable package adds exactly one refusal,
    // prefixed with its label.
    if (!value.isObject()) {
        refusals->append(QStringLiteral("%1: 清单中没有此安装包").arg(label));
        return std::nullopt;
    }
    const QJsonObject obj = value.toObject();
    const QJsonValue url_value = obj.value(QStringLiteral("url"));
    if (!url_value.isString() || url_value.toString().trimmed().isEmpty()) {
        refusals->append(QStringLiteral("%1: url 缺失或不是文本").arg(label));
        return std::nullopt;
    }
    const QString url_text = url_value.toString().trimmed();
    QString why;
    // The trimmed text is parsed strictly only to be checked; the text itself is what gets stored
    // in the package.
    if (!is_allowed_update_url(QUrl(url_text, QUrl::StrictMode), &why)) {
        refusals->append(QStringLiteral("%1: %2").arg(label, why));
        return std::nullopt;
    }
    const QJsonValue digest = obj.value(QStringLiteral("sha256"));
    if (!digest.isString() || !is_sha256_digest(digest.toString())) {
        refusals->append(QStringLiteral("%1: sha256 缺失或不是 64 位十六进制摘要").arg(label));
        return std::nullopt;
    }
    UpdatePackage p;
    p.kind = kind;
    p.url = url_text;
    p.sha256 = digest.toString().trimmed().toLower();
    // user_interface wins over installer_user_interface; with neither, "progress" is used, and a
    // given value is lower-cased.
    QString ui = obj.value(QStringLiteral("user_interface")).toString().trimmed();
    if (ui.isEmpty()) {
        ui = obj.value(QStringLiteral("installer_user_interface")).toString().trimmed();
    }
    p.user_interface = ui.isEmpty() ? QStringLiteral("progress") : ui.toLower();
    return p;
}

}  // namespace

UpdateDecision decide_update(const QByteArray& manifest, const QString& current_version,
                             bool upgrade_only, const QString& kind, const QString& arch) {
    UpdateDecision d;
    // The size is checked before any parsing; for this and for JSON errors the outcome stays
    // ManifestError.
    if (manifest.size() > UPDATE_MAX_MANIFEST_BYTES) {
        d.error = QStringLiteral("清单超过 %1 字节").arg(UPDATE_MAX_MANIFEST_BYTES);
        return d;
    }
    QByteArray bytes = manifest;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &perr);
    if (perr.error != QJsonParseError::NoError) {
        d.error = perr.errorString();
        return d;
    }
    if (!doc.isObject()) {
        d.error = QStringLiteral("清单不是 JSON 对象");
        return d;
    }
    const QJsonObject root = doc.object();
    const QJsonValue latest = root.value(QStringLiteral("latest_version"));
    if (!latest.isString() || latest.toString().trimmed().isEmpty()) {
        // An absent or null value or a blank string counts as MissingVersion; a number, object or
        // other non-string as InvalidVersion.
        d.outcome = latest.isUndefined() || latest.isNull() || latest.isString()
                        ? UpdateDecision::MissingVersion
                        : UpdateDecision::InvalidVersion;
        d.error = QStringLiteral("latest_version 缺失或不是文本");
        return d;
    }
    const QString remote_text = latest.toString().trimmed();
    const std::optional<Version> remote = Version::parse(remote_text);
    const std::optional<Version> current = Version::parse(current_version);
    if (!remote || !current) {
        d.outcome = UpdateDecision::InvalidVersion;
        d.error = QStringLiteral("版本号无效");
        return d;
    }
    d.remote_version = remote_text;
    const int order = remote->compare(*current);
    // Example: remote 2.9.0 against current 2.10.0 gives order -1; with upgrade_only that is
    // UpToDate, otherwise the decision goes on with downgrade set. remote_version is already
    // filled even for UpToDate.
    if (order == 0 || (upgrade_only && order < 0)) {
        d.outcome = UpdateDecision::UpToDate;
        return d;
    }
    d.downgrade = order < 0;
    std::optional<UpdatePackage> package;
    // Debian packages nest per architecture, e.g. deb.amd64 labelled "deb/amd64"; a missing or
    // non-object deb becomes an empty object, so its refusal reads as a missing package. Other
    // kinds sit directly under their own key.
    if (kind == QLatin1String("deb")) {
        const QJsonValue debs = root.value(QStringLiteral("deb"));
        package = read_package(debs.toObject().value(arch), kind,
                               QStringLiteral("deb/%1").arg(arch), &d.refusals);
    } else {
        package = read_package(root.value(kind), kind, kind, &d.refusals);
    }
    if (!package) {
        d.outcome = UpdateDecision::NoPackage;
        return d;
    }
    d.package = package;
    d.outcome = UpdateDecision::Offered;
    return d;
}

}  // namespace lumaris
