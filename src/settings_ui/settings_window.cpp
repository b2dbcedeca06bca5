/*
 * Runs the settings dialog. It builds a tab frame with one empty container per tab, creates the
 * appearance page at once and the other pages either in the constructor or after the first paint
 * or the first tab switch, and fills every page from the shared configuration under a fill guard
 * so that loading is not counted as an edit. Edited tabs are tracked as bits in `dirty_`. A save
 * copies the chosen pages into the live configuration, applies the source exclusion rules, writes
 * the file and rolls memory back if the write fails, then notifies listeners. Two repeating timers
 * refresh status only while the window is shown on the sources, status or advanced tab, and a
 * single-shot timer drives auto-save.
 */
#include "settings_ui/settings_window.h"

#include "base/logger.h"
#include "config/config.h"
#include "config/performance_presets.h"
#include "config/source_catalog.h"
#include "display/theme.h"
#include "display/window_utils.h"
#include "settings_ui/login_panels.h"
#include "settings_ui/settings_pages.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace lumaris {

namespace {

// Each edit restarts this single-shot timer, so an auto-save runs 800 ms after the last change
// rather than once per keystroke.
constexpr int kAutoSaveDelayMs = 800;
// Shared by both status timers, which refresh the visible tab every two seconds.
constexpr int kStatusIntervalMs = 2000;

// Indexed by tab number, so the order must match the tab constants; build_frame adds one tab per
// entry up to kTabCount.
const char* const kTabTitles[] = {"外观", "显示", "音频", "数据源", "数据源状态", "高级", "关于"};

const QString kSavedText = QStringLiteral("设置已保存。\n设置已立即生效，无需重启程序。");
const QString kSaveFailedText = QStringLiteral("配置保存失败，请检查磁盘权限后重试。");

}  // namespace

SettingsWindow::SettingsWindow(Config& config, std::unique_ptr<SettingsHost> host, QWidget* parent,
                               bool defer_secondary_tabs)
    : QDialog(parent), config_(config), host_(std::move(host)), defer_(defer_secondary_tabs) {
    // The elapsed time is reported in milliseconds by first_painted and secondary_tabs_completed.
    since_creation_.start();
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("设置"));
    setModal(false);
    // Closing this window never ends the program; only the bar's own shutdown does.
    setAttribute(Qt::WA_QuitOnClose, false);
    apply_settings_palette(this);
    setStyleSheet(settings_window_stylesheet());

    auto_save_timer_ = new QTimer(this);
    auto_save_timer_->setSingleShot(true);
    auto_save_timer_->setInterval(kAutoSaveDelayMs);
    connect(auto_save_timer_, &QTimer::timeout, this, &SettingsWindow::on_auto_save_timeout);
    status_timer_ = new QTimer(this);
    status_timer_->setInterval(kStatusIntervalMs);
    // Refreshes only the current page; update_timers keeps this timer running only on the sources
    // and status tabs.
    connect(status_timer_, &QTimer::timeout, this, [this] {
        const int tab = tabs_->currentIndex();
        if (page(tab) != nullptr) {
            page(tab)->refresh_status();
        }
    });
    custom_status_timer_ = new QTimer(this);
    custom_status_timer_->setInterval(kStatusIntervalMs);
    connect(custom_status_timer_, &QTimer::timeout, this, [this] {
        // page() is null until the advanced page has been built, and the check skips the refresh
        // in that case.
        if (auto* advanced = static_cast<AdvancedPage*>(page(kAdvanced))) {
            advanced->refresh_custom_status();
        }
    });

    // build_frame must come first, because pages are created inside the containers it makes.
    build_frame();
    build_page(kAppearance);
    // With deferral on, the remaining pages are built later, by on_first_paint or by switching to
    // any tab other than appearance.
    if (!defer_) {
        complete_secondary_tabs();
    }

    // Geometry: 460 to 520 wide (and within the screen), at most 800 high.
    const QRect area = available_geometry_for(parent != nullptr ? parent : this);
    // For a 1920-wide area: max_width = min(520, 1880) = 520 and min_width = 460, so the start
    // width is clamp(500, 460, 520) = 500. For a 400-wide area: max_width = 360, min_width = 360,
    // start width 360; min_width never exceeds max_width, which std::clamp requires.
    const int max_width = std::max(200, std::min(520, area.width() - 40));
    const int min_width = std::min(460, max_width);
    setMinimumWidth(min_width);
    setMaximumWidth(max_width);
    // A 1080-high area gives min(800, 980) = 800; a 250-high area gives max(200, 150) = 200.
    const int height = std::max(200, std::min(800, area.height() - 100));
    resize(std::clamp(500, min_width, max_width), height);
}

