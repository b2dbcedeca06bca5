// The WeJet panel's browser login under a virtual display against the simulator's
// authorisation server: a stand-in browser (a script Qt's opener finds through BROWSER)
// follows the redirect to the loopback callback; the token is filled in and saved; a second
// press while waiting only says so; closing the window ends a waiting login and frees the port.
#include "acquisition/wauth_login.h"
#include "config/config.h"
#include "config/deployment.h"
#include "settings_test_support.h"
#include "settings_ui/login_panels.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"
#include "support/feedsim_process.h"
#include "support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// While the file "hold" exists beside it, the browser opens nothing (the user went away).
QTemporaryDir& browser_dir() {
    // Built on first call and kept until the program exits, so the browser.sh written in main and
    // the "hold" file made by the last case share one directory, which the script finds through
    // dirname "$0".
    static QTemporaryDir dir;
    return dir;
}

}  // namespace

// The cases run in declaration order and share one simulator and the one Config instance; each
// call to open_window replaces window_, which destroys the previous case's window.
class TestLoginPanelsWeJet : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void a_browser_login_fills_in_and_saves_the_token();
    void a_denied_login_warns_with_the_redirect_address();
    void closing_the_window_ends_a_waiting_login();

private:
    void open_window();
    // Valid only after open_window has set window_; it reaches the panels through the Sources
    // page.
    LoginPanels* panels() const {
        return static_cast<SourcesPage*>(window_->page(SettingsWindow::kSources))->login_panels();
    }

    std::unique_ptr<TestHome> home_;
    QTemporaryDir endpoints_dir_;
    std::unique_ptr<FeedSim> sim_;
    std::unique_ptr<SettingsWindow> window_;
};

// The endpoints variable points at a copy of the simulator's file and is set before
// wauth_configured() is checked and before Config::instance() is first touched here.
void TestLoginPanelsWeJet::initTestCase() {
    home_ = std::make_unique<TestHome>();
    sim_ = std::make_unique<FeedSim>();
    QVERIFY(sim_->ready());
    const QString endpoints = endpoints_dir_.filePath(QStringLiteral("endpoints.json"));
    QVERIFY(QFile::copy(sim_->endpoints_file(), endpoints));
    qputenv(kEndpointsEnvVar, endpoints.toUtf8());
    QVERIFY(wauth_configured());
    (void)Config::instance();
}

// The window goes first, while the simulator it may be talking to still runs, and the home
// directory last.
void TestLoginPanelsWeJet::cleanupTestCase() {
    window_.reset();
    sim_.reset();
    home_.reset();
}

