#pragma once

#include "settings_ui/settings_page.h"
#include "settings_ui/status_model.h"

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QSlider;

namespace lumaris {

struct AlertConfig;
class LoginPanels;

// 外观: fonts, background, watermark, colours.
class AppearancePage : public SettingsPage {
    Q_OBJECT

public:
    AppearancePage(SettingsWindow& window, QWidget* parent);
    void load(const ConfigData& config) override;
    void store(ConfigData& config) override;

    // The stored background reference ("", "builtin:<file>" or a custom path).
    QString background_path() const { return background_path_; }
    // Room left beside "清除" for choosing and cropping a picture of one's own.
    QWidget* background_picker_slot() const { return picker_slot_; }

private:
    void fill_font_combo(QComboBox* combo, bool with_follow_item);
    void select_font(QComboBox* combo, const QString& family);
    void on_preset_chosen(int index);
    void show_background_path();

    QComboBox* font_family_ = nullptr;
    QSpinBox* font_size_ = nullptr;
    QCheckBox* font_bold_ = nullptr;
    QCheckBox* font_italic_ = nullptr;
    QComboBox* preset_ = nullptr;
    QLineEdit* path_ = nullptr;
    QWidget* picker_slot_ = nullptr;
    QSpinBox* blur_ = nullptr;
    QSpinBox* overlay_ = nullptr;
    QLineEdit* watermark_text_ = nullptr;
    QComboBox* watermark_font_ = nullptr;
    QCheckBox* watermark_auto_size_ = nullptr;
    QSpinBox* watermark_size_ = nullptr;
    QComboBox* watermark_position_ = nullptr;
    ColourField* report_colour_ = nullptr;
    ColourField* warning_colour_ = nullptr;
    ColourField* custom_text_colour_ = nullptr;
    QString background_path_;
    QString custom_background_;  // the last custom picture, for the "自定义图片" preset
    int preset_index_ = 0;
};

// 显示: speed, time zone, window, filters, performance and rendering, warning options,
// auto-update, idle content.
class DisplayPage : public SettingsPage {
    Q_OBJECT

public:
    DisplayPage(SettingsWindow& window, QWidget* parent);
    void load(const ConfigData& config) override;
    void store(ConfigData& config) override;

    QString chosen_performance_mode() const;

private:
    QSlider* speed_ = nullptr;
    QLabel* speed_value_ = nullptr;
    QComboBox* timezone_ = nullptr;
    QString loaded_zone_;
    int loaded_zone_index_ = -1;
    QSpinBox* width_ = nullptr;
    QSpinBox* height_ = nullptr;
    QSlider* opacity_ = nullptr;
    QLabel* opacity_value_ = nullptr;
    QCheckBox* on_top_ = nullptr;
    QCheckBox* borderless_ = nullptr;
    QCheckBox* tray_ = nullptr;
    QCheckBox* toast_ = nullptr;
    QDoubleSpinBox* min_magnitude_ = nullptr;
    QCheckBox* geo_enabled_ = nullptr;
    QDoubleSpinBox* geo_lat_ = nullptr;
    QDoubleSpinBox* geo_lon_ = nullptr;
    QDoubleSpinBox* geo_radius_ = nullptr;
    QCheckBox* region_enabled_ = nullptr;
    QLineEdit* region_ = nullptr;
    QComboBox* level_ = nullptr;
    QComboBox* performance_ = nullptr;
    QLabel* performance_hint_ = nullptr;
    QRadioButton* cpu_ = nullptr;
    QRadioButton* opengl_ = nullptr;
    QCheckBox* vsync_ = nullptr;
    QSpinBox* fps_ = nullptr;
    QCheckBox* one_alert_ = nullptr;
    QCheckBox* single_line_ = nullptr;
    QCheckBox* return_after_warning_ = nullptr;
    QSpinBox* return_minutes_ = nullptr;
    QSpinBox* min_display_minutes_ = nullptr;
    QCheckBox* no_expiry_ = nullptr;
    QCheckBox* update_on_start_ = nullptr;
    QRadioButton* idle_reports_ = nullptr;
    QRadioButton* idle_custom_ = nullptr;
    QLineEdit* custom_text_ = nullptr;
};

// 音频: alert sounds or speech.
class AudioPage : public SettingsPage {
    Q_OBJECT

public:
    AudioPage(SettingsWindow& window, QWidget* parent);
    void load(const ConfigData& config) override;
    void store(ConfigData& config) override;

private:
    struct SoundRow {
        QString tier;  // felt, critical, nhk, jma_eew_alert
        QString title;
        QString builtin;  // resource path of the built-in sound
        QLineEdit* path = nullptr;
        QSpinBox* repeat = nullptr;
    };
    void add_sound_row(QFormLayout* form, const QString& tier, const QString& title,
                       const QString& key_prefix, const QString& builtin);
    void choose_file(SoundRow& row);
    void test_sound(const SoundRow& row);
    void test_speech(const QString& kind, const QString& label);
    void on_mode_chosen(bool tts);
    void show_mode();

