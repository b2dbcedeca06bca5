#pragma once

#include "settings_ui/settings_host.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <sys/types.h>

class QTimer;
class QWidget;

namespace lumaris {
struct ConfigData;
}

namespace lumaris::test {

// Answers the modal boxes and dialogs that open while it lives: each gets the next button
// text queued (a box with none left gets its default or first button). What each box said
// is kept as "title|text|informative text".
class ModalAnswers : public QObject {
public:
    explicit ModalAnswers(const QStringList& buttons = {});
    ~ModalAnswers() override;
    void expect(const QString& button) { answers_ << button; }
    const QStringList& seen() const { return seen_; }
    bool saw(const QString& fragment) const;
    int count() const { return static_cast<int>(seen_.size()); }

private:
    void poll();

    QTimer* timer_ = nullptr;
    QStringList answers_;
    QStringList seen_;
};

// Sets a settings control (found by its object name under `root`) the way a user would:
// boxes and radios are clicked, values typed, colours picked, combo entries chosen.
void set_control(QWidget* root, const QString& name, const QVariant& value);
// What a control shows, in the form set_control takes.
QVariant control_value(QWidget* root, const QString& name);

QJsonObject read_settings_json(const QString& path);

// A bar with no sources running: it answers the window's questions with what a test sets.
class QuietHost : public SettingsHost {
public:
    QSet<QString> parsed;
    int simulations = 0;

    QSet<QString> get_parsed_status_keys() const override { return parsed; }
    QMap<QString, QString> get_data_source_status() const override { return {}; }
    QMap<QString, HealthStatus> get_data_source_health_snapshot() const override { return {}; }
    QString get_custom_source_status(const QString&) const override {
        return QStringLiteral("unknown");
    }
    bool trigger_alert_simulation(const QString&, double, double) override {
        ++simulations;
        return false;
    }
    bool apply_kovra_api_key(const QString&) override { return false; }
    QSize caption_size() const override { return {1000, 100}; }
    void quit_application() override {}
};

// A first start whose deployment lacks the main provider's service switches the public
// Wolfx feeds on; tests that want only their own sources switch them off again.
void switch_wolfx_off(ConfigData& config);

// A private X server started before the application object exists (and, on request, a
// tray host on it); DISPLAY and QT_QPA_PLATFORM point at it. Stopped with the object.
class VirtualDisplay {
public:
    explicit VirtualDisplay(int width = 1280, int height = 1024);
    ~VirtualDisplay();
    bool running() const { return !display_.isEmpty(); }
    QString display() const { return display_; }
    // Starts a tray host; the caller waits for QSystemTrayIcon to report it.
    bool start_tray_host();

private:
    pid_t xvfb_ = -1;
    pid_t tray_ = -1;
    QString display_;
};

}  // namespace lumaris::test
