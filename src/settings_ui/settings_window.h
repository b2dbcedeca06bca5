#pragma once

#include "settings_ui/settings_host.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <array>
#include <functional>
#include <memory>

class QCheckBox;
class QPushButton;
class QTabWidget;
class QTimer;

namespace lumaris {

class Config;
class SettingsPage;
class AppearancePage;
class DisplayPage;
class AudioPage;
class SourcesPage;
class StatusPage;
class AdvancedPage;

// The one dialog in which every option is edited. Edits stay in the controls until a save
// copies them into the configuration, writes settings.json once and announces the change,
// on which the running bar applies it. Created when opened and destroyed when closed.
class SettingsWindow : public QDialog {
    Q_OBJECT

public:
    enum Tab { kAppearance, kDisplay, kAudio, kSources, kStatus, kAdvanced, kAbout, kTabCount };
    // What a save covers; the data-source switches are copied by every save.
    enum SaveScope : unsigned {
        kSaveVisual = 1,  // appearance and display
        kSaveAudio = 2,
        kSaveSources = 4,
        kSaveAdvanced = 8,
        kSaveAll = 15,
    };

    // With `defer_secondary_tabs` only the appearance tab is built now; the others follow
    // right after the first paint (or on first need).
    SettingsWindow(Config& config, std::unique_ptr<SettingsHost> host, QWidget* parent = nullptr,
                   bool defer_secondary_tabs = false);
    ~SettingsWindow() override;

    void complete_secondary_tabs();
    bool secondary_tabs_ready() const { return secondary_ready_; }
    // Refills every control from the configuration; unsaved edits are dropped.
    void _reload_controls_from_config();

    // ---- saving
    enum class SaveMode {
        Manual,  // says how it went
        Quiet,   // says only that it failed
        Auto,    // the auto-save: a failure is said once until a save succeeds again
    };
    // Saves the scopes. True when the file was written.
    bool save_scopes(unsigned scopes, SaveMode mode = SaveMode::Manual);
    // Writes the live configuration as it is, after a login panel stored a credential in it:
    // other edits in the window stay unsaved and the performance mode is left alone.
    bool save_credentials();
    void save_current_page();
    void save_all();
    // "取消": reload from disk, refill, close.
    void cancel_and_close();
    // "恢复默认": the default data-source selection, then the question whether to save it.
    void restore_defaults();
    // "应用性能模式" with the mode chosen on the display tab.
    void apply_performance_mode();
    bool is_dirty() const { return dirty_ != 0; }
    bool is_tab_dirty(int tab) const { return (dirty_ & (1u << tab)) != 0; }

    // ---- for the pages
    Config& config() { return config_; }
    SettingsHost& host() { return *host_; }
    bool filling() const { return filling_ > 0; }
    // A user edit on a tab: marks it unsaved and, with auto-save, (re)starts its timer.
    void mark_edited(int tab);
    // Control changes made inside the guard are fills, not edits.
    class FillGuard {
    public:
        explicit FillGuard(SettingsWindow& w) : w_(w) { ++w_.filling_; }
        ~FillGuard() { --w_.filling_; }
        FillGuard(const FillGuard&) = delete;
        FillGuard& operator=(const FillGuard&) = delete;

    private:
        SettingsWindow& w_;
    };
    // Runs `job` on a worker thread and `done` with its result here, unless the window has
    // gone by then (the result is dropped). The job must not touch the window.
    template <class T>
    void run_background(std::function<T()> job, std::function<void(const T&)> done);
    // The page of a tab, or null while it is not built.
    SettingsPage* page(int tab) const { return pages_[static_cast<std::size_t>(tab)]; }
    QTabWidget* tabs() const { return tabs_; }
    QCheckBox* auto_save_box() const { return auto_save_; }

    // ---- status
    void set_clock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }
    QDateTime now() const { return clock_ ? clock_() : QDateTime::currentDateTime(); }
    bool status_timer_active() const;
    bool custom_status_timer_active() const;
    void refresh_status_now();

    // The program ends after an update hand-off; the window asks the bar to shut down.
    void request_quit();

Q_SIGNALS:
    void first_painted(qint64 ms_since_creation);
    void secondary_tabs_completed(qint64 ms_since_creation);
    void save_finished(bool ok);
    // The login panels' background tests, delivered on the user-interface thread.
    void kovra_auth_test_finished(bool ok, const QString& message, const QString& key);
    void eqsc_auth_test_finished(bool ok, const QString& message, const QString& login_key);
    void talvo_auth_test_finished(bool ok, const QString& message, const QString& refresh_token,
                                  double refresh_expire_at);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void build_frame();
    void build_page(int tab);
    void place_on_parent_screen();
    void update_timers();
    void on_first_paint();
    void on_auto_save_timeout();
    void report_save_failure(SaveMode mode);
    void load_page(int tab);
    unsigned scopes_of_tab(int tab) const;
    static unsigned tabs_of_scopes(unsigned scopes);

    Config& config_;
    std::unique_ptr<SettingsHost> host_;
    QTabWidget* tabs_ = nullptr;
    std::array<QWidget*, kTabCount> containers_{};
    std::array<SettingsPage*, kTabCount> pages_{};
    QCheckBox* auto_save_ = nullptr;
    QTimer* auto_save_timer_ = nullptr;
    QTimer* status_timer_ = nullptr;
    QTimer* custom_status_timer_ = nullptr;
    std::function<QDateTime()> clock_;
    QElapsedTimer since_creation_;
    unsigned dirty_ = 0;  // one bit per tab
    int filling_ = 0;
    bool defer_ = false;
    bool secondary_ready_ = false;
    bool painted_ = false;
    bool auto_save_failure_shown_ = false;
    bool close_confirmed_ = false;
};

template <class T>
void SettingsWindow::run_background(std::function<T()> job, std::function<void(const T&)> done) {
    QPointer<SettingsWindow> self(this);
    QThreadPool::globalInstance()->start([job = std::move(job), done = std::move(done), self] {
        T result = job();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, done, result = std::move(result)] {
                if (self) {
                    done(result);
                }
            },
            Qt::QueuedConnection);
    });
}

}  // namespace lumaris
