// The update check against the simulated update server, with its dialogs answered as a
// user would; the Debian hand-off script run by a real shell; the Windows script writers.

#include "config/config.h"
#include "maintenance/auto_update.h"
#include "maintenance/update_manifest.h"
#include "maintenance/update_scripts.h"
#include "maintenance/version.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "update_fixture.h"

#include <QApplication>
#include <QDirIterator>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Answers every message box the flow shows (questions with `answer`), keeping their texts.
class DialogAnswerer : public QObject {
public:
    // Polls every 20 ms. A modal box runs its own event loop, so the timer keeps firing while the
    // flow is blocked in exec(). Boxes with a Yes button count as questions and get `answer`; all
    // others get Ok.
    explicit DialogAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box at the address of an earlier one is new if it carries no mark.
            if (box == nullptr || box->property("answered").toBool()) {
                return;
            }
            // Marks the box so that a box still showing on the next tick is not recorded or
            // answered twice.
            box->setProperty("answered", true);
            texts << box->text();
            const bool question = box->standardButtons().testFlag(QMessageBox::Yes);
            if (question) {
                ++questions;
            }
            // Queued, so done() runs from the box's own event loop after this slot returns rather
            // than inside the timer callback.
            QMetaObject::invokeMethod(
                box, [box, b = question ? answer_ : QMessageBox::Ok] { box->done(b); },
                Qt::QueuedConnection);
        });
        timer_.start();
    }
    // Joins every recorded text so a test can search all dialogs with one contains().
    QString all() const { return texts.join(QStringLiteral(" | ")); }

    QStringList texts;
    // Only boxes offering Yes are counted; a test reads this to see whether the flow asked
    // anything.
    int questions = 0;

private:
    QMessageBox::StandardButton answer_;
    QTimer timer_;
};

// Used both to build the served package and as the run's architecture, so the two always agree.
QString deb_arch() {
    return QStringLiteral("amd64");
}

}  // namespace

// One simulated server is shared by all tests; init() puts it back into a known state before each
// one.
class TestUpdate : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<FeedSim> sim_;
    QTemporaryDir work_;
    // Built once in initTestCase inside work_, and registered again with the simulator before
    // every test.
    QString good_deb_;

    // The 5-second timeout bounds how long the stalled-transfer rows take to fail.
    std::unique_ptr<Config> config_for(const QString& manifest_url) {
        auto c = std::make_unique<Config>(QDir(home_->path()).filePath(QStringLiteral("s.json")));
        c->gui_config.auto_update_manifest_url = manifest_url;
        c->gui_config.auto_update_timeout_seconds = 5;
        return c;
    }
    QString manifest_url() const {
        return sim_->http_url(QStringLiteral("update"), QStringLiteral("/manifest.json"));
    }
    // Options for a packaged, package-installed 2.8.6, so the simulator's default 2.9.0 is newer
    // and can be offered. Packages are capped at 4 MiB, and the result file lives in the test
    // home, where hand_off and report_previous_update_outcome read it.
    UpdateRunOptions run_options(const QString& temp_root) const {
        UpdateRunOptions o;
        o.packaged = true;
        o.installed_by_package = true;
        o.arch = deb_arch();
        o.current_version = QStringLiteral("2.8.6");
        o.temp_root = temp_root;
        o.max_package_bytes = 4 * 1024 * 1024;
        o.result_file = QDir(home_->path()).filePath(QStringLiteral("update_result.txt"));
        return o;
    }
    // A failed check returns only from this helper. The calling test goes on but is already
    // recorded as failed, and the simulator's answer is shown in the message.
    void sim(const QString& command) {
        const QString answer = sim_->command(command);
        QVERIFY2(answer.startsWith(QLatin1String("ok")),
                 qPrintable(command + QStringLiteral(" -> ") + answer));
    }

