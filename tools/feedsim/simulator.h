#pragma once

#include "scenario.h"
#include "service.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <optional>

namespace lumaris::feedsim {

struct SimulatorOptions {
    QStringList services;           // empty: every known service
    QHash<QString, quint16> ports;  // 0 or absent: a free port
    QString endpoints_file;         // written once the ports are known
    QString endpoints_base;         // file whose other entries are kept
    ServiceOptions service;
    QStringList play;  // replays to start at once
    bool play_wait = false;
    double play_speed = 1.0;
    bool keep_running = false;  // stay up after the end of standard input
};

// The services, the command language and the replays.
class Simulator : public QObject, public ActionRunner {
    Q_OBJECT

public:
    explicit Simulator(SimulatorOptions options, QObject* parent = nullptr);
    ~Simulator() override;

    // Listens, writes the endpoints file, prints the ready line and starts the replays
    // asked for on the command line.
    bool start(QString* error);

    void handle_line(const QString& line);
    void input_ended();
    void input_line_too_long();

    bool perform(const Action& action, const QDateTime& base, QString* result) override;
    int clients(const QString& target) const override;

    // One line, for --help and the help command.
    static QString command_summary();

Q_SIGNALS:
    void quit_requested();

private:
    struct Target {
        SimulatedService* service = nullptr;
        QStringList paths;
    };
    struct ClientWait {
        QString target;
        QString endpoint;
        int count = 1;
        int timeout_ms = 0;
        QElapsedTimer clock;
    };

    std::optional<Target> resolve(const QString& target, ActionKind kind, QString* error) const;
    bool check_target(const Action& action, QString* error) const;
    QString canonical_endpoint(const QString& target) const;
    bool write_endpoints(QString* error) const;
    QString find_scenario(const QString& name) const;
    bool start_play(const QString& file, bool wait, double speed, QString* result);
    void command_play(const QString& rest);
    void command_stop(const QString& rest);
    void command_wait_client(const QString& rest);
    // HTTP faults, request statistics, raw bodies and the services' own commands.
    bool command_http(const QString& verb, const QString& rest);
    SimulatedService* service_named(const QString& name) const;
    void check_waits();
    QString status_line() const;
    void watch(SimulatedService* service);

    SimulatorOptions options_;
    QList<SimulatedService*> services_;
    QMap<int, Player*> players_;
    int next_play_id_ = 1;
    QList<ClientWait> waits_;
    QTimer wait_timer_;
};

}  // namespace lumaris::feedsim
