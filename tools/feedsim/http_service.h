#pragma once

#include "service.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QUrlQuery>

#include <memory>

class QTcpServer;
class QTcpSocket;

namespace lumaris::feedsim {

// An HTTP-only service with request bodies, streamed answers and transfer faults, over
// plain TCP or TLS (--tls). The generic refuse and stall commands apply to its paths; paths
// ending in '/' cover everything below them.
class HttpService : public SimulatedService {
public:
    bool listen(quint16 port, QString* error) override;
    quint16 port() const override;
    QJsonObject endpoints_entry() const override;

    // http(s)://127.0.0.1:PORT
    QString base_url() const;
    QString plain_base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

protected:
    HttpService(QString name, QStringList http_paths, QObject* parent);

    struct Request {
        QByteArray method;
        QString path;
        QUrlQuery query;
        QHash<QByteArray, QByteArray> headers;  // lower-case names
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray content_type = QByteArrayLiteral("application/json; charset=utf-8");
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QString file;                  // body read from this file instead
        qint64 announced_length = -1;  // Content-Length sent; -1: the true length
        bool no_length = false;        // no Content-Length: the body ends when TCP does
        bool endless = false;          // the body never ends (with no_length)
        qint64 cut_after = -1;         // close the connection after this many body bytes
        qint64 stall_after = -1;       // send nothing more after this many body bytes
        qint64 trickle_bytes_per_s = 0;
    };

    virtual Response handle(const Request& request) = 0;
    QByteArray sample_frame(const QString& path) const override;

private:
    struct Transfer;
    void on_new_connection();
    void on_ready_read(QTcpSocket* socket);
    void dispatch(QTcpSocket* socket, const Request& request);
    void start_response(QTcpSocket* socket, const QString& path, Response response);
    void pump(Transfer* t);
    QString fault_path(const QString& path) const;

    QTcpServer* server_ = nullptr;
    QList<std::shared_ptr<Transfer>> transfers_;
};

// A folder of the simulator's own files ("tls", "data"): beside the sources, or under
// ../share/lumaris/feedsim when installed.
QString feedsim_share_dir(const QString& built_in, const QString& name);

// Loopback requests limited to this body size.
inline constexpr qint64 kMaxRequestBodyBytes = 1024 * 1024;

}  // namespace lumaris::feedsim
