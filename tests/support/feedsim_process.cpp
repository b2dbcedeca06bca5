/*
 * Starts the simulator binary as a child process and talks to it one line at a time. The
 * constructor sets every liveness option to 0, adds the caller's extra arguments, and blocks until
 * a line starting with "ready " appears. It then parses that line's key=value pairs into ready_,
 * which port(), ws_url() and http_url() read. A readyRead handler splits standard output into
 * lines_, so waits see new lines only while wait_until spins the event loop. command() marks
 * lines_, writes to standard input and waits for its answer line; the destructor asks the process
 * to quit and kills it after 3 s.
 */
#include "support/feedsim_process.h"

#include "support/test_env.h"

#include <QElapsedTimer>
#include <QtTest>

namespace lumaris::test {

namespace {

// LUMARIS_FEEDSIM wins when it is set and non-empty; otherwise the binary built under
// LUMARIS_BINARY_DIR is used.
QString binary() {
    const QString other = qEnvironmentVariable("LUMARIS_FEEDSIM");
    return other.isEmpty() ? QStringLiteral(LUMARIS_BINARY_DIR "/bin/lumaris-feedsim") : other;
}

}  // namespace

// done is checked once before any time is, so a timeout of 0 still gets one check. QTest::qWait
// processes events, so output handlers and socket signals run between polls. The elapsed test is
// strictly greater, so the loop may run up to one extra 10 ms step past timeout_ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

// Only joins the scenarios folder of the source tree with name; it does not check that the file
// exists.
QString shipped(const QString& name) {
    return QStringLiteral(LUMARIS_SOURCE_DIR "/tools/feedsim/scenarios/") + name;
}

FeedSim::FeedSim(const QStringList& extra) {
    // Only the path is chosen here; the simulator writes the file because it gets the path after
    // --write-endpoints.
    endpoints_ = dir_.filePath(QStringLiteral("endpoints.json"));
    // Standard error goes to a file in the private temporary directory, so log() can still show it
    // after the process ended.
    proc_.setStandardErrorFile(dir_.filePath(QStringLiteral("feedsim.log")));
    // Output arrives in chunks that need not end at a newline, so buffer_ keeps the unfinished
    // tail. For example, the chunks "ready p2p" and then "quake=1\nok" give the single line "ready
    // p2pquake=1" and leave "ok" waiting for its newline. Lines are stored without the newline.
    QObject::connect(&proc_, &QProcess::readyReadStandardOutput, &proc_, [this] {
        buffer_ += proc_.readAllStandardOutput();
        qsizetype nl;
        while ((nl = buffer_.indexOf('\n')) >= 0) {
            lines_ << QString::fromUtf8(buffer_.left(nl));
            buffer_.remove(0, nl + 1);
        }
    });
    // Extra arguments come after the zeroed liveness options, so a test that wants liveness frames
    // repeats the option later on the command line.
    proc_.start(binary(), QStringList{QStringLiteral("--write-endpoints"), endpoints_,
                                      QStringLiteral("--p2pquake-liveness"), QStringLiteral("0"),
                                      QStringLiteral("--wolfx-heartbeat"), QStringLiteral("0"),
                                      QStringLiteral("--nowquake-heartbeat"), QStringLiteral("0"),
                                      QStringLiteral("--openquake-status"), QStringLiteral("0"),
                                      QStringLiteral("--kovra-heartbeat"), QStringLiteral("0"),
                                      QStringLiteral("--talvo-heartbeat"), QStringLiteral("0"),
                                      QStringLiteral("--whews-heartbeat"), QStringLiteral("0")} +
                              extra);
    // If the process exits without a ready line, wait_line stops early with nothing, ready_ stays
    // empty and ready() is false.
    const std::optional<QString> ready =
        wait_line(0, [](const QString& l) { return l.startsWith(QLatin1String("ready ")); });
    if (ready) {
        // Splits on single spaces. "ready p2pquake=4000 endpoints=/tmp/e.json" maps p2pquake to
        // "4000" and endpoints to "/tmp/e.json". The word "ready" and any token with no '=' or
        // with '=' first are skipped. A repeated key keeps its last value.
        for (const QString& part : ready->split(QLatin1Char(' '))) {
            const qsizetype eq = part.indexOf(QLatin1Char('='));
            if (eq > 0) {
                ready_.insert(part.left(eq), part.mid(eq + 1));
            }
        }
    }
}

FeedSim::~FeedSim() {
    // "quit\n" lets the simulator end by itself; only if it has not finished within 3 s is it
    // killed, followed by another wait of up to 3 s.
    if (proc_.state() == QProcess::Running) {
        proc_.write("quit\n");
        if (!proc_.waitForFinished(3000)) {
            proc_.kill();
            proc_.waitForFinished(3000);
        }
    }
}

QString FeedSim::log() const {
    return QString::fromUtf8(read_file(dir_.filePath(QStringLiteral("feedsim.log"))));
}

// The port comes from the ready line; a service missing there gives port 0, because toInt of an
// empty string is 0.
QString FeedSim::ws_url(const QString& service, const QString& path) const {
    return QStringLiteral("ws://127.0.0.1:%1%2").arg(port(service)).arg(path);
}

QString FeedSim::http_url(const QString& service, const QString& path_and_query) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port(service)).arg(path_and_query);
}