SettingsWindow::~SettingsWindow() {
    get_logger().debug(QStringLiteral("设置窗口已销毁"));
}

void SettingsWindow::build_frame() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(true);
    tabs_->tabBar()->setExpanding(false);
    // The tab bar can paint before the dialog itself does, so eventFilter watches it for the first
    // paint too.
    tabs_->tabBar()->installEventFilter(this);
    // All tabs and titles exist immediately; each container gets a zero-margin layout that its
    // page is added to later.
    for (int tab = 0; tab < kTabCount; ++tab) {
        auto* container = new QWidget(tabs_);
        auto* box = new QVBoxLayout(container);
        box->setContentsMargins(0, 0, 0, 0);
        containers_[static_cast<std::size_t>(tab)] = container;
        tabs_->addTab(container, QString::fromUtf8(kTabTitles[tab]));
    }
    layout->addWidget(tabs_, 1);
    // Switching to any tab other than appearance builds the missing pages first, so the timer and
    // status calls below find them.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int tab) {
        if (!secondary_ready_ && tab != kAppearance) {
            complete_secondary_tabs();
        }
        update_timers();
        refresh_status_now();
    });

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("settingsBottomBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    // autoDefault is off, so Enter in a field does not press one of these buttons, which QDialog
    // would otherwise do.
    auto make = [bar](const QString& text, const QString& name) {
        auto* b = new QPushButton(text, bar);
        b->setObjectName(name);
        b->setAutoDefault(false);
        return b;
    };
    QPushButton* restore = make(QStringLiteral("恢复默认"), QStringLiteral("restoreDefaults"));
    auto_save_ = new QCheckBox(QStringLiteral("自动保存"), bar);
    auto_save_->setObjectName(QStringLiteral("auto_save_settings"));
    QPushButton* save_page = make(QStringLiteral("保存当前页"), QStringLiteral("saveCurrentPage"));
    QPushButton* save_all_button =
        make(QStringLiteral("保存全部"), QStringLiteral("primaryButton"));
    QPushButton* cancel = make(QStringLiteral("取消"), QStringLiteral("cancelButton"));
    row->addWidget(restore);
    row->addWidget(auto_save_);
    row->addStretch(1);
    row->addWidget(save_page);
    row->addWidget(save_all_button);
    row->addWidget(cancel);
    layout->addWidget(bar);

    {
        // Filled from the configuration before its toggled signal is connected, so the initial
        // state does not mark a tab.
        FillGuard fill(*this);
        auto_save_->setChecked(config_.gui_config.auto_save_settings);
    }
    // The auto-save switch is itself a display setting.
    connect(auto_save_, &QCheckBox::toggled, this, [this] { mark_edited(kDisplay); });
    connect(restore, &QPushButton::clicked, this, &SettingsWindow::restore_defaults);
    connect(save_page, &QPushButton::clicked, this, &SettingsWindow::save_current_page);
    connect(save_all_button, &QPushButton::clicked, this, &SettingsWindow::save_all);
    connect(cancel, &QPushButton::clicked, this, &SettingsWindow::cancel_and_close);
}

