/*
 * Parses the HTTP fault commands into a per-path HttpPathFaults record and describes the faults in
 * force as text. It also keeps per-path request statistics and builds the padding bodies that the
 * oversized-body fault serves. apply_http_fault validates each verb's arguments and changes only
 * the fields that verb owns. On success it returns describe() of the whole record, so the summary
 * also lists faults set by earlier commands.
 */
#include "http_faults.h"

#include <QUrl>

#include <algorithm>

namespace lumaris::feedsim {

namespace {

// Both bounds are inclusive; non-numbers and out-of-range values give nullopt.
std::optional<int> to_int(const QString& text, int min, int max) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

QString HttpPathFaults::describe() const {
    QStringList parts;
    if (delay_ms > 0) {
        parts << QStringLiteral("delay=%1ms").arg(delay_ms);
    }
    if (trickle_ms > 0) {
        parts << QStringLiteral("trickle=%1ms").arg(trickle_ms);
    }
    if (content_type) {
        // An engaged but empty content type means the header is sent with no value. It is shown as
        // "none", which differs from no override at all.
        parts << QStringLiteral("content-type=") + (content_type->isEmpty()
                                                        ? QStringLiteral("none")
                                                        : QString::fromLatin1(*content_type));
    }
    if (!redirect_to.isEmpty() && redirect_left != 0) {
        parts << QStringLiteral("redirect=%1x%2")
                     .arg(redirect_to, redirect_left < 0 ? QStringLiteral("all")
                                                         : QString::number(redirect_left));
    }
    switch (big) {
        case BigBody::None:
            break;
        case BigBody::Length:
            parts << QStringLiteral("oversized=%1").arg(big_bytes);
            break;
        case BigBody::NoLength:
            parts << QStringLiteral("oversized=%1/nolength").arg(big_bytes);
            break;
        case BigBody::Chunked:
            parts << QStringLiteral("oversized=%1/chunked").arg(big_bytes);
            break;
        case BigBody::Endless:
            parts << QStringLiteral("oversized=endless");
            break;
    }
    // Parts are space-separated in fixed order, e.g. "delay=500ms content-type=none
    // oversized=4096/chunked".
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QLatin1Char(' '));
}

// With requests starting at 1000, 1300 and 1250 ms, the gaps are 300 and -50, giving min_gap_ms
// -50 and max_gap_ms 300. Nothing clamps a start that arrives earlier than the previous one.
void RequestStats::started(qint64 now_ms, bool auth) {
    ++requests;
    ++active;
    peak = std::max(peak, active);
    // The first request only records its start time, so both gaps stay -1 until a second request
    // arrives.
    if (last_start_ms >= 0) {
        const qint64 gap = now_ms - last_start_ms;
        min_gap_ms = min_gap_ms < 0 ? gap : std::min(min_gap_ms, gap);
        max_gap_ms = std::max(max_gap_ms, gap);
    }
    last_start_ms = now_ms;
    last_auth = auth;
}

QString RequestStats::text() const {
    return QStringLiteral("requests=%1 peak=%2 min_gap_ms=%3 max_gap_ms=%4 auth=%5")
        .arg(requests)
        .arg(peak)
        .arg(min_gap_ms)
        .arg(max_gap_ms)
        .arg(last_auth ? QStringLiteral("yes") : QStringLiteral("no"));
}

bool is_http_fault_verb(const QString& verb) {
    return verb == QLatin1String("slow") || verb == QLatin1String("content-type") ||
           verb == QLatin1String("redirect") || verb == QLatin1String("oversized-body");
}

bool apply_http_fault(const QString& verb, const QStringList& args, HttpPathFaults& faults,
                      const std::function<QString(const QString&)>& resolve_endpoint,
                      QString* summary, QString* error) {
    if (verb == QLatin1String("slow")) {
        // slow EP MS [trickle]: 0 ends it
        const std::optional<int> ms = to_int(args.value(0), 0, 3600000);
        // delay and trickle exclude each other. "slow EP 2000 trickle" sets trickle_ms 2000 and
        // delay_ms 0, and "slow EP 0" clears both.
        const bool trickle = args.value(1) == QLatin1String("trickle");
        if (!ms || args.size() > 2 || (args.size() == 2 && !trickle)) {
            *error = QStringLiteral("slow needs milliseconds (0-3600000) and optionally trickle");
            return false;
        }
        faults.delay_ms = trickle ? 0 : *ms;
        faults.trickle_ms = trickle ? *ms : 0;
    } else if (verb == QLatin1String("content-type")) {
        // content-type EP TYPE|none|default
        const QString type = args.join(QLatin1Char(' ')).trimmed();
        // The 200-character limit and the empty check apply to the joined text before the keywords
        // are recognised.
        if (type.isEmpty() || type.size() > 200) {
            *error = QStringLiteral("content-type needs a type, none or default");
            return false;
        }
        if (type == QLatin1String("default")) {
            faults.content_type.reset();
        } else if (type == QLatin1String("none")) {
            faults.content_type = QByteArray();
        } else {
            faults.content_type = type.toLatin1();
        }
    } else if (verb == QLatin1String("redirect")) {
        // redirect EP TARGET [COUNT|all] | redirect EP off
        const QString target = args.value(0);
        if (target == QLatin1String("off") && args.size() == 1) {
            faults.redirect_to.clear();
            faults.redirect_left = 0;
        } else {
            // A target without "://" is taken as an endpoint name and resolved by the callback. A
            // URL given directly must still have a host to pass the checks.
            QString url = target.contains(QLatin1String("://")) ? target : resolve_endpoint(target);
            const QUrl parsed(url);
            if (url.isEmpty() || !parsed.isValid() || parsed.host().isEmpty() || args.size() > 2) {
                *error = QStringLiteral(
                    "redirect needs a URL or an endpoint of the simulator, then a count or all");
                return false;
            }
            // -1 means redirect every request until "redirect EP off". A count of 3 redirects the
            // next three.
            int count = -1;
            if (args.size() == 2 && args.at(1) != QLatin1String("all")) {
                const std::optional<int> n = to_int(args.at(1), 1, 1000000);
                if (!n) {
                    *error = QStringLiteral("redirect count must be a positive number or all");
                    return false;
                }
                count = *n;
            }
            faults.redirect_to = url;
            faults.redirect_left = count;
        }
    } else if (verb == QLatin1String("oversized-body")) {
        // oversized-body EP BYTES|endless [length|nolength|chunked]
        const QString size = args.value(0);
        // The body form defaults to length, which sends a Content-Length header.
        const QString form = args.value(1, QStringLiteral("length"));
        if (args.size() > 2) {
            *error = QStringLiteral("too many arguments");
            return false;
        }
        if (size == QLatin1String("endless")) {
            // An endless body accepts no form argument, since an endless body has no length to
            // announce.
            if (args.size() > 1) {
                *error = QStringLiteral("an endless body is always chunked");
                return false;
            }
            faults.big = HttpPathFaults::BigBody::Endless;
            faults.big_bytes = 0;
        } else {
            bool ok = false;
            const qint64 bytes = size.toLongLong(&ok);
            // The size must be 16 to kMaxBigBodyBytes bytes, i.e. 256 MiB.
            if (!ok || bytes < 16 || bytes > kMaxBigBodyBytes) {
                *error = QStringLiteral("oversized-body needs 16 to %1 bytes or endless")
                             .arg(kMaxBigBodyBytes);
                return false;
            }
            if (form == QLatin1String("length")) {
                faults.big = HttpPathFaults::BigBody::Length;
            } else if (form == QLatin1String("nolength")) {
                faults.big = HttpPathFaults::BigBody::NoLength;
            } else if (form == QLatin1String("chunked")) {
                faults.big = HttpPathFaults::BigBody::Chunked;
            } else {
                *error = QStringLiteral("the body form is length, nolength or chunked");
                return false;
            }
            faults.big_bytes = bytes;
        }
    } else {
        *error = QStringLiteral("unknown command");
        return false;
    }
    *summary = faults.describe();
    return true;
}

// The head is 8 bytes and the tail 2, so 16 requested bytes give {"pad":"xxxxxx"}, exactly 16.
// Below 10 bytes the padding is zero and the result is still 10 bytes.
QByteArray padding_json(qint64 bytes) {
    const QByteArray head = QByteArrayLiteral("{\"pad\":\"");
    const QByteArray tail = QByteArrayLiteral("\"}");
    QByteArray out;
    // Reserving the requested size up front avoids regrowing the array for bodies up to 256 MiB.
    out.reserve(bytes);
    out += head;
    out += QByteArray(std::max<qint64>(0, bytes - head.size() - tail.size()), 'x');
    out += tail;
    return out;
}

}  // namespace lumaris::feedsim