// Each poll rescans from index from, so a matching line that arrived before the call still counts,
// and the earliest match wins. The wait also ends once the process has stopped and has no unread
// output, so a dead simulator costs no full timeout; the result is then empty.
std::optional<QString> FeedSim::wait_line(qsizetype from,
                                          const std::function<bool(const QString&)>& match,
                                          int timeout_ms) {
    std::optional<QString> found;
    wait_until(
        [&] {
            for (qsizetype i = from; i < lines_.size(); ++i) {
                if (match(lines_.at(i))) {
                    found = lines_.at(i);
                    return true;
                }
            }
            return proc_.state() == QProcess::NotRunning && proc_.bytesAvailable() == 0;
        },
        timeout_ms);
    return found;
}

std::optional<QString> FeedSim::wait_prefix(qsizetype from, const QString& prefix, int timeout_ms) {
    return wait_line(
        from, [&prefix](const QString& l) { return l.startsWith(prefix); }, timeout_ms);
}

// A plain scan of what is already kept; unlike wait_prefix it never waits.
QStringList FeedSim::lines_with_prefix(qsizetype from, const QString& prefix) const {
    QStringList out;
    for (qsizetype i = from; i < lines_.size(); ++i) {
        if (lines_.at(i).startsWith(prefix)) {
            out << lines_.at(i);
        }
    }
    return out;
}

// The mark is taken before writing, so an answer to an earlier command cannot match. The verb is
// the first word, lowercased: for "play /x.jsonl" the answer can be "ok play ...", exactly "ok
// play", or "error play ...". It can also be "error - ...", which the simulator uses for a line it
// rejects as a whole. With no answer in time the result is "<no answer>".
QString FeedSim::command(const QString& line, int timeout_ms) {
    const qsizetype from = mark();
    proc_.write(line.toUtf8() + '\n');
    const QString verb = line.section(QLatin1Char(' '), 0, 0).toLower();
    return wait_line(
               from,
               [&verb](const QString& l) {
                   return l.startsWith(QStringLiteral("ok ") + verb + QLatin1Char(' ')) ||
                          l == QStringLiteral("ok ") + verb ||
                          l.startsWith(QStringLiteral("error ") + verb + QLatin1Char(' ')) ||
                          l.startsWith(QLatin1String("error - "));
               },
               timeout_ms)
        .value_or(QStringLiteral("<no answer>"));
}

// The lines are joined with newlines and one more is added, so the last line is terminated too.
// The file sits in the simulator's temporary directory and disappears with it.
QString FeedSim::write_scenario(const QString& name, const QStringList& lines) {
    const QString path = dir_.filePath(name);
    write_file(path, lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    return path;
}

}  // namespace lumaris::test