// Idempotent: a page that already exists is kept. Any index not matched below gets the about page.
void SettingsWindow::build_page(int tab) {
    if (page(tab) != nullptr) {
        return;
    }
    QWidget* container = containers_[static_cast<std::size_t>(tab)];
    SettingsPage* p = nullptr;
    switch (tab) {
        case kAppearance:
            p = new AppearancePage(*this, container);
            break;
        case kDisplay:
            p = new DisplayPage(*this, container);
            break;
        case kAudio:
            p = new AudioPage(*this, container);
            break;
        case kSources:
            p = new SourcesPage(*this, container);
            break;
        case kStatus:
            p = new StatusPage(*this, container);
            break;
        case kAdvanced:
            p = new AdvancedPage(*this, container);
            break;
        default:
            p = new AboutPage(*this, container);
            break;
    }
    container->layout()->addWidget(p);
    pages_[static_cast<std::size_t>(tab)] = p;
    // Loading happens before watch_edits, so the values filled in are not reported as edits.
    load_page(tab);
    p->watch_edits();
}

void SettingsWindow::load_page(int tab) {
    if (SettingsPage* p = page(tab)) {
        // While the guard is alive, filling() makes mark_edited ignore every change the load
        // makes.
        FillGuard fill(*this);
        p->load(config_);
    }
}

void SettingsWindow::complete_secondary_tabs() {
    if (secondary_ready_) {
        return;
    }
    // The flag is set before the loop, so a nested call made while pages are being built returns
    // at once.
    secondary_ready_ = true;
    // Painting is paused while the remaining pages are built, so they appear in a single repaint.
    setUpdatesEnabled(false);
    for (int tab = kDisplay; tab < kTabCount; ++tab) {
        build_page(tab);
    }
    setUpdatesEnabled(true);
    const qint64 ms = since_creation_.elapsed();
    get_logger().debug(QStringLiteral("设置窗口全部页签就绪，用时 %1 ms").arg(ms));
    // The timers could not start earlier because update_timers requires secondary_ready_.
    update_timers();
    Q_EMIT secondary_tabs_completed(ms);
}

// Reloads every built page from the configuration (load_page skips pages not yet built), resets
// the auto-save switch, clears every dirty bit and drops any pending auto-save.
void SettingsWindow::_reload_controls_from_config() {
    for (int tab = 0; tab < kTabCount; ++tab) {
        load_page(tab);
    }
    FillGuard fill(*this);
    auto_save_->setChecked(config_.gui_config.auto_save_settings);
    dirty_ = 0;
    auto_save_timer_->stop();
}

// ---------------------------------------------------------------- painting and geometry

bool SettingsWindow::event(QEvent* event) {
    if (event->type() == QEvent::Paint && !painted_) {
        on_first_paint();
    }
    return QDialog::event(event);
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && !painted_ && watched == tabs_->tabBar()) {
        on_first_paint();
    }
    return QDialog::eventFilter(watched, event);
}

// painted_ is set first, so later paints skip this. The build runs from a zero-delay timer, so the
// first frame is on screen before the remaining pages are built.
void SettingsWindow::on_first_paint() {
    painted_ = true;
    const qint64 ms = since_creation_.elapsed();
    get_logger().debug(QStringLiteral("设置窗口首帧已绘制，用时 %1 ms").arg(ms));
    Q_EMIT first_painted(ms);
    if (!secondary_ready_) {
        QTimer::singleShot(0, this, &SettingsWindow::complete_secondary_tabs);
    }
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placement comes before the timers, and the status is refreshed at once rather than after the
    // first two-second tick.
    place_on_parent_screen();
    update_timers();
    refresh_status_now();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    update_timers();
}

