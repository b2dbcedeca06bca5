#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <utility>

namespace lumaris::feedsim {

// One thing the simulator can do to an endpoint, from a command line or a scenario line.
enum class ActionKind {
    Send,        // a frame to every client of the endpoint
    Store,       // keep a frame as the service's current data (history, query answers)
    Close,       // close every client with a code and reason
    Refuse,      // refuse the next handshakes / requests with an HTTP status
    Accept,      // stop refusing
    Stall,       // send nothing, answer nothing (not even pings)
    Resume,      // end a stall
    Malformed,   // a damaged frame
    Oversized,   // one frame of a given size
    Drop,        // cut the TCP connection in the middle of a frame
    WaitClient,  // wait until the endpoint has clients (replays and commands)
};

enum class MalformedKind { Truncated, NotJson, Control, Binary };

struct Action {
    ActionKind kind = ActionKind::Send;
    QString target;      // "service:/path", or a service name
    QByteArray payload;  // Send / Store: frame text, placeholders not yet expanded
    bool binary = false;
    bool json = false;  // payload is a JSON document
    int code = 1000;    // Close
    QString reason;     // Close
    int status = 0;     // Refuse
    int count = 1;      // Refuse (-1: until accepted), WaitClient
    int retry_after = -1;
    bool keep_alive = false;  // Refuse: keep the TCP connection open after the answer
    MalformedKind malformed = MalformedKind::Truncated;
    qint64 bytes = 0;        // Oversized
    int timeout_ms = 30000;  // WaitClient; 0 waits for ever
};

QString action_name(ActionKind kind);
QString malformed_name(MalformedKind kind);

// Frame sizes accepted by Oversized, so that a typo cannot exhaust memory.
inline constexpr qint64 kMinOversizedBytes = 16;
inline constexpr qint64 kMaxOversizedBytes = 64LL * 1024 * 1024;

// A command line without its verb: "send p2pquake:/v2/ws {...}" gives verb "send" and the rest.
// Returns nothing for verbs that are not actions.
std::optional<Action> action_from_command(const QString& verb, const QString& rest, QString* error);
bool is_action_verb(const QString& verb);

// Splits "first rest of line": the first word and everything after one separating blank.
std::pair<QString, QString> split_first(const QString& text);

// One scenario line (an object). Lines with a "frame" and no "action" are Send.
std::optional<Action> action_from_json(const QJsonObject& line, QString* error);

// Close codes that may go on the wire (1004-1006 and 1015 are reserved for local use).
bool is_sendable_close_code(int code);

}  // namespace lumaris::feedsim
