#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QThread;
class QWidget;

namespace lumaris {

class SettingsWindow;
struct ConfigData;

// Colours and default texts of the login panels' status lines.
inline constexpr QLatin1String LOGIN_STATUS_OK{"#2E7D32"};
inline constexpr QLatin1String LOGIN_STATUS_FAILED{"#C62828"};
inline constexpr QLatin1String LOGIN_STATUS_HINT{"#666666"};
inline constexpr QLatin1String LOGIN_STATUS_EMPTY{"#888888"};

// The credential panels of the data-source tab: the Kovra key and EQSC login-key tests, the
// Talvo login key with its connect and clear buttons, the WeJet CEA status line and the
// WeJet browser login. Tests run on threads of their own and come back only through the
// settings window's signals.
class LoginPanels : public QObject {
    Q_OBJECT

public:
    struct Fields {
        QLineEdit* kovra_key = nullptr;
        QLineEdit* eqsc_login = nullptr;
        QLineEdit* talvo_login = nullptr;
        QLineEdit* whews_token = nullptr;
        QWidget* kovra_slot = nullptr;
        QWidget* eqsc_slot = nullptr;
        QWidget* talvo_slot = nullptr;
        QWidget* whews_slot = nullptr;
    };
    LoginPanels(SettingsWindow& window, const Fields& fields, QObject* parent);
    ~LoginPanels() override;

    void refresh_kovra_status(bool force = false);
    void refresh_eqsc_status(bool force = false);
    void refresh_whews_cea_status(bool force = false);
    void refresh_talvo_status(bool force = false);
    // The tab shown or selected, and every status-timer tick while it is visible.
    void refresh_live();
    // After the controls were refilled from the configuration.
    void on_loaded();

    void kovra_connect();
    void eqsc_connect();
    void talvo_connect();
    void talvo_clear();
    void whews_login();

    bool kovra_testing() const { return kovra_testing_; }
    bool eqsc_testing() const { return eqsc_testing_; }
    bool talvo_testing() const { return talvo_testing_; }
    bool whews_login_running() const { return whews_login_thread_ != nullptr; }
    // Ends a browser login that is still waiting (the window closes, the program quits):
    // the loopback port is freed.
    void cancel_whews_login(int wait_ms = 0);

    QLabel* kovra_status() const { return kovra_status_; }
    QLabel* eqsc_status() const { return eqsc_status_; }
    QLabel* talvo_status() const { return talvo_status_; }
    QLabel* whews_cea_status() const { return whews_cea_status_; }
    QLabel* whews_login_status() const { return whews_login_status_; }

Q_SIGNALS:
    // Carries a browser login's progress text to the user-interface thread.
    void whews_login_progress(const QString& text);
    void whews_login_finished(bool ok, const QString& message, const QString& api_token);

private:
    void on_kovra_result(bool ok, const QString& message, const QString& key);
    void on_eqsc_result(bool ok, const QString& message, const QString& login_key);
    void on_talvo_result(bool ok, const QString& message, const QString& refresh_token,
                         double refresh_expire_at);
    void on_whews_login_progress(const QString& text);
    void on_whews_login_finished(bool ok, const QString& message, const QString& api_token);
    // Runs `body` on a thread of its own named `name`.
    static QThread* start_named_thread(const QString& name, std::function<void()> body);
    bool save_config_quietly();

    SettingsWindow& window_;
    Fields f_;
    QPushButton* kovra_button_ = nullptr;
    QPushButton* eqsc_button_ = nullptr;
    QPushButton* talvo_button_ = nullptr;
    QPushButton* talvo_clear_button_ = nullptr;
    QPushButton* whews_login_button_ = nullptr;
    QLabel* kovra_status_ = nullptr;
    QLabel* eqsc_status_ = nullptr;
    QLabel* talvo_status_ = nullptr;
    QLabel* whews_cea_status_ = nullptr;
    QLabel* whews_login_status_ = nullptr;
    bool kovra_testing_ = false;
    bool eqsc_testing_ = false;
    bool talvo_testing_ = false;
    bool loaded_once_ = false;
    // The key of the last finished test: its verdict stays on the line until the field changes.
    QString kovra_tested_key_;
    QString eqsc_tested_key_;
    // A failed Talvo connect stays on the line until the field or the stored token changes.
    QString talvo_failure_;
    QString talvo_failure_field_;
    QString talvo_failure_token_;
    QPointer<QThread> whews_login_thread_;
    std::shared_ptr<std::atomic_bool> whews_cancel_;
    bool whews_cancelled_ = false;
};

namespace login_detail {
QString or_default(const QString& text, const QString& fallback);
QString exception_text(const std::exception_ptr& e);
}  // namespace login_detail

// Sets a status line: plain text in the colour (kept as the property "statusColour"), or
// the panel's default text in the empty colour when the text is empty.
void set_login_status(QLabel* label, const QString& text, QLatin1String colour,
                      const QString& default_text);

}  // namespace lumaris
