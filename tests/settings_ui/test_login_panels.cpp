// The credential panels of the data-source tab under a virtual display: the status-line
// rules against the live states, the Kovra and EQSC key tests against the feed simulator,
// the Talvo connect and clear against a small loopback service answering the Talvo
// exchanges, a second press while a test runs, and the WeJet CEA line without credentials.
#include "acquisition/talvo_auth.h"
#include "config/config.h"
#include "config/credential_prefixes.h"
#include "config/deployment.h"
#include "config/source_catalog.h"
#include "settings_test_support.h"
#include "settings_ui/login_panels.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Key the feed simulator accepts; the refused rows use other keys.
const QString kKovraKey = QStringLiteral("feedsim-kovra-key");
const QString kEqscKey = QStringLiteral("lk_feedsim_login_key");
// The login key TalvoAuthServer accepts by default. Each successful refresh clears it, so tests
// that need it set it again.
const QString kTalvoKey = QStringLiteral("lk_talvo_mail_key");
// Status text for a key typed but not yet used by the connection. Several tests expect the line to
// fall back to it.
const QString kHint = QStringLiteral("已填写，点击「连接」进行鉴权");

// The bar as the panels see it: live states a test sets.
class LiveHost : public QuietHost {
public:
    // Each pair is (state, message) as the panels read it. "none" with no message is the resting
    // state; tests overwrite them before a refresh.
    std::pair<QString, QString> kovra{QStringLiteral("none"), QString()};
    std::pair<QString, QString> eqsc{QStringLiteral("none"), QString()};
    std::pair<QString, QString> cea{QStringLiteral("none"), QString()};
    // Every key passed to apply_kovra_api_key, in order, so tests can check it was applied once
    // with the trimmed key, or never.
    QStringList applied;

    std::pair<QString, QString> get_kovra_auth_status() const override { return kovra; }
    std::pair<QString, QString> get_eqsc_auth_status() const override { return eqsc; }
    std::pair<QString, QString> get_whews_cea_auth_status() const override { return cea; }
    bool apply_kovra_api_key(const QString& key) override {
        applied << key;
        return false;
    }
};

// The Talvo login service's two exchanges on loopback: one login key is accepted once,
// refresh tokens it issued buy access tokens. While held, requests wait unanswered.
class TalvoAuthServer : public QTcpServer {
public:
    // Entries are added when a request is answered, not when it arrives, so held requests appear
    // only after release().
    QStringList requests;  // "path bearer"
    // Refresh tokens this server has issued; /api/access accepts any of them. Nothing clears it
    // between tests, so issued numbers continue through the run.
    QStringList issued_refresh;
    bool hold = false;
    QString accepted_login_key = kTalvoKey;

    // Drains every pending connection on each signal. Each socket deletes itself once the peer
    // disconnects.
    TalvoAuthServer() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    // hold is cleared first so requests arriving from now on are answered straight away. QPointer
    // skips sockets already deleted.
    void release() {
        hold = false;
        const auto waiting = held_;
        held_.clear();
        for (const QPointer<QTcpSocket>& s : waiting) {
            if (s) {
                answer(s);
            }
        }
    }
    int held_count() const { return static_cast<int>(held_.size()); }

private:
    // Only the end of the headers is awaited. Any body is not read, since the exchanges here carry
    // the token in the Authorization header.
    void read(QTcpSocket* s) {
        QByteArray& buf = buffers_[s];
        buf += s->readAll();
        if (!buf.contains("\r\n\r\n")) {
            return;
        }
        if (hold) {
            held_ << QPointer<QTcpSocket>(s);
            return;
        }
        answer(s);
    }
    void answer(QTcpSocket* s) {
        const QByteArray buf = buffers_.take(s);
        const QList<QByteArray> lines = buf.split('\n');
        // The path is the request line's second word: "POST /api/refresh HTTP/1.1" gives
        // "/api/refresh".
        const QByteArray path = lines.value(0).split(' ').value(1);
        QString bearer;
        for (const QByteArray& line : lines) {
            // The header name is matched in lower case, but the value is cut from the original
            // line. 22 is the length of "authorization: bearer ", and trimmed() strips the
            // trailing '\r'.
            if (line.toLower().startsWith("authorization: bearer ")) {
                bearer = QString::fromUtf8(line.mid(22)).trimmed();
            }
        }
        requests << QString::fromUtf8(path) + QLatin1Char(' ') + bearer;
        QJsonObject body;
        int status = 200;
        // The refresh branch works once per accepted key. Tokens are numbered from the issued
        // count, so the first is "rt_issued_1". 15552000 s is 180 days.
        if (path == "/api/refresh" && bearer == accepted_login_key) {
            accepted_login_key.clear();  // single use
            const QString token = QStringLiteral("rt_issued_%1").arg(issued_refresh.size() + 1);
            issued_refresh << token;
            body = {{QStringLiteral("ok"), true},
                    {QStringLiteral("token"), token},
                    {QStringLiteral("expires_after_sec"), 15552000}};
        } else if (path == "/api/refresh") {
            status = 401;
            body = {{QStringLiteral("ok"), false},
                    {QStringLiteral("error"), QStringLiteral("invalid_login_key")},
                    {QStringLiteral("code"), 4101}};
        } else if (path == "/api/access" && issued_refresh.contains(bearer)) {
            body = {{QStringLiteral("ok"), true},
                    {QStringLiteral("token"), QStringLiteral("at_access")},
                    {QStringLiteral("expires_after_sec"), 3600}};
        } else {
            status = 401;
            body = {{QStringLiteral("ok"), false},
                    {QStringLiteral("error"), QStringLiteral("invalid refresh token")},
                    {QStringLiteral("code"), 4201}};
        }
        // Compact JSON with an exact Content-Length and Connection: close, so the client knows
        // where the body ends. disconnectFromHost lets the pending write finish before the socket
        // closes.
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        s->write(QByteArray("HTTP/1.1 ") + QByteArray::number(status) +
                 (status == 200 ? " OK" : " Unauthorized") +
                 "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(json.size()) + "\r\n\r\n" + json);
        s->disconnectFromHost();
    }

    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<QPointer<QTcpSocket>> held_;
};

// Linux lists each thread of the process under /proc/self/task, and its comm file holds the thread
// name. The kernel truncates comm to 15 bytes, so longer names would never match.
int threads_named(const QString& name) {
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8()) {
            ++n;
        }
    }
    return n;
}

}  // namespace

