/*
 * Adds connect buttons and status labels to the settings window's credential slots and runs each
 * authentication test on a worker thread. A worker never touches widgets: it queues a lambda on
 * the application object, which checks a QPointer and emits a SettingsWindow signal (or, for the
 * browser login, a LoginPanels signal), so the on_*_result and on_whews_* handlers run on the
 * user-interface thread. The refresh_* methods reconcile each label with the host's live
 * authentication state, and only for a key equal to the saved configuration. They use the
 * *_testing_ flags, the *_tested_key_ values and the current label text to decide whether a newer
 * verdict may be overwritten. The browser login shares a cancel flag and its thread pointer
 * between whews_login, cancel_whews_login and on_whews_login_finished.
 */
#include "settings_ui/login_panels.h"

#include "acquisition/kovra_hooks.h"
#include "acquisition/wauth_login.h"
#include "adapters/eqsc_auth.h"
#include "base/logger.h"
#include "config/config.h"
#include "config/credential_prefixes.h"
#include "config/secret_store.h"
#include "config/source_catalog.h"
#include "display/theme.h"
#include "settings_ui/settings_window.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

namespace lumaris {

namespace {

// The refresh methods compare these texts by equality, prefix or substring to tell hints from
// verdicts, so rewording one changes which updates a label accepts.
const QString kKovraEmpty = QStringLiteral("请输入 Key");
const QString kKovraBusy = QStringLiteral("正在连接并鉴权…");
const QString kKovraOk = QStringLiteral("鉴权成功，已接入数据流。");
const QString kKovraFailed = QStringLiteral("鉴权失败");
// Shared by the kovra and eqsc panels as the "filled but not yet tested" hint.
const QString kFilledHint = QStringLiteral("已填写，点击「连接」进行鉴权");

const QString kLoginKeyEmpty = QStringLiteral("请输入登录密钥");
const QString kEqscBusy = QStringLiteral("正在换取 AccessToken…");
const QString kEqscOk = QStringLiteral("鉴权成功，已换取 AccessToken。");
// Counts as a hint in refresh_eqsc_status, so a later poll result may replace it.
const QString kEqscSaved = QStringLiteral("已保存登录密钥，点击「连接」可重新验证");

const QString kCeaDefault = QStringLiteral("CEA App 鉴权：未配置");

// Any exception from the host getter becomes state "none", which each refresh handles in its final
// else branch.
std::pair<QString, QString> safe_status(const std::function<std::pair<QString, QString>()>& get) {
    try {
        return get();
    } catch (...) {
        return {QStringLiteral("none"), QString()};
    }
}

// Plain text keeps server messages from being read as rich text, and selection lets the user copy
// an error.
QLabel* make_status_label(QWidget* slot, const QString& name) {
    auto* label = new QLabel(slot);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Turning off autoDefault keeps the button from becoming the default button that Enter presses
// when it has focus.
QPushButton* make_slot_button(QWidget* slot, const QString& text, const QString& name) {
    auto* button = new QPushButton(text, slot);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

// The slot must already have a QVBoxLayout, because the cast is unchecked. The trailing stretch
// keeps the buttons packed to the left.
void add_row(QWidget* slot, std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    row->addStretch(1);
    static_cast<QVBoxLayout*>(slot->layout())->addLayout(row);
}

}  // namespace

namespace login_detail {

// A text that is not blank is returned as given, untrimmed.
QString or_default(const QString& text, const QString& fallback) {
    return text.trimmed().isEmpty() ? fallback : text;
}

// Meant for std::current_exception() inside a catch block. Standard exceptions give their what()
// text, and anything else gives a generic message.
QString exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

}  // namespace login_detail

using login_detail::exception_text;
using login_detail::or_default;

// Blank text shows default_text in the LOGIN_STATUS_EMPTY colour, whatever colour was passed. The
// colour is also stored in the statusColour property next to the style sheet.
void set_login_status(QLabel* label, const QString& text, QLatin1String colour,
                      const QString& default_text) {
    if (label == nullptr) {
        return;
    }
    const bool empty = text.trimmed().isEmpty();
    const QLatin1String c = empty ? LOGIN_STATUS_EMPTY : colour;
    label->setText(empty ? default_text : text);
    label->setProperty("statusColour", QString(c));
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(c));
}

// Each button row is added before its status label, so the label sits below the buttons in the
// slot.
LoginPanels::LoginPanels(SettingsWindow& window, const Fields& fields, QObject* parent)
    : QObject(parent), window_(window), f_(fields) {
    // ---- Kovra
    kovra_button_ = make_slot_button(f_.kovra_slot, QStringLiteral("连接"),
                                     QStringLiteral("kovraConnectButton"));
    kovra_status_ = make_status_label(f_.kovra_slot, QStringLiteral("kovraAuthStatus"));
    add_row(f_.kovra_slot, {kovra_button_});
    static_cast<QVBoxLayout*>(f_.kovra_slot->layout())->addWidget(kovra_status_);
    connect(kovra_button_, &QPushButton::clicked, this, &LoginPanels::kovra_connect);
    // Editing the key forgets the last tested key, so an old verdict is not kept for new text. The
    // forced refresh then shows the empty or filled hint.
    connect(f_.kovra_key, &QLineEdit::textChanged, this, [this] {
        kovra_tested_key_.clear();
        refresh_kovra_status(true);
    });
    // Test results come back through a window signal, so a result reaches the panels only while
    // the window is still alive.
    connect(&window_, &SettingsWindow::kovra_auth_test_finished, this,
            &LoginPanels::on_kovra_result);

    // ---- EQSC
    eqsc_button_ =
        make_slot_button(f_.eqsc_slot, QStringLiteral("连接"), QStringLiteral("eqscConnectButton"));
    eqsc_status_ = make_status_label(f_.eqsc_slot, QStringLiteral("eqscAuthStatus"));
    add_row(f_.eqsc_slot, {eqsc_button_});
    static_cast<QVBoxLayout*>(f_.eqsc_slot->layout())->addWidget(eqsc_status_);
    connect(eqsc_button_, &QPushButton::clicked, this, &LoginPanels::eqsc_connect);
    connect(f_.eqsc_login, &QLineEdit::textChanged, this, [this] {
        eqsc_tested_key_.clear();
        refresh_eqsc_status(true);
    });
    connect(&window_, &SettingsWindow::eqsc_auth_test_finished, this, &LoginPanels::on_eqsc_result);

    // ---- Talvo
    talvo_button_ = make_slot_button(f_.talvo_slot, QStringLiteral("连接"),
                                     QStringLiteral("talvoConnectButton"));
    talvo_clear_button_ =
        make_slot_button(f_.talvo_slot, QStringLiteral("清除"), QStringLiteral("talvoClearButton"));
    talvo_status_ = make_status_label(f_.talvo_slot, QStringLiteral("talvoAuthStatus"));
    add_row(f_.talvo_slot, {talvo_button_, talvo_clear_button_});
    static_cast<QVBoxLayout*>(f_.talvo_slot->layout())->addWidget(talvo_status_);
    connect(talvo_button_, &QPushButton::clicked, this, &LoginPanels::talvo_connect);
    connect(talvo_clear_button_, &QPushButton::clicked, this, &LoginPanels::talvo_clear);
    connect(&window_, &SettingsWindow::talvo_auth_test_finished, this,
            &LoginPanels::on_talvo_result);

    // ---- WeJet
    whews_cea_status_ = make_status_label(f_.whews_slot, QStringLiteral("whewsCeaAuthStatus"));
    whews_login_button_ = make_slot_button(f_.whews_slot, QStringLiteral("统一登录（浏览器）"),
                                           QStringLiteral("whewsLoginButton"));
    whews_login_status_ = make_status_label(f_.whews_slot, QStringLiteral("whewsLoginStatus"));
    // Stays hidden until the first whews_login call.
    whews_login_status_->setVisible(false);
    static_cast<QVBoxLayout*>(f_.whews_slot->layout())->addWidget(whews_cea_status_);
    add_row(f_.whews_slot, {whews_login_button_});
    static_cast<QVBoxLayout*>(f_.whews_slot->layout())->addWidget(whews_login_status_);
    connect(whews_login_button_, &QPushButton::clicked, this, &LoginPanels::whews_login);
    // Queued connections make these handlers run from the event loop, not inside the lambda that
    // emits the signal.
    connect(this, &LoginPanels::whews_login_progress, this, &LoginPanels::on_whews_login_progress,
            Qt::QueuedConnection);
    connect(this, &LoginPanels::whews_login_finished, this, &LoginPanels::on_whews_login_finished,
            Qt::QueuedConnection);
    // Quitting while a login waits ends it, so the loopback port is free again.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { cancel_whews_login(2000); });
}

// Sets the cancel flag for a pending browser login. The worker can no longer reach this object,
// because its QPointer is then null.
LoginPanels::~LoginPanels() {
    cancel_whews_login();
}

// The thread deletes itself when it finishes, so the returned pointer must not be used once the
// worker's result has been handled.
QThread* LoginPanels::start_named_thread(const QString& name, std::function<void()> body) {
    QThread* thread = QThread::create(std::move(body));
    thread->setObjectName(name);
    // Not owned by the window: a window closed mid-test leaves the thread to finish alone.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return thread;
}

bool LoginPanels::save_config_quietly() {
    return window_.save_credentials();
}

// Non-forced refreshes for the live-polled panels only; the talvo status is refreshed elsewhere.
void LoginPanels::refresh_live() {
    refresh_kovra_status(false);
    refresh_eqsc_status(false);
    refresh_whews_cea_status(false);
}

// The kovra and CEA labels are forced only on the first load, while the eqsc and talvo labels are
// forced on every load.
void LoginPanels::on_loaded() {
    if (!loaded_once_) {
        loaded_once_ = true;
        refresh_kovra_status(true);
        refresh_whews_cea_status(true);
    }
    refresh_eqsc_status(true);
    refresh_talvo_status(true);
}

// ---------------------------------------------------------------- Kovra

void LoginPanels::refresh_kovra_status(bool force) {
    // While a test runs, unforced refreshes keep showing the busy text rather than the host state.
    if (kovra_testing_ && !force) {
        set_login_status(kovra_status_, kKovraBusy, LOGIN_STATUS_HINT, kKovraEmpty);
        return;
    }
    const QString key = f_.kovra_key->text().trimmed();
    if (key.isEmpty()) {
        set_login_status(kovra_status_, kKovraEmpty, LOGIN_STATUS_EMPTY, kKovraEmpty);
        return;
    }
    // The live state belongs to the key the connection uses; a different key in the field
    // has not been tried yet, or shows its own test's verdict.
    if (key != window_.config().ws_config.kovra_api_key.trimmed()) {
        // When the field holds the key that was just tested, its verdict from on_kovra_result
        // stays on screen.
        if (key != kovra_tested_key_) {
            set_login_status(kovra_status_, kFilledHint, LOGIN_STATUS_HINT, kKovraEmpty);
        }
        return;
    }
    const auto [state, message] =
        safe_status([this] { return window_.host().get_kovra_auth_status(); });
    const QString cur = kovra_status_->text();
    // "hintish" means the label holds no verdict yet, so any host state may replace it.
    const bool hintish = cur.isEmpty() || cur == kKovraEmpty || cur == kFilledHint;
    // An unforced "ok" replaces only busy, hint or earlier success text, so a failure shown by a
    // manual test is not overwritten by a poll.
    if (state == QLatin1String("ok")) {
        if (force || cur.startsWith(QStringLiteral("正在连接并鉴权")) || hintish ||
            cur.contains(QStringLiteral("鉴权成功"))) {
            set_login_status(kovra_status_, or_default(message, kKovraOk), LOGIN_STATUS_OK,
                             kKovraEmpty);
        }
    } else if (state == QLatin1String("pending")) {
        set_login_status(kovra_status_, or_default(message, kKovraBusy), LOGIN_STATUS_HINT,
                         kKovraEmpty);
    } else if (state == QLatin1String("failed")) {
        if (force || cur.startsWith(QStringLiteral("正在连接并鉴权")) ||
            cur.contains(QStringLiteral("鉴权失败")) || hintish) {
            set_login_status(kovra_status_, or_default(message, kKovraFailed), LOGIN_STATUS_FAILED,
                             kKovraEmpty);
        }
    } else {
        // For an unknown or "none" state, an existing verdict or busy text is kept, and anything
        // else falls back to the filled hint.
        const bool keep = cur != kKovraEmpty && (cur.contains(QStringLiteral("鉴权成功")) ||
                                                 cur.contains(QStringLiteral("鉴权失败")) ||
                                                 cur.startsWith(QStringLiteral("正在连接并鉴权")));
        if (!keep) {
            set_login_status(kovra_status_, kFilledHint, LOGIN_STATUS_HINT, kKovraEmpty);
        }
    }
}

void LoginPanels::kovra_connect() {
    const QString key = f_.kovra_key->text().trimmed();
    if (key.isEmpty()) {
        show_warning(&window_, QStringLiteral("提示"),
                     QStringLiteral("请先填写 Kovra API Key（Kovra 控制台中的 API Key）。"));
        return;
    }
    // The empty-key warning is checked first, so it still appears while a test is running. A
    // second click during a test does nothing.
    if (kovra_testing_) {
        return;
    }
    kovra_testing_ = true;
    kovra_button_->setEnabled(false);
    set_login_status(kovra_status_, kKovraBusy, LOGIN_STATUS_HINT, kKovraEmpty);
    // Only the QPointer crosses threads. It is checked inside the queued lambda, which runs on the
    // application object's thread.
    QPointer<SettingsWindow> win(&window_);
    start_named_thread(QStringLiteral("KovraAuthTest"), [win, key] {
        KovraAuthTestResult r;
        try {
            r = test_kovra_auth(key);
        } catch (...) {
            // A thrown exception becomes a failed result, so the button is always re-enabled
            // through on_kovra_result.
            r = {false, QStringLiteral("鉴权异常: ") + exception_text(std::current_exception())};
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [win, r, key] {
                if (win) {
                    Q_EMIT win->kovra_auth_test_finished(r.ok, r.message, key);
                }
            },
            Qt::QueuedConnection);
    });
}

// Clears the busy state whatever the outcome and remembers the key, so refresh_kovra_status keeps
// this verdict for it.
void LoginPanels::on_kovra_result(bool ok, const QString& message, const QString& key) {
    kovra_testing_ = false;
    kovra_tested_key_ = key;
    kovra_button_->setEnabled(true);
    if (ok) {
        window_.config().ws_config.kovra_api_key = key;
        // A false result means there is no live connection to update; the key is still stored in
        // the config.
        const bool live = window_.host().apply_kovra_api_key(key);
        // Marks the sources page as edited, so the stored key is written on the next save.
        window_.mark_edited(SettingsWindow::kSources);
        const QString text = or_default(message, kKovraOk) +
                             (live ? QStringLiteral(" 已对当前连接生效，完整数据流将自动下发。")
                                   : QStringLiteral(" Key 已保存，Kovra 下次建连时将自动鉴权。"));
        set_login_status(kovra_status_, text, LOGIN_STATUS_OK, kKovraEmpty);
        show_info(&window_, QStringLiteral("鉴权成功"), text);
    } else {
        set_login_status(kovra_status_, or_default(message, kKovraFailed), LOGIN_STATUS_FAILED,
                         kKovraEmpty);
        show_warning(&window_, QStringLiteral("鉴权失败"),
                     or_default(message, QStringLiteral("鉴权失败，请检查 API Key。")));
    }
    // On failure the field key usually differs from the config key but equals kovra_tested_key_,
    // so this refresh leaves the failure text alone. On success it reconciles the label with the
    // host state.
    refresh_kovra_status(false);
}

// ---------------------------------------------------------------- EQSC

void LoginPanels::refresh_eqsc_status(bool force) {
    if (eqsc_testing_ && !force) {
        set_login_status(eqsc_status_, kEqscBusy, LOGIN_STATUS_HINT, kLoginKeyEmpty);
        return;
    }
    const QString key = f_.eqsc_login->text().trimmed();
    if (key.isEmpty()) {
        set_login_status(eqsc_status_, kLoginKeyEmpty, LOGIN_STATUS_EMPTY, kLoginKeyEmpty);
        return;
    }
    // The poller reports on the saved token, so its state is shown only when the field matches
    // that token.
    const bool saved = key == window_.config().ws_config.eqsc_login_token.trimmed();
    // The poller's state is about the saved key; a different key has not been tried yet.
    if (!saved) {
        if (key != eqsc_tested_key_) {
            set_login_status(eqsc_status_, kFilledHint, LOGIN_STATUS_HINT, kLoginKeyEmpty);
        }
        return;
    }
    const auto [state, message] =
        safe_status([this] { return window_.host().get_eqsc_auth_status(); });
    const QString cur = eqsc_status_->text();
    const bool hintish =
        cur.isEmpty() || cur == kLoginKeyEmpty || cur == kFilledHint || cur == kEqscSaved;
    if (state == QLatin1String("ok")) {
        if (force || cur.startsWith(QStringLiteral("正在换取")) || hintish ||
            cur.contains(QStringLiteral("鉴权成功"))) {
            set_login_status(eqsc_status_, or_default(message, kEqscOk), LOGIN_STATUS_OK,
                             kLoginKeyEmpty);
        }
    } else if (state == QLatin1String("pending")) {
        set_login_status(eqsc_status_, or_default(message, kEqscBusy), LOGIN_STATUS_HINT,
                         kLoginKeyEmpty);
    } else if (state == QLatin1String("failed")) {
        if (force || cur.startsWith(QStringLiteral("正在换取")) ||
            cur.contains(QStringLiteral("鉴权失败")) || hintish) {
            set_login_status(eqsc_status_, or_default(message, kKovraFailed), LOGIN_STATUS_FAILED,
                             kLoginKeyEmpty);
        }
    } else {
        const bool keep = cur != kLoginKeyEmpty && (cur.contains(QStringLiteral("鉴权成功")) ||
                                                    cur.contains(QStringLiteral("鉴权失败")) ||
                                                    cur.startsWith(QStringLiteral("正在换取")));
        if (!keep) {
            // An unknown state shows kEqscSaved in the OK colour, because the key itself is
            // stored.
            set_login_status(eqsc_status_, kEqscSaved, LOGIN_STATUS_OK, kLoginKeyEmpty);
        }
    }
}

void LoginPanels::eqsc_connect() {
    const QString key = f_.eqsc_login->text().trimmed();
    if (key.isEmpty()) {
        // Names the host taken from the catalog URL in the hint, or a generic site name when the
        // URL has no host.
        const QString host = QUrl(catalog().EQSC_HTTP_BASE).host();
        show_warning(&window_, QStringLiteral("提示"),
                     QStringLiteral("请先填写 EQSC 登录密钥（在 %1 的个人中心申请）。")
                         .arg(host.isEmpty() ? QStringLiteral("EQSC 网站") : host));
        return;
    }
    if (eqsc_testing_) {
        return;
    }
    eqsc_testing_ = true;
    eqsc_button_->setEnabled(false);
    set_login_status(eqsc_status_, kEqscBusy, LOGIN_STATUS_HINT, kLoginKeyEmpty);
    QPointer<SettingsWindow> win(&window_);
    start_named_thread(QStringLiteral("EqscAuthTest"), [win, key] {
        std::pair<bool, QString> r;
        try {
            r = test_eqsc_auth(key);
        } catch (...) {
            r = {false, QStringLiteral("鉴权异常: ") + exception_text(std::current_exception())};
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [win, r, key] {
                if (win) {
                    Q_EMIT win->eqsc_auth_test_finished(r.first, r.second, key);
                }
            },
            Qt::QueuedConnection);
    });
}

void LoginPanels::on_eqsc_result(bool ok, const QString& message, const QString& login_key) {
    eqsc_testing_ = false;
    eqsc_tested_key_ = login_key;
    eqsc_button_->setEnabled(true);
    if (ok) {
        // Unlike kovra, nothing is applied to a live connection; the token only enters the config,
        // marked edited.
        window_.config().ws_config.eqsc_login_token = login_key;
        window_.mark_edited(SettingsWindow::kSources);
        const QString text = or_default(message, kEqscOk);
        set_login_status(eqsc_status_, text, LOGIN_STATUS_OK, kLoginKeyEmpty);
        show_info(&window_, QStringLiteral("鉴权成功"), text);
    } else {
        set_login_status(eqsc_status_, or_default(message, kKovraFailed), LOGIN_STATUS_FAILED,
                         kLoginKeyEmpty);
        show_warning(&window_, QStringLiteral("鉴权失败"),
                     or_default(message, QStringLiteral("鉴权失败，请检查登录密钥。")));
    }
    refresh_eqsc_status(false);
}

// ---------------------------------------------------------------- WeJet CEA

void LoginPanels::refresh_whews_cea_status(bool /*force*/) {
    // Without built-in CEA credentials, the status is fixed and the host is not asked.
    if (!whews_cea_app_configured(window_.config().ws_config)) {
        set_login_status(whews_cea_status_, QStringLiteral("CEA App 鉴权：内置凭证不可用"),
                         LOGIN_STATUS_FAILED, kCeaDefault);
        return;
    }
    const auto [state, message] =
        safe_status([this] { return window_.host().get_whews_cea_auth_status(); });
    if (state == QLatin1String("ok")) {
        set_login_status(whews_cea_status_,
                         or_default(message, QStringLiteral("CEA App 鉴权成功（cea_all）")),
                         LOGIN_STATUS_OK, kCeaDefault);
    } else if (state == QLatin1String("pending")) {
        set_login_status(whews_cea_status_,
                         or_default(message, QStringLiteral("CEA App 鉴权进行中…")),
                         LOGIN_STATUS_HINT, kCeaDefault);
    } else if (state == QLatin1String("failed")) {
        set_login_status(whews_cea_status_, or_default(message, QStringLiteral("CEA App 鉴权失败")),
                         LOGIN_STATUS_FAILED, kCeaDefault);
    } else {
        // Any other state, including "none" from safe_status, shows the ready hint.
        set_login_status(whews_cea_status_,
                         QStringLiteral("CEA 内置鉴权就绪；连接 WeJet 后自动走国内站 /ws/cea_all"),
                         LOGIN_STATUS_HINT, kCeaDefault);
    }
}

// ---------------------------------------------------------------- WeJet browser login

void LoginPanels::whews_login() {
    const QString redirect = WAUTH_REDIRECT_URI();
    // While a login is pending, another click only repeats the instruction to finish at the local
    // redirect page.
    if (whews_login_thread_ != nullptr) {
        show_info(
            &window_, QStringLiteral("提示"),
            QStringLiteral("正在等待浏览器完成登录。\n请确认浏览器最终跳转到本地回调页：\n%1\n"
                           "（仅登录 WeJet 个人中心不算完成统一登录）")
                .arg(redirect));
        return;
    }
    whews_login_status_->setVisible(true);
    // Checked before the button is disabled, so a missing configuration leaves the button usable
    // and shows why.
    if (!wauth_configured()) {
        set_login_status(whews_login_status_,
                         QStringLiteral("WeJet 统一登录服务未配置（部署文件未设置 wauth 地址或 "
                                        "AppID），无法登录"),
                         LOGIN_STATUS_FAILED, kCeaDefault);
        return;
    }
    whews_login_button_->setEnabled(false);
    set_login_status(whews_login_status_, QStringLiteral("正在打开浏览器，请在网页中完成登录…"),
                     LOGIN_STATUS_HINT, kCeaDefault);
    // The flag is held by shared_ptr and captured by the worker, so it stays valid even if the
    // panel is destroyed mid-login.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    whews_cancel_ = cancel;
    // Reset for each new login, so an earlier cancellation does not silence this one's result.
    whews_cancelled_ = false;
    // The worker reaches the panel only through signals emitted on the user-interface thread.
    QPointer<LoginPanels> self(this);
    whews_login_thread_ = start_named_thread(QStringLiteral("WAuthLogin"), [self, cancel] {
        // Each progress line is sent to the user-interface thread and dropped once the panel is
        // gone.
        auto progress = [self](const QString& text) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, text] {
                    if (self) {
                        Q_EMIT self->whews_login_progress(text);
                    }
                },
                Qt::QueuedConnection);
        };
        WAuthLoginResult r;
        try {
            r = login_with_browser(180, true, {}, progress, cancel.get());
        } catch (...) {
            // On an exception, a default-constructed result is sent with only its message set.
            r = WAuthLoginResult{};
            r.message = QStringLiteral("登录失败：") + exception_text(std::current_exception());
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, r] {
                if (self) {
                    Q_EMIT self->whews_login_finished(r.ok, r.message, r.api_token);
                }
            },
            Qt::QueuedConnection);
    });
}

