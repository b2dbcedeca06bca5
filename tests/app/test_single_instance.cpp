/*
 * Tests the single-instance guard. A second acquisition of the same key within one process is
 * refused, and a socket file left bound but unserved by a crashed instance is taken over.
 * Unpackaged builds skip the guard entirely. Each case uses a fresh random key, so runs and cases
 * do not collide.
 */
#include "app/single_instance.h"
#include "base/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QUuid>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace lumaris;

class TestSingleInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void second_guard_is_refused();
    void stale_entry_of_a_crashed_instance_is_cleared();
    void development_build_always_runs();
};

namespace {

// A random 128-bit UUID suffix makes the key, and so the socket name, unique per call.
QByteArray unique_key() {
    return QByteArrayLiteral("Lumaris_Test_") +
           QUuid::createUuid().toString(QUuid::Id128).toLatin1();
}

}  // namespace

void TestSingleInstance::second_guard_is_refused() {
    const QByteArray key = unique_key();
    QVERIFY(acquire_single_instance_guard(*QCoreApplication::instance(), key.constData()));
    QVERIFY(!acquire_single_instance_guard(*QCoreApplication::instance(), key.constData()));
}

void TestSingleInstance::stale_entry_of_a_crashed_instance_is_cleared() {
    // A crashed instance leaves a bound socket file that nobody listens on.
    const QByteArray key = unique_key();
    // The socket is bound at the temp-directory path named by the key, then closed without
    // listening, which leaves a file that nobody accepts on.
    const QByteArray path = QFile::encodeName(QDir::temp().filePath(QString::fromLatin1(key)));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    QVERIFY(QFile::exists(QString::fromLocal8Bit(path)));

    // The guard must treat the unanswered socket as stale, remove it and take the key; a second
    // call then fails as usual.
    QVERIFY(acquire_single_instance_guard(*QCoreApplication::instance(), key.constData()));
    QVERIFY(!acquire_single_instance_guard(*QCoreApplication::instance(), key.constData()));
}

void TestSingleInstance::development_build_always_runs() {
    // With the packaged flag off, every call succeeds, even twice in a row.
    set_packaged_build(false);
    QVERIFY(try_acquire_single_instance(*QCoreApplication::instance()));
    QVERIFY(try_acquire_single_instance(*QCoreApplication::instance()));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
