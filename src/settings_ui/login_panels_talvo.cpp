/*
 * Runs the Talvo credential panel: one status line, a connect action and a clear action, all
 * reading and writing the live configuration's ws_config. refresh_talvo_status picks the line's
 * text from, in order, a running test, a remembered failed connect, a stored refresh token with
 * its expiry, and finally the login-key field. talvo_connect sets talvo_testing_, disables both
 * buttons and runs test_talvo_auth on a named thread. The result is posted back to the
 * user-interface thread and emitted through the settings window's talvo_auth_test_finished signal;
 * on_talvo_result then stores any new token, saves and redraws. While a test runs, connect and
 * clear both return at once.
 */
#include "acquisition/talvo_auth.h"
#include "config/config.h"
#include "config/credential_prefixes.h"
#include "config/secret_store.h"
#include "display/theme.h"
#include "settings_ui/login_panels.h"
#include "settings_ui/settings_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// The Talvo panel lives apart: the Talvo and EQSC token functions share names.
namespace lumaris {

namespace {

// The default text passed to every set_login_status call in this file; it is shown only when the
// text given is empty.
const QString kLoginKeyEmpty = QStringLiteral("请输入登录密钥");
const QString kTalvoBusy = QStringLiteral("正在换取 / 验证长期 Token…");
const QString kTalvoOk = QStringLiteral("鉴权成功，已保存长期 Token。");
const QString kFailed = QStringLiteral("鉴权失败");

}  // namespace

using login_detail::exception_text;
using login_detail::or_default;

// ---------------------------------------------------------------- Talvo

void LoginPanels::refresh_talvo_status(bool force) {
    // The login-key prefix, used both in the hint texts and to judge what the field holds.
    const QString p = TALVO_LOGIN_KEY_PREFIX;
    // Without force, a running test keeps the busy text whatever the field or the stored token
    // say.
    if (talvo_testing_ && !force) {
        set_login_status(talvo_status_, kTalvoBusy, LOGIN_STATUS_HINT, kLoginKeyEmpty);
        return;
    }
    // Read on every call, so a token that on_talvo_result or talvo_clear has just written shows up
    // at once.
    const WebSocketConfig& ws = window_.config().ws_config;
    const QString field = f_.talvo_login->text().trimmed();
    const QString stored = ws.talvo_refresh_token.trimmed();
    // A failed connect is not covered up by the saved-token text until something changed.
    if (!talvo_failure_.isEmpty()) {
        // The failure is kept only while both trimmed values equal the ones recorded when the test
        // failed. Editing the field or any change to the stored token drops it, and the checks
        // below take over.
        if (field == talvo_failure_field_ && stored == talvo_failure_token_) {
            set_login_status(talvo_status_, talvo_failure_, LOGIN_STATUS_FAILED, kLoginKeyEmpty);
            return;
        }
        talvo_failure_.clear();
    }
    // A stored refresh-prefixed token outranks the field: whatever the field holds is not looked
    // at in this branch.
    if (stored.startsWith(TALVO_REFRESH_TOKEN_PREFIX)) {
        const double expire_at = ws.talvo_refresh_expire_at;
        const QString date_s = format_talvo_refresh_expire(expire_at);
        // Now, in seconds since the epoch. An expire_at of 0 or less is never treated as expired.
        // For example, expire_at 1000 against now 1200 gives the expired text, with the
        // placeholder when no date could be formatted.
        const double now = static_cast<double>(window_.now().toMSecsSinceEpoch()) / 1000.0;
        if (expire_at > 0 && expire_at <= now) {
            set_login_status(talvo_status_,
                             QStringLiteral("长期 Token 已过期（%1）；请粘贴邮件内新的 %2 "
                                            "登录密钥后点「连接」")
                                 .arg(date_s.isEmpty() ? QStringLiteral("日期未知") : date_s, p),
                             LOGIN_STATUS_FAILED, kLoginKeyEmpty);
        } else if (!date_s.isEmpty()) {
            // Not expired, and the expiry could be formatted: an OK line carrying the date.
            set_login_status(
                talvo_status_,
                QStringLiteral("已保存长期 Token（约有效至 %1）；到期前无需再收邮件").arg(date_s),
                LOGIN_STATUS_OK, kLoginKeyEmpty);
        } else {
            // Not expired, but no formatted date: an OK line without one.
            set_login_status(talvo_status_,
                             QStringLiteral("已保存长期 Token（约 180 天）；可点「连接」验证"),
                             LOGIN_STATUS_OK, kLoginKeyEmpty);
        }
        return;
    }
    // With no stored token the field decides: empty gives the empty colour, a prefixed key gives
    // the hint colour, and anything else is shown as failed.
    if (field.isEmpty()) {
        set_login_status(talvo_status_,
                         QStringLiteral("请粘贴邮件内 %1 登录密钥后点「连接」").arg(p),
                         LOGIN_STATUS_EMPTY, kLoginKeyEmpty);
    } else if (field.startsWith(p)) {
        set_login_status(
            talvo_status_,
            QStringLiteral("已填写 %1，请尽快点「连接」换取并保存长期 Token（约 5 分钟内有效）")
                .arg(p),
            LOGIN_STATUS_HINT, kLoginKeyEmpty);
    } else {
        set_login_status(talvo_status_, QStringLiteral("请填写 %1 开头的登录密钥").arg(p),
                         LOGIN_STATUS_FAILED, kLoginKeyEmpty);
    }
}

void LoginPanels::talvo_connect() {
    const QString login_key = f_.talvo_login->text().trimmed();
    const WebSocketConfig& ws = window_.config().ws_config;
    const QString stored = ws.talvo_refresh_token.trimmed();
    const double stored_expire = ws.talvo_refresh_expire_at;
    // A second click during a test is ignored, so at most one test thread is started from here.
    if (talvo_testing_) {
        return;
    }
    // When no auth service is configured, the failure is only written to the line; talvo_failure_
    // is not set, so the next refresh replaces it.
    if (!talvo_auth_configured()) {
        set_login_status(talvo_status_,
                         QStringLiteral("Talvo 登录服务未配置（部署文件未设置 talvo_auth），"
                                        "无法换取 Token"),
                         LOGIN_STATUS_FAILED, kLoginKeyEmpty);
        return;
    }
    // Either value is enough to go on, and both are handed to the test.
    if (login_key.isEmpty() && stored.isEmpty()) {
        show_warning(&window_, QStringLiteral("提示"),
                     QStringLiteral("请先粘贴邮件内 %1 登录密钥（约 5 分钟有效）。")
                         .arg(TALVO_LOGIN_KEY_PREFIX));
        return;
    }
    talvo_testing_ = true;
    // Dropped so that an older failure does not come back once this test ends.
    talvo_failure_.clear();
    talvo_button_->setEnabled(false);
    talvo_clear_button_->setEnabled(false);
    set_login_status(talvo_status_, kTalvoBusy, LOGIN_STATUS_HINT, kLoginKeyEmpty);
    // The thread gets its own copies of the key, token and expiry and never reads the
    // configuration. It holds the window only through this QPointer, so a window closed meanwhile
    // gets no signal.
    QPointer<SettingsWindow> win(&window_);
    start_named_thread(QStringLiteral("TalvoAuthTest"), [win, login_key, stored, stored_expire] {
        TalvoAuthTestResult r;
        // Any exception becomes a fresh result whose message is the exception text.
        try {
            r = test_talvo_auth(login_key, stored, stored_expire);
        } catch (...) {
            r = TalvoAuthTestResult{};
            r.message = QStringLiteral("鉴权异常: ") + exception_text(std::current_exception());
        }
        // Queued onto the application object, so the lambda, and with it the signal, runs on the
        // application object's thread; r is captured by value.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [win, r] {
                if (win) {
                    Q_EMIT win->talvo_auth_test_finished(r.ok, r.message, r.refresh_token,
                                                         r.refresh_expire_at);
                }
            },
            Qt::QueuedConnection);
    });
}

