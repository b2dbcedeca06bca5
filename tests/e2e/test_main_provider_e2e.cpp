// The real bar with Kovra or WeJet as its main provider, served by the feed simulator through
// the endpoints file: the authentication each one goes through, what reaches the screen, and
// that no key or token ever reaches the log.
#include "config/app_constants.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"
#include "xvfb.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Limits after which a wait gives up; every wait ends on the program's own log.
constexpr int kStartMs = 30000;
constexpr int kShowMs = 60000;

// A warning colour no other part of the bar uses, so its pixels can be told apart.
const QString kWarningColour = QStringLiteral("#FF00AA");

// The credentials the simulator accepts by default, and one it does not know.
const QString kKovraKey = QStringLiteral("feedsim-kovra-key");
const QString kWhewsToken = QStringLiteral("wj-feedsim-token");
const QString kWrongToken = QStringLiteral("wj-not-a-token-7f3a9c");

}  // namespace

class TestMainProviderE2E : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void main_provider_stream_data();
    void main_provider_stream();

private:
    void write_settings(const QString& provider, const QString& secret);
    // Every file the program wrote under its home, its settings aside, and its output.
    QString everything_logged();

    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<AppRun> bar_;
};

void TestMainProviderE2E::initTestCase() {
    xvfb_ = std::make_unique<Xvfb>(1280, 200);
    QVERIFY2(xvfb_->running(), qPrintable(xvfb_->error()));
}

void TestMainProviderE2E::cleanup() {
    if (QTest::currentTestFailed() && bar_) {
        qWarning().noquote() << bar_->output().right(8000);
    }
    bar_.reset();
    sim_.reset();
    home_.reset();
}

void TestMainProviderE2E::write_settings(const QString& provider, const QString& secret) {
    QJsonObject sources{
        {AUX_SOURCES_MASTER_KEY, false}, {WOLFX_MASTER_KEY, false}, {TALVO_MASTER_KEY, false}};
    QJsonObject ws;
    if (provider == DATA_PROVIDER_KOVRA) {
        sources.insert(sim_->ws_url(QStringLiteral("kovra"), QStringLiteral("/all")), true);
        ws.insert(QStringLiteral("kovra_api_key"), secret);
    } else {
        sources.insert(WHEWS_MASTER_KEY, true);
        ws.insert(QStringLiteral("whews_token"), secret);
        ws.insert(QStringLiteral("whews_host"),
                  QStringLiteral("127.0.0.1:%1").arg(sim_->port(QStringLiteral("whews_primary"))));
    }
    const QJsonObject gui{{QStringLiteral("performance_mode"), QStringLiteral("custom")},
                          {QStringLiteral("window_width"), 1200},
                          {QStringLiteral("window_height"), 100},
                          {QStringLiteral("font_size"), 30},
                          {QStringLiteral("target_fps"), 60},
                          {QStringLiteral("text_speed"), 25},
                          {QStringLiteral("last_seen_changelog_version"), APP_VERSION}};
    const QJsonObject settings{{QStringLiteral("config_version"), APP_VERSION},
                               {QStringLiteral("DATA_PROVIDER"), provider},
                               {QStringLiteral("GUI_CONFIG"), gui},
                               {QStringLiteral("MESSAGE_CONFIG"),
                                QJsonObject{{QStringLiteral("warning_color"), kWarningColour}}},
                               {QStringLiteral("WS_CONFIG"), ws},
                               {QStringLiteral("ENABLED_SOURCES"), sources}};
    write_file(home_->path() + QStringLiteral("/.config/brevane/settings.json"),
               QJsonDocument(settings).toJson());
}

QString TestMainProviderE2E::everything_logged() {
    QString all = bar_->output();
    QDirIterator it(home_->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().startsWith(QLatin1String("settings.json"))) {
            continue;
        }
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            all += QString::fromUtf8(f.readAll());
        }
    }
    return all;
}

