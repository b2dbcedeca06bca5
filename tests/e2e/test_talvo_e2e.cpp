// The real bar with Talvo as its main provider, served by the feed simulator: a stored
// refresh token buys one access token, the handshake carries it, the simulator's warning
// reaches the screen once, a dropped connection comes back without a second exchange, and
// no issued credential is ever written down.
#include "config/app_constants.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"
#include "xvfb.h"

#include <QDateTime>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

constexpr int kStartMs = 30000;
constexpr int kShowMs = 60000;

const QString kWarningColour = QStringLiteral("#FF00AA");

// The counter of one exchange from the simulator's answer to "talvo_auth counters".
int counter(FeedSim& sim, const QString& name) {
    const QString line = sim.command(QStringLiteral("talvo_auth counters"));
    for (const QString& part : line.split(QLatin1Char(' '))) {
        if (part.startsWith(name + QLatin1Char('='))) {
            return part.mid(name.size() + 1).toInt();
        }
    }
    return -1;
}

}  // namespace

class TestTalvoE2E : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void stored_refresh_token_connects_and_shows_the_warning();

private:
    QString everything_written();

    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<AppRun> bar_;
};

void TestTalvoE2E::initTestCase() {
    xvfb_ = std::make_unique<Xvfb>(1280, 200);
    QVERIFY2(xvfb_->running(), qPrintable(xvfb_->error()));
}

void TestTalvoE2E::cleanup() {
    if (QTest::currentTestFailed() && bar_) {
        qWarning().noquote() << bar_->output().right(8000);
    }
    bar_.reset();
    sim_.reset();
    home_.reset();
}

QString TestTalvoE2E::everything_written() {
    QString all = bar_->output();
    QDirIterator it(home_->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly)) {
            all += QString::fromUtf8(f.readAll());
        }
    }
    return all;
}

void TestTalvoE2E::stored_refresh_token_connects_and_shows_the_warning() {
    home_ = std::make_unique<QTemporaryDir>();
    sim_ = std::make_unique<FeedSim>();
    QVERIFY(sim_->ready());

    // The refresh token a login against the simulator stored earlier.
    QNetworkAccessManager nam;
    QNetworkRequest request(
        QUrl(sim_->http_url(QStringLiteral("talvo_auth"), QStringLiteral("/api/refresh"))));
    request.setRawHeader("Authorization", "Bearer lk_sim-feedsim-login-key");
    QNetworkReply* reply = nam.post(request, QByteArray());
    QVERIFY(wait_until([reply] { return reply->isFinished(); }));
    const QString refresh =
        QJsonDocument::fromJson(reply->readAll()).object().value(u"token").toString();
    reply->deleteLater();
    QVERIFY(refresh.startsWith(QLatin1String("rt_")));

    const QJsonObject sources{
        {AUX_SOURCES_MASTER_KEY, false}, {WOLFX_MASTER_KEY, false}, {TALVO_MASTER_KEY, true}};
    const QJsonObject ws{{QStringLiteral("talvo_refresh_token"), refresh},
                         {QStringLiteral("talvo_refresh_expire_at"),
                          static_cast<double>(QDateTime::currentSecsSinceEpoch() + 15552000)}};
    const QJsonObject gui{{QStringLiteral("performance_mode"), QStringLiteral("custom")},
                          {QStringLiteral("window_width"), 1200},
                          {QStringLiteral("window_height"), 100},
                          {QStringLiteral("font_size"), 30},
                          {QStringLiteral("target_fps"), 60},
                          {QStringLiteral("text_speed"), 25},
                          {QStringLiteral("last_seen_changelog_version"), APP_VERSION}};
    const QJsonObject settings{{QStringLiteral("config_version"), APP_VERSION},
                               {QStringLiteral("DATA_PROVIDER"), DATA_PROVIDER_TALVO},
                               {QStringLiteral("GUI_CONFIG"), gui},
                               {QStringLiteral("MESSAGE_CONFIG"),
                                QJsonObject{{QStringLiteral("warning_color"), kWarningColour}}},
                               {QStringLiteral("WS_CONFIG"), ws},
                               {QStringLiteral("ENABLED_SOURCES"), sources}};
    write_file(home_->path() + QStringLiteral("/.config/brevane/settings.json"),
               QJsonDocument(settings).toJson());

    bar_ = std::make_unique<AppRun>(binary_path(QStringLiteral("lumaris")), xvfb_->display(),
                                    home_->path());
    bar_->env().insert(QString::fromLatin1(kEndpointsEnvVar), sim_->endpoints_file());
    bar_->start();
    QVERIFY(bar_->wait_for_output(QStringLiteral("字幕首帧已绘制"), kStartMs));
    QVERIFY(
        sim_->command(QStringLiteral("play talvo_feed wait")).startsWith(QLatin1String("ok play")));

    // The handshake was admitted, so it carried a current access token.
    QVERIFY(bar_->wait_for_output(QStringLiteral("已附带 Talvo 访问令牌握手"), kShowMs));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected talvo:/all"), kStartMs));
    QCOMPARE(counter(*sim_, QStringLiteral("access")), 1);

    // The snapshot is hours old: no warning from it. The scenario's warning shows, its
    // updates up to the fourth across the dropped connection, each once.
    const QString warning = QStringLiteral("【当前显示-预警】【中国地震预警网】第%1报");
    QVERIFY(bar_->wait_for_output(warning.arg(4), kShowMs));
    const long pixels = wait_for_screen_pixels(xvfb_->display(), kWarningColour, 200, kShowMs);
    QVERIFY2(pixels >= 200, qPrintable(QString::number(pixels)));
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event play-done"), kShowMs));
    // Reconnected once after the drop, with the access token still cached.
    QCOMPARE(sim_->lines_with_prefix(0, QStringLiteral("event connected talvo:/all")).size(), 2);
    QCOMPARE(counter(*sim_, QStringLiteral("access")), 1);
    QCOMPARE(counter(*sim_, QStringLiteral("refresh")), 1);
    // Shown in update order: neither the repeat nor the late second update takes the
    // screen back from a later one, and the hours-old snapshot warning never shows.
    const QString shown = bar_->output();
    const QRegularExpression update(
        QStringLiteral("【当前显示-预警】【中国地震预警网】第(\\d+)报"));
    int last = 0;
    for (const QString& line : shown.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = update.match(line);
        if (!m.hasMatch()) {
            continue;
        }
        QVERIFY2(line.contains(QStringLiteral("泸定县")), qPrintable(line));
        const int n = m.captured(1).toInt();
        QVERIFY2(n >= last, qPrintable(line));
        last = n;
    }
    QCOMPARE(last, 4);

    // No credential the simulator issued is ever written in clear; the settings file written
    // back at start-up keeps the refresh token locked in the keyring.
    QVERIFY(bar_->wait_for_output(QStringLiteral("已补全缺失配置项并写回"), kShowMs));
    const QString written = everything_written();
    const QStringList issued = sim_->lines_with_prefix(0, QStringLiteral("event issued "));
    QVERIFY(issued.size() >= 2);
    for (const QString& line : issued) {
        const QString credential = line.section(QLatin1Char(' '), 4, 4);
        QVERIFY2(!written.contains(credential), qPrintable(line.section(QLatin1Char(' '), 3, 3)));
    }
}

QTEST_GUILESS_MAIN(TestTalvoE2E)
#include "test_talvo_e2e.moc"
