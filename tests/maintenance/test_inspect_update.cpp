// lumaris-inspect's update and hand-off options, run in-process.
#include "inspect.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Exit code plus everything one in-process call of inspect::run wrote to its output and error
// streams.
struct Run {
    int code = 0;
    QByteArray out;
    QByteArray err;
};

// Calls inspect::run directly with an empty read-only input buffer and two write-only buffers,
// adding the program name as the first argument so `args` begin at the first option. The buffers
// are read only after the call returns.
Run run_inspect(const QStringList& args) {
    QBuffer in;
    QBuffer out;
    QBuffer err;
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    Run r;
    r.code = inspect::run(QStringList{QStringLiteral("lumaris-inspect")} + args, in, out, err);
    r.out = out.data();
    r.err = err.data();
    return r;
}

}  // namespace

// Drives the update options through run_inspect and checks the one JSON line the tool prints.
class TestInspectUpdate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every row runs against the same manifest. Version 2.9.0 has a deb only for arm64 over https
    // and a zip only over plain http, so the rows separate architecture choice, the URL scheme
    // rule, version order and --allow-downgrade.
    void manifest_decisions_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("decision");
        // 64 hex characters, a well-formed SHA-256 text, so any refusal in these rows comes from
        // another field.
        const QByteArray digest(64, 'c');
        const QByteArray both =
            R"({"latest_version":"2.9.0","deb":{"arm64":{"url":"https://u.example/a.deb","sha256":")" +
            digest + R"("}},"zip":{"url":"http://u.example/z.zip","sha256":")" + digest + "\"}}";
        QTest::newRow("deb for the given architecture")
            << both << QStringList{QStringLiteral("--arch"), QStringLiteral("arm64")} << "offered";
        QTest::newRow("no deb for this architecture")
            << both << QStringList{QStringLiteral("--arch"), QStringLiteral("amd64")}
            << "no_package";
        QTest::newRow("zip over plain http refused")
            << both << QStringList{QStringLiteral("--kind"), QStringLiteral("zip")} << "no_package";
        // The base arguments already pass --current 2.8.6, so the up_to_date result here depends
        // on the later --current 3.0 being the one used.
        QTest::newRow("installed is newer")
            << both << QStringList{QStringLiteral("--current"), QStringLiteral("3.0")}
            << "up_to_date";
        // With 3.0 installed, the older 2.9.0 is offered only because of --allow-downgrade.
        QTest::newRow("downgrade allowed")
            << both
            << QStringList{QStringLiteral("--current"), QStringLiteral("3.0"),
                           QStringLiteral("--arch"), QStringLiteral("arm64"),
                           QStringLiteral("--allow-downgrade")}
            << "offered";
        QTest::newRow("not JSON") << QByteArray("<html>") << QStringList{} << "manifest_error";
    }
    // Exit code 0 is expected for every decision, including refusals and manifest errors. The
    // outcome is read only from the JSON line, and "offered" must be true exactly when the
    // decision is "offered".
    void manifest_decisions() {
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, extra);
        QFETCH(QString, decision);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("manifest.json"));
        write_file(file, manifest);
        const Run r =
            run_inspect(QStringList{QStringLiteral("--update-manifest"), file,
                                    QStringLiteral("--current"), QStringLiteral("2.8.6")} +
                        extra);
        QCOMPARE(r.code, 0);
        const QJsonObject line = QJsonDocument::fromJson(r.out.trimmed()).object();
        QCOMPARE(line.value(QStringLiteral("decision")).toString(), decision);
        QCOMPARE(line.value(QStringLiteral("offered")).toBool(),
                 decision == QLatin1String("offered"));
        // A no_package decision must list at least one reason in "refusals".
        if (decision == QLatin1String("no_package")) {
            QVERIFY(!line.value(QStringLiteral("refusals")).toArray().isEmpty());
        }
    }

    // A request whose version holds shell syntax and whose digest is only two characters is
    // rejected with the usage code and prints nothing, so no partial script is produced. The valid
    // request puts a single quote in its paths and names no process to wait for.
    void handoff_script_needs_a_sound_request() {
        const Run bad = run_inspect(
            {QStringLiteral("--handoff-script"),
             QStringLiteral(
                 R"({"dir":"/tmp/x","deb":"/tmp/x/a.deb","sha256":"zz","version":"2.9.0; rm -rf ~","result_file":"/tmp/r"})")});
        QCOMPARE(bad.code, inspect::EXIT_USAGE);
        QVERIFY(bad.out.isEmpty());
        const Run good = run_inspect(
            {QStringLiteral("--handoff-script"),
             QStringLiteral(R"({"dir":"/tmp/it's","deb":"/tmp/it's/a.deb","sha256":")") +
                 QString(64, QLatin1Char('a')) +
                 QStringLiteral(R"(","version":"2.9.0","result_file":"/tmp/r"})")});
        QCOMPARE(good.code, 0);
        QVERIFY(good.out.startsWith("#!/bin/sh\n"));
        // The quote is written as close-quote, escaped quote, reopen, so the shell reads the path
        // as one word.
        QVERIFY(good.out.contains("DIR='/tmp/it'\\''s'\n"));
        QVERIFY(good.out.contains("PID=0\n"));
    }
};

QTEST_GUILESS_MAIN(TestInspectUpdate)
#include "test_inspect_update.moc"