    QRadioButton* sound_mode_ = nullptr;
    QRadioButton* tts_mode_ = nullptr;
    QCheckBox* felt_sound_ = nullptr;
    QCheckBox* critical_sound_ = nullptr;
    QCheckBox* eew_tts_ = nullptr;
    QCheckBox* report_tts_ = nullptr;
    QCheckBox* weather_tts_ = nullptr;
    QCheckBox* tsunami_tts_ = nullptr;
    QCheckBox* nhk_ = nullptr;
    QCheckBox* jma_alert_ = nullptr;
    QWidget* sound_boxes_ = nullptr;
    QWidget* tts_boxes_ = nullptr;
    std::vector<SoundRow> rows_;
    QSpinBox* tts_rate_ = nullptr;
    QSpinBox* eew_tts_repeat_ = nullptr;
    QSpinBox* report_tts_repeat_ = nullptr;
    QSpinBox* weather_tts_repeat_ = nullptr;
    QSpinBox* tsunami_tts_repeat_ = nullptr;
    QComboBox* policy_ = nullptr;
    QSpinBox* cooldown_ = nullptr;
};

// 数据源: main provider, provider panels, auxiliary sources, poll intervals.
class SourcesPage : public SettingsPage {
    Q_OBJECT

public:
    SourcesPage(SettingsWindow& window, QWidget* parent);
    void load(const ConfigData& config) override;
    void store(ConfigData& config) override;
    void refresh_status() override;

    QString selected_provider() const;
    // "全选": every source box and switch on, then the exclusions preferring the provider.
    void select_all();
    // The default selection: Talvo Project, every other box as saved.
    void restore_default_selection();
    bool all_selected() const { return all_selected_; }

    // Room for the login buttons and status line in each provider panel.
    QWidget* login_slot(const QString& provider) const { return login_slots_.value(provider); }
    LoginPanels* login_panels() const { return login_panels_; }

private:
    QCheckBox* flag_box(const QString& flag, const QString& label, QGridLayout* grid, int& n);
    QCheckBox* source_box(const QString& key, const QString& label, QGridLayout* grid, int& n,
                          const QString& status_key = QString());
    QSpinBox* poll_box(const QString& url, QFormLayout* form, const QString& label);
    QLabel* status_label(const QString& key, QWidget* parent);
    QWidget* login_area(const QString& provider, QFrame* card);
    void show_panels();
    void apply_weather_exclusion(QCheckBox* kept);
    void apply_jma_exclusion(bool keep_main);
    void enforce_exclusions_preferring_provider();
    void load_boxes(const ConfigData& config);

