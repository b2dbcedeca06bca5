#pragma once

// One HTTP request on the calling (worker) thread, for the token services: a private
// network manager and event loop, no system proxy, full TLS verification, a body limit, and
// no redirect to another origin (the headers hold a credential).

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <utility>

namespace lumaris {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct BlockingReply {
    int status = 0;  // 0: no HTTP answer (see error)
    QByteArray body;
    QString error;
    bool cancelled = false;
};

// `verb` "GET" or "POST"; a POST sends `body` (may be empty). `stop`, polled while waiting,
// ends the request early with `cancelled`.
BlockingReply blocking_http_request(const QByteArray& verb, const QUrl& url,
                                    const HttpHeaders& headers, const QByteArray& body,
                                    double timeout, const std::function<bool()>& stop = {});

}  // namespace lumaris
