/*
 * Builds the display settings page with cards for scrolling and time zone, the window, message
 * filters, performance and rendering, warning updates, auto-update and idle content. load() moves
 * GUIConfig and MessageConfig values into the widgets, converting units on the way (speed and
 * opacity to tenths on sliders, seconds to whole minutes), and store() converts them back. The
 * page keeps the loaded zone string and its combo index so that a zone matched only loosely is
 * written back unchanged unless another entry is picked. The performance combo and the beta
 * return-to-custom-text box sit outside ordinary edits: the first goes through the window's apply
 * action, the second through a confirmation dialog that emits edited() itself.
 */
#include "config/config.h"
#include "config/performance_presets.h"
#include "display/theme.h"
#include "pipeline/time_zones.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace lumaris {

namespace {

// The page step is 10 for ranges reaching 100 or more, such as the 1–200 speed slider, and 1
// otherwise, as for the 1–10 opacity slider.
QSlider* make_slider(QWidget* parent, int min, int max, const QString& key) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(key);
    slider->setRange(min, max);
    slider->setSingleStep(1);
    slider->setPageStep(max >= 100 ? 10 : 1);
    return slider;
}

struct LevelChoice {
    const char* key;
    const char* label;
};
// The key is stored as weather_level_filter; load() matches it after trimming and lower-casing.
constexpr LevelChoice kLevels[] = {
    {"none", "不过滤"},
    {"yellow_up", "黄色及以上"},
    {"orange_up", "橙色及以上"},
    {"red", "仅红色"},
};

// Item data for the performance combo; each label comes from performance_mode_label.
constexpr const char* kModes[] = {"low", "medium", "high", "extreme", "custom"};

}  // namespace