    QRadioButton* kovra_ = nullptr;
    QRadioButton* whews_ = nullptr;
    QRadioButton* talvo_ = nullptr;
    QFrame* kovra_panel_ = nullptr;
    QFrame* whews_panel_ = nullptr;
    QFrame* talvo_panel_ = nullptr;
    QRadioButton* whews_primary_ = nullptr;
    QRadioButton* whews_backup_ = nullptr;
    QLineEdit* kovra_key_ = nullptr;
    QLineEdit* whews_token_ = nullptr;
    QLineEdit* talvo_login_ = nullptr;
    QLineEdit* eqsc_login_ = nullptr;
    QCheckBox* aux_master_ = nullptr;
    QWidget* aux_panels_ = nullptr;
    QCheckBox* wolfx_connection_ = nullptr;
    QCheckBox* wolfx_cwa_ = nullptr;
    QCheckBox* wolfx_cenc_list_ = nullptr;
    QCheckBox* wolfx_jma_list_ = nullptr;
    QCheckBox* p2pquake_ = nullptr;
    QCheckBox* nowquake_ = nullptr;
    QLabel* nowquake_label_ = nullptr;
    QCheckBox* eqsc_master_ = nullptr;
    QCheckBox* openquake_ = nullptr;
    QDoubleSpinBox* gq_min_magnitude_ = nullptr;
    QCheckBox* typhoon_ = nullptr;
    QPushButton* select_all_button_ = nullptr;
    QHash<QString, QCheckBox*> flag_boxes_;    // parse flag -> box
    QHash<QString, QCheckBox*> source_boxes_;  // enabled-sources key -> box
    QHash<QString, QSpinBox*> poll_boxes_;     // poll-table key -> box
    QHash<QString, QLabel*> status_labels_;    // parse-status key -> label
    QHash<QString, QWidget*> login_slots_;
    LoginPanels* login_panels_ = nullptr;
    bool all_selected_ = false;
};

// 数据源状态: one card per source with its state and the last hour.
class StatusPage : public SettingsPage {
    Q_OBJECT

public:
    StatusPage(SettingsWindow& window, QWidget* parent);
    void load(const ConfigData& config) override;
    void store(ConfigData& config) override;
    void refresh_status() override;

    // Cards currently shown, by URL (for inspection).
    QStringList card_urls() const { return cards_.keys(); }
    QString card_status_text(const QString& url) const;

private:
    struct Card {
        QFrame* frame = nullptr;
        QLabel* title = nullptr;
        QLabel* status = nullptr;
        QWidget* strip = nullptr;
    };
    void rebuild_cards(const QStringList& urls);

    QVBoxLayout* cards_layout_ = nullptr;
    QLabel* empty_ = nullptr;
    QMap<QString, Card> cards_;
};

// 高级: place names, warning flash sequence, logging, custom source.
class AdvancedPage : public SettingsPage {
    Q_OBJECT

public:
    AdvancedPage(SettingsWindow& window, QWidget* parent);
    void load(const ConfigData& config) override;
    // Copies everything except the custom URL and the log settings, which store_checked()
    // decides about.
    void store(ConfigData& config) override;

    struct Outcome {
        bool url_refused = false;
        bool log_refused = false;
        bool translation_refused = false;
    };
    // The advanced tab's own save rules: a bad URL keeps the old one, a log configuration
    // that fails its check is not written, translation without credentials stays off.
    Outcome store_checked(ConfigData& config);
    void store_alert(AlertConfig& alert) const;
    void refresh_custom_status();
    QString custom_status_text() const;

private:
    void simulate();
    void on_flash_clicked(bool checked);

    QRadioButton* place_fix_ = nullptr;
    QRadioButton* translate_ = nullptr;
    QLineEdit* baidu_app_id_ = nullptr;
    QLineEdit* baidu_secret_ = nullptr;
    QCheckBox* flash_enabled_ = nullptr;
    QDoubleSpinBox* flash_min_magnitude_ = nullptr;
    QSpinBox* flash_interval_ = nullptr;
    ColourField* flash_colour_ = nullptr;
    QCheckBox* log_to_file_ = nullptr;
    QCheckBox* log_clear_ = nullptr;
    QCheckBox* log_split_ = nullptr;
    QSpinBox* log_size_ = nullptr;
    QLineEdit* custom_url_ = nullptr;
    QCheckBox* custom_insecure_ = nullptr;
    QSpinBox* custom_poll_ = nullptr;
    QLabel* custom_status_ = nullptr;
};

// 关于: title, version, services, acknowledgements.
class AboutPage : public SettingsPage {
    Q_OBJECT

public:
    AboutPage(SettingsWindow& window, QWidget* parent);
    void load(const ConfigData&) override {}
    void store(ConfigData&) override {}
};

}  // namespace lumaris
