#include "app/single_instance.h"

#include "base/paths.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

namespace lumaris {

bool try_acquire_single_instance(QCoreApplication& app) {
    if (!is_packaged_build()) {
        return true;
    }
    return acquire_single_instance_guard(app);
}

bool acquire_single_instance_guard(QCoreApplication& app, const char* key) {
    const QString name = QString::fromLatin1(key);
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(500)) {
            probe.disconnectFromServer();
            return false;
        }
    }
    // A crashed instance leaves its server entry behind; clear it before listening.
    QLocalServer::removeServer(name);
    auto* server = new QLocalServer(&app);
    if (!server->listen(name)) {
        delete server;
        return true;  // run without the guard
    }
    // Probing instances only need the server to exist; drop their connections at once.
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* s = server->nextPendingConnection()) {
            s->disconnectFromServer();
            s->deleteLater();
        }
    });
    return true;
}

}  // namespace lumaris
