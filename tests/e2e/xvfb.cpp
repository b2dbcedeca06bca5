#include "xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

namespace lumaris::test {

QString binary_path(const QString& name) {
    return QDir(QStringLiteral(LUMARIS_BINARY_DIR)).filePath(QStringLiteral("bin/") + name);
}

Xvfb::Xvfb(int width, int height) {
    // -displayfd makes the server pick a free display and print its number once it accepts
    // clients. On a loaded machine that can take long; a server that lost a display to
    // another one starting at the same moment exits, and the next attempt picks another.
    for (int attempt = 1; attempt <= 3 && display_.isEmpty(); ++attempt) {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
        process_.start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
             QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height),
             QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!process_.waitForStarted(30000)) {
            error_ = QStringLiteral("Xvfb did not start: ") + process_.errorString();
            continue;
        }
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (t.elapsed() < 60000 && !out.contains('\n') &&
               process_.state() == QProcess::Running) {
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
        }
        out += process_.readAllStandardOutput();
        const QByteArray number = out.trimmed();
        if (!number.isEmpty() && process_.state() == QProcess::Running) {
            display_ = QStringLiteral(":") + QString::fromLatin1(number);
            error_.clear();
        } else {
            error_ = QStringLiteral("Xvfb printed no display number (attempt %1): %2")
                         .arg(attempt)
                         .arg(QString::fromLocal8Bit(process_.readAllStandardError().right(500)));
        }
    }
}

Xvfb::~Xvfb() {
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(1000);
    }
}

AppRun::AppRun(const QString& program, const QString& display, const QString& home)
    : env_(QProcessEnvironment::systemEnvironment()), program_(program) {
    QDir().mkpath(home + QStringLiteral("/.config"));
    QDir().mkpath(home + QStringLiteral("/run"));
    QDir().mkpath(home + QStringLiteral("/tmp"));
    QFile::setPermissions(home + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env_.insert(QStringLiteral("HOME"), home);
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    env_.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    env_.insert(QStringLiteral("DISPLAY"), display);
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    process_.setProcessChannelMode(QProcess::MergedChannels);
}

AppRun::~AppRun() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

void AppRun::start(const QStringList& args) {
    process_.setProcessEnvironment(env_);
    process_.start(program_, args);
    process_.waitForStarted(5000);
}

QString AppRun::output() {
    output_ += QString::fromUtf8(process_.readAll());
    return output_;
}

bool AppRun::wait_for_output(const QString& text, int timeout_ms, qsizetype from) {
    QElapsedTimer t;
    t.start();
    const auto found = [&] { return output().indexOf(text, from) >= 0; };
    while (t.elapsed() < timeout_ms) {
        if (found()) {
            return true;
        }
        if (process_.state() == QProcess::NotRunning) {
            return found();
        }
        // Keeps the test's own event loop turning (a feed simulator talks through it).
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        process_.waitForReadyRead(50);
    }
    return found();
}

bool AppRun::wait_for_exit(int timeout_ms) {
    const bool done =
        process_.state() == QProcess::NotRunning || process_.waitForFinished(timeout_ms);
    output();
    return done;
}

void AppRun::kill() {
    process_.kill();
    process_.waitForFinished(3000);
}

long count_screen_pixels(const QString& display, const QString& colour, const QString& save_to) {
    QProcess shot;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    shot.setProcessEnvironment(env);
    QStringList args = {QStringLiteral("--color"), colour};
    if (!save_to.isEmpty()) {
        args << QStringLiteral("--out") << save_to;
    }
    shot.start(binary_path(QStringLiteral("lumaris-screenshot")), args);
    if (!shot.waitForFinished(10000)) {
        return -1;
    }
    return shot.readAllStandardOutput().trimmed().toLong();
}

long wait_for_screen_pixels(const QString& display, const QString& colour, long at_least,
                            int deadline_ms) {
    QElapsedTimer t;
    t.start();
    long best = 0;
    while (true) {
        best = std::max(best, count_screen_pixels(display, colour));
        if (best >= at_least || t.elapsed() >= deadline_ms) {
            return best;
        }
        QTest::qWait(50);  // the test's own event loop keeps turning (simulator pipes)
    }
}

long wait_for_no_screen_pixels(const QString& display, const QString& colour, int deadline_ms) {
    QElapsedTimer t;
    t.start();
    while (true) {
        const long n = count_screen_pixels(display, colour);
        if (n == 0 || t.elapsed() >= deadline_ms) {
            return n;
        }
        QTest::qWait(50);  // the test's own event loop keeps turning (simulator pipes)
    }
}

}  // namespace lumaris::test