void TestMainProviderE2E::main_provider_stream_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("scenario");
    // Authentication log texts, each after the one before it.
    QTest::addColumn<QStringList>("auth");
    // What reaches the bar, in any order.
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<bool>("warning_on_screen");

    // The CEA warning's updates (the first on the public stream, the rest after the answer)
    // end on the fourth, and the tsunami bulletin comes on the full stream only.
    QTest::newRow("kovra with key")
        << DATA_PROVIDER_KOVRA << kKovraKey << QStringLiteral("kovra_cea_warning")
        << QStringList{QStringLiteral("已发送 Kovra 鉴权请求"), QStringLiteral("Kovra 鉴权成功")}
        << QStringList{QStringLiteral("【当前显示-预警】【中国地震预警网地震预警】第4报"),
                       QStringLiteral("收到数据源更新 【海啸信息】: "
                                      "【自然资源部海啸预警中心 第3报 黄色】"),
                       QStringLiteral("【中国气象局气象预警】广东省阳江市发布暴雨红色预警")}
        << true;
    // The public snapshot's report and weather warning take turns.
    QTest::newRow("kovra without key")
        << DATA_PROVIDER_KOVRA << QString() << QString()
        << QStringList{QStringLiteral("未配置 Kovra API Key，跳过鉴权")}
        << QStringList{QStringLiteral("【当前轮播】【中国地震台网中心地震信息 正式测定】"),
                       QStringLiteral("【当前轮播】【中国气象局气象预警】北京市发布大风蓝色预警")}
        << false;
    QTest::newRow("whews with token")
        << DATA_PROVIDER_WHEWS << kWhewsToken << QStringLiteral("whews_sequence")
        << QStringList{QStringLiteral("已发送 WeJet 纯文本令牌鉴权"),
                       QStringLiteral("收到 WeJet 首连数组")}
        << QStringList{QStringLiteral("【当前显示-预警】【日本气象厅 紧急地震速报 警報】最终报"),
                       QStringLiteral("收到数据源更新 【tsunami】: "
                                      "【自然资源部海啸预警中心 第3报 黄色】"),
                       QStringLiteral("收到数据源更新 【ptwc】: "
                                      "【太平洋海啸预警中心 (PTWC) 第2报 警报】"),
                       QStringLiteral("收到数据源更新 【jma_tsunami】: "
                                      "【日本气象厅海啸预警 海啸警报】"),
                       QStringLiteral("收到数据源更新 【jma_volcano】: "
                                      "【日本气象厅火山情报  噴火警報（居住地域）】")}
        << true;
    QTest::newRow("whews wrong token")
        << DATA_PROVIDER_WHEWS << kWrongToken << QString()
        << QStringList{QStringLiteral("已发送 WeJet 纯文本令牌鉴权"),
                       QStringLiteral("WeJet 鉴权失败(4401)，已停止重连，请检查令牌")}
        << QStringList{} << false;
}

void TestMainProviderE2E::main_provider_stream() {
    QFETCH(QString, provider);
    QFETCH(QString, secret);
    QFETCH(QString, scenario);
    QFETCH(QStringList, auth);
    QFETCH(QStringList, shown);
    QFETCH(bool, warning_on_screen);

    home_ = std::make_unique<QTemporaryDir>();
    sim_ = std::make_unique<FeedSim>();
    QVERIFY(sim_->ready());
    write_settings(provider, secret);
    bar_ = std::make_unique<AppRun>(binary_path(QStringLiteral("lumaris")), xvfb_->display(),
                                    home_->path());
    bar_->env().insert(QString::fromLatin1(kEndpointsEnvVar), sim_->endpoints_file());
    bar_->start();
    QVERIFY(bar_->wait_for_output(QStringLiteral("字幕首帧已绘制"), kStartMs));

    const QString endpoint = provider == DATA_PROVIDER_KOVRA
                                 ? QStringLiteral("kovra:/all")
                                 : QStringLiteral("whews_primary:/ws/all");
    if (!scenario.isEmpty()) {
        QVERIFY(sim_->command(QStringLiteral("play %1 wait").arg(scenario))
                    .startsWith(QLatin1String("ok play")));
    }
    QVERIFY(sim_->wait_prefix(0, QStringLiteral("event connected ") + endpoint, kStartMs));

    qsizetype at = 0;
    for (const QString& text : auth) {
        QVERIFY2(bar_->wait_for_output(text, kShowMs, at), qPrintable(text));
        at = bar_->output().indexOf(text, at) + text.size();
    }
    for (const QString& text : shown) {
        QVERIFY2(bar_->wait_for_output(text, kShowMs), qPrintable(text));
    }
    if (warning_on_screen) {
        const long pixels = wait_for_screen_pixels(xvfb_->display(), kWarningColour, 200, kShowMs);
        QVERIFY2(pixels >= 200, qPrintable(QString::number(pixels)));
    }
    if (!scenario.isEmpty()) {
        QVERIFY(sim_->wait_prefix(0, QStringLiteral("event play-done"), kShowMs));
    }
    if (provider == DATA_PROVIDER_WHEWS && secret == kWrongToken) {
        // The loading hint scrolls through a few times: time enough for a retry, had
        // there been one.
        const qsizetype refused = bar_->output().indexOf(QStringLiteral("已停止重连"));
        for (int pass = 0; pass < 3; ++pass) {
            QVERIFY(
                bar_->wait_for_output(QStringLiteral("字幕滚动完成一轮"), kShowMs, bar_->mark()));
        }
        QCOMPARE(sim_->lines_with_prefix(0, QStringLiteral("event connected ")).size(), 1);
        QVERIFY(bar_->output().indexOf(QStringLiteral("已连接到"), refused) < 0);
    }

    // Neither the secret nor the WeJet address with its query is ever written down; the
    // settings file written back at start-up keeps the secret locked in the keyring.
    QVERIFY(bar_->wait_for_output(QStringLiteral("已补全缺失配置项并写回"), kShowMs));
    const QString logged = everything_logged();
    QVERIFY(!logged.contains(QLatin1String("token=")));
    if (!secret.isEmpty()) {
        QVERIFY2(!logged.contains(secret), qPrintable(secret));
        QFile settings(home_->path() + QStringLiteral("/.config/brevane/settings.json"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(!settings.readAll().contains(secret.toUtf8()));
    }
}

QTEST_GUILESS_MAIN(TestMainProviderE2E)
#include "test_main_provider_e2e.moc"
