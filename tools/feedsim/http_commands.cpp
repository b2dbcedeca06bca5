// The simulator's commands for polled services: faults of HTTP answers, what the requests
// looked like, raw bodies, and the commands a service has of its own.
#include "output.h"
#include "placeholders.h"
#include "simulator.h"

#include <QRegularExpression>

namespace lumaris::feedsim {

// Linear search over services_; returns the first service with that name, or null.
SimulatedService* Simulator::service_named(const QString& name) const {
    for (SimulatedService* s : services_) {
        if (s->name() == name) {
            return s;
        }
    }
    return nullptr;
}

// Returns false only when the verb is neither a service name, a fault verb, stats nor body, so the
// caller can try other command groups. Every handled verb, even a refused one, returns true after
// writing an ok or error line.
bool Simulator::command_http(const QString& verb, const QString& rest) {
    auto answer = [&verb](bool ok, const QString& text) {
        write_line(QStringLiteral("%1 %2 %3")
                       .arg(ok ? QStringLiteral("ok") : QStringLiteral("error"), verb, text));
        if (!ok) {
            log_event(QStringLiteral("%1 refused: %2").arg(verb, text));
        }
    };
    // A service's own name takes precedence over the generic verbs, and its command text is passed
    // through untouched.
    if (SimulatedService* service = service_named(verb)) {
        QString result;
        answer(service->command(rest, &result), result);
        return true;
    }
    const bool fault = is_http_fault_verb(verb);
    if (!fault && verb != QLatin1String("stats") && verb != QLatin1String("body")) {
        return false;
    }
    const auto [target, args_text] = split_first(rest);
    QString error;
    const std::optional<Target> t = resolve(target, ActionKind::Malformed, &error);
    if (!t) {
        answer(false, target.isEmpty() ? QStringLiteral("missing endpoint") : error);
        return true;
    }
    SimulatedService* s = t->service;
    const QString path = t->paths.value(0);
    const QString ep = s->endpoint(path);
    // Fault, stats and body commands apply only to paths the service serves over HTTP, not to its
    // WebSocket paths.
    if (!s->http_paths().contains(path)) {
        answer(false, QStringLiteral("%1 is not an HTTP endpoint").arg(ep));
        return true;
    }
    if (verb == QLatin1String("stats")) {
        answer(true, ep + QLatin1Char(' ') + s->request_stats(path).text());
        return true;
    }
    if (verb == QLatin1String("body")) {
        // Any text, also none at all: empty and damaged bodies are faults worth serving.
        if (!s->store(path,
                      expand_placeholders(args_text.toUtf8(), QDateTime::currentDateTimeUtc()),
                      &error)) {
            answer(false, error);
        } else {
            answer(true, ep + QStringLiteral(" bytes=%1").arg(args_text.toUtf8().size()));
        }
        return true;
    }
    const QStringList args =
        args_text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // Turns an endpoint given as a redirect target into a loopback URL using the other service's
    // scheme and port. An unresolvable target yields an empty string, which apply_http_fault
    // rejects.
    auto endpoint_url = [this](const QString& endpoint) -> QString {
        QString ignored;
        const std::optional<Target> other = resolve(endpoint, ActionKind::Malformed, &ignored);
        if (!other) {
            return {};
        }
        return QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(other->service->tls() ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(other->service->port())
            .arg(other->paths.value(0));
    };
    QString summary;
    // The faults are changed in place on the service's per-path record, so the next request to the
    // path sees them.
    if (!apply_http_fault(verb, args, s->http_faults(path), endpoint_url, &summary, &error)) {
        answer(false, error);
        return true;
    }
    log_event(QStringLiteral("%1: answers now %2").arg(ep, summary));
    answer(true, ep + QLatin1Char(' ') + summary);
    return true;
}

}  // namespace lumaris::feedsim
