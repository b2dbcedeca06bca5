/*
 * Serves an update manifest and the package files it points to under the service's base URL.
 * Packages are registered by command, with SHA-256 and size computed from the file at that moment,
 * and the manifest is built from them on each request unless a custom text with placeholders was
 * set. Faults set by command change both answers: redirects, damaged or padded manifests, and cut,
 * stalled, slowed, endless or over-long downloads. Each request reads the current settings, so a
 * change applies from the next request on.
 */
#include "update_service.h"

#include "output.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace lumaris::feedsim {

namespace {

const QString kManifestPath = QStringLiteral("/manifest.json");
const QString kPackagesPath = QStringLiteral("/packages/");
constexpr qint64 kOversizedManifestBytes = 2 * 1024 * 1024;
// Files are hashed in 1 MiB reads so a large package is never held whole in memory.
constexpr qint64 kDigestBlock = 1024 * 1024;

QString file_sha256(const QString& path, qint64* size) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // An empty digest tells the caller the file could not be read; *size is then left
        // untouched.
        return {};
    }
    QCryptographicHash h(QCryptographicHash::Sha256);
    while (!f.atEnd()) {
        h.addData(f.read(kDigestBlock));
    }
    *size = f.size();
    return QString::fromLatin1(h.result().toHex());
}

}  // namespace

UpdateService::UpdateService(QObject* parent)
    : HttpService(QStringLiteral("update"), {kManifestPath, kPackagesPath}, parent) {}

void UpdateService::add_endpoints_root(QJsonObject& root) const {
    root.insert(QStringLiteral("auto_update_manifest_url"), QString(base_url() + kManifestPath));
}

QString UpdateService::package_url(const Package& p) const {
    return base_url() + kPackagesPath + p.name;
}

// ${base} and ${version} are replaced first, then ${url:NAME} and ${sha256:NAME} for each
// registered package; placeholders naming unknown packages stay as written.
QString UpdateService::expand(QString text) const {
    text.replace(QStringLiteral("${base}"), base_url());
    text.replace(QStringLiteral("${version}"), version_);
    for (const Package& p : packages_) {
        text.replace(QStringLiteral("${url:%1}").arg(p.name), package_url(p));
        text.replace(QStringLiteral("${sha256:%1}").arg(p.name), p.sha256);
    }
    return text;
}

