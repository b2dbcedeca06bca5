#pragma once

#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace lumaris::test {

inline constexpr int kWaitMs = 10000;

// Spins the event loop until `done` holds; false on time-out.
bool wait_until(const std::function<bool()>& done, int timeout_ms = kWaitMs);

// A scenario shipped with the simulator, by file name.
QString shipped(const QString& name);

// One lumaris-feedsim process. Commands go to its standard input; every line of its
// standard output is kept so that tests can wait for answers and events. LUMARIS_FEEDSIM
// names another build of the tool (a sanitizer build).
class FeedSim {
public:
    // Liveness frames are off unless `extra` asks for them, so clients see only what they
    // expect.
    explicit FeedSim(const QStringList& extra = {});
    ~FeedSim();
    FeedSim(const FeedSim&) = delete;
    FeedSim& operator=(const FeedSim&) = delete;

    bool ready() const { return ready_.contains(QStringLiteral("p2pquake")) || ready_.size() > 1; }
    bool running() const { return proc_.state() == QProcess::Running; }
    QString log() const;
    QString endpoints_file() const { return endpoints_; }
    QString ready_value(const QString& key) const { return ready_.value(key); }
    int port(const QString& service) const { return ready_.value(service).toInt(); }
    QString ws_url(const QString& service, const QString& path) const;
    QString http_url(const QString& service, const QString& path_and_query) const;
    QString dir() const { return dir_.path(); }
    qsizetype mark() const { return lines_.size(); }
    const QStringList& lines() const { return lines_; }

    std::optional<QString> wait_line(qsizetype from,
                                     const std::function<bool(const QString&)>& match,
                                     int timeout_ms = kWaitMs);
    std::optional<QString> wait_prefix(qsizetype from, const QString& prefix,
                                       int timeout_ms = kWaitMs);
    // Output lines from `from` on that start with `prefix`.
    QStringList lines_with_prefix(qsizetype from, const QString& prefix) const;

    // Writes one command and returns its answer line ("ok ..." or "error ...").
    QString command(const QString& line, int timeout_ms = kWaitMs);
    void write_raw(const QByteArray& bytes) { proc_.write(bytes); }
    QString write_scenario(const QString& name, const QStringList& lines);

private:
    QTemporaryDir dir_;
    QString endpoints_;
    QProcess proc_;
    QByteArray buffer_;
    QStringList lines_;
    QHash<QString, QString> ready_;
};

}  // namespace lumaris::test