// Qt Test runs the private slots in declaration order, with init and cleanup around each one.
// State kept by the Config singleton and the Talvo server carries from test to test.
class TestLoginPanels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void kovra_line_follows_the_live_state_data();
    void kovra_line_follows_the_live_state();
    void eqsc_line_follows_the_live_state_data();
    void eqsc_line_follows_the_live_state();
    void talvo_line_data();
    void talvo_line();
    void whews_cea_line_without_credentials_is_red_data();
    void whews_cea_line_without_credentials_is_red();
    void empty_fields_ask_first_data();
    void empty_fields_ask_first();
    void kovra_connect_against_the_simulator_data();
    void kovra_connect_against_the_simulator();
    void a_second_kovra_press_while_testing_does_nothing();
    void eqsc_connect_against_the_simulator_data();
    void eqsc_connect_against_the_simulator();
    void talvo_connect_stores_the_long_term_token();
    void talvo_connect_leaves_other_edits_unsaved();
    void talvo_second_press_and_thread_while_waiting();
    void talvo_failure_stays_until_something_changes();
    void talvo_stored_token_is_verified();
    void talvo_clear_forgets_everything();
    void whews_login_without_service_never_dials();

private:
    void open_window();
    LoginPanels* panels() const {
        // Assumes the page at kSources is a SourcesPage; static_cast does not check this.
        return static_cast<SourcesPage*>(window_->page(SettingsWindow::kSources))->login_panels();
    }
    QLineEdit* field(const QString& name) const { return window_->findChild<QLineEdit*>(name); }
    QPushButton* button(const QString& name) const {
        return window_->findChild<QPushButton*>(name);
    }
    // Colours are compared through this dynamic property, set along with the text, against the
    // LOGIN_STATUS_* values.
    static QString colour(QLabel* label) { return label->property("statusColour").toString(); }

    // Members are destroyed in reverse order, so the window goes before the servers it talks to.
    // host_ does not own its object: the window does, and the pointer is valid only while window_
    // lives.
    std::unique_ptr<TestHome> home_;
    QTemporaryDir endpoints_dir_;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<TalvoAuthServer> talvo_;
    std::unique_ptr<SettingsWindow> window_;
    LiveHost* host_ = nullptr;
};

void TestLoginPanels::initTestCase() {
    // The test home is created first so the simulator and the config start under it.
    home_ = std::make_unique<TestHome>();
    sim_ = std::make_unique<FeedSim>();
    QVERIFY(sim_->ready());
    talvo_ = std::make_unique<TalvoAuthServer>();
    // Port 0 lets the system choose a free port; serverPort() then tells the deployment which one
    // was chosen.
    QVERIFY(talvo_->listen(QHostAddress::LocalHost, 0));
    // The simulator's deployment, with the Talvo login service here and no CEA credentials.
    QJsonObject root = QJsonDocument::fromJson(read_file(sim_->endpoints_file())).object();
    QJsonObject services = root.value(QStringLiteral("services")).toObject();
    services.insert(
        QStringLiteral("talvo_auth"),
        QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                    {QStringLiteral("port"), talvo_->serverPort()},
                    {QStringLiteral("scheme"), QStringLiteral("http")},
                    {QStringLiteral("login_page"), QStringLiteral("http://127.0.0.1/login")}});
    // An empty host leaves the wauth login with no service, and the empty CEA app id and secret
    // make that status line red.
    services.insert(QStringLiteral("wauth"),
                    QJsonObject{{QStringLiteral("host"), QStringLiteral("")},
                                {QStringLiteral("app_id"), QStringLiteral("")}});
    root.insert(QStringLiteral("services"), services);
    root.insert(QStringLiteral("whews_cea_app_id"), QString());
    root.insert(QStringLiteral("whews_cea_app_secret"), QString());
    const QString endpoints = endpoints_dir_.filePath(QStringLiteral("endpoints.json"));
    write_file(endpoints, QJsonDocument(root).toJson());
    // The variable must be set before anything reads the deployment. The comparison below confirms
    // this file is the one in use, and Config is created only after that.
    qputenv(kEndpointsEnvVar, endpoints.toUtf8());
    QCOMPARE(deployment().source_file, endpoints);
    // Confirms the inserted talvo_auth service counts as configured.
    QVERIFY(talvo_auth_configured());
    (void)Config::instance();
}

void TestLoginPanels::cleanupTestCase() {
    window_.reset();
    sim_.reset();
    home_.reset();
}

// The Config singleton outlives each test, so all stored credentials are cleared here. The cached
// Talvo token is invalidated too, so no exchange reuses one from an earlier test.
void TestLoginPanels::init() {
    Config& config = Config::instance();
    WebSocketConfig& ws = config.ws_config;
    ws.kovra_api_key.clear();
    ws.eqsc_login_token.clear();
    ws.talvo_login_token.clear();
    ws.talvo_refresh_token.clear();
    ws.talvo_refresh_expire_at = 0;
    invalidate_talvo_token_cache();
    talvo_->requests.clear();
}