void SettingsWindow::place_on_parent_screen() {
    // Uses the parent's top-level window as the anchor; with no parent the window is placed on its
    // own screen.
    QWidget* anchor = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    const QRect area = available_geometry_for(anchor != nullptr ? anchor : this);
    // The window shrinks to fit within the area less 20 px: an 800-high window in a 600-high area
    // becomes 580.
    const int w = std::min(width(), std::max(1, area.width() - 20));
    const int h = std::min(height(), std::max(1, area.height() - 20));
    if (w != width() || h != height()) {
        resize(w, h);
    }
    QPoint top_left;
    // Centred over a visible anchor, otherwise centred in the area; either way it is then pushed
    // inside the area with a 10 px margin.
    if (anchor != nullptr && anchor->isVisible()) {
        const QPoint centre = anchor->frameGeometry().center();
        top_left = QPoint(centre.x() - width() / 2, centre.y() - height() / 2);
    } else {
        top_left = center_top_left_on_screen(width(), height(), area);
    }
    move(clamp_top_left_to_screen(top_left.x(), top_left.y(), width(), height(), area, 10));
}

// ---------------------------------------------------------------- timers and status

void SettingsWindow::update_timers() {
    // Each timer is started only when it is inactive, because QTimer::start on a running timer
    // would reset its phase at every tab switch.
    const bool shown = isVisible();
    const int tab = tabs_->currentIndex();
    const bool status = shown && secondary_ready_ && (tab == kSources || tab == kStatus);
    const bool custom = shown && secondary_ready_ && tab == kAdvanced;
    if (status && !status_timer_->isActive()) {
        status_timer_->start();
    } else if (!status) {
        status_timer_->stop();
    }
    if (custom && !custom_status_timer_->isActive()) {
        custom_status_timer_->start();
    } else if (!custom) {
        custom_status_timer_->stop();
    }
}

bool SettingsWindow::status_timer_active() const {
    return status_timer_->isActive();
}

bool SettingsWindow::custom_status_timer_active() const {
    return custom_status_timer_->isActive();
}

// Gives the current tab fresh status immediately, without waiting up to two seconds for a timer
// tick.
void SettingsWindow::refresh_status_now() {
    if (!isVisible()) {
        return;
    }
    const int tab = tabs_->currentIndex();
    if (tab == kSources || tab == kStatus) {
        if (page(tab) != nullptr) {
            page(tab)->refresh_status();
        }
    } else if (tab == kAdvanced) {
        if (auto* advanced = static_cast<AdvancedPage*>(page(kAdvanced))) {
            advanced->refresh_custom_status();
        }
    }
}

// ---------------------------------------------------------------- edits

void SettingsWindow::mark_edited(int tab) {
    // Edits made during a fill, and tab numbers outside 0..kTabCount-1, are ignored.
    if (filling() || tab < 0 || tab >= kTabCount) {
        return;
    }
    // One bit per tab: tab 2 sets bit value 4, and marking it again changes nothing.
    dirty_ |= 1u << tab;
    // Each edit restarts the 800 ms delay. With auto-save off, any pending auto-save is cancelled.
    if (auto_save_->isChecked()) {
        auto_save_timer_->start();
    } else {
        auto_save_timer_->stop();
    }
}

// Tabs with scope 0 (the status tab, the about tab) hold nothing to save, which save_current_page
// reports to the user.
unsigned SettingsWindow::scopes_of_tab(int tab) const {
    switch (tab) {
        case kAppearance:
        case kDisplay:
            return kSaveVisual;
        case kAudio:
            return kSaveAudio;
        case kSources:
            return kSaveSources;
        case kAdvanced:
            return kSaveAdvanced;
        default:
            return 0;
    }
}

// The sources bit is always included because save_scopes stores the sources page on every save.
// For example, kSaveAudio gives the sources and audio bits.
unsigned SettingsWindow::tabs_of_scopes(unsigned scopes) {
    unsigned tabs = 1u << kSources;  // every save copies the data sources
    if (scopes & kSaveVisual) {
        tabs |= (1u << kAppearance) | (1u << kDisplay);
    }
    if (scopes & kSaveAudio) {
        tabs |= 1u << kAudio;
    }
    if (scopes & kSaveAdvanced) {
        tabs |= 1u << kAdvanced;
    }
    return tabs;
}

// ---------------------------------------------------------------- saving

