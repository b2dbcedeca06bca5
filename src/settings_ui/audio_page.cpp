/*
 * Builds the audio settings page: a choice between WAV prompts and text-to-speech with per-tier
 * switches, one file-and-repeat row per sound tier, and speech rate, repeat, policy and cooldown
 * controls. load() fills these from AlertConfig and store() writes them back, with path_field and
 * repeat_field mapping each SoundRow's tier name to its AlertConfig members. Test buttons either
 * save the audio scope quietly through the window or copy the page's unsaved values into a private
 * ConfigData, then pass that copy to a settings_services() entry on a background task through
 * run_background. A separate button saves only the audio scope.
 */
#include "base/logger.h"
#include "base/paths.h"
#include "config/config.h"
#include "display/theme.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <memory>

namespace lumaris {

namespace {

struct PolicyChoice {
    const char* key;
    const char* label;
};
// The key is what store() writes to tts_repeat_policy; the first entry is the fallback in load().
constexpr PolicyChoice kPolicies[] = {
    {"smart", "智能（首报/变化）"},
    {"first_only", "仅首报"},
    {"always", "每次更新"},
};

template <class Alert>
auto& path_field(Alert& a, const QString& tier) {
    if (tier == QLatin1String("felt")) {
        return a.felt_sound_path;
    }
    if (tier == QLatin1String("critical")) {
        return a.critical_sound_path;
    }
    if (tier == QLatin1String("nhk")) {
        return a.nhk_news_bell_path;
    }
    return a.jma_eew_alert_sound_path;
}

template <class Alert>
auto& repeat_field(Alert& a, const QString& tier) {
    if (tier == QLatin1String("felt")) {
        return a.felt_sound_repeat;
    }
    if (tier == QLatin1String("critical")) {
        return a.critical_sound_repeat;
    }
    if (tier == QLatin1String("nhk")) {
        return a.nhk_news_bell_repeat;
    }
    return a.jma_eew_alert_sound_repeat;
}

}  // namespace

AudioPage::AudioPage(SettingsWindow& window, QWidget* parent)
    : SettingsPage(window, SettingsWindow::kAudio, parent) {
    // ---- feedback mode and switches
    QFrame* mode_card = add_card(QStringLiteral("预警提示方式"));
    sound_mode_ = make_radio(QStringLiteral("预设提示音（WAV）"),
                             QStringLiteral("alert_feedback_mode"), QStringLiteral("sound"));
    tts_mode_ = make_radio(QStringLiteral("语音播报（TTS / Windows SAPI）"),
                           QStringLiteral("alert_feedback_mode"), QStringLiteral("tts"));
    // The group makes the two mode radios exclusive.
    auto* mode_group = new QButtonGroup(this);
    mode_group->addButton(sound_mode_);
    mode_group->addButton(tts_mode_);
    card_layout(mode_card)->addWidget(sound_mode_);
    card_layout(mode_card)->addWidget(tts_mode_);
    // clicked is emitted only by user action, so setChecked in load() does not run on_mode_chosen
    // and stored tier switches are not overwritten.
    connect(sound_mode_, &QRadioButton::clicked, this, [this] { on_mode_chosen(false); });
    connect(tts_mode_, &QRadioButton::clicked, this, [this] { on_mode_chosen(true); });

    // Only one of the two switch panels is visible at a time; show_mode() picks it from tts_mode_.
    sound_boxes_ = new QWidget(this);
    auto* sound_layout = new QVBoxLayout(sound_boxes_);
    sound_layout->setContentsMargins(0, 0, 0, 0);
    felt_sound_ =
        make_check(QStringLiteral("有感预警提示音"), QStringLiteral("felt_sound_enabled"));
    critical_sound_ =
        make_check(QStringLiteral("强有感预警提示音"), QStringLiteral("critical_sound_enabled"));
    sound_layout->addWidget(felt_sound_);
    sound_layout->addWidget(critical_sound_);
    card_layout(mode_card)->addWidget(sound_boxes_);

    tts_boxes_ = new QWidget(this);
    auto* tts_layout = new QVBoxLayout(tts_boxes_);
    tts_layout->setContentsMargins(0, 0, 0, 0);
    eew_tts_ = make_check(QStringLiteral("地震预警播报（有感与强有感）"),
                          QStringLiteral("felt_tts_enabled"));
    report_tts_ = make_check(QStringLiteral("地震速报播报"), QStringLiteral("report_tts_enabled"));
    weather_tts_ =
        make_check(QStringLiteral("气象预警播报"), QStringLiteral("weather_tts_enabled"));
    tsunami_tts_ =
        make_check(QStringLiteral("海啸预警播报"), QStringLiteral("tsunami_tts_enabled"));
    for (QCheckBox* box : {eew_tts_, report_tts_, weather_tts_, tsunami_tts_}) {
        tts_layout->addWidget(box);
    }
    card_layout(mode_card)->addWidget(tts_boxes_);

    // These two switches stay visible in either mode.
    nhk_ = make_check(QStringLiteral("NHK 新闻提示音（日本震度 6 弱以上地震情报）"),
                      QStringLiteral("nhk_news_bell_enabled"));
    jma_alert_ = make_check(QStringLiteral("JMA 紧急地震速报警报音"),
                            QStringLiteral("jma_eew_alert_sound_enabled"));
    card_layout(mode_card)->addWidget(nhk_);
    card_layout(mode_card)->addWidget(jma_alert_);

    // ---- sound files
    QFrame* files_card = add_card(QStringLiteral("提示音文件"));
    add_hint(files_card, QStringLiteral("留空使用内置提示音；重复次数 1–10。"));
    QFormLayout* files = add_form(files_card);
    // Four rows are added below; the button lambdas reach them by index, so a reallocation of
    // rows_ leaves no stale reference behind.
    rows_.reserve(4);
    add_sound_row(files, QStringLiteral("felt"), QStringLiteral("有感预警提示音"),
                  QStringLiteral("felt_sound"), QStringLiteral("media/eewalert.wav"));
    add_sound_row(files, QStringLiteral("critical"), QStringLiteral("强有感预警提示音"),
                  QStringLiteral("critical_sound"), QStringLiteral("media/eewcritical.wav"));
    add_sound_row(files, QStringLiteral("nhk"), QStringLiteral("NHK 新闻提示音"),
                  QStringLiteral("nhk_news_bell"), QStringLiteral("media/NHK一級ニュースベル.wav"));
    add_sound_row(files, QStringLiteral("jma_eew_alert"), QStringLiteral("JMA 紧急地震速报警报音"),
                  QStringLiteral("jma_eew_alert_sound"),
                  QStringLiteral("media/NHK緊急地震速報の音.wav"));

    // ---- speech
    QFrame* speech_card = add_card(QStringLiteral("语音播报"));
    QFormLayout* speech = add_form(speech_card);
    tts_rate_ = make_spin(80, 300, 10, QStringLiteral("tts_rate"), QStringLiteral(" 字/分钟"));
    speech->addRow(QStringLiteral("语速："), tts_rate_);
    // Each call makes a 1–10 repeat spin with its own test button; kind and label are copied into
    // the lambda so each button tests its own kind of speech.
    auto repeat_row = [this, speech](const QString& title, const QString& key, const QString& kind,
                                     const QString& label) {
        QSpinBox* spin = make_spin(1, 10, 1, key, QStringLiteral(" 次"));
        QPushButton* test = make_button(QStringLiteral("测试"));
        test->setObjectName(QStringLiteral("testTts_") + kind);
        connect(test, &QPushButton::clicked, this,
                [this, kind, label] { test_speech(kind, label); });
        speech->addRow(title, make_row({spin, test}));
        return spin;
    };
    eew_tts_repeat_ = repeat_row(QStringLiteral("预警重复："), QStringLiteral("felt_tts_repeat"),
                                 QStringLiteral("warning"), QStringLiteral("预警"));
    report_tts_repeat_ =
        repeat_row(QStringLiteral("速报重复："), QStringLiteral("report_tts_repeat"),
                   QStringLiteral("report"), QStringLiteral("速报"));
    weather_tts_repeat_ =
        repeat_row(QStringLiteral("气象重复："), QStringLiteral("weather_tts_repeat"),
                   QStringLiteral("weather"), QStringLiteral("气象"));
    tsunami_tts_repeat_ =
        repeat_row(QStringLiteral("海啸重复："), QStringLiteral("tsunami_tts_repeat"),
                   QStringLiteral("tsunami"), QStringLiteral("海啸"));
    policy_ = make_combo(QStringLiteral("tts_repeat_policy"));
    for (const PolicyChoice& p : kPolicies) {
        policy_->addItem(QString::fromUtf8(p.label), QString::fromLatin1(p.key));
    }
    speech->addRow(QStringLiteral("重复策略："), policy_);
    cooldown_ = make_spin(0, 600, 5, QStringLiteral("tts_cooldown_seconds"), QStringLiteral(" 秒"));
    speech->addRow(QStringLiteral("最短间隔："), cooldown_);

    QPushButton* save = make_button(QStringLiteral("保存音频设置"), true);
    save->setObjectName(QStringLiteral("saveAudio"));
    content()->addLayout(make_row({save}));
    connect(save, &QPushButton::clicked, this,
            [this] { window_.save_scopes(SettingsWindow::kSaveAudio); });
    content()->addStretch(1);
}

void AudioPage::add_sound_row(QFormLayout* form, const QString& tier, const QString& title,
                              const QString& key_prefix, const QString& builtin) {
    SoundRow row;
    row.tier = tier;
    row.title = title;
    row.builtin = builtin;
    // Object names follow the key prefix, e.g. felt_sound_path here and felt_sound_repeat for the
    // spin.
    row.path = make_line(key_prefix + QStringLiteral("_path"), 1000);
    row.path->setPlaceholderText(QStringLiteral("内置提示音"));
    row.repeat = make_spin(1, 10, 1, key_prefix + QStringLiteral("_repeat"), QStringLiteral(" 次"));
    QPushButton* choose = make_button(QStringLiteral("选择…"));
    QPushButton* test = make_button(QStringLiteral("测试"));
    test->setObjectName(QStringLiteral("testSound_") + tier);
    // The row's position in rows_ is taken before push_back and looked up again at click time.
    const std::size_t index = rows_.size();
    // rows_ gets a copy of the row; the widget pointers in it are shared with the local copy used
    // for the layout below.
    rows_.push_back(row);
    connect(choose, &QPushButton::clicked, this, [this, index] { choose_file(rows_[index]); });
    connect(test, &QPushButton::clicked, this, [this, index] { test_sound(rows_[index]); });
    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    line->addWidget(row.path, 1);
    line->addWidget(choose);
    form->addRow(title + QStringLiteral("："), line);
    form->addRow(QString(), make_row({row.repeat, test}));
}

void AudioPage::choose_file(SoundRow& row) {
    const QString current = row.path->text().trimmed();
    // The chooser starts in the folder of the current file; for an empty path or a folder that
    // does not exist it starts in the folder of the row's built-in sound, resolved through
    // get_resource_path.
    QString start = QFileInfo(current).absolutePath();
    if (current.isEmpty() || !QFileInfo(start).isDir()) {
        start = QFileInfo(get_resource_path(row.builtin)).absolutePath();
    }
    const QString file =
        QFileDialog::getOpenFileName(&window_, QStringLiteral("选择") + row.title, start,
                                     QStringLiteral("音频文件 (*.wav *.mp3);;所有文件 (*.*)"));
    // Cancelling the dialog leaves the path unchanged.
    if (!file.isEmpty()) {
        row.path->setText(file);
    }
}

void AudioPage::test_sound(const SoundRow& row) {
    // The copy is held by shared_ptr, so the background task keeps it alive after this call
    // returns.
    auto config = std::make_shared<ConfigData>(window_.config());
    if (row.tier == QLatin1String("jma_eew_alert")) {
        // Played as the row stands, without saving.
        store(*config);
    } else {
        // Other tiers play from the saved config: the audio scope is saved quietly first and the
        // test is dropped if that save fails.
        if (!window_.save_scopes(SettingsWindow::kSaveAudio, SettingsWindow::SaveMode::Quiet)) {
            return;
        }
        *config = window_.config();
    }
    const QString tier = row.tier;
    // The result is ignored; the task returns true even when no play_test_sound service is set.
    window_.run_background<bool>(
        [config, tier] {
            const auto& play = settings_services().play_test_sound;
            if (play) {
                play(*config, tier);
            }
            return true;
        },
        [](const bool&) {});
}

void AudioPage::test_speech(const QString& kind, const QString& label) {
    // Speech is always tested from the saved config, so a failed quiet save cancels the test.
    if (!window_.save_scopes(SettingsWindow::kSaveAudio, SettingsWindow::SaveMode::Quiet)) {
        return;
    }
    auto config = std::make_shared<ConfigData>(window_.config());
    // The finish callback captures the window pointer and label rather than this page.
    SettingsWindow* window = &window_;
    window_.run_background<bool>(
        [config, kind] {
            const auto& speak = settings_services().test_tts;
            // False both when no test_tts service is set and when the service reports nothing
            // spoken.
            return speak ? speak(*config, kind) : false;
        },
        [window, label](const bool& spoken) {
            // A false result shows a notice naming the kind by its label.
            if (!spoken) {
                show_info(window, QStringLiteral("测试朗读"),
                          QStringLiteral("暂无%1样例，请稍后再试。").arg(label));
            }
        });
}

void AudioPage::on_mode_chosen(bool tts) {
    // A mode picked by hand turns its own early-warning tiers on and the other mode's off.
    felt_sound_->setChecked(!tts);
    critical_sound_->setChecked(!tts);
    // Only the early-warning speech switch follows the mode; report, weather and tsunami speech
    // keep their state.
    eew_tts_->setChecked(tts);
    show_mode();
}

void AudioPage::show_mode() {
    // Called after any mode change; it reads the radio state rather than a parameter.
    const bool tts = tts_mode_->isChecked();
    sound_boxes_->setVisible(!tts);
    tts_boxes_->setVisible(tts);
}

void AudioPage::load(const ConfigData& config) {
    const AlertConfig& a = config.alert_config;
    // The mode is compared after trimming and lower-casing, so any casing of tts selects speech
    // and any other value, empty included, selects WAV prompts.
    const bool tts = a.alert_feedback_mode.trimmed().toLower() == QLatin1String("tts");
    tts_mode_->setChecked(tts);
    sound_mode_->setChecked(!tts);
    felt_sound_->setChecked(a.felt_sound_enabled);
    critical_sound_->setChecked(a.critical_sound_enabled);
    // One box stands for both felt and critical speech: it is checked if either is enabled, and
    // store() writes its state to both.
    eew_tts_->setChecked(a.felt_tts_enabled || a.critical_tts_enabled);
    report_tts_->setChecked(a.report_tts_enabled);
    weather_tts_->setChecked(a.weather_tts_enabled);
    tsunami_tts_->setChecked(a.tsunami_tts_enabled);
    nhk_->setChecked(a.nhk_news_bell_enabled);
    jma_alert_->setChecked(a.jma_eew_alert_sound_enabled);
    for (SoundRow& row : rows_) {
        row.path->setText(path_field(a, row.tier));
        // Stored repeat counts are clamped to the spin's 1–10 range, so 0 shows as 1.
        row.repeat->setValue(std::clamp(repeat_field(a, row.tier), 1, 10));
    }
    tts_rate_->setValue(std::clamp(a.tts_rate, 80, 300));
    eew_tts_repeat_->setValue(std::clamp(a.felt_tts_repeat, 1, 10));
    report_tts_repeat_->setValue(std::clamp(a.report_tts_repeat, 1, 10));
    weather_tts_repeat_->setValue(std::clamp(a.weather_tts_repeat, 1, 10));
    tsunami_tts_repeat_->setValue(std::clamp(a.tsunami_tts_repeat, 1, 10));
    // An unknown policy falls back to the first entry, smart.
    if (!select_data(policy_, a.tts_repeat_policy)) {
        policy_->setCurrentIndex(0);
    }
    cooldown_->setValue(std::clamp(a.tts_cooldown_seconds, 0, 600));
    // Visibility is refreshed here because the setChecked calls above do not pass through
    // on_mode_chosen.
    show_mode();
}

void AudioPage::store(ConfigData& config) {
    AlertConfig& a = config.alert_config;
    a.alert_feedback_mode =
        tts_mode_->isChecked() ? QStringLiteral("tts") : QStringLiteral("sound");
    a.felt_sound_enabled = felt_sound_->isChecked();
    a.critical_sound_enabled = critical_sound_->isChecked();
    a.felt_tts_enabled = eew_tts_->isChecked();
    // Critical speech takes the same box as felt speech.
    a.critical_tts_enabled = eew_tts_->isChecked();
    a.report_tts_enabled = report_tts_->isChecked();
    a.weather_tts_enabled = weather_tts_->isChecked();
    a.tsunami_tts_enabled = tsunami_tts_->isChecked();
    a.nhk_news_bell_enabled = nhk_->isChecked();
    a.jma_eew_alert_sound_enabled = jma_alert_->isChecked();
    for (const SoundRow& row : rows_) {
        // Paths are trimmed; an empty path is stored empty, which the card's hint ties to the
        // built-in sound.
        path_field(a, row.tier) = row.path->text().trimmed();
        repeat_field(a, row.tier) = std::clamp(row.repeat->value(), 1, 10);
    }
    a.tts_rate = tts_rate_->value();
    a.felt_tts_repeat = eew_tts_repeat_->value();
    // Critical speech repeats as often as felt speech, from the same spin.
    a.critical_tts_repeat = eew_tts_repeat_->value();
    a.report_tts_repeat = report_tts_repeat_->value();
    a.weather_tts_repeat = weather_tts_repeat_->value();
    a.tsunami_tts_repeat = tsunami_tts_repeat_->value();
    a.tts_repeat_policy = policy_->currentData().toString();
    a.tts_cooldown_seconds = cooldown_->value();
}

}  // namespace lumaris