DisplayPage::DisplayPage(SettingsWindow& window, QWidget* parent)
    : SettingsPage(window, SettingsWindow::kDisplay, parent) {
    // ---- scrolling and time zone
    QFrame* scroll_card = add_card(QStringLiteral("滚动与时区"));
    QFormLayout* scroll_form = add_form(scroll_card);
    // Speed is kept in tenths: slider value 25 stands for text_speed 2.5.
    speed_ = make_slider(this, 1, 200, QStringLiteral("text_speed"));
    speed_value_ = new QLabel(this);
    speed_value_->setMinimumWidth(40);
    scroll_form->addRow(QStringLiteral("滚动速度："), make_row({speed_, speed_value_}));
    // The label follows the slider; load() also sets it directly, since setValue with an unchanged
    // value emits no valueChanged.
    connect(speed_, &QSlider::valueChanged, this,
            [this](int v) { speed_value_->setText(QString::number(v / 10.0, 'f', 1)); });
    timezone_ = make_combo(QStringLiteral("timezone"));
    for (const TzOption& option : get_tz_options()) {
        // Each option shows its first member and keeps its second as item data, which store()
        // writes as the zone.
        timezone_->addItem(option.first, option.second);
    }
    scroll_form->addRow(QStringLiteral("显示时区："), timezone_);

    // ---- window
    QFrame* window_card = add_card(QStringLiteral("窗口"));
    QFormLayout* window_form = add_form(window_card);
    // The store's own ranges: a narrower or lower bar would be refused at the next load.
    width_ = make_spin(800, 20000, 10, QStringLiteral("window_width"), QStringLiteral(" px"));
    height_ = make_spin(100, 5000, 10, QStringLiteral("window_height"), QStringLiteral(" px"));
    window_form->addRow(QStringLiteral("宽度："), width_);
    window_form->addRow(QStringLiteral("高度："), height_);
    // Opacity in tenths: 1–10 stands for 0.1–1.0.
    opacity_ = make_slider(this, 1, 10, QStringLiteral("opacity"));
    opacity_value_ = new QLabel(this);
    opacity_value_->setMinimumWidth(40);
    window_form->addRow(QStringLiteral("不透明度："), make_row({opacity_, opacity_value_}));
    connect(opacity_, &QSlider::valueChanged, this,
            [this](int v) { opacity_value_->setText(QString::number(v / 10.0, 'f', 1)); });
    on_top_ = make_check(QStringLiteral("窗口置顶"), QStringLiteral("always_on_top"));
    borderless_ = make_check(QStringLiteral("无边框窗口"), QStringLiteral("borderless"));
    tray_ =
        make_check(QStringLiteral("关闭时最小化到系统托盘"), QStringLiteral("minimize_to_tray"));
    toast_ = make_check(QStringLiteral("桌面通知"), QStringLiteral("toast_notifications_enabled"));
    for (QCheckBox* box : {on_top_, borderless_, tray_, toast_}) {
        card_layout(window_card)->addWidget(box);
    }

    // ---- message filters
    QFrame* filter_card = add_card(QStringLiteral("消息过滤"));
    QFormLayout* filter_form = add_form(filter_card);
    // Magnitude keeps one decimal; latitude and longitude below keep four.
    min_magnitude_ = make_double_spin(0.0, 10.0, 0.1, 1, QStringLiteral("min_report_magnitude"));
    filter_form->addRow(QStringLiteral("速报最低震级："), min_magnitude_);
    geo_enabled_ = make_check(QStringLiteral("按距离过滤"), QStringLiteral("geo_filter_enabled"));
    filter_form->addRow(QString(), geo_enabled_);
    geo_lat_ = make_double_spin(-90.0, 90.0, 0.1, 4, QStringLiteral("geo_filter_latitude"));
    geo_lon_ = make_double_spin(-180.0, 180.0, 0.1, 4, QStringLiteral("geo_filter_longitude"));
    geo_radius_ = make_double_spin(1.0, 20000.0, 10.0, 1, QStringLiteral("geo_filter_radius_km"),
                                   QStringLiteral(" km"));
    filter_form->addRow(QStringLiteral("中心纬度："), geo_lat_);
    filter_form->addRow(QStringLiteral("中心经度："), geo_lon_);
    filter_form->addRow(QStringLiteral("半径："), geo_radius_);
    region_enabled_ = make_check(QStringLiteral("按地区过滤气象预警"),
                                 QStringLiteral("weather_region_filter_enabled"));
    filter_form->addRow(QString(), region_enabled_);
    region_ = make_line(QStringLiteral("weather_region_filter"), 500);
    region_->setPlaceholderText(QStringLiteral("地区名称，以逗号、顿号或空格分隔"));
    filter_form->addRow(QStringLiteral("地区："), region_);
    level_ = make_combo(QStringLiteral("weather_level_filter"));
    for (const LevelChoice& l : kLevels) {
        level_->addItem(QString::fromUtf8(l.label), QString::fromLatin1(l.key));
    }
    filter_form->addRow(QStringLiteral("气象预警级别："), level_);

    // ---- performance and rendering
    QFrame* perf_card = add_card(QStringLiteral("性能与渲染"));
    QFormLayout* perf_form = add_form(perf_card);
    performance_ = make_combo(QStringLiteral("performance_mode"));
    // Choosing a mode changes nothing until it is applied.
    performance_->setProperty("untracked", true);
    for (const char* mode : kModes) {
        const QString m = QString::fromLatin1(mode);
        performance_->addItem(performance_mode_label(m), m);
    }
    QPushButton* apply = make_button(QStringLiteral("应用性能模式"));
    apply->setObjectName(QStringLiteral("applyPerformanceMode"));
    perf_form->addRow(QStringLiteral("性能模式："), make_row({performance_, apply}));
    performance_hint_ = add_hint(perf_card, QString());
    // The hint follows every index change, whether made by the user or by load().
    connect(performance_, &QComboBox::currentIndexChanged, this, [this] {
        performance_hint_->setText(performance_mode_budget_hint(chosen_performance_mode()));
    });
    // The apply button goes straight to the window's apply_performance_mode.
    connect(apply, &QPushButton::clicked, &window_, &SettingsWindow::apply_performance_mode);
    cpu_ = make_radio(QStringLiteral("CPU（软件渲染）"), QStringLiteral("render_backend"),
                      QStringLiteral("cpu"));
    opengl_ = make_radio(QStringLiteral("OpenGL（GPU 加速）"), QStringLiteral("render_backend"),
                         QStringLiteral("opengl"));
    // The group makes the two render radios exclusive.
    auto* render_group = new QButtonGroup(this);
    render_group->addButton(cpu_);
    render_group->addButton(opengl_);
    perf_form->addRow(QStringLiteral("渲染方式："), make_row({cpu_, opengl_}));
    vsync_ = make_check(QStringLiteral("垂直同步（VSync）"), QStringLiteral("vsync_enabled"));
    perf_form->addRow(QString(), vsync_);
    fps_ = make_spin(1, 240, 1, QStringLiteral("target_fps"), QStringLiteral(" fps"));
    perf_form->addRow(QStringLiteral("目标帧率："), fps_);

    // ---- warning and message updates
    QFrame* warn_card = add_card(QStringLiteral("预警与消息更新"));
    QFormLayout* warn_form = add_form(warn_card);
    one_alert_ = make_check(QStringLiteral("每收到一条预警即显示一次"),
                            QStringLiteral("show_one_alert_per_received"));
    single_line_ = make_check(QStringLiteral("强制单行显示"), QStringLiteral("force_single_line"));
    return_after_warning_ = make_check(QStringLiteral("预警结束后返回自定义文本（测试版）"),
                                       QStringLiteral("custom_text_return_after_warning"));
    // Confirmed first; reported by hand.
    return_after_warning_->setProperty("untracked", true);
    return_minutes_ =
        make_spin(1, 60, 1, QStringLiteral("custom_text_return_seconds"), QStringLiteral(" 分钟"));
    min_display_minutes_ =
        make_spin(1, 15, 1, QStringLiteral("warning_min_display_seconds"), QStringLiteral(" 分钟"));
    no_expiry_ = make_check(QStringLiteral("预警永不过期（测试用）"),
                            QStringLiteral("disable_warning_expiry_for_test"));
    warn_form->addRow(QString(), one_alert_);
    warn_form->addRow(QString(), single_line_);
    warn_form->addRow(QString(), return_after_warning_);
    warn_form->addRow(QStringLiteral("返回等待时长："), return_minutes_);
    warn_form->addRow(QStringLiteral("预警最少展示："), min_display_minutes_);
    warn_form->addRow(QString(), no_expiry_);
    // clicked comes only from the user, so load() setting the box asks nothing. Turning it on asks
    // first; answering No unchecks it and reports no edit, while turning it off reports an edit at
    // once.
    connect(return_after_warning_, &QCheckBox::clicked, this, [this](bool checked) {
        if (checked) {
            const auto answer = show_question(
                &window_, QStringLiteral("测试版功能"),
                QStringLiteral("「预警结束后返回自定义文本」为测试版功能，可能不够稳定。\n"
                               "确定要开启吗？"),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) {
                return_after_warning_->setChecked(false);
                return;
            }
        }
        Q_EMIT edited();
    });

    // ---- auto-update
    QFrame* update_card = add_card(QStringLiteral("自动更新"));
    update_on_start_ = make_check(QStringLiteral("启动时检查更新"),
                                  QStringLiteral("auto_update_check_on_startup"));
    QPushButton* check_now = make_button(QStringLiteral("检查更新"));
    check_now->setObjectName(QStringLiteral("checkForUpdates"));
    card_layout(update_card)->addLayout(make_row({update_on_start_, check_now}));
    connect(check_now, &QPushButton::clicked, this, [this] {
        const auto& check = settings_services().interactive_update_check;
        // With no service set nothing happens; a true result from the check asks the window to
        // quit.
        if (check && check(&window_, window_.config())) {
            window_.request_quit();
        }
    });

    // ---- idle content
    QFrame* idle_card = add_card(QStringLiteral("空闲时显示"));
    // The radios' data are the strings false and true for use_custom_text.
    idle_reports_ = make_radio(QStringLiteral("地震速报"), QStringLiteral("use_custom_text"),
                               QStringLiteral("false"));
    idle_custom_ = make_radio(QStringLiteral("自定义文本"), QStringLiteral("use_custom_text"),
                              QStringLiteral("true"));
    auto* idle_group = new QButtonGroup(this);
    idle_group->addButton(idle_reports_);
    idle_group->addButton(idle_custom_);
    card_layout(idle_card)->addLayout(make_row({idle_reports_, idle_custom_}));
    custom_text_ = make_line(QStringLiteral("custom_text"), 2000);
    custom_text_->setPlaceholderText(QStringLiteral("自定义文本内容"));
    card_layout(idle_card)->addWidget(custom_text_);
    content()->addStretch(1);
}

