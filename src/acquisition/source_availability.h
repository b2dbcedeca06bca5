#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace lumaris {

struct ConfigData;

// One enabled source that cannot be dialled, and why.
struct UnreachableSource {
    QString key;   // URL or source key
    QString name;  // source name
    QString reason;
};

// Which of the enabled WebSocket and HTTP sources the program can dial with this
// configuration and deployment.
struct SourceAvailability {
    QStringList dialable;
    std::vector<UnreachableSource> unreachable;
    bool nothing_dialable() const { return dialable.isEmpty(); }
};

// The HTTP URLs the poller takes: the enabled http(s) keys in stored order (P2PQuake's
// history is fetched once at start-up, never polled; EQSC needs its master switch and a login
// token), then the custom source when it is a usable HTTP URL.
QStringList collect_desired_http_urls(const ConfigData& config);

SourceAvailability source_availability(const ConfigData& config);

// The WARNING line of a configuration that can dial nothing: every enabled source with its
// reason, or that none is enabled, and where the services are configured.
QString no_dialable_source_log_line(const SourceAvailability& availability,
                                    const QString& deployment_file);

}  // namespace lumaris