private Q_SLOTS:
    void initTestCase() {
        home_ = std::make_unique<TestHome>();
        sim_ = std::make_unique<FeedSim>(
            QStringList{QStringLiteral("--services"), QStringLiteral("update")});
        // The simulator log is printed if it did not come up.
        QVERIFY2(sim_->ready(), qPrintable(sim_->log()));
        good_deb_ = make_deb(work_.path(), QStringLiteral("lumaris_2.9.0_amd64.deb"),
                             QStringLiteral("lumaris"), QStringLiteral("2.9.0"), deb_arch());
        QVERIFY(!good_deb_.isEmpty());
    }
    void cleanupTestCase() { sim_.reset(); }
    // Clears faults, stalls and refusals and restores the default manifest, version 2.9.0 and no
    // redirects, then registers the good package again. This way a test that changes the simulator
    // need not undo its changes.
    void init() {
        sim(QStringLiteral("update fault none"));
        sim(QStringLiteral("update manifest default"));
        sim(QStringLiteral("update version 2.9.0"));
        sim(QStringLiteral("update redirects 0"));
        sim(QStringLiteral("accept update"));
        sim(QStringLiteral("resume update"));
        sim(QStringLiteral("update clear"));
        sim(QStringLiteral("update package deb amd64 ") + good_deb_);
    }

    // `order` is the expected sign of a.compare(b). For example, "2.8" against "2.8.0" gives 0
    // because missing parts count as zero, and 2.8.6 against 2.8.10 gives -1 because the parts
    // compare as numbers, not as text.
    void versions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("trailing zero") << "2.8"
                                       << "2.8.0" << 0;
        QTest::newRow("patch") << "2.8.6"
                               << "2.8.10" << -1;
        QTest::newRow("dev before alpha") << "2.9.0.dev1"
                                          << "2.9.0a1" << -1;
        QTest::newRow("alpha before beta") << "2.9.0a2"
                                           << "2.9.0b1" << -1;
        QTest::newRow("beta before rc") << "2.9.0b9"
                                        << "2.9.0rc1" << -1;
        QTest::newRow("rc before release") << "2.9.0rc1"
                                           << "2.9.0" << -1;
        QTest::newRow("release before post") << "2.9.0"
                                             << "2.9.0.post1" << -1;
        // A post-release of 2.9.0 still sorts below even the earliest dev build of 2.9.1.
        QTest::newRow("post before next") << "2.9.0.post3"
                                          << "2.9.1.dev0" << -1;
    }
    // The order, and the Debian spelling that dpkg itself orders the same way.
    void versions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const std::optional<Version> va = Version::parse(a);
        const std::optional<Version> vb = Version::parse(b);
        QVERIFY(va && vb);
        QCOMPARE(va->compare(*vb), order);
        // Swapping the operands must flip the sign, which catches an asymmetric compare.
        QCOMPARE(vb->compare(*va), -order);
        // Equal pairs are skipped because dpkg's "lt" would fail for them. dpkg returns 0 when the
        // relation holds.
        if (order != 0) {
            const int rc = QProcess::execute(
                QStringLiteral("dpkg"), {QStringLiteral("--compare-versions"), debian_version(a),
                                         QStringLiteral("lt"), debian_version(b)});
            QCOMPARE(rc, 0);
        }
    }
    // The Debian form puts ~ before an rc so it sorts below the release, ~~ before dev so it sorts
    // below ~ (and so below alpha), and + before post so it sorts above. The parse loop rejects
    // shell syntax, a path, empty text, a "v" prefix, a hyphen and nine components.
    void debian_spelling() {
        QCOMPARE(debian_version(QStringLiteral("2.9.0rc1")), QStringLiteral("2.9.0~rc1"));
        QCOMPARE(debian_version(QStringLiteral("2.9.0.dev2")), QStringLiteral("2.9.0~~dev2"));
        QCOMPARE(debian_version(QStringLiteral("2.9.0.post1")), QStringLiteral("2.9.0+post1"));
        for (const char* bad :
             {"2.9.0; rm -rf ~", "../x", "", "v2.9", "2.9.0-1", "1.2.3.4.5.6.7.8.9"}) {
            QVERIFY2(!Version::parse(QString::fromUtf8(bad)), bad);
        }
        // A single 400-digit component must also be rejected.
        QVERIFY(!Version::parse(QStringLiteral("1.") + QString(400, QLatin1Char('9'))));
    }

    // What lumaris-inspect prints too: decisions on manifests, offline.
    void decisions_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("refusal");
        const QByteArray sum(64, 'a');
        // The url and digest are spliced in as raw JSON, so rows can give non-string values such
        // as 5 or null.
        auto with_deb = [](const QByteArray& url, const QByteArray& digest) -> QByteArray {
            return QByteArray("{\"latest_version\":\"2.9.0\",\"deb\":{\"amd64\":{\"url\":") + url +
                   ",\"sha256\":" + digest + "}}}";
        };
        QTest::newRow("offered") << with_deb("\"https://u.example/l.deb\"", '"' + sum + '"')
                                 << "offered"
                                 << "";
        // The digest is uppercase here, but decisions() expects the offered package's digest in
        // lowercase, so the offer depends on the digest being lowercased.
        QTest::newRow("byte-order mark")
            << QByteArray("\xEF\xBB\xBF") +
                   with_deb("\"https://u.example/l.deb\"", '"' + sum.toUpper() + '"')
            << "offered"
            << "";
        // Plain http is accepted for a loopback address, unlike the "http off loopback" row, which
        // must be refused.
        QTest::newRow("loopback http")
            << with_deb("\"http://127.0.0.1:9/l.deb\"", '"' + sum + '"') << "offered"
            << "";
        QTest::newRow("same version") << QByteArray(R"({"latest_version":"2.8.6"})") << "up_to_date"
                                      << "";
        QTest::newRow("older version")
            << QByteArray(R"({"latest_version":"2.8.5"})") << "up_to_date"
            << "";
        QTest::newRow("not an object") << QByteArray("[1]") << "manifest_error"
                                       << "";
        // Two MiB of spaces must be reported as a manifest error.
        QTest::newRow("2 MiB") << QByteArray(2 * 1024 * 1024, ' ') << "manifest_error"
                               << "";
        QTest::newRow("version missing") << QByteArray("{}") << "missing_version"
                                         << "";
        QTest::newRow("version a number")
            << QByteArray(R"({"latest_version":2.9})") << "invalid_version"
            << "";
        QTest::newRow("version with a command")
            << QByteArray(R"({"latest_version":"2.9.0; rm -rf ~"})") << "invalid_version"
            << "";
        QTest::newRow("version a path")
            << QByteArray(R"({"latest_version":"../x"})") << "invalid_version"
            << "";
        QTest::newRow("package missing")
            << QByteArray(R"({"latest_version":"2.9.0"})") << "no_package"
            << "清单中没有此安装包";
        // In each refusal row, the last column is matched as a substring of all refusal reasons
        // joined together.
        QTest::newRow("url not text") << with_deb("5", '"' + sum + '"') << "no_package"
                                      << "url";
        QTest::newRow("file url") << with_deb("\"file:///tmp/l.deb\"", '"' + sum + '"')
                                  << "no_package"
                                  << "file";
        QTest::newRow("ftp url") << with_deb("\"ftp://u.example/l.deb\"", '"' + sum + '"')
                                 << "no_package"
                                 << "ftp";
        QTest::newRow("http off loopback")
            << with_deb("\"http://u.example/l.deb\"", '"' + sum + '"') << "no_package"
            << "HTTPS";
        QTest::newRow("digest missing")
            << with_deb("\"https://u.example/l.deb\"", "null") << "no_package"
            << "sha256";
        QTest::newRow("digest short")
            << with_deb("\"https://u.example/l.deb\"", "\"abc\"") << "no_package"
            << "sha256";
        QTest::newRow("digest not hex")
            << with_deb("\"https://u.example/l.deb\"", '"' + QByteArray(64, 'g') + '"')
            << "no_package"
            << "sha256";
    }
    // The third argument is true here. As downgrade_only_when_allowed shows, that keeps a manifest
    // version older than 2.8.6 from being offered.
    void decisions() {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, outcome);
        QFETCH(QString, refusal);
        const UpdateDecision d = decide_update(manifest, QStringLiteral("2.8.6"), true,
                                               QStringLiteral("deb"), QStringLiteral("amd64"));
        QCOMPARE(d.outcome_name(), outcome);
        if (!refusal.isEmpty()) {
            QVERIFY2(d.refusals.join(QLatin1Char(' ')).contains(refusal),
                     qPrintable(d.refusals.join(QLatin1Char(' '))));
        }
        if (d.offered()) {
            QCOMPARE(d.package->sha256, QString(64, QLatin1Char('a')));
        }
    }
    // The same 2.8.5 manifest gives up_to_date when the third argument is true and an offer
    // flagged as a downgrade when it is false. A zip needs no architecture, so an empty one is
    // passed.
    void downgrade_only_when_allowed() {
        const QByteArray m =
            R"({"latest_version":"2.8.5","zip":{"url":"https://u.example/z.zip","sha256":")" +
            QByteArray(64, 'b') + "\"}}";
        QCOMPARE(decide_update(m, QStringLiteral("2.8.6"), true, QStringLiteral("zip"), {})
                     .outcome_name(),
                 QStringLiteral("up_to_date"));
        const UpdateDecision d =
            decide_update(m, QStringLiteral("2.8.6"), false, QStringLiteral("zip"), {});
        QVERIFY(d.offered());
        QVERIFY(d.downgrade);
    }

    // Every refusal says why in a dialog, leaves no download behind and hands nothing over.
    void refusals_data() {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("message");
        // Texts shared by several rows. Each row's text only has to appear somewhere among the
        // dialog texts.
        const QString fetch = QStringLiteral("无法获取更新清单");
        const QString download = QStringLiteral("下载已取消或失败");
        const QString mismatch = QStringLiteral("与清单不符");
        QTest::newRow("manifest 404")
            << QStringList{QStringLiteral("refuse update:/manifest.json 404 all")} << fetch;
        QTest::newRow("manifest 503")
            << QStringList{QStringLiteral("refuse update:/manifest.json 503 all")} << fetch;
        // Fails only through the 5-second timeout set in config_for.
        QTest::newRow("manifest stalled")
            << QStringList{QStringLiteral("stall update:/manifest.json")} << fetch;
        QTest::newRow("manifest damaged")
            << QStringList{QStringLiteral("update fault damaged")} << fetch;
        QTest::newRow("manifest 2 MiB")
            << QStringList{QStringLiteral("update fault oversized")} << fetch;
        QTest::newRow("redirect loop")
            << QStringList{QStringLiteral("update fault redirect-loop")} << fetch;
        QTest::newRow("version missing") << QStringList{QStringLiteral("update manifest {}")}
                                         << QStringLiteral("latest_version");
        QTest::newRow("version invalid")
            << QStringList{QStringLiteral(
                   R"(update manifest {"latest_version":"2.9.0; rm -rf ~"})")}
            << QStringLiteral("版本号无效");
        QTest::newRow("package missing")
            << QStringList{QStringLiteral(R"(update manifest {"latest_version":"2.9.0"})")}
            << QStringLiteral("未找到可用的 deb");
        QTest::newRow("download cut")
            << QStringList{QStringLiteral("update fault cut")} << download;
        QTest::newRow("download stalled")
            << QStringList{QStringLiteral("update fault stall")} << download;
        QTest::newRow("download endless")
            << QStringList{QStringLiteral("update fault endless")} << download;
        // Never read past the announced length: what is left fails the digest.
        QTest::newRow("download past its length")
            << QStringList{QStringLiteral("update fault overlong")}
            << QStringLiteral("SHA256 不一致");
        QTest::newRow("package 404")
            << QStringList{QStringLiteral("refuse update:/packages/ 404 all")} << download;
        QTest::newRow("wrong digest") << QStringList{QStringLiteral("update fault wrong-digest")}
                                      << QStringLiteral("SHA256 不一致");
    }
    // Applies the row's simulator commands, then runs the interactive flow answering Yes to
    // everything. The simulator is resumed before the checks so any stall ends, and the temporary
    // root must be empty afterwards.
    void refusals() {
        QFETCH(QStringList, commands);
        QFETCH(QString, message);
        for (const QString& c : commands) {
            sim(c);
        }
        QTemporaryDir temp;
        auto config = config_for(manifest_url());
        DialogAnswerer answer(QMessageBox::Yes);
        const bool handed_over =
            run_update_flow(UpdateMode::Interactive, nullptr, *config, run_options(temp.path()));
        sim(QStringLiteral("resume update"));
        QVERIFY(!handed_over);
        QVERIFY2(answer.all().contains(message), qPrintable(answer.all()));
        QVERIFY(QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // Cancel aborts the transfer at once: at one byte a second this one would take far
    // longer than the test may run.
    void cancel_aborts_at_once() {
        // The simulator sends the package one byte a second.
        sim(QStringLiteral("update fault trickle 1"));
        QTemporaryDir temp;
        auto config = config_for(manifest_url());
        DialogAnswerer answer(QMessageBox::Yes);
        // Every 20 ms, looks for a visible progress dialog among the top-level windows and clicks
        // the button carrying the cancel label.
        QTimer canceller;
        canceller.setInterval(20);
        connect(&canceller, &QTimer::timeout, this, [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* p = qobject_cast<QProgressDialog*>(w); p != nullptr && p->isVisible()) {
                    for (QPushButton* b : p->findChildren<QPushButton*>()) {
                        if (b->text() == QStringLiteral("取消")) {
                            b->click();  // as the user does
                        }
                    }
                }
            }
        });
        canceller.start();
        QVERIFY(
            !run_update_flow(UpdateMode::Interactive, nullptr, *config, run_options(temp.path())));
        QVERIFY2(answer.all().contains(QStringLiteral("下载已取消或失败")),
                 qPrintable(answer.all()));
        QVERIFY(QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // A file with the right digest that is not the package it claims to be.
    void package_identity_data() {
        // Each row changes one identity field away from lumaris 2.9.0 amd64, and `why` is the text
        // the refusal must contain. Empty fields mean the file is not a package at all.
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("arch");
        QTest::addColumn<QString>("why");
        QTest::newRow("another package") << "notlumaris"
                                         << "2.9.0"
                                         << "amd64"
                                         << "notlumaris";
        QTest::newRow("another version") << "lumaris"
                                         << "2.9.1"
                                         << "amd64"
                                         << "2.9.1";
        QTest::newRow("another architecture") << "lumaris"
                                              << "2.9.0"
                                              << "arm64"
                                              << "arm64";
        QTest::newRow("not a .deb") << ""
                                    << ""
                                    << ""
                                    << "不是有效的";
    }
    void package_identity() {
        QFETCH(QString, package);
        QFETCH(QString, version);
        QFETCH(QString, arch);
        QFETCH(QString, why);
        QTemporaryDir dir;
        QString file;
        if (package.isEmpty()) {
            file = dir.filePath(QStringLiteral("junk.deb"));
            // 4096 bytes of one letter, which is not a deb archive.
            write_file(file, QByteArray(4096, 'j'));
        } else {
            file = make_deb(dir.path(), QStringLiteral("other.deb"), package, version, arch);
        }
        QVERIFY(!file.isEmpty());
        // Gives a reason when the file is refused and nothing when it matches; the good package
        // must pass with the same expected version and architecture.
        const std::optional<QString> refused =
            check_deb_identity(file, QStringLiteral("2.9.0"), QStringLiteral("amd64"));
        QVERIFY(refused);
        QVERIFY2(refused->contains(why), qPrintable(*refused));
        QVERIFY(!check_deb_identity(good_deb_, QStringLiteral("2.9.0"), QStringLiteral("amd64")));

        // Served with its true digest, the flow still refuses it.
        sim(QStringLiteral("update package deb amd64 ") + file);
        // The manifest names the file just registered in both placeholders, so the digest check
        // passes and only the identity check can refuse it.
        sim(QStringLiteral(
                R"(update manifest {"latest_version":"2.9.0","deb":{"amd64":{"url":"${url:)") +
            QFileInfo(file).fileName() + QStringLiteral(R"(}","sha256":"${sha256:)") +
            QFileInfo(file).fileName() + QStringLiteral(R"(}"}}})"));
        QTemporaryDir temp;
        auto config = config_for(manifest_url());
        DialogAnswerer answer(QMessageBox::Yes);
        QVERIFY(
            !run_update_flow(UpdateMode::Interactive, nullptr, *config, run_options(temp.path())));
        QVERIFY2(answer.all().contains(QStringLiteral("与清单不符")), qPrintable(answer.all()));
        QVERIFY(QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // The first run finds the served version equal to the installed 2.8.6. The second finds 2.9.0
    // but a copy not installed by the package, so only a message appears and no question. The
    // first answerer lives in its own scope so its timer stops before the second one starts.
    void up_to_date_and_not_installed_by_the_package() {
        QTemporaryDir temp;
        auto config = config_for(manifest_url());
        sim(QStringLiteral("update version 2.8.6"));
        {
            DialogAnswerer answer(QMessageBox::Yes);
            QVERIFY(!run_update_flow(UpdateMode::Interactive, nullptr, *config,
                                     run_options(temp.path())));
            QVERIFY2(answer.all().contains(QStringLiteral("已是最新")), qPrintable(answer.all()));
        }
        sim(QStringLiteral("update version 2.9.0"));
        UpdateRunOptions o = run_options(temp.path());
        o.installed_by_package = false;
        DialogAnswerer answer(QMessageBox::Yes);
        QVERIFY(!run_update_flow(UpdateMode::Interactive, nullptr, *config, o));
        QCOMPARE(answer.questions, 0);
        QVERIFY2(answer.all().contains(QStringLiteral("无法自动更新")), qPrintable(answer.all()));
    }

    // Declined at start-up: remembered, not asked again at start-up, still asked on demand.
    void declined_offer_is_remembered() {
        // The first start-up run is declined, so its version is stored in memory and in the file,
        // as reloading from config_file() shows. The next start-up run must ask nothing and log
        // the skip, while an interactive run asks again.
        QTemporaryDir temp;
        auto config = config_for(manifest_url());
        {
            DialogAnswerer answer(QMessageBox::No);
            QVERIFY(
                !run_update_flow(UpdateMode::Startup, nullptr, *config, run_options(temp.path())));
            QCOMPARE(answer.questions, 1);
        }
        QCOMPARE(config->gui_config.last_dismissed_update_offer_version, QStringLiteral("2.9.0"));
        Config reloaded(config->config_file());
        QCOMPARE(reloaded.gui_config.last_dismissed_update_offer_version, QStringLiteral("2.9.0"));
        {
            LogCapture log;
            DialogAnswerer answer(QMessageBox::No);
            QVERIFY(
                !run_update_flow(UpdateMode::Startup, nullptr, *config, run_options(temp.path())));
            QCOMPARE(answer.questions, 0);
            QVERIFY(log.contains(QStringLiteral("已记录跳过版本 v2.9.0")));
        }
        DialogAnswerer answer(QMessageBox::No);
        QVERIFY(
            !run_update_flow(UpdateMode::Interactive, nullptr, *config, run_options(temp.path())));
        QCOMPARE(answer.questions, 1);
        // A development build never asks anything.
        UpdateRunOptions dev = run_options(temp.path());
        // With packaged false nothing is fetched. After a 50 ms wait, the simulator must have
        // logged no HTTP event since the mark.
        dev.packaged = false;
        const qsizetype mark = sim_->mark();
        QVERIFY(!run_update_flow(UpdateMode::Interactive, nullptr, *config, dev));
        QTest::qWait(50);
        QVERIFY(sim_->lines_with_prefix(mark, QStringLiteral("event http")).isEmpty());
    }

    // The good path through redirects to the written script, and the script run by a real
    // shell with a stand-in for apt-get (the real one runs in the package test's chroot).
    void hand_off_data() {
        // `recorded` is the start of the result file: exit status then version. The tampered
        // package gives status 2 without running apt-get.
        QTest::addColumn<int>("apt_status");
        QTest::addColumn<bool>("tamper");
        QTest::addColumn<QString>("recorded");
        QTest::newRow("installed") << 0 << false << "0 2.9.0";
        QTest::newRow("apt-get fails") << 100 << false << "100 2.9.0";
        QTest::newRow("package changed before install") << 0 << true << "2 2.9.0";
    }
    void hand_off() {
        QFETCH(int, apt_status);
        QFETCH(bool, tamper);
        QFETCH(QString, recorded);
        // Three redirects before the manifest, so the good path also follows redirects.
        sim(QStringLiteral("update redirects 3"));
        QTemporaryDir temp;
        QTemporaryDir tools;
        const QString apt_log = tools.filePath(QStringLiteral("apt.args"));
        const QString launched = tools.filePath(QStringLiteral("launched"));
        // The stand-ins sit in a folder whose name the shell and the script's own
        // placeholders would both misread if a value were not quoted.
        const QString odd = tools.filePath(QStringLiteral("it's $(false) @DEB@ `x`"));
        QVERIFY(QDir().mkpath(odd));
        const QString apt = QDir(odd).filePath(QStringLiteral("apt-get"));
        // Writes its arguments to apt_log, prints an error line and exits with the row's status.
        write_file(apt,
                   QStringLiteral(
                       "#!/bin/sh\necho \"$@\" > '%1'\necho 'E: simulated failure line'\nexit %2\n")
                       .arg(apt_log)
                       .arg(apt_status)
                       .toUtf8());
        const QString launch = QDir(odd).filePath(QStringLiteral("lumaris"));
        write_file(launch, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(launched).toUtf8());
        // Owner read and execute only, so the script must run them by their full quoted paths.
        QFile::setPermissions(apt, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QFile::setPermissions(launch, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

        QProcess holder;  // stands for the program the script waits for
        holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(holder.waitForStarted());
        // The script waits for the holder process before doing anything. written_script receives
        // the path of the script the flow wrote.
        UpdateRunOptions o = run_options(temp.path());
        o.wait_pid = holder.processId();
        o.apt_get = apt;
        o.launch = launch;
        QString script;
        o.written_script = &script;
        QFile::remove(o.result_file);
        auto config = config_for(manifest_url());
        DialogAnswerer answer(QMessageBox::Yes);
        // The flow returns true only when it has handed the work to the script.
        QVERIFY2(run_update_flow(UpdateMode::Interactive, nullptr, *config, o),
                 qPrintable(answer.all()));
        QVERIFY2(answer.all().contains(QStringLiteral("安装包已下载并校验完成")),
                 qPrintable(answer.all()));
        QVERIFY(answer.all().contains(QStringLiteral("pkexec")));
        const QString dir = QFileInfo(script).absolutePath();
        const QString deb = QDir(dir).filePath(QStringLiteral("lumaris_2.9.0_amd64.deb"));
        QVERIFY(QFileInfo::exists(deb));
        // The download folder must be unreadable by group and others.
        QCOMPARE(QFileInfo(dir).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
        // -n only parses the script, checking its syntax without running it.
        QCOMPARE(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-n"), script}), 0);
        // One appended byte after the flow's own checks, so only the script's own check can catch
        // the change.
        if (tamper) {
            QFile f(deb);
            QVERIFY(f.open(QIODevice::Append));
            f.write("x");
        }
        // Ending the holder lets the script go on. The wait, up to 30 s, lasts until it has
        // written the result and removed its folder.
        holder.kill();
        holder.waitForFinished();
        QVERIFY(wait_until(
            [&] { return QFileInfo::exists(o.result_file) && !QFileInfo::exists(dir); }, 30000));
        const QByteArray result = read_file(o.result_file);
        QVERIFY2(result.startsWith(recorded.toUtf8()), result.constData());
        // The launcher is expected to run in every row, even after a failure.
        QVERIFY(wait_until([&] { return QFileInfo::exists(launched); }));
        if (!tamper) {
            // The exact apt-get command line: non-interactive, no removals and a 60-second dpkg
            // lock wait.
            QCOMPARE(
                read_file(apt_log).trimmed(),
                QByteArray("install -y --no-remove -o DPkg::Lock::Timeout=60 ") + deb.toUtf8());
        } else {
            QVERIFY(!QFileInfo::exists(apt_log));
        }
        // The next start says what happened.
        LogCapture log;
        // Reads and deletes the result file and logs success or failure with the version.
        report_previous_update_outcome(o.result_file);
        QVERIFY(!QFileInfo::exists(o.result_file));
        if (apt_status == 0 && !tamper) {
            QVERIFY(log.contains(QStringLiteral("上次更新已完成: v2.9.0")));
        } else {
            QVERIFY2(log.contains(QStringLiteral("上次更新 v2.9.0 失败")), qPrintable(log.text()));
        }
    }

    // Over TLS: an untrusted certificate is refused; trusted, a redirect down to HTTP is too.
    void tls() {
        // A second simulator with TLS. At first its certificate is not trusted, so the manifest
        // cannot be fetched.
        FeedSim secure(QStringList{QStringLiteral("--services"), QStringLiteral("update"),
                                   QStringLiteral("--tls")});
        QVERIFY2(secure.ready(), qPrintable(secure.log()));
        QVERIFY(secure.command(QStringLiteral("update package deb amd64 ") + good_deb_)
                    .startsWith(QLatin1String("ok")));
        const QString url = QStringLiteral("https://127.0.0.1:%1/manifest.json")
                                .arg(secure.port(QStringLiteral("update")));
        QTemporaryDir temp;
        auto config = config_for(url);
        {
            DialogAnswerer answer(QMessageBox::No);
            QVERIFY(!run_update_flow(UpdateMode::Interactive, nullptr, *config,
                                     run_options(temp.path())));
            QVERIFY2(answer.all().contains(QStringLiteral("无法获取更新清单")),
                     qPrintable(answer.all()));
        }
        // Adds the simulator's certificate to the process-wide default, so it stays trusted for
        // the rest of this run.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(
            QStringLiteral(LUMARIS_SOURCE_DIR "/tools/feedsim/tls/localhost.crt")));
        QSslConfiguration::setDefaultConfiguration(ssl);
        {
            DialogAnswerer answer(QMessageBox::No);
            QVERIFY(!run_update_flow(UpdateMode::Interactive, nullptr, *config,
                                     run_options(temp.path())));
            // Once trusted, the offer appears, one question, and it is declined.
            QCOMPARE(answer.questions, 1);
        }
        // The manifest now redirects from HTTPS to plain http, which must be refused and logged
        // even with Yes as the answer.
        QVERIFY(secure.command(QStringLiteral("update fault redirect-http"))
                    .startsWith(QLatin1String("ok")));
        LogCapture log;
        DialogAnswerer answer(QMessageBox::Yes);
        QVERIFY(
            !run_update_flow(UpdateMode::Interactive, nullptr, *config, run_options(temp.path())));
        QVERIFY(log.contains(QStringLiteral("拒绝从 HTTPS 重定向到 http")));
    }

    // The Windows scripts, checked here as text.
    void installer_flags_data() {
        // "full" and "Wizard" give only the common flags, "none" matches "verysilent", and an
        // unknown mode such as "quiet" gets the same flags as "progress".
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("flags");
        const QString common =
            QStringLiteral("/NORESTART /CLOSEAPPLICATIONS /FORCECLOSEAPPLICATIONS /SP-");
        QTest::newRow("progress") << "progress"
                                  << QStringLiteral("/SILENT /SUPPRESSMSGBOXES ") + common;
        QTest::newRow("full") << "full" << common;
        QTest::newRow("wizard") << "Wizard" << common;
        QTest::newRow("verysilent")
            << "verysilent" << QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES ") + common;
        QTest::newRow("none") << "none"
                              << QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES ") + common;
        QTest::newRow("unknown") << "quiet"
                                 << QStringLiteral("/SILENT /SUPPRESSMSGBOXES ") + common;
    }
    void installer_flags() {
        QFETCH(QString, mode);
        QFETCH(QString, flags);
        QCOMPARE(lumaris::installer_flags(mode), flags);
    }
    // Checks the installer script text: line endings, the result line writing the installer's
    // error level with the version, and the waited start of the installer. It then encodes the
    // script with a non-ASCII path. The portable script copies the extracted folder into the
    // install folder with robocopy and records %RC%.
    void windows_scripts() {
        const QString installer = windows_installer_script(
            QStringLiteral("C:\\Temp\\u\\setup_update.exe"), QStringLiteral("full"),
            QStringLiteral("C:\\Users\\张\\AppData\\Roaming\\brevane\\update_result.txt"),
            QStringLiteral("2.9.0"));
        // Matches any line feed not preceded by a carriage return; there must be none.
        QVERIFY(!installer.contains(QRegularExpression(QStringLiteral("[^\\r]\\n"))));
        QVERIFY(installer.contains(
            QStringLiteral("\r\n>\"C:\\Users\\张\\AppData\\Roaming\\brevane\\update_result.txt\" "
                           "echo %ERRORLEVEL% 2.9.0\r\n")));
        QVERIFY(installer.contains(
            QStringLiteral("start \"\" /wait \"C:\\Temp\\u\\setup_update.exe\" /NORESTART")));
        QString error;
        const std::optional<QByteArray> gbk = encode_windows_script(installer, &error);
        QVERIFY2(gbk, qPrintable(error));
        QVERIFY(gbk->contains("\xd5\xfd\xd4\xda"));  // 正在 in GBK
        const QString portable = windows_portable_script(
            QStringLiteral("C:\\T\\update.zip"), QStringLiteral("C:\\T\\extract"),
            QStringLiteral("Lumaris V2.9.0"), QStringLiteral("D:\\Apps"),
            QStringLiteral("D:\\Apps\\Lumaris V2.9.0\\Lumaris V2.9.0.exe"),
            QStringLiteral("C:\\r.txt"), QStringLiteral("2.9.0"));
        QVERIFY(portable.contains(
            QStringLiteral("robocopy \"C:\\T\\extract\\Lumaris V2.9.0\" \"D:\\Apps\\Lumaris "
                           "V2.9.0\" /E /IS /IT /NFL /NDL /NJH /NJS")));
        QVERIFY(portable.contains(QStringLiteral(">\"C:\\r.txt\" echo %RC% 2.9.0")));
    }
    // Percent and double quote are encodable but unsafe in a batch file; emoji and Hangul are
    // allowed in batch but cannot be encoded; the Chinese path passes both checks.
    void unsafe_windows_paths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("batch_safe");
        QTest::addColumn<bool>("gbk");
        QTest::newRow("percent") << "C:\\100%\\u" << false << true;
        QTest::newRow("quote") << "C:\\a\"b" << false << true;
        QTest::newRow("emoji") << "C:\\Users\\🌏" << true << false;
        QTest::newRow("hangul") << "C:\\Users\\서울" << true << false;
        QTest::newRow("chinese") << "C:\\Users\\张三" << true << true;
    }
    void unsafe_windows_paths() {
        QFETCH(QString, path);
        QFETCH(bool, batch_safe);
        QFETCH(bool, gbk);
        QCOMPARE(unsafe_batch_path_reason(path).isEmpty(), batch_safe);
        QString error;
        QCOMPARE(encode_windows_script(path, &error).has_value(), gbk);
        // The error text is set exactly when encoding fails.
        QCOMPARE(error.isEmpty(), gbk);
    }
};

// A full QApplication, not a GUI-less one, because the flow shows real dialogs and DialogAnswerer
// finds them as the active modal widget.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestUpdate t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_update.moc"