bool SettingsWindow::save_scopes(unsigned scopes, SaveMode mode) {
    // Quiet and Auto saves show no success box.
    const bool silent = mode != SaveMode::Manual;
    // Every store below dereferences page(), so all pages must exist.
    complete_secondary_tabs();
    // Stopped so a pending auto-save does not write again just after this save.
    auto_save_timer_->stop();
    // The controls are copied over the live configuration; a failed write puts it back, so
    // that memory and file keep agreeing while the controls keep the user's edits.
    const ConfigData before = config_;
    ConfigData& c = config_;

    page(kSources)->store(c);
    if (scopes & kSaveVisual) {
        page(kAppearance)->store(c);
        page(kDisplay)->store(c);
        c.gui_config.auto_save_settings = auto_save_->isChecked();
    }
    if (scopes & kSaveAudio) {
        page(kAudio)->store(c);
    }
    // All fields stay false when the advanced scope is not saved, so no advanced warning follows.
    AdvancedPage::Outcome advanced;
    if (scopes & kSaveAdvanced) {
        advanced = static_cast<AdvancedPage*>(page(kAdvanced))->store_checked(c);
    }
    // The exclusion rules and the flag sync run once on the combined result of every store. The
    // websocket URL list is rebuilt from that final state.
    enforce_weather_source_mutex(c.message_config, c.get_active_data_provider());
    enforce_jma_report_mutex(c.message_config, QStringLiteral("main"));
    c._sync_eqsc_http_from_parse_flags();
    c.gui_config.performance_mode = QStringLiteral("custom");
    c.ws_urls = c._build_ws_urls_ordered();

    if (!config_.save_config()) {
        // Only the ConfigData part of Config is assigned back. The controls and the dirty bits
        // stay as they were, so the tabs still show unsaved edits.
        static_cast<ConfigData&>(config_) = before;
        report_save_failure(mode);
        Q_EMIT save_finished(false);
        return false;
    }
    auto_save_failure_shown_ = false;
    const unsigned saved_tabs = tabs_of_scopes(scopes);
    // Only the saved tabs are cleared: saving the audio scope clears the audio and sources bits
    // and leaves a dirty display bit set.
    dirty_ &= ~saved_tabs;
    // The rules may have changed switches: the saved tabs show what was stored. Not after
    // an auto-save, which runs while the user is still typing.
    if (mode != SaveMode::Auto) {
        for (int tab = 0; tab < kTabCount; ++tab) {
            if ((saved_tabs & (1u << tab)) != 0) {
                // load_page fills under the guard, so this reload does not set dirty bits again.
                load_page(tab);
            }
        }
    }
    get_logger().info(QStringLiteral("设置已保存并通知热更新"));
    // Listeners are notified only after a successful write and reload.
    config_._notify_config_changed();
    Q_EMIT save_finished(true);

    // An auto-save runs while the user types: its refusals are only logged, and the next
    // save by hand shows them.
    const bool tell_refusals = mode != SaveMode::Auto;
    if (advanced.translation_refused && tell_refusals) {
        show_warning(this, QStringLiteral("提示"),
                     QStringLiteral("启用百度翻译需要 AppID 与密钥，翻译功能将保持禁用。"));
    }
    if (advanced.url_refused && tell_refusals) {
        show_warning(
            this, QStringLiteral("提示"),
            QStringLiteral("自定义数据源 URL 格式不正确，已保留原 URL；其余高级设置仍将保存。"));
    }
    // Only a manual save confirms success, with a note added when the log settings were not
    // written.
    if (!silent) {
        QString text = kSavedText;
        if (advanced.log_refused) {
            text += QStringLiteral("\n部分高级设置未写入（请检查日志配置）。");
        }
        show_info(this, QStringLiteral("保存成功"), text);
    }
    return true;
}