QString DisplayPage::chosen_performance_mode() const {
    return performance_->currentData().toString();
}

void DisplayPage::load(const ConfigData& config) {
    const GUIConfig& g = config.gui_config;
    const MessageConfig& m = config.message_config;
    // Speed 2.5 becomes lround(25.0) = 25; values below 0.1 or above 20.0 are clamped to the
    // slider ends.
    speed_->setValue(std::clamp(static_cast<int>(std::lround(g.text_speed * 10.0)), 1, 200));
    speed_value_->setText(QString::number(speed_->value() / 10.0, 'f', 1));

    // The entry of the stored zone, else of its offset, else Beijing, else the first.
    loaded_zone_ = g.timezone.trimmed();
    int zone = timezone_->findData(loaded_zone_);
    if (zone < 0) {
        // With no exact data match, try the display text iana_to_display gives for the stored
        // string.
        zone = timezone_->findText(iana_to_display(loaded_zone_));
    }
    if (zone < 0) {
        zone = timezone_->findText(QStringLiteral("UTC+8 北京"));
    }
    // If even the Beijing entry is missing, index 0 is used.
    timezone_->setCurrentIndex(std::max(0, zone));
    // Kept with loaded_zone_ so store() can tell whether the user moved the combo.
    loaded_zone_index_ = timezone_->currentIndex();

    width_->setValue(std::clamp(g.window_width, 800, 20000));
    height_->setValue(std::clamp(g.window_height, 100, 5000));
    // Opacity 0.85 becomes lround(8.5) = 9, so it is saved back as 0.9.
    opacity_->setValue(std::clamp(static_cast<int>(std::lround(g.opacity * 10.0)), 1, 10));
    opacity_value_->setText(QString::number(opacity_->value() / 10.0, 'f', 1));
    on_top_->setChecked(g.always_on_top);
    borderless_->setChecked(g.borderless);
    tray_->setChecked(g.minimize_to_tray);
    toast_->setChecked(g.toast_notifications_enabled);

    min_magnitude_->setValue(std::clamp(m.min_report_magnitude, 0.0, 10.0));
    geo_enabled_->setChecked(m.geo_filter_enabled);
    geo_lat_->setValue(std::clamp(m.geo_filter_latitude, -90.0, 90.0));
    geo_lon_->setValue(std::clamp(m.geo_filter_longitude, -180.0, 180.0));
    geo_radius_->setValue(std::clamp(m.geo_filter_radius_km, 1.0, 20000.0));
    region_enabled_->setChecked(m.weather_region_filter_enabled);
    region_->setText(m.weather_region_filter);
    // An unknown level falls back to the first entry, no filtering.
    if (!select_data(level_, m.weather_level_filter.trimmed().toLower())) {
        level_->setCurrentIndex(0);
    }

    // The stored mode is normalised before lookup; if that still fails, medium is chosen.
    if (!select_data(performance_, normalize_performance_mode(g.performance_mode))) {
        select_data(performance_, QStringLiteral("medium"));
    }
    performance_hint_->setText(performance_mode_budget_hint(chosen_performance_mode()));
    // The effective backend decides the radio; store() then writes render_backend and
    // use_gpu_rendering together from it.
    const bool gl = g.effective_render_backend() == QLatin1String("opengl");
    opengl_->setChecked(gl);
    cpu_->setChecked(!gl);
    vsync_->setChecked(g.vsync_enabled);
    fps_->setValue(std::clamp(g.target_fps, 1, 240));

    one_alert_->setChecked(m.show_one_alert_per_received);
    single_line_->setChecked(m.force_single_line);
    return_after_warning_->setChecked(m.custom_text_return_after_warning);
    // Seconds are shown as whole minutes: 90 s gives lround(1.5) = 2, saved back as 120 s; results
    // are clamped to 1–60 minutes.
    return_minutes_->setValue(
        std::clamp(static_cast<int>(std::lround(m.custom_text_return_seconds / 60.0)), 1, 60));
    // Minimum display is 1–15 minutes; 30 s gives lround(0.5) = 1 minute and is saved back as 60
    // s.
    min_display_minutes_->setValue(
        std::clamp(static_cast<int>(std::lround(m.warning_min_display_seconds / 60.0)), 1, 15));
    no_expiry_->setChecked(m.disable_warning_expiry_for_test);

    update_on_start_->setChecked(g.auto_update_check_on_startup);
    // Both idle radios are set explicitly so exactly one is checked.
    idle_custom_->setChecked(m.use_custom_text);
    idle_reports_->setChecked(!m.use_custom_text);
    // The stored text passes through single_line before it reaches the one-line field.
    custom_text_->setText(single_line(m.custom_text));
}