void TestLoginPanels::cleanup() {
    // Hidden, then destroyed. The LiveHost goes with the window, so host_ is cleared to avoid a
    // dangling pointer.
    if (window_) {
        window_->hide();
        window_.reset();
    }
    host_ = nullptr;
}

void TestLoginPanels::open_window() {
    // The host is moved into the window. host_ keeps a non-owning pointer so tests can set live
    // states.
    auto host = std::make_unique<LiveHost>();
    host_ = host.get();
    window_ = std::make_unique<SettingsWindow>(Config::instance(), std::move(host));
    // Auto-save is off, so a test can tell what stays dirty and what a connect saves by itself.
    window_->auto_save_box()->setChecked(false);
    window_->show();
    // The sources tab is made current because the status timer follows the live states only while
    // this tab is shown.
    window_->tabs()->setCurrentIndex(SettingsWindow::kSources);
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

// ---------------------------------------------------------------- status lines

void TestLoginPanels::kovra_line_follows_the_live_state_data() {
    // Columns: state and message are fed to the host, current seeds the line, and force goes to
    // the refresh. text and colour are what the line must show afterwards.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    const QString ok = LOGIN_STATUS_OK, bad = LOGIN_STATUS_FAILED, hint = LOGIN_STATUS_HINT;
    QTest::newRow("ok replaces the hint")
        << "ok"
        << "" << kHint << false << "鉴权成功，已接入数据流。" << ok;
    QTest::newRow("ok with its message") << "ok"
                                         << "鉴权成功：全量"
                                         << "正在连接并鉴权…" << false << "鉴权成功：全量" << ok;
    QTest::newRow("ok keeps a failure unless forced")
        << "ok"
        << ""
        << "鉴权失败：key 无效" << false << "鉴权失败：key 无效" << bad;
    QTest::newRow("ok forced over a failure")
        << "ok"
        << ""
        << "鉴权失败：key 无效" << true << "鉴权成功，已接入数据流。" << ok;
    QTest::newRow("pending always shows") << "pending"
                                          << ""
                                          << "鉴权成功" << false << "正在连接并鉴权…" << hint;
    QTest::newRow("failed replaces the progress")
        << "failed"
        << "key expired"
        << "正在连接并鉴权…" << false << "key expired" << bad;
    QTest::newRow("failed keeps a success unless forced")
        << "failed"
        << ""
        << "鉴权成功，已接入数据流。" << false << "鉴权成功，已接入数据流。" << ok;
    QTest::newRow("failed forced") << "failed"
                                   << ""
                                   << "鉴权成功，已接入数据流。" << true << "鉴权失败" << bad;
    // Even a forced refresh in the "none" state keeps a success or failure verdict; only a line
    // without a verdict goes back to the hint.
    QTest::newRow("none keeps a verdict") << "none"
                                          << ""
                                          << "鉴权失败" << true << "鉴权失败" << bad;
    QTest::newRow("none shows the hint") << "none"
                                         << ""
                                         << "请输入 Key" << false << kHint << hint;
    // Markup from the service must appear literally; the test below also checks the label is plain
    // text.
    QTest::newRow("a service text stays plain")
        << "failed"
        << "<b>refused</b>" << kHint << false << "<b>refused</b>" << bad;
}

void TestLoginPanels::kovra_line_follows_the_live_state() {
    QFETCH(QString, state);
    QFETCH(QString, message);
    QFETCH(QString, current);
    QFETCH(bool, force);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    // Stored before the window opens, so the field loads it and the typed key equals the key in
    // use.
    Config::instance().ws_config.kovra_api_key = kKovraKey;
    open_window();
    QLabel* line = panels()->kovra_status();
    QCOMPARE(field(QStringLiteral("kovra_api_key"))->text(), kKovraKey);
    // The colour of the current text, so that a kept line keeps its colour.
    const QLatin1String current_colour = current.contains(QStringLiteral("成功")) ? LOGIN_STATUS_OK
                                         : current.contains(QStringLiteral("失败"))
                                             ? LOGIN_STATUS_FAILED
                                             : LOGIN_STATUS_HINT;
    // Seeds the line with a current text and colour, plus the text the line shows for an empty
    // field.
    set_login_status(line, current, current_colour, QStringLiteral("请输入 Key"));
    host_->kovra = {state, message};
    panels()->refresh_kovra_status(force);
    QCOMPARE(line->text(), text);
    QCOMPARE(TestLoginPanels::colour(line), colour);
    QCOMPARE(line->textFormat(), Qt::PlainText);

    // The status timer follows the live state while the tab is shown.
    host_->kovra = {QStringLiteral("pending"), QString()};
    QVERIFY(window_->status_timer_active());
    // The next timer tick must replace the line with the pending text, without any explicit
    // refresh.
    QVERIFY(wait_until([&] { return line->text() == QStringLiteral("正在连接并鉴权…"); }));

    // A key typed that the connection does not use yet is only a hint; an empty one asks.
    host_->kovra = {QStringLiteral("ok"), QString()};
    // Appending "x" makes the field differ from the key in use. The hint appears at once, and a
    // later "ok" refresh does not replace it.
    QTest::keyClicks(field(QStringLiteral("kovra_api_key")), QStringLiteral("x"));
    QCOMPARE(line->text(), kHint);
    panels()->refresh_kovra_status(false);
    QCOMPARE(line->text(), kHint);
    field(QStringLiteral("kovra_api_key"))->clear();
    // An empty field gives the empty-field text with its own colour, separate from the hint
    // colour.
    QCOMPARE(line->text(), QStringLiteral("请输入 Key"));
    QCOMPARE(TestLoginPanels::colour(line), QString(LOGIN_STATUS_EMPTY));
}

void TestLoginPanels::eqsc_line_follows_the_live_state_data() {
    // saved tells whether the field still holds the stored login key. The saved text is shown only
    // in that case.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    const QString ok = LOGIN_STATUS_OK, bad = LOGIN_STATUS_FAILED, hint = LOGIN_STATUS_HINT;
    const QString saved_text = QStringLiteral("已保存登录密钥，点击「连接」可重新验证");
    // With the key unchanged and no live verdict, a forced refresh shows the saved-key text in the
    // success colour.
    QTest::newRow("none, key saved") << "none"
                                     << "" << true << true << saved_text << ok;
    QTest::newRow("none, key not saved") << "none"
                                         << "" << false << true << kHint << hint;
    QTest::newRow("ok over the saved text")
        << "ok" << saved_text << true << false << "鉴权成功，已换取 AccessToken。" << ok;
    QTest::newRow("ok keeps a failure") << "ok"
                                        << "鉴权失败" << true << false << "鉴权失败" << bad;
    QTest::newRow("failed over the progress")
        << "failed"
        << "正在换取 AccessToken…" << true << false << "鉴权失败" << bad;
    QTest::newRow("failed over the saved text")
        << "failed" << saved_text << true << false << "鉴权失败" << bad;
    QTest::newRow("pending") << "pending" << saved_text << true << false << "正在换取 AccessToken…"
                             << hint;
    QTest::newRow("none keeps the success") << "none"
                                            << "鉴权成功，已换取 AccessToken。" << true << false
                                            << "鉴权成功，已换取 AccessToken。" << ok;
}

void TestLoginPanels::eqsc_line_follows_the_live_state() {
    QFETCH(QString, state);
    QFETCH(QString, current);
    QFETCH(bool, saved);
    QFETCH(bool, force);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    Config::instance().ws_config.eqsc_login_token = kEqscKey;
    open_window();
    if (!saved) {
        // A different key in the field makes the stored one no longer count as saved, so the line
        // falls back to the hint.
        field(QStringLiteral("eqsc_login_token"))->setText(QStringLiteral("lk_other"));
    }
    QLabel* line = panels()->eqsc_status();
    // The saved-key text also counts as a success colour here, matching the first data row.
    const QLatin1String current_colour =
        current.contains(QStringLiteral("成功")) || current.startsWith(QStringLiteral("已保存"))
            ? LOGIN_STATUS_OK
        : current.contains(QStringLiteral("失败")) ? LOGIN_STATUS_FAILED
                                                   : LOGIN_STATUS_HINT;
    set_login_status(line, current, current_colour, QStringLiteral("请输入登录密钥"));
    host_->eqsc = {state, QString()};
    panels()->refresh_eqsc_status(force);
    QCOMPARE(line->text(), text);
    QCOMPARE(TestLoginPanels::colour(line), colour);
}

void TestLoginPanels::talvo_line_data() {
    // stored is the refresh token and expires_in is relative to now, with 0 meaning unknown. typed
    // goes into the login-key field.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<qint64>("expires_in");  // seconds from now; 0: unknown
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    // 15552000 s is 180 days. The dates are worked out when the data is built, so they line up
    // with the expiry the test stores.
    const qint64 half_year = 15552000;
    const QString date =
        QDateTime::currentDateTime().addSecs(half_year).toString(QStringLiteral("yyyy-MM-dd"));
    QTest::newRow("stored with a date")
        << "rt_saved" << half_year << ""
        << QStringLiteral("已保存长期 Token（约有效至 %1）；到期前无需再收邮件").arg(date)
        << QString(LOGIN_STATUS_OK);
    QTest::newRow("stored without a date")
        << "rt_saved" << qint64(0) << ""
        << "已保存长期 Token（约 180 天）；可点「连接」验证" << QString(LOGIN_STATUS_OK);
    QTest::newRow("stored but expired")
        << "rt_saved" << qint64(-86400) << ""
        << QStringLiteral("长期 Token 已过期（%1）；请粘贴邮件内新的 lk_ 登录密钥后点「连接」")
               .arg(QDateTime::currentDateTime().addSecs(-86400).toString(
                   QStringLiteral("yyyy-MM-dd")))
        << QString(LOGIN_STATUS_FAILED);
    QTest::newRow("nothing") << "" << qint64(0) << ""
                             << "请粘贴邮件内 lk_ 登录密钥后点「连接」"
                             << QString(LOGIN_STATUS_EMPTY);
    QTest::newRow("a login key") << "" << qint64(0) << "lk_abc"
                                 << "已填写 lk_，请尽快点「连接」换取并保存长期 Token（约 5 "
                                    "分钟内有效）"
                                 << QString(LOGIN_STATUS_HINT);
    QTest::newRow("something else") << "" << qint64(0) << "at_abc"
                                    << "请填写 lk_ 开头的登录密钥" << QString(LOGIN_STATUS_FAILED);
    // A stored value that lacks the expected prefix is treated as if nothing were stored.
    QTest::newRow("a stored token without its prefix")
        << "xx" << qint64(0) << ""
        << "请粘贴邮件内 lk_ 登录密钥后点「连接」" << QString(LOGIN_STATUS_EMPTY);
}

void TestLoginPanels::talvo_line() {
    QFETCH(QString, stored);
    QFETCH(qint64, expires_in);
    QFETCH(QString, typed);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    WebSocketConfig& ws = Config::instance().ws_config;
    ws.talvo_refresh_token = stored;
    // The expiry is stored as absolute epoch seconds in a double, with 0 for unknown. For example,
    // -86400 puts it one day in the past.
    ws.talvo_refresh_expire_at =
        expires_in == 0 ? 0.0
                        : static_cast<double>(QDateTime::currentSecsSinceEpoch() + expires_in);
    open_window();
    QLineEdit* key = field(QStringLiteral("talvo_login_token"));
    // The login key is masked while typed.
    QCOMPARE(key->echoMode(), QLineEdit::Password);
    key->setText(typed);
    // Edits only mark the settings changed; the line follows on the next refresh.
    QVERIFY(window_->is_tab_dirty(SettingsWindow::kSources) == !typed.isEmpty());
    panels()->refresh_talvo_status(true);
    QCOMPARE(panels()->talvo_status()->text(), text);
    QCOMPARE(TestLoginPanels::colour(panels()->talvo_status()), colour);
}

void TestLoginPanels::whews_cea_line_without_credentials_is_red_data() {
    // Every live state gives the same red line, because the deployment supplies no CEA
    // credentials.
    QTest::addColumn<QString>("state");
    QTest::newRow("none") << "none";
    QTest::newRow("pending") << "pending";
    QTest::newRow("ok") << "ok";
    QTest::newRow("failed") << "failed";
}

void TestLoginPanels::whews_cea_line_without_credentials_is_red() {
    QFETCH(QString, state);
    open_window();
    // The message claims success, but the line must ignore it.
    host_->cea = {state, QStringLiteral("CEA App 鉴权成功（cea_all）")};
    panels()->refresh_whews_cea_status(true);
    QLabel* line = window_->findChild<QLabel*>(QStringLiteral("whewsCeaAuthStatus"));
    QCOMPARE(line->text(), QStringLiteral("CEA App 鉴权：内置凭证不可用"));
    QCOMPARE(colour(line), QString(LOGIN_STATUS_FAILED));
    // The status timer re-applies the deployment's (empty) credentials each tick.
    QVERIFY(window_->status_timer_active());
    // Emptied so the wait below can only pass once the timer has rewritten it.
    line->clear();
    QVERIFY(
        wait_until([&] { return line->text() == QStringLiteral("CEA App 鉴权：内置凭证不可用"); }));
}

// ---------------------------------------------------------------- buttons

void TestLoginPanels::empty_fields_ask_first_data() {
    QTest::addColumn<QString>("button");
    // Each connect button, pressed with only spaces in every field, must show the matching notice
    // box and start nothing.
    QTest::addColumn<QString>("notice");
    QTest::newRow("kovra") << "kovraConnectButton"
                           << "请先填写 Kovra API Key";
    QTest::newRow("eqsc") << "eqscConnectButton"
                          << "请先填写 EQSC 登录密钥";
    QTest::newRow("talvo") << "talvoConnectButton"
                           << "请先粘贴邮件内 lk_ 登录密钥（约 5 分钟有效）。";
}

void TestLoginPanels::empty_fields_ask_first() {
    QFETCH(QString, button);
    QFETCH(QString, notice);
    open_window();
    // Auth threads are counted before the press, so any thread it starts would show in the
    // comparison.
    const int before = threads_named(QStringLiteral("KovraAuthTest")) +
                       threads_named(QStringLiteral("EqscAuthTest")) +
                       threads_named(QStringLiteral("TalvoAuthTest"));
    // No answers are queued, so the notice box is closed with its default button.
    ModalAnswers answers;
    // Text of spaces only is no key.
    for (QLineEdit* e :
         {field(QStringLiteral("kovra_api_key")), field(QStringLiteral("eqsc_login_token")),
          field(QStringLiteral("talvo_login_token"))}) {
        e->setText(QStringLiteral("   "));
    }
    QTest::mouseClick(this->button(button), Qt::LeftButton);
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    // The record starts with "title|text", so this prefix checks the box title and its notice
    // together.
    QVERIFY2(answers.seen().first().startsWith(QStringLiteral("提示|") + notice),
             qPrintable(answers.seen().first()));
    QVERIFY(this->button(button)->isEnabled());
    QCOMPARE(threads_named(QStringLiteral("KovraAuthTest")) +
                 threads_named(QStringLiteral("EqscAuthTest")) +
                 threads_named(QStringLiteral("TalvoAuthTest")),
             before);
    // No request may reach the Talvo service either.
    QVERIFY(talvo_->requests.isEmpty());
}

void TestLoginPanels::kovra_connect_against_the_simulator_data() {
    // Each row gives the key typed and whether the simulator should accept it.
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("ok");
    QTest::newRow("accepted") << kKovraKey << true;
    QTest::newRow("refused") << "wrong-key" << false;
}

void TestLoginPanels::kovra_connect_against_the_simulator() {
    QFETCH(QString, key);
    QFETCH(bool, ok);
    open_window();
    // Signal arguments used here: 0 is the verdict, 1 the status message, 2 the key that was
    // tested.
    QSignalSpy finished(window_.get(), &SettingsWindow::kovra_auth_test_finished);
    ModalAnswers answers;
    // The leading spaces check that the key is trimmed before it is tested, saved and applied.
    field(QStringLiteral("kovra_api_key"))->setText(QStringLiteral("  ") + key);
    QTest::mouseClick(button(QStringLiteral("kovraConnectButton")), Qt::LeftButton);
    // Straight after the press the line shows progress and the button is disabled until the result
    // arrives.
    QCOMPARE(panels()->kovra_status()->text(), QStringLiteral("正在连接并鉴权…"));
    QVERIFY(!button(QStringLiteral("kovraConnectButton"))->isEnabled());
    // Up to 30 s for the simulator round trip.
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QCOMPARE(finished.first().at(0).toBool(), ok);
    QCOMPARE(finished.first().at(2).toString(), key);  // trimmed
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    QVERIFY(button(QStringLiteral("kovraConnectButton"))->isEnabled());
    QLabel* line = panels()->kovra_status();
    if (ok) {
        QVERIFY2(line->text().endsWith(QStringLiteral(" Key 已保存，Kovra 下次建连时将自动鉴权。")),
                 qPrintable(line->text()));
        QCOMPARE(colour(line), QString(LOGIN_STATUS_OK));
        // The success box text must equal the status line.
        QVERIFY(answers.seen().first().startsWith(QStringLiteral("鉴权成功|") + line->text()));
        QCOMPARE(Config::instance().ws_config.kovra_api_key, key);
        // Applied exactly once, with the trimmed key; the tab stays dirty because the key counts
        // as an edit.
        QCOMPARE(host_->applied, QStringList{key});
        QVERIFY(window_->is_tab_dirty(SettingsWindow::kSources));
    } else {
        QCOMPARE(colour(line), QString(LOGIN_STATUS_FAILED));
        QCOMPARE(line->text(), finished.first().at(1).toString());
        QVERIFY(answers.seen().first().startsWith(QStringLiteral("鉴权失败|")));
        QVERIFY(Config::instance().ws_config.kovra_api_key.isEmpty());
        // The verdict stays through the status refreshes until the key is edited.
        window_->refresh_status_now();
        QCOMPARE(line->text(), finished.first().at(1).toString());
        QTest::keyClicks(field(QStringLiteral("kovra_api_key")), QStringLiteral("2"));
        QCOMPARE(line->text(), kHint);
        // A refused key is never applied to the connection.
        QVERIFY(host_->applied.isEmpty());
    }
}

void TestLoginPanels::a_second_kovra_press_while_testing_does_nothing() {
    open_window();
    QSignalSpy finished(window_.get(), &SettingsWindow::kovra_auth_test_finished);
    ModalAnswers answers;
    // Marks the simulator's log so only connections made by this test are counted.
    const qsizetype mark = sim_->mark();
    field(QStringLiteral("kovra_api_key"))->setText(kKovraKey);
    panels()->kovra_connect();
    panels()->kovra_connect();  // the button is disabled; the handler itself refuses too
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    // 200 ms gives a second result the chance to appear before the count is checked.
    QTest::qWait(200);  // room for a second result that must not come
    QCOMPARE(finished.size(), 1);
    // Exactly one connection reached the simulator, so the second call was refused before
    // dialling.
    QCOMPARE(sim_->lines_with_prefix(mark, QStringLiteral("event connected kovra:/all")).size(), 1);
}

void TestLoginPanels::eqsc_connect_against_the_simulator_data() {
    // Each row gives the login key typed and whether the simulator should accept it.
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("ok");
    QTest::newRow("accepted") << kEqscKey << true;
    QTest::newRow("refused") << "lk_not_issued" << false;
}

void TestLoginPanels::eqsc_connect_against_the_simulator() {
    QFETCH(QString, key);
    QFETCH(bool, ok);
    open_window();
    QSignalSpy finished(window_.get(), &SettingsWindow::eqsc_auth_test_finished);
    ModalAnswers answers;
    field(QStringLiteral("eqsc_login_token"))->setText(key);
    QTest::mouseClick(button(QStringLiteral("eqscConnectButton")), Qt::LeftButton);
    QCOMPARE(panels()->eqsc_status()->text(), QStringLiteral("正在换取 AccessToken…"));
    // The status timer does not cover a test in progress.
    host_->eqsc = {QStringLiteral("ok"), QString()};
    panels()->refresh_eqsc_status(false);
    QCOMPARE(panels()->eqsc_status()->text(), QStringLiteral("正在换取 AccessToken…"));
    // Reset to "none" so refreshes after the result keep the test's own verdict.
    host_->eqsc = {QStringLiteral("none"), QString()};
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QCOMPARE(finished.first().at(0).toBool(), ok);
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    QLabel* line = panels()->eqsc_status();
    if (ok) {
        QCOMPARE(line->text(), finished.first().at(1).toString());
        QVERIFY(line->text().startsWith(QStringLiteral("鉴权成功")));
        QCOMPARE(colour(line), QString(LOGIN_STATUS_OK));
        // The box record must carry the success title together with the status line's text.
        QVERIFY(answers.saw(QStringLiteral("鉴权成功|") + line->text()));
        QCOMPARE(Config::instance().ws_config.eqsc_login_token, key);
        QVERIFY(window_->is_tab_dirty(SettingsWindow::kSources));
    } else {
        QCOMPARE(colour(line), QString(LOGIN_STATUS_FAILED));
        QVERIFY(answers.seen().first().startsWith(QStringLiteral("鉴权失败|")));
        QVERIFY(Config::instance().ws_config.eqsc_login_token.isEmpty());
    }
}

void TestLoginPanels::talvo_connect_stores_the_long_term_token() {
    // Set again because an earlier successful refresh cleared the accepted key.
    talvo_->accepted_login_key = kTalvoKey;
    open_window();
    QSignalSpy finished(window_.get(), &SettingsWindow::talvo_auth_test_finished);
    ModalAnswers answers;
    QLineEdit* key = field(QStringLiteral("talvo_login_token"));
    key->setText(kTalvoKey);
    QTest::mouseClick(button(QStringLiteral("talvoConnectButton")), Qt::LeftButton);
    // Clearing is disabled while the exchange runs.
    QVERIFY(!button(QStringLiteral("talvoClearButton"))->isEnabled());
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QVERIFY(finished.first().at(0).toBool());
    // The first token this server issued in the run, so it depends on no earlier test having a
    // refresh accepted.
    QCOMPARE(finished.first().at(2).toString(), QStringLiteral("rt_issued_1"));
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    QVERIFY2(answers.seen().first().startsWith(QStringLiteral("鉴权成功|鉴权成功")),
             qPrintable(answers.seen().first()));
    QVERIFY(button(QStringLiteral("talvoClearButton"))->isEnabled());

    // Stored and saved; the spent key is gone from field, memory and file, not as an edit.
    const WebSocketConfig& ws = Config::instance().ws_config;
    QCOMPARE(ws.talvo_refresh_token, QStringLiteral("rt_issued_1"));
    // The stored expiry must be about 180 days ahead, with 600 s of slack for the time the test
    // takes.
    QVERIFY(ws.talvo_refresh_expire_at > QDateTime::currentSecsSinceEpoch() + 15552000 - 600);
    QVERIFY(ws.talvo_login_token.isEmpty());
    QVERIFY(key->text().isEmpty());
    // The token is saved on its own, so nothing is left dirty.
    QVERIFY(!window_->is_dirty());
    const QByteArray file = read_file(Config::instance().config_file());
    QVERIFY(!file.contains("rt_issued_1"));  // protected
    QVERIFY(!file.contains(kTalvoKey.toUtf8()));
    Config reread(Config::instance().config_file());
    // Reading the file again must still give the token back, even though it does not appear in
    // plain text.
    QCOMPARE(reread.ws_config.talvo_refresh_token, QStringLiteral("rt_issued_1"));

    const QString date = format_talvo_refresh_expire(ws.talvo_refresh_expire_at);
    QCOMPARE(panels()->talvo_status()->text(),
             QStringLiteral("已保存长期 Token（约有效至 %1）；到期前无需再收邮件").arg(date));
    QCOMPARE(colour(panels()->talvo_status()), QString(LOGIN_STATUS_OK));
    // The first exchange sends the login key as the bearer to the refresh path.
    QCOMPARE(talvo_->requests.first(), QStringLiteral("/api/refresh ") + kTalvoKey);
}

void TestLoginPanels::talvo_connect_leaves_other_edits_unsaved() {
    // The token is saved on its own: another edit on the tab stays unsaved and the
    // performance mode is not turned into "custom" by it.
    Config& config = Config::instance();
    // Saved first, so the reread below shows whether the connect wrote anything but the token.
    config.gui_config.performance_mode = QStringLiteral("high");
    QVERIFY(config.save_config());
    talvo_->accepted_login_key = kTalvoKey;
    open_window();
    QSignalSpy finished(window_.get(), &SettingsWindow::talvo_auth_test_finished);
    ModalAnswers answers;
    // An unsaved edit elsewhere on the tab; after the connect it must still be only in the field.
    field(QStringLiteral("kovra_api_key"))->setText(QStringLiteral("kv_unsaved_edit"));
    field(QStringLiteral("talvo_login_token"))->setText(kTalvoKey);
    QTest::mouseClick(button(QStringLiteral("talvoConnectButton")), Qt::LeftButton);
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QVERIFY(finished.first().at(0).toBool());
    QVERIFY(wait_until([&] { return answers.count() == 1; }));

    Config reread(config.config_file());
    QCOMPARE(reread.ws_config.talvo_refresh_token, finished.first().at(2).toString());
    QVERIFY(reread.ws_config.kovra_api_key.isEmpty());
    QCOMPARE(reread.gui_config.performance_mode, QStringLiteral("high"));
    QCOMPARE(field(QStringLiteral("kovra_api_key"))->text(), QStringLiteral("kv_unsaved_edit"));
    QVERIFY(window_->is_tab_dirty(SettingsWindow::kSources));
}

void TestLoginPanels::talvo_second_press_and_thread_while_waiting() {
    talvo_->accepted_login_key = kTalvoKey;
    // Held, so the request waits unanswered while the test checks what happens during the
    // exchange.
    talvo_->hold = true;
    open_window();
    QSignalSpy finished(window_.get(), &SettingsWindow::talvo_auth_test_finished);
    ModalAnswers answers;
    field(QStringLiteral("talvo_login_token"))->setText(kTalvoKey);
    panels()->talvo_connect();
    // Waits until the one request has reached the server and is held.
    QVERIFY(wait_until([&] { return talvo_->held_count() == 1; }));
    // The exchange runs on its own named thread; the interface keeps answering.
    QCOMPARE(threads_named(QStringLiteral("TalvoAuthTest")), 1);
    QCOMPARE(panels()->talvo_status()->text(), QStringLiteral("正在换取 / 验证长期 Token…"));
    // A second connect and a clear during the exchange must do nothing. The held count, the thread
    // count and the box count below show it.
    panels()->talvo_connect();
    panels()->talvo_clear();  // disabled while testing
    QTest::qWait(200);
    QCOMPARE(talvo_->held_count(), 1);
    QCOMPARE(threads_named(QStringLiteral("TalvoAuthTest")), 1);
    QCOMPARE(answers.count(), 0);
    // Answers the held request. The named thread must then finish, and exactly one refresh must
    // have been logged.
    talvo_->release();
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QVERIFY(finished.first().at(0).toBool());
    QVERIFY(wait_until([&] { return threads_named(QStringLiteral("TalvoAuthTest")) == 0; }));
    QCOMPARE(talvo_->requests.filter(QStringLiteral("/api/refresh")).size(), 1);
}

void TestLoginPanels::talvo_failure_stays_until_something_changes() {
    // A different accepted key makes the server answer 401 with code 4101.
    talvo_->accepted_login_key = QStringLiteral("lk_someone_else");
    open_window();
    QSignalSpy finished(window_.get(), &SettingsWindow::talvo_auth_test_finished);
    ModalAnswers answers;
    QLineEdit* key = field(QStringLiteral("talvo_login_token"));
    key->setText(kTalvoKey);
    QTest::mouseClick(button(QStringLiteral("talvoConnectButton")), Qt::LeftButton);
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QVERIFY(!finished.first().at(0).toBool());
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    QVERIFY2(answers.seen().first().startsWith(QStringLiteral("鉴权失败|")),
             qPrintable(answers.seen().first()));
    QLabel* line = panels()->talvo_status();
    const QString failure = line->text();
    // The failure text must carry either the service's code or its error name.
    QVERIFY2(failure.contains(QStringLiteral("4101")) ||
                 failure.contains(QStringLiteral("invalid_login_key")),
             qPrintable(failure));
    QCOMPARE(colour(line), QString(LOGIN_STATUS_FAILED));
    QVERIFY(Config::instance().ws_config.talvo_refresh_token.isEmpty());
    // Refreshes keep it, forced ones too; a new key in the field ends it for good.
    panels()->refresh_talvo_status(false);
    panels()->refresh_talvo_status(true);
    QCOMPARE(line->text(), failure);
    // A new key in the field ends the failure; the line shows the typed-key hint.
    key->setText(QStringLiteral("lk_next"));
    panels()->refresh_talvo_status(false);
    QVERIFY(line->text().startsWith(QStringLiteral("已填写 lk_")));
    // Putting the first key back does not bring the failure back, even with a forced refresh.
    key->setText(kTalvoKey);
    panels()->refresh_talvo_status(true);
    QVERIFY(line->text().startsWith(QStringLiteral("已填写 lk_")));
}

void TestLoginPanels::talvo_stored_token_is_verified() {
    // A token the service issued earlier, stored with its expiry; the field stays empty.
    talvo_->issued_refresh << QStringLiteral("rt_from_before");
    WebSocketConfig& ws = Config::instance().ws_config;
    ws.talvo_refresh_token = QStringLiteral("rt_from_before");
    // 86400 × 30 s puts the expiry 30 days ahead.
    ws.talvo_refresh_expire_at =
        static_cast<double>(QDateTime::currentSecsSinceEpoch() + 86400 * 30);
    // A leftover login key. With a valid stored token it must stay hidden and must not be sent.
    ws.talvo_login_token = QStringLiteral("lk_left_over");
    open_window();
    QLineEdit* key = field(QStringLiteral("talvo_login_token"));
    QVERIFY(key->text().isEmpty());  // a stored long-term token hides the old login key
    QSignalSpy finished(window_.get(), &SettingsWindow::talvo_auth_test_finished);
    ModalAnswers answers;
    // With the field empty, the press verifies the stored token.
    QTest::mouseClick(button(QStringLiteral("talvoConnectButton")), Qt::LeftButton);
    QVERIFY(wait_until([&] { return finished.size() == 1; }, 30000));
    QVERIFY(finished.first().at(0).toBool());
    const QString date = format_talvo_refresh_expire(ws.talvo_refresh_expire_at);
    QCOMPARE(finished.first().at(1).toString(),
             QStringLiteral("长期 Token 有效，已换取访问令牌，约有效至 %1").arg(date));
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    // Only the access exchange is made, with the stored token; no refresh is attempted.
    QCOMPARE(talvo_->requests, QStringList{QStringLiteral("/api/access rt_from_before")});
    QCOMPARE(ws.talvo_refresh_token, QStringLiteral("rt_from_before"));
}

void TestLoginPanels::talvo_clear_forgets_everything() {
    WebSocketConfig& ws = Config::instance().ws_config;
    ws.talvo_refresh_token = QStringLiteral("rt_to_forget");
    // 1.9e9 epoch seconds is a fixed expiry far enough ahead to count as valid. It is saved and
    // seeded into the token cache so the clear has every copy to remove.
    ws.talvo_refresh_expire_at = 1.9e9;
    QVERIFY(Config::instance().save_config());
    seed_talvo_refresh_cache(QStringLiteral("rt_to_forget"), 1.9e9);
    open_window();
    ModalAnswers answers;
    QTest::mouseClick(button(QStringLiteral("talvoClearButton")), Qt::LeftButton);
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    QVERIFY2(answers.seen().first().startsWith(
                 QStringLiteral("已清除|已清除本地 Talvo 长期 Token，请重新用邮件 lk_ 换票。")),
             qPrintable(answers.seen().first()));
    QVERIFY(ws.talvo_refresh_token.isEmpty());
    QVERIFY(ws.talvo_login_token.isEmpty());
    QCOMPARE(ws.talvo_refresh_expire_at, 0.0);
    // The in-memory cache must be empty too, not only the config and the file.
    QVERIFY(peek_talvo_refresh_bundle().refresh_token.isEmpty());
    Config reread(Config::instance().config_file());
    QVERIFY(reread.ws_config.talvo_refresh_token.isEmpty());
    QCOMPARE(panels()->talvo_status()->text(),
             QStringLiteral("请粘贴邮件内 lk_ 登录密钥后点「连接」"));
    // Clearing saves at once, so nothing is left dirty.
    QVERIFY(!window_->is_dirty());
}

void TestLoginPanels::whews_login_without_service_never_dials() {
    open_window();
    ModalAnswers answers;
    // With no wauth host in the deployment, the press only shows a status line: no thread, no box,
    // and the button stays enabled.
    QTest::mouseClick(button(QStringLiteral("whewsLoginButton")), Qt::LeftButton);
    QLabel* line = panels()->whews_login_status();
    QVERIFY(!line->isHidden());
    QVERIFY2(line->text().contains(QStringLiteral("未配置")), qPrintable(line->text()));
    QVERIFY(!panels()->whews_login_running());
    QVERIFY(button(QStringLiteral("whewsLoginButton"))->isEnabled());
    QCOMPARE(threads_named(QStringLiteral("WAuthLogin")), 0);
    QCOMPARE(answers.count(), 0);
}

int main(int argc, char** argv) {
    // Created before the QApplication, because the xcb platform reads DISPLAY when the application
    // object is built. Being declared first, it is destroyed last, so the server stops after the
    // application.
    VirtualDisplay display(1280, 1024);
    if (!display.running()) {
        qCritical("Xvfb did not start");
        return 1;
    }
    QApplication app(argc, argv);
    TestLoginPanels test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_login_panels.moc"