// Writes the configuration as it stands, without copying any page into it. Failure is only logged,
// and the dirty bits are left alone.
bool SettingsWindow::save_credentials() {
    if (!config_.save_config()) {
        get_logger().error(QStringLiteral("登录凭据保存失败"));
        return false;
    }
    // The data-source tab stays changed only while its controls hold something unsaved: a
    // spent login key that was its only edit is gone from the field now.
    if ((dirty_ & (1u << kSources)) != 0) {
        // Both copies leave the live configuration untouched. `shown` goes through the same store,
        // rules, sync and URL rebuild as save_scopes, so comparing the full dictionaries tells
        // whether the fields still hold anything unsaved.
        ConfigData stored = config_;
        ConfigData shown = config_;
        page(kSources)->store(shown);
        enforce_weather_source_mutex(shown.message_config, shown.get_active_data_provider());
        enforce_jma_report_mutex(shown.message_config, QStringLiteral("main"));
        shown._sync_eqsc_http_from_parse_flags();
        shown.ws_urls = shown._build_ws_urls_ordered();
        if (shown._get_full_config_dict() == stored._get_full_config_dict()) {
            dirty_ &= ~(1u << kSources);
        }
    }
    config_._notify_config_changed();
    return true;
}

// Manual and quiet failures are shown every time. An auto-save failure is shown only while
// auto_save_failure_shown_ is false, and a successful save resets that flag.
void SettingsWindow::report_save_failure(SaveMode mode) {
    get_logger().error(QStringLiteral("设置保存失败，未保存的修改保留在窗口中"));
    if (mode == SaveMode::Auto) {
        // An auto-save that fails says so once, until a save succeeds again.
        if (auto_save_failure_shown_) {
            return;
        }
        auto_save_failure_shown_ = true;
    }
    show_critical(this, QStringLiteral("保存失败"), kSaveFailedText);
}

void SettingsWindow::save_current_page() {
    const int tab = tabs_->currentIndex();
    const unsigned scopes = scopes_of_tab(tab);
    if (scopes == 0) {
        show_info(this, QStringLiteral("提示"), QStringLiteral("当前页无可保存的设置项。"));
        return;
    }
    if (tab == kAdvanced) {
        // A log configuration that fails its check blocks this tab's save.
        complete_secondary_tabs();
        // The check runs on a copy, so a refusal changes nothing; save_scopes runs store_checked
        // again on the live configuration.
        ConfigData probe = config_;
        if (static_cast<AdvancedPage*>(page(kAdvanced))->store_checked(probe).log_refused) {
            show_warning(this, QStringLiteral("提示"),
                         QStringLiteral("日志配置验证失败，请检查设置"));
            return;
        }
    }
    save_scopes(scopes);
}

void SettingsWindow::save_all() {
    save_scopes(kSaveAll);
}

// The dirty check skips a save when nothing has changed since the last one.
void SettingsWindow::on_auto_save_timeout() {
    if (is_dirty()) {
        save_scopes(kSaveAll, SaveMode::Auto);
    }
}

// Rereads the file so memory matches disk, then refills the controls and clears the dirty bits.
// close_confirmed_ makes closeEvent skip its unsaved-changes handling.
void SettingsWindow::cancel_and_close() {
    auto_save_timer_->stop();
    config_.load_config();
    _reload_controls_from_config();
    close_confirmed_ = true;
    close();
}