// Marks the login as cancelled even without waiting. The wait is bounded by wait_ms and skipped
// when no worker runs.
void LoginPanels::cancel_whews_login(int wait_ms) {
    if (whews_cancel_) {
        whews_cancel_->store(true);
        whews_cancelled_ = true;
    }
    if (wait_ms > 0 && whews_login_thread_ != nullptr) {
        whews_login_thread_->wait(QDeadlineTimer(wait_ms));
    }
}

void LoginPanels::on_whews_login_progress(const QString& text) {
    // Progress that arrives after on_whews_login_finished has cleared the thread pointer is
    // ignored.
    if (whews_login_thread_ != nullptr) {
        set_login_status(whews_login_status_, text, LOGIN_STATUS_HINT, kCeaDefault);
    }
}

void LoginPanels::on_whews_login_finished(bool ok, const QString& message,
                                          const QString& api_token) {
    // Clearing these first re-enables a new login, whatever the outcome below.
    whews_login_thread_ = nullptr;
    whews_cancel_.reset();
    whews_login_button_->setEnabled(true);
    // A cancelled login only shows its message: it shows no dialog and stores no token.
    if (whews_cancelled_) {
        // Ended because the window closed or the program quits: nobody waits for a notice.
        whews_cancelled_ = false;
        set_login_status(whews_login_status_, message, LOGIN_STATUS_FAILED, kCeaDefault);
        return;
    }
    const QString redirect = WAUTH_REDIRECT_URI();
    set_login_status(whews_login_status_, message, ok ? LOGIN_STATUS_OK : LOGIN_STATUS_FAILED,
                     kCeaDefault);
    // Success with a blank token only updates the label; it shows no dialog and saves nothing.
    if (ok && !api_token.trimmed().isEmpty()) {
        const QString token = api_token.trimmed();
        {
            // The guard covers only the programmatic setText, ending before the config is changed.
            SettingsWindow::FillGuard fill(window_);
            f_.whews_token->setText(token);
        }
        window_.config().ws_config.whews_token = token;
        bool saved = false;
        try {
            // A throwing save is logged and counts as not saved, leading to the manual-save branch
            // below.
            saved = save_config_quietly();
        } catch (...) {
            get_logger().warning(QStringLiteral("统一登录后自动保存令牌失败: %1")
                                     .arg(exception_text(std::current_exception())));
        }
        if (saved) {
            // Whether the token can be encrypted decides whether the saved token is reported as
            // lasting or as good for this run only.
            const bool protectable = encrypt_secret(token).has_value();
            set_login_status(
                whews_login_status_,
                protectable ? message + QStringLiteral("（令牌已自动保存）")
                            : message + QStringLiteral("（本机无法加密保存令牌，仅本次运行有效）"),
                LOGIN_STATUS_OK, kCeaDefault);
            show_info(
                &window_, QStringLiteral("成功"),
                message + QStringLiteral("\n") +
                    (protectable ? QStringLiteral("令牌已写入并保存；将主数据源选为 WeJet "
                                                  "并保存后即可生效。")
                                 : QStringLiteral("令牌已填入，但本机无法加密保存，仅本次运行有效；"
                                                  "将主数据源选为 WeJet 并保存后即可生效。")));
        } else {
            // Marks the sources page as edited, so the user's next Save writes the token.
            window_.mark_edited(SettingsWindow::kSources);
            show_info(
                &window_, QStringLiteral("成功"),
                message + QStringLiteral("\n令牌已填入，但自动保存失败，请再点一次「保存」。"));
        }
    } else if (!ok) {
        show_warning(&window_, QStringLiteral("登录失败"),
                     message +
                         QStringLiteral("\n\n若提示 redirect_uri 无效，请在 WAuth "
                                        "开发者后台为本应用登记：\n") +
                         redirect);
    }
}

}  // namespace lumaris
