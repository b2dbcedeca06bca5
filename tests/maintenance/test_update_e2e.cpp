// The whole program against the simulated update server: the packaged bar checks at
// start-up (and, not installed by the package, says the update must be made by hand); a
// development build never asks the server anything.
#include "e2e/xvfb.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"
#include "update_fixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris::test;

class TestUpdateE2E : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<FeedSim> sim_;
    QTemporaryDir work_;

    // The bar with a fresh home, pointed at the simulator, until its caption is drawn.
    QString run_bar(const QString& program) {
        QTemporaryDir home;
        // Not a first start: the machine's preset would switch the start-up check off on a
        // small machine like CI's.
        QDir().mkpath(home.filePath(QStringLiteral(".config/brevane")));
        write_file(home.filePath(QStringLiteral(".config/brevane/settings.json")),
                   QByteArrayLiteral(R"({"GUI_CONFIG": {"auto_update_check_on_startup": true}})"));
        AppRun app(program, xvfb_->display(), home.path());
        app.env().insert(QStringLiteral("LUMARIS_ENDPOINTS_FILE"), sim_->endpoints_file());
        app.start();
        const bool drawn = app.wait_for_output(QStringLiteral("字幕首帧已绘制"), 30000);
        app.kill();
        return drawn ? app.output() : QStringLiteral("NOT DRAWN: ") + app.output();
    }

private Q_SLOTS:
    void initTestCase() {
        xvfb_ = std::make_unique<Xvfb>();
        QVERIFY2(xvfb_->running(), qPrintable(xvfb_->error()));
        sim_ = std::make_unique<FeedSim>(
            QStringList{QStringLiteral("--services"), QStringLiteral("update")});
        QVERIFY2(sim_->ready(), qPrintable(sim_->log()));
        const QString deb =
            make_deb(work_.path(), QStringLiteral("lumaris_99.0.0_amd64.deb"),
                     QStringLiteral("lumaris"), QStringLiteral("99.0.0"), QStringLiteral("amd64"));
        QVERIFY(!deb.isEmpty());
        QVERIFY(
            sim_->command(QStringLiteral("update version 99.0.0")).startsWith(QLatin1String("ok")));
        QVERIFY(sim_->command(QStringLiteral("update package deb amd64 ") + deb)
                    .startsWith(QLatin1String("ok")));
    }

    void packaged_bar_checks_at_startup() {
        const qsizetype mark = sim_->mark();
        const QString out = run_bar(QStringLiteral(LUMARIS_BINARY_DIR "/packaged/bin/lumaris"));
        QVERIFY2(!out.startsWith(QLatin1String("NOT DRAWN")), qPrintable(out));
        QVERIFY(sim_->wait_prefix(mark, QStringLiteral("event http update:/manifest.json 200")));
        QVERIFY2(
            out.contains(QStringLiteral("发现新版本 v99.0.0，但本程序不是由 lumaris 软件包安装的")),
            qPrintable(out));
    }

    void development_bar_sends_nothing() {
        const qsizetype mark = sim_->mark();
        const QString out = run_bar(QStringLiteral(LUMARIS_BINARY_DIR "/bin/lumaris"));
        QVERIFY2(!out.startsWith(QLatin1String("NOT DRAWN")), qPrintable(out));
        sim_->command(QStringLiteral("status"));
        QVERIFY(sim_->lines_with_prefix(mark, QStringLiteral("event http")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUpdateE2E)
#include "test_update_e2e.moc"