void SettingsWindow::restore_defaults() {
    complete_secondary_tabs();
    tabs_->setCurrentIndex(kSources);
    auto* sources = static_cast<SourcesPage*>(page(kSources));
    {
        // The default selection is filled under the guard, so it is not marked as an edit here.
        FillGuard fill(*this);
        sources->restore_default_selection();
    }
    std::unique_ptr<QMessageBox> box = styled_message_box(this);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("恢复默认"));
    box->setText(QStringLiteral("已恢复默认数据源选择（主数据源 Talvo Project），是否立即保存？"));
    QPushButton* save = box->addButton(QStringLiteral("保存"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box->setDefaultButton(save);
    box->exec();
    // Either saves only the sources scope or marks the tab explicitly, because the guard above
    // suppressed the edit.
    if (box->clickedButton() == save) {
        save_scopes(kSaveSources);
    } else {
        mark_edited(kSources);
    }
}

void SettingsWindow::apply_performance_mode() {
    complete_secondary_tabs();
    const QString mode = static_cast<DisplayPage*>(page(kDisplay))->chosen_performance_mode();
    // An empty or "custom" choice means no preset has been picked.
    if (mode.isEmpty() || mode == QLatin1String("custom")) {
        show_info(this, QStringLiteral("提示"),
                  QStringLiteral("请先选择要应用的性能模式（低、中、高或极致）。"));
        return;
    }
    if (mode == QLatin1String("extreme")) {
        const auto answer =
            show_question(this, QStringLiteral("确认"),
                          QStringLiteral("极致模式资源预算：%1。\n确定要应用极致模式吗？")
                              .arg(performance_mode_budget_hint(mode)),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            return;
        }
    }
    // The preset is applied straight to the configuration, and the reload below refills the
    // controls from it and clears the dirty bits.
    const PresetResult result = config_.apply_performance_preset(mode);
    if (!result.ok) {
        show_warning(this, QStringLiteral("提示"), result.error);
        return;
    }
    _reload_controls_from_config();
    if (!config_.save_config()) {
        // After a failed write, every tab that has a save scope is marked dirty, so the preset
        // values the controls now show count as unsaved.
        dirty_ = (1u << kAppearance) | (1u << kDisplay) | (1u << kAudio) | (1u << kSources) |
                 (1u << kAdvanced);
        show_critical(this, QStringLiteral("保存失败"), kSaveFailedText);
        return;
    }
    show_info(this, QStringLiteral("性能模式"),
              QStringLiteral("已应用%1（%2）。\n设置已立即生效，无需重启程序。")
                  .arg(performance_mode_label(mode), performance_mode_budget_hint(mode)));
}

void SettingsWindow::request_quit() {
    // Set before close() so closeEvent neither asks nor saves; the host is asked to quit
    // afterwards.
    close_confirmed_ = true;
    close();
    host_->quit_application();
}

// ---------------------------------------------------------------- closing

void SettingsWindow::reject() {
    // Escape closes like the title bar does, with the unsaved-changes rules.
    close();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Stopped so a pending auto-save cannot fire while the close is being decided.
    auto_save_timer_->stop();
    if (!close_confirmed_ && is_dirty()) {
        // With auto-save on, a close saves quietly without asking.
        if (auto_save_->isChecked()) {
            if (!save_scopes(kSaveAll, SaveMode::Quiet)) {
                // The failure was shown; keep the window so nothing is lost.
                event->ignore();
                return;
            }
        } else {
            std::unique_ptr<QMessageBox> box = styled_message_box(this);
            box->setIcon(QMessageBox::Question);
            box->setWindowTitle(QStringLiteral("提示"));
            box->setText(QStringLiteral("有未保存的设置，是否在关闭前保存？"));
            QPushButton* save = box->addButton(QStringLiteral("保存"), QMessageBox::AcceptRole);
            QPushButton* discard =
                box->addButton(QStringLiteral("不保存"), QMessageBox::DestructiveRole);
            QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
            box->setDefaultButton(save);
            box->setEscapeButton(cancel);
            box->exec();
            if (box->clickedButton() == save) {
                if (!save_scopes(kSaveAll, SaveMode::Quiet)) {
                    event->ignore();
                    return;
                }
            } else if (box->clickedButton() != discard) {
                event->ignore();
                return;
            }
        }
    }
    // Both status timers stop here because the close is now accepted.
    status_timer_->stop();
    custom_status_timer_->stop();
    // A browser login still waiting ends with the window, freeing its loopback port.
    if (auto* sources = static_cast<SourcesPage*>(page(kSources))) {
        sources->login_panels()->cancel_whews_login();
    }
    // Not QDialog's handler: it would reject(), which closes again.
    event->accept();
}

}  // namespace lumaris
