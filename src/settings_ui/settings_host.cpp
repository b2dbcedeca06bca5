/*
 * Connects the settings window to the running bar and supplies default hooks for its test buttons.
 * MainWindowHost holds the main window only through a QPointer, so each call first checks that the
 * window still exists. When it is gone, calls fall back to empty maps and sets, false, the "none"
 * state, or a fixed size. settings_services keeps one process-wide SettingsServices, built from
 * default_settings_services on first use and returned by reference so start-up can replace single
 * members.
 */
#include "settings_ui/settings_host.h"

#include "alerts/alert_sounds.h"
#include "alerts/speech.h"
#include "config/config.h"
#include "display/main_window.h"
#include "maintenance/auto_update.h"

#include <QPointer>

namespace lumaris {

namespace {

class MainWindowHost : public SettingsHost {
public:
    explicit MainWindowHost(MainWindow& window) : window_(&window) {}

    QSet<QString> get_parsed_status_keys() const override {
        return window_ ? window_->get_parsed_status_keys() : QSet<QString>();
    }
    QMap<QString, QString> get_data_source_status() const override {
        return window_ ? window_->get_data_source_status() : QMap<QString, QString>();
    }
    QMap<QString, HealthStatus> get_data_source_health_snapshot() const override {
        return window_ ? window_->get_data_source_health_snapshot() : QMap<QString, HealthStatus>();
    }
    QString get_custom_source_status(const QString& url) const override {
        const auto& status = settings_services().custom_http_source_status;
        // An unset hook counts as "unknown", the same answer the default hook gives.
        return status ? status(url) : QStringLiteral("unknown");
    }
    bool trigger_alert_simulation(const QString& place_name, double magnitude,
                                  double epi_intensity) override {
        return window_ && window_->trigger_alert_simulation(place_name, magnitude, epi_intensity);
    }
    bool apply_kovra_api_key(const QString& api_key) override {
        return window_ && window_->apply_kovra_api_key(api_key);
    }
    std::pair<QString, QString> get_kovra_auth_status() const override {
        return window_ ? window_->get_kovra_auth_status() : none_state();
    }
    std::pair<QString, QString> get_whews_cea_auth_status() const override {
        return window_ ? window_->get_whews_cea_auth_status() : none_state();
    }
    // Not forwarded by the bar: asked of its connection manager.
    std::pair<QString, QString> get_eqsc_auth_status() const override {
        // Taken from the window's connection manager; a missing window or manager gives the "none"
        // state.
        WebSocketManager* manager = window_ ? window_->ws_manager() : nullptr;
        return manager != nullptr ? manager->get_eqsc_auth_status() : none_state();
    }
    QSize caption_size() const override {
        if (!window_) {
            // With no window, a fixed 1000 by 100 size is reported.
            return {1000, 100};
        }
        QWidget* caption = window_->caption().widget;
        // With no caption widget, the main window's own size is used.
        return caption != nullptr ? caption->size() : window_->size();
    }
    void quit_application() override {
        if (window_) {
            window_->_quit_application();
        }
    }

private:
    QPointer<MainWindow> window_;
};

}  // namespace

std::unique_ptr<SettingsHost> make_main_window_host(MainWindow& window) {
    return std::make_unique<MainWindowHost>(window);
}

SettingsServices default_settings_services() {
    SettingsServices s;
    // The tier buttons force their sound past the start-up and duplicate rules.
    s.play_test_sound = [](const ConfigData& config, const QString& tier) {
        // The sound gets a shared copy of the settings, not the caller's object. The trailing true
        // asks for the forced test. "nhk" and "jma_eew_alert" have players of their own; any other
        // tier plays a "warning" sound under that tier.
        const auto snapshot = std::make_shared<const ConfigData>(config);
        if (tier == QLatin1String("nhk")) {
            play_nhk_news_bell(snapshot, nullptr, true);
        } else if (tier == QLatin1String("jma_eew_alert")) {
            play_jma_eew_alert_sound(snapshot, nullptr, true);
        } else {
            play_alert_sound(snapshot, QStringLiteral("warning"), nullptr, tier, true);
        }
    };
    s.test_tts = [](const ConfigData& config, const QString& kind) {
        return test_tts_from_latest(std::make_shared<const ConfigData>(config), kind);
    };
    s.interactive_update_check = [](QWidget* parent, Config& config) {
        return run_interactive_update_check(parent, config);
    };
    // The default ignores the URL and always answers "unknown".
    s.custom_http_source_status = [](const QString& /*url*/) { return QStringLiteral("unknown"); };
    return s;
}

SettingsServices& settings_services() {
    // Built once, on the first call; C++ makes that first initialisation thread-safe.
    static SettingsServices services = default_settings_services();
    return services;
}

}  // namespace lumaris