QByteArray UpdateService::manifest() const {
    if (!custom_manifest_.isEmpty()) {
        // A custom text is sent as given after expansion, with no JSON check, and the wrong-digest
        // fault does not alter it.
        return expand(custom_manifest_).toUtf8();
    }
    QJsonObject root{{QStringLiteral("latest_version"), version_}};
    QJsonObject debs;
    for (const Package& p : packages_) {
        QString digest = p.sha256;
        if (fault_ == QLatin1String("wrong-digest")) {
            // The digest keeps its length but is all zeros, e.g. 64 '0' characters for a SHA-256.
            digest = QString(digest.size(), QLatin1Char('0'));
        }
        const QJsonObject entry{{QStringLiteral("url"), package_url(p)},
                                {QStringLiteral("sha256"), digest}};
        if (p.kind == QLatin1String("deb")) {
            // deb packages are grouped under "deb" by architecture, e.g.
            // {"deb":{"amd64":{"url":…,"sha256":…}}}; another kind sits at the root under its own
            // name, so two packages of one kind leave only the later one in iteration order.
            debs.insert(p.arch, entry);
        } else {
            root.insert(p.kind, entry);
        }
    }
    if (!debs.isEmpty()) {
        root.insert(QStringLiteral("deb"), debs);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool UpdateService::command(const QString& rest, QString* answer) {
    const auto [verb, args] = split_first(rest.trimmed());
    const QStringList words = args.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (verb == QLatin1String("version") && words.size() == 1) {
        version_ = words.at(0);
        *answer = QStringLiteral("version %1").arg(version_);
        return true;
    }
    if (verb == QLatin1String("package") && words.size() >= 2) {
        // package deb ARCH FILE | package installer FILE | package zip FILE
        Package p;
        p.kind = words.at(0);
        const bool deb = p.kind == QLatin1String("deb");
        if ((deb && words.size() != 3) || (!deb && words.size() != 2) ||
            !(deb || p.kind == QLatin1String("installer") || p.kind == QLatin1String("zip"))) {
            *answer = QStringLiteral("usage: package deb ARCH FILE | package installer|zip FILE");
            return false;
        }
        p.arch = deb ? words.at(1) : QString();
        p.file = words.last();
        p.name = QFileInfo(p.file).fileName();
        // The digest and size are taken now; a file changed later is served with its new contents
        // but still listed with the old digest.
        p.sha256 = file_sha256(p.file, &p.size);
        if (p.sha256.isEmpty()) {
            *answer = QStringLiteral("cannot read %1").arg(p.file);
            return false;
        }
        // Keyed by file name, so registering a file with the same name replaces the earlier entry,
        // even from another folder.
        packages_.insert(p.name, p);
        *answer = QStringLiteral("package %1 sha256=%2 size=%3 url=%4")
                      .arg(p.name, p.sha256)
                      .arg(p.size)
                      .arg(package_url(p));
        return true;
    }
    if (verb == QLatin1String("clear") && words.isEmpty()) {
        packages_.clear();
        *answer = QStringLiteral("clear");
        return true;
    }
    if (verb == QLatin1String("manifest")) {
        // The rest of the line is kept whole, so JSON with blanks survives; "default" goes back to
        // the generated manifest.
        custom_manifest_ = args.trimmed() == QLatin1String("default") ? QString() : args.trimmed();
        *answer = custom_manifest_.isEmpty() ? QStringLiteral("manifest default")
                                             : QStringLiteral("manifest custom");
        return true;
    }
    if (verb == QLatin1String("redirects") && words.size() == 1) {
        // A non-number gives 0, and values are held to 0..50.
        redirect_hops_ = std::clamp(words.at(0).toInt(), 0, 50);
        *answer = QStringLiteral("redirects %1").arg(redirect_hops_);
        return true;
    }
    static const QStringList kFaults = {
        QStringLiteral("none"),          QStringLiteral("wrong-digest"),
        QStringLiteral("cut"),           QStringLiteral("trickle"),
        QStringLiteral("stall"),         QStringLiteral("endless"),
        QStringLiteral("redirect-http"), QStringLiteral("redirect-loop"),
        QStringLiteral("damaged"),       QStringLiteral("oversized"),
        QStringLiteral("bom"),           QStringLiteral("overlong")};
    if (verb == QLatin1String("fault") && kFaults.contains(words.value(0))) {
        fault_ = words.value(0) == QLatin1String("none") ? QString() : words.value(0);
        // Zero when absent or not a number, which makes cut, stall and trickle use their defaults.
        fault_arg_ = words.value(1).toLongLong();
        *answer =
            QStringLiteral("fault %1").arg(fault_.isEmpty() ? QStringLiteral("none") : fault_);
        return true;
    }
    *answer = QStringLiteral(
        "usage: update version V | package deb ARCH FILE | package installer|zip FILE | clear | "
        "manifest JSON|default | redirects N | fault none|wrong-digest|cut|trickle "
        "BYTES_PER_S|stall|endless|redirect-http|redirect-loop|damaged|oversized|bom|overlong");
    return false;
}

HttpService::Response UpdateService::handle(const Request& request) {
    Response r;
    const QString path = request.path;
    // A missing or non-numeric hop counts as 0, the first request of a chain.
    const int hop = request.query.queryItemValue(QStringLiteral("hop")).toInt();
    auto redirect = [&r](const QString& to) {
        r.status = 302;
        r.content_type = "text/plain; charset=utf-8";
        // Each redirect carries only the hop item, so any other query items of the request are
        // dropped.
        r.headers.append({"Location", to.toUtf8()});
        r.body = "moved\n";
    };
    if (request.method != "GET" && request.method != "HEAD") {
        r.status = 405;
        r.body = "GET only\n";
        return r;
    }
    if (fault_ == QLatin1String("redirect-loop")) {
        // Every request on any path redirects to itself with hop increased by one, without end.
        redirect(base_url() + path + QStringLiteral("?hop=%1").arg(hop + 1));
        return r;
    }
    if (fault_ == QLatin1String("redirect-http") && hop == 0) {
        // Only the first request is sent to the plain base URL; the follow-up arrives with hop=1
        // and is answered normally.
        redirect(plain_base_url() + path + QStringLiteral("?hop=1"));
        return r;
    }
    if (path == kManifestPath) {
        // With "redirects 2", hop 0 goes to ?hop=1, hop 1 to ?hop=2, and hop 2 gets the manifest.
        if (hop < redirect_hops_) {
            redirect(base_url() + path + QStringLiteral("?hop=%1").arg(hop + 1));
            return r;
        }
        r.body = manifest();
        if (fault_ == QLatin1String("damaged")) {
            // Half the bytes are kept, cutting the JSON mid-way.
            r.body = r.body.left(r.body.size() / 2);
        } else if (fault_ == QLatin1String("oversized")) {
            // Replaces the manifest with a valid JSON object padded beyond 2 MiB.
            r.body = "{\"latest_version\":\"" + version_.toUtf8() + "\",\"pad\":\"" +
                     QByteArray(kOversizedManifestBytes, 'x') + "\"}";
        } else if (fault_ == QLatin1String("bom")) {
            // Prepends the three bytes of a UTF-8 byte order mark to an otherwise normal manifest.
            r.body.prepend("\xEF\xBB\xBF");
        }
        return r;
    }
    // Any path other than the manifest is taken as a package request, with the name after
    // "/packages/".
    const QString name = path.mid(kPackagesPath.size());
    const auto it = packages_.constFind(name);
    if (it == packages_.cend()) {
        r.status = 404;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "no such package\n";
        return r;
    }
    r.content_type = "application/octet-stream";
    r.file = it->file;
    if (fault_ == QLatin1String("cut")) {
        // Without a byte count the download breaks at half the file, e.g. after 500 of 1000 bytes.
        r.cut_after = fault_arg_ > 0 ? fault_arg_ : it->size / 2;
    } else if (fault_ == QLatin1String("stall")) {
        r.stall_after = fault_arg_ > 0 ? fault_arg_ : it->size / 2;
    } else if (fault_ == QLatin1String("trickle")) {
        // Without a rate the file is sent at 1024 bytes per second.
        r.trickle_bytes_per_s = fault_arg_ > 0 ? fault_arg_ : 1024;
    } else if (fault_ == QLatin1String("endless")) {
        // The answer has no length and keeps sending, so only the client can end it.
        r.no_length = true;
        r.endless = true;
    } else if (fault_ == QLatin1String("overlong")) {
        // Announces less than it sends.
        r.announced_length = std::max<qint64>(1, it->size / 2);
    }
    return r;
}

}  // namespace lumaris::feedsim
