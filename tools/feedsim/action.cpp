/*
 * Turns operator command lines and JSON scenario lines into validated Action values for the
 * simulator. action_from_command splits the text after the verb into an endpoint and positional
 * words, while action_from_json reads named members. Both map the verb through the kVerbs table
 * and check each kind's fields against fixed ranges. On any failure they write a message to *error
 * and return nothing. Close codes, close reasons and refusal statuses go through the same checks
 * on both paths. Payloads keep their placeholders; expansion here only tests whether a frame
 * parses as JSON.
 */
#include "action.h"

#include "placeholders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace lumaris::feedsim {

namespace {

// Two of those 125 bytes carry the close code, which leaves 123 for the UTF-8 reason.
constexpr int kMaxCloseReasonBytes = 123;  // a close frame payload holds at most 125 bytes

// Maps one spelling to its kind. Several spellings may share a kind, and action_name relies on the
// table order to pick the one it shows.
struct Verb {
    const char* name;
    ActionKind kind;
};

// Command verbs and scenario action names (the scenario spells wait-client with "_").
constexpr Verb kVerbs[] = {
    {"send", ActionKind::Send},
    {"raw", ActionKind::Send},
    {"store", ActionKind::Store},
    {"close", ActionKind::Close},
    {"refuse", ActionKind::Refuse},
    {"accept", ActionKind::Accept},
    {"stall", ActionKind::Stall},
    {"resume", ActionKind::Resume},
    {"malformed", ActionKind::Malformed},
    {"oversized", ActionKind::Oversized},
    {"drop", ActionKind::Drop},
    {"wait-client", ActionKind::WaitClient},
    {"wait_client", ActionKind::WaitClient},
};

// Exact, case-sensitive match against every spelling, including raw and wait_client; each caller
// rejects the spellings its input form does not allow.
std::optional<ActionKind> kind_of(const QString& verb) {
    for (const Verb& v : kVerbs) {
        if (verb == QLatin1String(v.name)) {
            return v.kind;
        }
    }
    return std::nullopt;
}

// Inclusive range check. Empty, non-numeric or beyond-int text makes toInt fail and also yields
// nothing, so "1e3" is rejected.
std::optional<int> to_int(const QString& text, int min, int max) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

// An empty name means Truncated, so "malformed ep" with no word and a scenario line without a kind
// both give a truncated frame.
std::optional<MalformedKind> malformed_kind(const QString& name) {
    if (name.isEmpty() || name == QLatin1String("truncated")) {
        return MalformedKind::Truncated;
    }
    if (name == QLatin1String("notjson")) {
        return MalformedKind::NotJson;
    }
    if (name == QLatin1String("control")) {
        return MalformedKind::Control;
    }
    if (name == QLatin1String("binary")) {
        return MalformedKind::Binary;
    }
    return std::nullopt;
}

// The reason limit counts UTF-8 bytes, not characters: 41 CJK characters take 123 bytes and pass,
// while 42 take 126 and fail.
bool check_close(Action& a, QString* error) {
    if (!is_sendable_close_code(a.code)) {
        *error = QStringLiteral(
                     "close code %1 may not be sent (use 1000-1003, 1007-1014 or "
                     "3000-4999)")
                     .arg(a.code);
        return false;
    }
    if (a.reason.toUtf8().size() > kMaxCloseReasonBytes) {
        *error = QStringLiteral("close reason longer than %1 bytes").arg(kMaxCloseReasonBytes);
        return false;
    }
    return true;
}

// 101 is the status that completes a WebSocket upgrade, so it is excluded; the callers' 0-999
// parse is narrowed to 100-599 here.
bool check_status(int status, QString* error) {
    if (status < 100 || status > 599 || status == 101) {
        *error = QStringLiteral("HTTP status %1 cannot refuse a request").arg(status);
        return false;
    }
    return true;
}

bool check_json_payload(const QByteArray& payload, QString* error) {
    // Placeholders may stand outside strings (numbers such as ${epoch_ms}).
    QJsonParseError perr{};
    // The expanded copy is only parsed and then discarded; the payload itself stays unexpanded.
    QJsonDocument::fromJson(expand_placeholders(payload, QDateTime::currentDateTimeUtc()), &perr);
    if (perr.error != QJsonParseError::NoError) {
        *error = QStringLiteral("frame is not JSON (%1 at offset %2); use raw for damaged text")
                     .arg(perr.errorString())
                     .arg(perr.offset);
        return false;
    }
    return true;
}

// A JSON value as frame text: strings are sent as they are (raw text, also malformed
// frames), everything else as compact JSON.
QByteArray frame_text(const QJsonValue& v, bool* json) {
    // Sets *json for the caller: false for string frames and true for every other value.
    if (v.isString()) {
        *json = false;
        return v.toString().toUtf8();
    }
    *json = true;
    if (v.isObject()) {
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    }
    if (v.isArray()) {
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    }
    // QJsonDocument only wraps objects and arrays, so a bare number, bool or null is serialised
    // inside a one-element array and the brackets are cut off: 42 becomes "[42]", then "42".
    QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

}  // namespace

// Splits at the first whitespace character and trims the rest, so extra blanks vanish: "  ep   a b
// " gives "ep" and "a b". Blank text gives two empty strings.
std::pair<QString, QString> split_first(const QString& text) {
    const QString t = text.trimmed();
    const qsizetype blank = t.indexOf(QRegularExpression(QStringLiteral("\\s")));
    if (blank < 0) {
        return {t, QString()};
    }
    return {t.left(blank), t.mid(blank + 1).trimmed()};
}

// Ranges are inclusive, so 1015-2999 and everything above 4999 are refused as well.
bool is_sendable_close_code(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

// Returns the first matching spelling in kVerbs, skipping raw and wait_client, so Send prints as
// send and WaitClient as wait-client.
QString action_name(ActionKind kind) {
    for (const Verb& v : kVerbs) {
        if (v.kind == kind && QLatin1String(v.name) != QLatin1String("raw") &&
            QLatin1String(v.name) != QLatin1String("wait_client")) {
            return QLatin1String(v.name);
        }
    }
    return QStringLiteral("?");
}

QString malformed_name(MalformedKind kind) {
    switch (kind) {
        case MalformedKind::Truncated:
            return QStringLiteral("truncated");
        case MalformedKind::NotJson:
            return QStringLiteral("notjson");
        case MalformedKind::Control:
            return QStringLiteral("control");
        case MalformedKind::Binary:
            return QStringLiteral("binary");
    }
    return QStringLiteral("?");
}

// Only the hyphenated wait-client counts as a command verb; the underscore spelling is accepted
// only on scenario lines.
bool is_action_verb(const QString& verb) {
    return verb != QLatin1String("wait_client") && kind_of(verb).has_value();
}

std::optional<Action> action_from_command(const QString& verb, const QString& rest,
                                          QString* error) {
    const std::optional<ActionKind> kind = kind_of(verb);
    if (!kind || verb == QLatin1String("wait_client")) {
        *error = QStringLiteral("unknown command");
        return std::nullopt;
    }
    Action a;
    a.kind = *kind;
    // The endpoint is the first word. Everything after it stays one string, so a JSON frame may
    // contain blanks.
    const auto [target, args_text] = split_first(rest);
    if (target.isEmpty()) {
        *error = QStringLiteral("missing endpoint");
        return std::nullopt;
    }
    a.target = target;
    const QStringList args =
        args_text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);

    switch (a.kind) {
        case ActionKind::Send:
        case ActionKind::Store:
            // The frame is the whole remaining text, not the split words. raw sets json false, so
            // an empty raw frame is allowed and gets no JSON check; send and store must carry a
            // frame that parses.
            a.payload = args_text.toUtf8();
            a.json = verb != QLatin1String("raw");
            if (a.json && a.payload.isEmpty()) {
                *error = QStringLiteral("missing frame");
                return std::nullopt;
            }
            break;
        case ActionKind::Close: {
            // The code is parsed over the full 0-65535 range first, so a numeric but reserved code
            // reaches check_close and gets its specific message. The reason is the rest of the
            // line, blanks included.
            const auto [code_text, reason] = split_first(args_text);
            const std::optional<int> code = to_int(code_text, 0, 65535);
            if (!code) {
                *error = QStringLiteral("close needs a numeric code");
                return std::nullopt;
            }
            a.code = *code;
            a.reason = reason;
            if (!check_close(a, error)) {
                return std::nullopt;
            }
            break;
        }
        case ActionKind::Refuse: {
            // keep-alive is recognised only as the last word; the others are positional: status,
            // count, Retry-After seconds. "refuse ep 503 all 30 keep-alive" gives status 503,
            // count -1, retry_after 30 and keep_alive true.
            QStringList refuse_args = args;
            if (!refuse_args.isEmpty() && refuse_args.last() == QLatin1String("keep-alive")) {
                a.keep_alive = true;
                refuse_args.removeLast();
            }
            // value(0) gives an empty string when no words remain, and to_int rejects it.
            const std::optional<int> status = to_int(refuse_args.value(0), 0, 999);
            if (!status) {
                *error = QStringLiteral("refuse needs an HTTP status");
                return std::nullopt;
            }
            if (!check_status(*status, error)) {
                return std::nullopt;
            }
            a.status = *status;
            if (refuse_args.size() > 1) {
                if (refuse_args.at(1) == QLatin1String("all")) {
                    a.count = -1;
                } else if (const auto n = to_int(refuse_args.at(1), 1, 1000000)) {
                    a.count = *n;
                } else {
                    *error = QStringLiteral("refuse count must be a positive number or all");
                    return std::nullopt;
                }
            }
            if (refuse_args.size() > 2) {
                const std::optional<int> wait = to_int(refuse_args.at(2), 0, 86400);
                if (!wait) {
                    *error = QStringLiteral("Retry-After must be 0-86400 seconds");
                    return std::nullopt;
                }
                a.retry_after = *wait;
            }
            // A surplus word is reported only after the first three have parsed, so a bad count or
            // wait is reported first.
            if (refuse_args.size() > 3) {
                *error = QStringLiteral("too many arguments");
                return std::nullopt;
            }
            break;
        }
        case ActionKind::Malformed: {
            // No word means Truncated; a second word is refused.
            const std::optional<MalformedKind> m = malformed_kind(args.value(0));
            if (!m || args.size() > 1) {
                *error = QStringLiteral(
                    "malformed kind must be truncated, notjson, control or "
                    "binary");
                return std::nullopt;
            }
            a.malformed = *m;
            break;
        }
        case ActionKind::Oversized: {
            bool ok = false;
            // toLongLong also fails on empty text, so a missing size reports the allowed range.
            a.bytes = args.value(0).toLongLong(&ok);
            if (!ok || a.bytes < kMinOversizedBytes || a.bytes > kMaxOversizedBytes) {
                *error = QStringLiteral("oversized needs a size of %1 to %2 bytes")
                             .arg(kMinOversizedBytes)
                             .arg(kMaxOversizedBytes);
                return std::nullopt;
            }
            if (args.size() > 1) {
                if (args.at(1) != QLatin1String("binary") || args.size() > 2) {
                    *error = QStringLiteral("oversized takes only the word binary after the size");
                    return std::nullopt;
                }
                a.binary = true;
            }
            break;
        }
        // Omitted values keep the Action defaults of one client and 30000 ms; "wait-client ep 2 0"
        // waits for two clients with a timeout of 0.
        case ActionKind::WaitClient: {
            if (!args.isEmpty()) {
                const std::optional<int> n = to_int(args.at(0), 1, 1000);
                if (!n) {
                    *error = QStringLiteral("client count must be 1-1000");
                    return std::nullopt;
                }
                a.count = *n;
            }
            if (args.size() > 1) {
                const std::optional<int> t = to_int(args.at(1), 0, 3600000);
                if (!t) {
                    *error = QStringLiteral("time-out must be 0-3600000 ms");
                    return std::nullopt;
                }
                a.timeout_ms = *t;
            }
            if (args.size() > 2) {
                *error = QStringLiteral("too many arguments");
                return std::nullopt;
            }
            break;
        }
        case ActionKind::Accept:
        case ActionKind::Stall:
        case ActionKind::Resume:
        case ActionKind::Drop:
            if (!args.isEmpty()) {
                *error = QStringLiteral("too many arguments");
                return std::nullopt;
            }
            break;
    }
    // Only send and store from non-raw verbs set json, so only those frames are checked here.
    if (a.json && !check_json_payload(a.payload, error)) {
        return std::nullopt;
    }
    return a;
}

std::optional<Action> action_from_json(const QJsonObject& line, QString* error) {
    Action a;
    // A non-string action reads as an empty string, which matches no verb and is reported as
    // unknown action ''. raw and wait-client are refused on this path, and a line with a frame but
    // no action keeps the default kind Send.
    const QString action = line.value(QStringLiteral("action")).toString();
    if (line.contains(QStringLiteral("action"))) {
        const std::optional<ActionKind> kind = kind_of(action);
        if (!kind || action == QLatin1String("raw") || action == QLatin1String("wait-client")) {
            *error = QStringLiteral("unknown action '%1'").arg(action);
            return std::nullopt;
        }
        a.kind = *kind;
    } else if (!line.contains(QStringLiteral("frame"))) {
        *error = QStringLiteral("a line needs a frame or an action");
        return std::nullopt;
    }

    // endpoint wins; otherwise service and path are joined as service:path, or service is used
    // alone when path is empty.
    QString target = line.value(QStringLiteral("endpoint")).toString().trimmed();
    if (target.isEmpty()) {
        const QString service = line.value(QStringLiteral("service")).toString().trimmed();
        const QString path = line.value(QStringLiteral("path")).toString().trimmed();
        target = path.isEmpty() ? service : service + QLatin1Char(':') + path;
    }
    if (target.isEmpty()) {
        *error = QStringLiteral("missing endpoint");
        return std::nullopt;
    }
    a.target = target;

    // An absent key returns the fallback and leaves *ok as it is. A value that is not a JSON
    // number, has a fraction, or lies outside min..max clears *ok and also returns the fallback.
    // 2.5 fails because it truncates to 2, and the string "5" fails isDouble.
    auto int_member = [&line](const char* key, int fallback, int min, int max, bool* ok) -> int {
        const QJsonValue v = line.value(QLatin1String(key));
        if (v.isUndefined()) {
            return fallback;
        }
        const double d = v.toDouble(-1e18);
        if (!v.isDouble() || d != static_cast<double>(static_cast<qint64>(d)) || d < min ||
            d > max) {
            *ok = false;
            return fallback;
        }
        return static_cast<int>(d);
    };
    // ok is shared by every int_member call in a case, so one check after several reads reports
    // any of them with a single message.
    bool ok = true;
    // Read for every kind; a missing or non-bool value gives false.
    a.binary = line.value(QStringLiteral("binary")).toBool(false);

    switch (a.kind) {
        case ActionKind::Send:
        case ActionKind::Store:
            if (!line.contains(QStringLiteral("frame"))) {
                *error = QStringLiteral("missing frame");
                return std::nullopt;
            }
            // A string frame is raw text and sets json false, so store, whose payload must be
            // JSON, rejects it.
            a.payload = frame_text(line.value(QStringLiteral("frame")), &a.json);
            if (a.kind == ActionKind::Store && !a.json) {
                *error = QStringLiteral("store needs a JSON frame");
                return std::nullopt;
            }
            break;
        case ActionKind::Close:
            // A missing code means 1000 and a missing reason an empty one; both then go through
            // check_close like the command form.
            a.code = int_member("code", 1000, 0, 65535, &ok);
            a.reason = line.value(QStringLiteral("reason")).toString();
            if (!ok) {
                *error = QStringLiteral("code must be a whole number");
                return std::nullopt;
            }
            if (!check_close(a, error)) {
                return std::nullopt;
            }
            break;
        case ActionKind::Refuse: {
            // A missing status stays 0, which check_status refuses, so a refuse line must give
            // one.
            a.status = int_member("status", 0, 0, 999, &ok);
            if (!ok || !check_status(a.status, error)) {
                if (!ok) {
                    *error = QStringLiteral("status must be a whole number");
                }
                return std::nullopt;
            }
            const QJsonValue count = line.value(QStringLiteral("count"));
            // Only the string "all" means until accepted (-1). Any other string fails int_member
            // because it is not a number.
            if (count.toString() == QLatin1String("all")) {
                a.count = -1;
            } else {
                a.count = int_member("count", 1, 1, 1000000, &ok);
            }
            // retry_after stays -1 when absent.
            a.retry_after = int_member("retry_after", -1, 0, 86400, &ok);
            if (!ok) {
                *error = QStringLiteral(
                    "count must be a positive number or \"all\", retry_after "
                    "0-86400 seconds");
                return std::nullopt;
            }
            if (const QJsonValue keep = line.value(QStringLiteral("keep_alive"));
                !keep.isUndefined()) {
                if (!keep.isBool()) {
                    *error = QStringLiteral("keep_alive must be true or false");
                    return std::nullopt;
                }
                a.keep_alive = keep.toBool();
            }
            break;
        }
        case ActionKind::Malformed: {
            const std::optional<MalformedKind> m =
                malformed_kind(line.value(QStringLiteral("kind")).toString());
            if (!m) {
                *error = QStringLiteral("kind must be truncated, notjson, control or binary");
                return std::nullopt;
            }
            a.malformed = *m;
            break;
        }
        case ActionKind::Oversized: {
            // A missing or non-numeric bytes value reads as -1 and fails the range. A fractional
            // size passes and is truncated by the cast, so 100.7 becomes 100.
            const double bytes = line.value(QStringLiteral("bytes")).toDouble(-1);
            if (bytes < kMinOversizedBytes || bytes > kMaxOversizedBytes) {
                *error = QStringLiteral("bytes must be %1 to %2")
                             .arg(kMinOversizedBytes)
                             .arg(kMaxOversizedBytes);
                return std::nullopt;
            }
            a.bytes = static_cast<qint64>(bytes);
            break;
        }
        case ActionKind::WaitClient:
            // Both members are optional, defaulting to one client and 30000 ms.
            a.count = int_member("count", 1, 1, 1000, &ok);
            a.timeout_ms = int_member("timeout_ms", 30000, 0, 3600000, &ok);
            if (!ok) {
                *error = QStringLiteral("count must be 1-1000, timeout_ms 0-3600000");
                return std::nullopt;
            }
            break;
        case ActionKind::Accept:
        case ActionKind::Stall:
        case ActionKind::Resume:
        case ActionKind::Drop:
            // Any other members on these lines are ignored.
            break;
    }
    return a;
}

}  // namespace lumaris::feedsim
