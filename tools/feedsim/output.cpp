/*
 * Writes time-stamped log lines to standard error and plain lines to standard output, flushing
 * each one at once. It also squeezes arbitrary text onto one printable line.
 */
#include "output.h"

#include <QDateTime>

#include <cstdio>

namespace lumaris::feedsim {

void log_event(const QString& text) {
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")) +
                         QStringLiteral(" feedsim: ") + text + QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void write_line(const QString& text) {
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QString printable(const QString& text, int max) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), max) + 8);
    for (const QChar c : text) {
        // The limit is checked against the escaped output, so escapes count toward it. With max 4,
        // "a\nbc" gives a, the two-character \n, b and then "...".
        if (out.size() >= max) {
            out += QStringLiteral("...");
            break;
        }
        if (c == QLatin1Char('\n')) {
            out += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\r')) {
            out += QStringLiteral("\\r");
        } else if (c == QLatin1Char('\t')) {
            out += QStringLiteral("\\t");
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            // Any other control character becomes a two-digit hex escape; 0x07 gives \x07.
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace lumaris::feedsim
