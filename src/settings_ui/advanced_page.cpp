/*
 * Builds the advanced settings page: place-name handling with translation credentials, the warning
 * flash sequence, logging, and a custom data source with its status line. load copies a ConfigData
 * into the controls. store_checked writes them back and reports which parts it refused, while
 * store drops that report. store_alert is shared with simulate, which pushes the alert and audio
 * controls into the live config before asking the host for a test warning. refresh_custom_status
 * reads the saved URL from the window's config and asks the host for its connection state.
 */
#include "base/logger.h"
#include "config/config.h"
#include "display/theme.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

namespace lumaris {

namespace {

// Read-only samples for users, one flat payload and one nested under Data; they are only
// displayed, not parsed.
const QString kFlatExample = QStringLiteral(
    "{\n"
    "  \"placeName\": \"四川甘孜州泸定县\",\n"
    "  \"shockTime\": 1704081600000,\n"
    "  \"magnitude\": 5.2,\n"
    "  \"latitude\": 29.6,\n"
    "  \"longitude\": 102.1,\n"
    "  \"depth\": 10,\n"
    "  \"epiIntensity\": 6.5,\n"
    "  \"organization\": \"自定义预警\"\n"
    "}");

const QString kNestedExample = QStringLiteral(
    "{\n"
    "  \"Data\": {\n"
    "    \"id\": \"custom-20240101-0001\",\n"
    "    \"originTime\": \"2024-01-01 12:00:00\",\n"
    "    \"placeName\": \"云南大理州漾濞县\",\n"
    "    \"magnitude\": 4.8,\n"
    "    \"latitude\": 25.6,\n"
    "    \"longitude\": 99.9,\n"
    "    \"depth\": 12,\n"
    "    \"reportNum\": 2,\n"
    "    \"source\": {\"name\": \"自定义地震预警\"}\n"
    "  }\n"
    "}");

// A fixed height and no wrapping keep the JSON layout intact, so long lines scroll rather than
// reflow.
QPlainTextEdit* example_box(QWidget* parent, const QString& text) {
    auto* box = new QPlainTextEdit(text, parent);
    box->setReadOnly(true);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setFixedHeight(150);
    return box;
}

// A custom source must be a WebSocket or HTTP address, in any letter case, without blanks.
bool acceptable_custom_url(const QString& url) {
    const QString lower = url.toLower();
    const bool scheme =
        lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://")) ||
        lower.startsWith(QLatin1String("ws://")) || lower.startsWith(QLatin1String("wss://"));
    return scheme && !url.contains(QRegularExpression(QStringLiteral("\\s")));
}

}  // namespace

AdvancedPage::AdvancedPage(SettingsWindow& window, QWidget* parent)
    : SettingsPage(window, SettingsWindow::kAdvanced, parent) {
    // ---- place names
    QFrame* place_card = add_card(QStringLiteral("地名处理"));
    place_fix_ = make_radio(QStringLiteral("地名修正"), QStringLiteral("place_names"),
                            QStringLiteral("fix"));
    translate_ = make_radio(QStringLiteral("百度翻译"), QStringLiteral("place_names"),
                            QStringLiteral("baidu"));
    // The button group makes the two place-name choices exclusive.
    auto* place_group = new QButtonGroup(this);
    place_group->addButton(place_fix_);
    place_group->addButton(translate_);
    card_layout(place_card)->addLayout(make_row({place_fix_, translate_}));
    QFormLayout* baidu = add_form(place_card);
    baidu_app_id_ = make_line(QStringLiteral("baidu_app_id"), 128);
    baidu_secret_ = make_line(QStringLiteral("baidu_secret"), 256, true);
    baidu->addRow(QStringLiteral("AppID："), baidu_app_id_);
    baidu->addRow(QStringLiteral("密钥："), baidu_secret_);

    // ---- warning flash sequence
    QFrame* flash_card = add_card(QStringLiteral("预警闪烁序列"));
    flash_enabled_ =
        make_check(QStringLiteral("启用预警闪烁序列"), QStringLiteral("alert_enabled"));
    // Turned on only after the risk notice; reported by hand.
    flash_enabled_->setProperty("untracked", true);
    card_layout(flash_card)->addWidget(flash_enabled_);
    // clicked fires only on user action, not on setChecked, so load can set the box without
    // raising the risk notice.
    connect(flash_enabled_, &QCheckBox::clicked, this, &AdvancedPage::on_flash_clicked);
    QFormLayout* flash = add_form(flash_card);
    // These ranges match the clamps in load, so a stored value outside them is pulled to the
    // nearest bound.
    flash_min_magnitude_ = make_double_spin(0.0, 10.0, 0.1, 1, QStringLiteral("min_magnitude"));
    flash_interval_ =
        make_spin(50, 2000, 50, QStringLiteral("flash_interval_ms"), QStringLiteral(" ms"));
    flash_colour_ = new ColourField(QStringLiteral("flash_color"), QStringLiteral("#FF0000"), this);
    // Colour changes mark the page as edited, like the other controls do.
    connect(flash_colour_, &ColourField::colour_changed, this, &SettingsPage::edited);
    flash->addRow(QStringLiteral("最低震级："), flash_min_magnitude_);
    flash->addRow(QStringLiteral("闪烁间隔："), flash_interval_);
    flash->addRow(QStringLiteral("闪烁颜色："), flash_colour_);
    QPushButton* simulate_button = make_button(QStringLiteral("模拟预警"));
    simulate_button->setObjectName(QStringLiteral("simulateWarning"));
    card_layout(flash_card)->addLayout(make_row({simulate_button}));
    connect(simulate_button, &QPushButton::clicked, this, &AdvancedPage::simulate);

    // ---- logging
    QFrame* log_card = add_card(QStringLiteral("日志"));
    log_to_file_ = make_check(QStringLiteral("写入日志文件"), QStringLiteral("output_to_file"));
    log_clear_ =
        make_check(QStringLiteral("启动时清空日志"), QStringLiteral("clear_log_on_startup"));
    log_split_ = make_check(QStringLiteral("按日期分割日志"), QStringLiteral("split_by_date"));
    for (QCheckBox* box : {log_to_file_, log_clear_, log_split_}) {
        card_layout(log_card)->addWidget(box);
    }
    QFormLayout* log_form = add_form(log_card);
    log_size_ = make_spin(1, 1000, 1, QStringLiteral("max_log_size"), QStringLiteral(" MB"));
    log_form->addRow(QStringLiteral("日志大小上限："), log_size_);

    // ---- custom source
    QFrame* custom_card = add_card(QStringLiteral("自定义数据源"));
    QFormLayout* custom = add_form(custom_card);
    custom_url_ = make_line(QStringLiteral("custom_data_source_url"), 2048);
    custom_url_->setPlaceholderText(QStringLiteral("ws://、wss://、http:// 或 https:// 地址"));
    custom->addRow(QStringLiteral("URL："), custom_url_);
    custom_insecure_ = make_check(QStringLiteral("跳过证书校验（不安全）"),
                                  QStringLiteral("custom_data_source_insecure_ssl"));
    custom->addRow(QString(), custom_insecure_);
    // The poll interval is held in http_poll_intervals under CUSTOM_HTTP_POLL_KEY, and load and
    // store_checked read and write it there.
    custom_poll_ = make_spin(1, 86400, 1, QStringLiteral("poll:") + CUSTOM_HTTP_POLL_KEY,
                             QStringLiteral(" 秒"));
    custom->addRow(QStringLiteral("HTTP 轮询间隔："), custom_poll_);
    // Shows "not configured" until refresh_custom_status sets the text.
    custom_status_ = new QLabel(QStringLiteral("状态：未配置"), this);
    custom_status_->setObjectName(QStringLiteral("customSourceStatus"));
    custom->addRow(QString(), custom_status_);
    add_hint(custom_card, QStringLiteral("示例一（平铺）："));
    card_layout(custom_card)->addWidget(example_box(this, kFlatExample));
    add_hint(custom_card, QStringLiteral("示例二（Data 嵌套）："));
    card_layout(custom_card)->addWidget(example_box(this, kNestedExample));
    content()->addStretch(1);
}

void AdvancedPage::on_flash_clicked(bool checked) {
    // Only turning the box on asks for confirmation; turning it off reports the edit at once.
    if (checked) {
        std::unique_ptr<QMessageBox> box = styled_message_box(&window_);
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle(QStringLiteral("功能风险提示"));
        box->setText(QStringLiteral("在开启本功能前，请阅读以下说明。"));
        box->setInformativeText(
            QStringLiteral("启用后，满足震级与烈度条件的地震预警将先展示带安全提示的全文，"
                           "滚动完成后切回纯预警条文；日台类数据源不进入本序列。"));
        QPushButton* go =
            box->addButton(QStringLiteral("我已知晓并继续开启"), QMessageBox::AcceptRole);
        QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
        // Cancel is both the default and the escape button, so Enter, Esc or closing the box leave
        // the feature off.
        box->setDefaultButton(cancel);
        box->setEscapeButton(cancel);
        box->exec();
        // Any answer but the continue button undoes the tick and reports no edit.
        if (box->clickedButton() != go) {
            // setChecked does not click, so the notice is not raised again.
            flash_enabled_->setChecked(false);
            return;
        }
    }
    Q_EMIT edited();
}

void AdvancedPage::load(const ConfigData& config) {
    const TranslationConfig& t = config.translation_config;
    // The two radio buttons always take opposite states from the one enabled flag.
    translate_->setChecked(t.enabled);
    place_fix_->setChecked(!t.enabled);
    baidu_app_id_->setText(t.baidu_app_id);
    baidu_secret_->setText(t.baidu_secret);

    const AlertConfig& a = config.alert_config;
    flash_enabled_->setChecked(a.enabled);
    // Values are clamped to the control ranges, and an empty colour falls back to the default red.
    flash_min_magnitude_->setValue(std::clamp(a.min_magnitude, 0.0, 10.0));
    flash_interval_->setValue(std::clamp(a.flash_interval_ms, 50, 2000));
    flash_colour_->set_colour(a.flash_color.isEmpty() ? QStringLiteral("#FF0000") : a.flash_color);

    const LogConfig& l = config.log_config;
    log_to_file_->setChecked(l.output_to_file);
    log_clear_->setChecked(l.clear_log_on_startup);
    log_split_->setChecked(l.split_by_date);
    log_size_->setValue(std::clamp(l.max_log_size, 1, 1000));

    custom_url_->setText(config.custom_data_source_url);
    custom_insecure_->setChecked(config.custom_data_source_insecure_ssl);
    // A missing or non-positive poll interval shows as 1 second.
    custom_poll_->setValue(std::max(1, config.http_poll_intervals.value(CUSTOM_HTTP_POLL_KEY, 1)));
}

// Writes the controls exactly as store_checked does and discards its refusal report.
void AdvancedPage::store(ConfigData& config) {
    (void)store_checked(config);
}

// Copies the four flash controls as they stand.
void AdvancedPage::store_alert(AlertConfig& alert) const {
    alert.enabled = flash_enabled_->isChecked();
    alert.min_magnitude = flash_min_magnitude_->value();
    alert.flash_interval_ms = flash_interval_->value();
    alert.flash_color = flash_colour_->colour();
}

AdvancedPage::Outcome AdvancedPage::store_checked(ConfigData& config) {
    Outcome out;
    TranslationConfig& t = config.translation_config;
    // The credentials are trimmed and kept even when translation stays off.
    t.baidu_app_id = baidu_app_id_->text().trimmed();
    t.baidu_secret = baidu_secret_->text().trimmed();
    const bool wants_translation = translate_->isChecked();
    const bool credentials = !t.baidu_app_id.isEmpty() && !t.baidu_secret.isEmpty();
    // Translation is enabled only when chosen and both credentials are present; otherwise
    // use_place_name_fix is set. Choosing translation without credentials is flagged and logged.
    t.enabled = wants_translation && credentials;
    t.use_place_name_fix = !t.enabled;
    out.translation_refused = wants_translation && !credentials;
    if (out.translation_refused) {
        get_logger().warning(QStringLiteral("启用百度翻译需要 AppID 与密钥，翻译功能将保持禁用"));
    }

    store_alert(config.alert_config);

    LogConfig log;
    log.output_to_file = log_to_file_->isChecked();
    log.clear_log_on_startup = log_clear_->isChecked();
    log.split_by_date = log_split_->isChecked();
    log.max_log_size = log_size_->value();
    // The log settings are replaced as a whole, and only when they validate; otherwise the
    // previous ones stay and log_refused is set.
    if (log.validate()) {
        config.log_config = log;
    } else {
        out.log_refused = true;
    }

    const QString url = custom_url_->text().trimmed();
    // An empty URL clears the source, while a malformed one keeps the previous URL and sets
    // url_refused. The insecure flag and the poll interval are stored in every case.
    if (url.isEmpty() || acceptable_custom_url(url)) {
        config.custom_data_source_url = url;
    } else {
        out.url_refused = true;
        get_logger().warning(QStringLiteral("自定义数据源 URL 格式不正确，已保留原 URL"));
    }
    config.custom_data_source_insecure_ssl = custom_insecure_->isChecked();
    config.http_poll_intervals.set(CUSTOM_HTTP_POLL_KEY, std::max(1, custom_poll_->value()));
    return out;
}

QString AdvancedPage::custom_status_text() const {
    return custom_status_->text();
}

void AdvancedPage::refresh_custom_status() {
    // Reads the saved URL, so text typed but not yet stored does not change the status.
    const QString url = window_.config().custom_data_source_url.trimmed();
    QString text;
    if (url.isEmpty()) {
        text = QStringLiteral("状态：未配置");
    } else if (url.startsWith(QLatin1String("http"), Qt::CaseInsensitive)) {
        const QString status = window_.host().get_custom_source_status(url);
        text = status == QLatin1String("ok")      ? QStringLiteral("状态：已连接")
               : status == QLatin1String("error") ? QStringLiteral("状态：已断开")
                                                  : QStringLiteral("状态：未连接");
    } else {
        const QMap<QString, QString> states = window_.host().get_data_source_status();
        QString state = states.value(url);
        if (state.isEmpty()) {
            const QString bare = strip_trailing_slashes(url);
            for (auto it = states.begin(); it != states.end(); ++it) {
                if (strip_trailing_slashes(it.key()) == bare) {
                    state = it.value();
                    break;
                }
            }
        }
        // Unknown or missing states show as not connected.
        text = state == QLatin1String("connected")      ? QStringLiteral("状态：已连接")
               : state == QLatin1String("connecting")   ? QStringLiteral("状态：重连中")
               : state == QLatin1String("disconnected") ? QStringLiteral("状态：已断开")
                                                        : QStringLiteral("状态：未连接");
    }
    custom_status_->setText(text);
}

void AdvancedPage::simulate() {
    // The simulation uses the alert and audio controls as they stand, in memory only.
    Config& config = window_.config();
    store_alert(config.alert_config);
    // The audio page may be absent, and then only the alert controls are applied.
    if (SettingsPage* audio = window_.page(SettingsWindow::kAudio)) {
        audio->store(config);
    }
    const bool started =
        window_.host().trigger_alert_simulation(QStringLiteral("测试地点"), 5.0, 7.0);
    QString text;
    if (started) {
        text = QStringLiteral("已触发模拟预警（测试地点，M5.0，烈度 7.0）。");
    } else if (!config.alert_config.enabled) {
        text = QStringLiteral("预警闪烁序列未启用，仅尝试播放了提示音或语音。");
    } else if (config.alert_config.min_magnitude > 5.0) {
        text = QStringLiteral("最低震级（%1）高于模拟震级 5.0，未触发预警序列。")
                   .arg(config.alert_config.min_magnitude, 0, 'f', 1);
    } else {
        text = QStringLiteral("预警序列正在运行，请稍后再试。");
    }
    show_info(&window_, QStringLiteral("模拟预警"), text);
}

}  // namespace lumaris