void LoginPanels::on_talvo_result(bool ok, const QString& message, const QString& refresh_token,
                                  double refresh_expire_at) {
    talvo_testing_ = false;
    talvo_button_->setEnabled(true);
    talvo_clear_button_->setEnabled(true);
    if (ok) {
        WebSocketConfig& ws = window_.config().ws_config;
        // Only a refresh-prefixed token replaces the stored token and its expiry; otherwise the
        // older ones stay.
        if (refresh_token.trimmed().startsWith(TALVO_REFRESH_TOKEN_PREFIX)) {
            ws.talvo_refresh_token = refresh_token.trimmed();
            ws.talvo_refresh_expire_at = refresh_expire_at;
        }
        ws.talvo_login_token.clear();
        {
            SettingsWindow::FillGuard fill(window_);
            f_.talvo_login->clear();
        }
        QString text = or_default(message, kTalvoOk);
        // A failed save marks the sources tab as edited so the normal Save can write the change
        // later.
        if (!save_config_quietly()) {
            window_.mark_edited(SettingsWindow::kSources);
            text += QStringLiteral("（写入配置失败，请再点一次「保存」）");
        } else if (!encrypt_secret(ws.talvo_refresh_token).has_value()) {
            // The settings file got an empty field: the token holds only for this run.
            text += QStringLiteral("（本机无法加密保存长期 Token，仅本次运行有效）");
        }
        set_login_status(talvo_status_, text, LOGIN_STATUS_OK, kLoginKeyEmpty);
        show_info(&window_, QStringLiteral("鉴权成功"), text);
    } else {
        const QString text = or_default(message, kFailed);
        set_login_status(talvo_status_, text, LOGIN_STATUS_FAILED, kLoginKeyEmpty);
        // Records the failure together with the field and stored token as they are now;
        // refresh_talvo_status compares against these two.
        talvo_failure_ = text;
        talvo_failure_field_ = f_.talvo_login->text().trimmed();
        talvo_failure_token_ = window_.config().ws_config.talvo_refresh_token.trimmed();
        show_warning(&window_, QStringLiteral("鉴权失败"),
                     or_default(message, QStringLiteral("鉴权失败，请检查登录密钥。")));
    }
    // On success this usually replaces the text set above with the saved-token view, since a token
    // is now stored; the dialog still shows the full message. On failure the recorded values
    // match, so the failure stays on the line.
    refresh_talvo_status(false);
}

void LoginPanels::talvo_clear() {
    // Clearing is refused during a test, so on_talvo_result cannot write a token back after a
    // clear.
    if (talvo_testing_) {
        return;
    }
    WebSocketConfig& ws = window_.config().ws_config;
    ws.talvo_login_token.clear();
    ws.talvo_refresh_token.clear();
    ws.talvo_refresh_expire_at = 0;
    {
        SettingsWindow::FillGuard fill(window_);
        f_.talvo_login->clear();
    }
    talvo_failure_.clear();
    // The cached token is dropped too, so later use cannot go on with the cleared token.
    invalidate_talvo_token_cache();
    if (!save_config_quietly()) {
        window_.mark_edited(SettingsWindow::kSources);
    }
    // With the token and the field both empty, this ends on the empty-colour prompt.
    refresh_talvo_status(true);
    show_info(&window_, QStringLiteral("已清除"),
              QStringLiteral("已清除本地 Talvo 长期 Token，请重新用邮件 %1 换票。")
                  .arg(TALVO_LOGIN_KEY_PREFIX));
}

}  // namespace lumaris