void DisplayPage::store(ConfigData& config) {
    GUIConfig& g = config.gui_config;
    MessageConfig& m = config.message_config;
    g.text_speed = speed_->value() / 10.0;
    // A zone kept from an older file stays until another entry is picked.
    if (timezone_->currentIndex() == loaded_zone_index_ && !loaded_zone_.isEmpty()) {
        g.timezone = loaded_zone_;
    } else {
        // Otherwise the selected entry's data is written as the zone.
        g.timezone = timezone_->currentData().toString();
    }
    g.window_width = width_->value();
    g.window_height = height_->value();
    // Slider tenths back to a fraction: 9 becomes 0.9.
    g.opacity = opacity_->value() / 10.0;
    g.always_on_top = on_top_->isChecked();
    g.borderless = borderless_->isChecked();
    g.minimize_to_tray = tray_->isChecked();
    g.toast_notifications_enabled = toast_->isChecked();

    m.min_report_magnitude = min_magnitude_->value();
    m.geo_filter_enabled = geo_enabled_->isChecked();
    m.geo_filter_latitude = geo_lat_->value();
    m.geo_filter_longitude = geo_lon_->value();
    m.geo_filter_radius_km = geo_radius_->value();
    m.weather_region_filter_enabled = region_enabled_->isChecked();
    m.weather_region_filter = region_->text().trimmed();
    m.weather_level_filter = level_->currentData().toString();

    g.render_backend = opengl_->isChecked() ? QStringLiteral("opengl") : QStringLiteral("cpu");
    // use_gpu_rendering mirrors the OpenGL radio.
    g.use_gpu_rendering = opengl_->isChecked();
    g.vsync_enabled = vsync_->isChecked();
    g.target_fps = fps_->value();

    m.show_one_alert_per_received = one_alert_->isChecked();
    m.force_single_line = single_line_->isChecked();
    m.custom_text_return_after_warning = return_after_warning_->isChecked();
    // Minutes back to seconds, kept within 60–3600.
    m.custom_text_return_seconds = std::clamp(return_minutes_->value() * 60, 60, 3600);
    // At least 60 s; the spin's 15-minute top gives 900 s.
    m.warning_min_display_seconds = std::max(60, min_display_minutes_->value() * 60);
    m.disable_warning_expiry_for_test = no_expiry_->isChecked();

    g.auto_update_check_on_startup = update_on_start_->isChecked();
    m.use_custom_text = idle_custom_->isChecked();
    // The custom text is trimmed before it is stored.
    m.custom_text = custom_text_->text().trimmed();
}

}  // namespace lumaris
