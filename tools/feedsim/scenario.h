#pragma once

#include "action.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace lumaris::feedsim {

// A scenario file is JSON Lines. Each line is an object:
//   {"delay_ms": 2500, "endpoint": "p2pquake:/v2/ws", "frame": {...}}
// "delay_ms" (or "delay") is counted from the previous line; "endpoint" is "service:/path"
// (or "service" and "path", or a service name for its main WebSocket path); "frame" is sent
// as compact JSON, or as it is when it is a string (raw text, damaged frames); "binary": true
// sends it as a binary frame. An "action" (store, close, refuse, accept, stall, resume,
// malformed, oversized, drop, wait_client) makes the line a fault or a wait instead; its
// arguments are members of the line. Empty lines and lines starting with # are skipped.
struct ScenarioLine {
    int line_no = 0;
    qint64 delay_ms = 0;
    Action action;
};

struct Scenario {
    QString path;
    QList<ScenarioLine> lines;
    int skipped = 0;  // bad lines, each logged
};

inline constexpr qint64 kMaxScenarioBytes = 64LL * 1024 * 1024;
inline constexpr qint64 kMaxDelayMs = 24LL * 3600 * 1000;

// Validates a line's endpoint against the running services.
using TargetCheck = std::function<bool(const Action& action, QString* error)>;

// Bad lines are logged and skipped; nothing when the file cannot be read or has no
// playable line.
std::optional<Scenario> load_scenario(const QString& path, const TargetCheck& check,
                                      QString* error);

class ActionRunner {
public:
    virtual ~ActionRunner() = default;
    // Placeholders in frames are expanded against `base`.
    virtual bool perform(const Action& action, const QDateTime& base, QString* result) = 0;
    virtual int clients(const QString& target) const = 0;
};

// Replays one scenario. Delays are kept against one clock, so a slow step does not push
// the rest of the replay back. Placeholders count from the moment the replay starts.
class Player : public QObject {
    Q_OBJECT

public:
    Player(int id, Scenario scenario, double speed, QString wait_target, ActionRunner* runner,
           QObject* parent = nullptr);

    int id() const { return id_; }
    const QString& path() const { return scenario_.path; }
    void start();
    void stop();

Q_SIGNALS:
    void started(int id);
    void finished(int id, bool stopped);

private:
    void begin();
    void step();

    int id_;
    Scenario scenario_;
    double speed_;
    QString wait_target_;  // start once this endpoint has a client
    ActionRunner* runner_;
    QTimer timer_;
    QElapsedTimer clock_;
    QElapsedTimer wait_clock_;
    QDateTime base_;
    qint64 due_ms_ = 0;
    qsizetype index_ = 0;
    bool line_due_ = false;
    bool waiting_ = false;
    bool running_ = false;
};

}  // namespace lumaris::feedsim
