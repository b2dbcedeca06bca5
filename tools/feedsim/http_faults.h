#pragma once

// Faults of HTTP answers and what the requests of a path looked like, for the polled
// services: slow or trickled answers, a wrong or missing Content-Type, redirects to another
// origin, huge bodies, and the request counts and gaps a test reads back.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace lumaris::feedsim {

struct HttpPathFaults {
    int delay_ms = 0;    // the answer starts this late
    int trickle_ms = 0;  // the body is spread over this time
    // Replaces the Content-Type of the answers; an empty value sends none at all.
    std::optional<QByteArray> content_type;
    QString redirect_to;    // absolute URL answered with 302 Found
    int redirect_left = 0;  // -1: until switched off

    // The next answer only: a valid JSON body of `big_bytes` bytes, or one that never ends.
    enum class BigBody { None, Length, NoLength, Chunked, Endless };
    BigBody big = BigBody::None;
    qint64 big_bytes = 0;

    QString describe() const;
};

struct RequestStats {
    int requests = 0;
    int active = 0;  // being answered now
    int peak = 0;
    qint64 min_gap_ms = -1;  // between the starts of two requests
    qint64 max_gap_ms = -1;
    bool last_auth = false;  // the last request carried Authorization (never its value)
    qint64 last_start_ms = -1;

    void started(qint64 now_ms, bool auth);
    void finished() {
        if (active > 0) {
            --active;
        }
    }
    // "requests=N peak=M min_gap_ms=X max_gap_ms=Y auth=yes|no" (-1: no gap yet)
    QString text() const;
};

// The HTTP fault commands (slow, content-type, redirect, oversized-body) applied to a path.
// `resolve_endpoint` turns "service:/path" into a URL of the simulator. False with *error
// for bad arguments; *summary says what is now in force.
bool apply_http_fault(const QString& verb, const QStringList& args, HttpPathFaults& faults,
                      const std::function<QString(const QString&)>& resolve_endpoint,
                      QString* summary, QString* error);

bool is_http_fault_verb(const QString& verb);

// A valid JSON object of exactly `bytes` bytes (at least 16).
QByteArray padding_json(qint64 bytes);

// Largest body the oversized-body command makes (endless bodies have no size).
inline constexpr qint64 kMaxBigBodyBytes = 256LL * 1024 * 1024;

}  // namespace lumaris::feedsim