// With auto-save unchecked, the token reaching the config file in the first case comes from the
// login path rather than the window's own auto-save.
void TestLoginPanelsWeJet::open_window() {
    window_ = std::make_unique<SettingsWindow>(Config::instance(), std::make_unique<QuietHost>());
    window_->auto_save_box()->setChecked(false);
    window_->show();
    window_->tabs()->setCurrentIndex(SettingsWindow::kSources);
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void TestLoginPanelsWeJet::a_browser_login_fills_in_and_saves_the_token() {
    open_window();
    ModalAnswers answers;
    auto* button = window_->findChild<QPushButton*>(QStringLiteral("whewsLoginButton"));
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(panels()->whews_login_running());
    QVERIFY(!button->isEnabled());
    // The 60 s wait covers the script's curl run, which may take up to its 30 s limit.
    QVERIFY(wait_until([&] { return !panels()->whews_login_running(); }, 60000));
    QVERIFY(button->isEnabled());
    QLabel* line = panels()->whews_login_status();
    QVERIFY2(line->text().endsWith(QStringLiteral("（令牌已自动保存）")), qPrintable(line->text()));
    QCOMPARE(line->property("statusColour").toString(), QString(LOGIN_STATUS_OK));
    const QString token = window_->findChild<QLineEdit*>(QStringLiteral("whews_token"))->text();
    QVERIFY(!token.isEmpty());
    QCOMPARE(Config::instance().ws_config.whews_token, token);
    QVERIFY(!window_->is_dirty());
    Config reread(Config::instance().config_file());
    QCOMPARE(reread.ws_config.whews_token, token);
    // The reread Config yields the token, but the file's raw bytes do not contain it, so it is not
    // written there as plain text.
    QVERIFY(!read_file(Config::instance().config_file()).contains(token.toUtf8()));
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    QVERIFY2(answers.seen().first().contains(
                 QStringLiteral("令牌已写入并保存；将主数据源选为 WeJet 并保存后即可生效。")),
             qPrintable(answers.seen().first()));
}

void TestLoginPanelsWeJet::a_denied_login_warns_with_the_redirect_address() {
    // The simulator's authorisation server is set to deny, so the browser's redirect carries a
    // failure back to the loopback callback.
    QVERIFY(
        sim_->command(QStringLiteral("wauth authorize deny 1")).startsWith(QLatin1String("ok")));
    // Set before open_window so the token field starts with this value; the final checks show a
    // failed login leaves both the field and Config untouched.
    Config::instance().ws_config.whews_token = QStringLiteral("kept-token");
    open_window();
    ModalAnswers answers;
    panels()->whews_login();
    QVERIFY(wait_until([&] { return !panels()->whews_login_running(); }, 60000));
    QLabel* line = panels()->whews_login_status();
    QVERIFY2(line->text().startsWith(QStringLiteral("授权失败：")), qPrintable(line->text()));
    QCOMPARE(line->property("statusColour").toString(), QString(LOGIN_STATUS_FAILED));
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    const QString warning = answers.seen().first();
    QVERIFY2(
        warning.startsWith(
            QStringLiteral("登录失败|") + line->text() +
            QStringLiteral("\n\n若提示 redirect_uri 无效，请在 WAuth 开发者后台为本应用登记：\n") +
            WAUTH_REDIRECT_URI()),
        qPrintable(warning));
    // Nothing stored.
    QCOMPARE(window_->findChild<QLineEdit*>(QStringLiteral("whews_token"))->text(),
             QStringLiteral("kept-token"));
    QCOMPARE(Config::instance().ws_config.whews_token, QStringLiteral("kept-token"));
}

void TestLoginPanelsWeJet::closing_the_window_ends_a_waiting_login() {
    // While this file exists, browser.sh exits without fetching, so the login stays waiting on its
    // callback.
    QFile hold(browser_dir().filePath(QStringLiteral("hold")));
    QVERIFY(hold.open(QIODevice::WriteOnly));
    hold.close();
    open_window();
    ModalAnswers answers;
    panels()->whews_login();
    QVERIFY(panels()->whews_login_running());
    // Waiting: the port is held, and a second press only says what to do.
    QVERIFY(wait_until([] {
        QTcpServer probe;
        // The probe fails to bind port 18765 only while the login's callback listener holds it;
        // wait_until allows for the listener starting a little after the press.
        return !probe.listen(QHostAddress::LocalHost, 18765);
    }));
    // Pressed while waiting, this gives a single message that includes WAUTH_REDIRECT_URI()
    // instead of starting a second login.
    panels()->whews_login();
    QVERIFY(wait_until([&] { return answers.count() == 1; }));
    QVERIFY(answers.seen().first().contains(QStringLiteral("正在等待浏览器完成登录。")));
    QVERIFY(answers.seen().first().contains(WAUTH_REDIRECT_URI()));
    window_->close();
    // Once the probe can bind again, closing the window has released the port.
    QVERIFY(wait_until([] {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 18765);
    }));
    QCOMPARE(answers.count(), 1);  // no failure notice for a login the user walked away from
    QVERIFY(hold.remove());
}

int main(int argc, char** argv) {
    VirtualDisplay display(1280, 1024);
    if (!display.running()) {
        qCritical("Xvfb did not start");
        return 1;
    }
    const QString script = browser_dir().filePath(QStringLiteral("browser.sh"));
    {
        QFile f(script);
        if (!f.open(QIODevice::WriteOnly)) {
            return 1;
        }
        // curl runs silently, ignores certificate errors, follows redirects to the loopback
        // callback, gives up after 30 s and discards the body; "$1" is the address the opener
        // passes.
        f.write(
            "#!/bin/sh\n"
            "[ -e \"$(dirname \"$0\")/hold\" ] && exit 0\n"
            "exec curl -sk -L --max-time 30 -o /dev/null \"$1\"\n");
        f.close();
        // Only the owner may run the script; without the execute bit the opener could not start
        // it.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Both variables are set before QApplication is built, so they are already in the environment
    // when the first login opens a browser.
    qputenv("BROWSER", script.toUtf8());
    qputenv("DEFAULT_BROWSER", script.toUtf8());
    QApplication app(argc, argv);
    TestLoginPanelsWeJet test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_login_panels_wejet.moc"
