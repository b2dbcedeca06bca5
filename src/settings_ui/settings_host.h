#pragma once

#include "acquisition/websocket_manager.h"

#include <QMap>
#include <QSet>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace lumaris {

class Config;
class MainWindow;
struct ConfigData;

// What the settings window asks of the running bar. The window never reaches into the bar
// otherwise, so it can also be driven by a host built on a bare connection manager.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;

    virtual QSet<QString> get_parsed_status_keys() const = 0;
    // URL -> "connected", "connecting", "disconnected" or "unconnected".
    virtual QMap<QString, QString> get_data_source_status() const = 0;
    virtual QMap<QString, HealthStatus> get_data_source_health_snapshot() const = 0;
    // State of the custom source when it is polled over HTTP: "ok", "error" or "unknown".
    virtual QString get_custom_source_status(const QString& url) const = 0;
    virtual bool trigger_alert_simulation(const QString& place_name, double magnitude,
                                          double epi_intensity) = 0;
    // Hands a Kovra key to the live connection; false when nothing took it.
    virtual bool apply_kovra_api_key(const QString& api_key) = 0;
    // Live authentication states (state "none", "pending", "ok" or "failed", and a message)
    // of the Kovra aggregate connection, the WeJet CEA application and the EQSC poller.
    virtual std::pair<QString, QString> get_kovra_auth_status() const { return none_state(); }
    virtual std::pair<QString, QString> get_whews_cea_auth_status() const { return none_state(); }
    virtual std::pair<QString, QString> get_eqsc_auth_status() const { return none_state(); }
    // The caption window's size, the aspect a cropped background is cut to.
    virtual QSize caption_size() const = 0;
    // The bar's own shutdown (used when an update hand-off has started).
    virtual void quit_application() = 0;

protected:
    static std::pair<QString, QString> none_state() { return {QStringLiteral("none"), QString()}; }
};

std::unique_ptr<SettingsHost> make_main_window_host(MainWindow& window);

// Outputs that other parts of the program provide to the window's buttons. Each has a
// working default; start-up replaces them as those parts arrive. The sound and speech
// tests run on a worker thread with a copy of the saved settings.
struct SettingsServices {
    // Plays one sound as a forced test: tier "felt", "critical", "nhk" or "jma_eew_alert".
    std::function<void(const ConfigData& config, const QString& tier)> play_test_sound;
    // Speaks the latest sample of a kind ("warning", "report", "weather", "tsunami");
    // false when there is no sample to speak.
    std::function<bool(const ConfigData& config, const QString& kind)> test_tts;
    // The interactive update check; true when an update hand-off started and the program
    // must end now.
    std::function<bool(QWidget* parent, Config& config)> interactive_update_check;
    // The HTTP poller's view of the custom source: "ok", "error" or "unknown".
    std::function<QString(const QString& url)> custom_http_source_status;
};

// The process-wide services, with their defaults until replaced.
SettingsServices& settings_services();
SettingsServices default_settings_services();

}  // namespace lumaris
