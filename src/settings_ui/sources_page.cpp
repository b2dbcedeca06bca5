/*
 * Builds the data-source tab of the settings window. It offers a choice of one main provider,
 * showing only that provider's panel, plus check boxes for parse flags and enabled-source keys,
 * poll-interval spin boxes and per-source status labels. Each control is registered in a hash
 * keyed by its configuration key (flag_boxes_, source_boxes_, poll_boxes_, status_labels_,
 * login_slots_), and load_boxes and store walk those hashes, so a control added through flag_box,
 * source_box or poll_box is loaded and stored with no further code. Click handlers keep weather
 * flags and the two sides of JMA reports exclusive, and refresh_status recolours the labels from
 * the host's parsed keys.
 */
#include "config/config.h"
#include "config/credential_prefixes.h"
#include "config/provider_switches.h"
#include "config/source_catalog.h"
#include "settings_ui/login_panels.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace lumaris {

namespace {

// The two tooltips that refresh_status swaps between as a key's parsed state changes.
const QString kParsedTip =
    QStringLiteral("解析状态：本会话已解析到该源数据（含 initial_all；过期未上屏也算）");
const QString kUnparsedTip = QStringLiteral("解析状态：尚未解析");

// "{organisation}（{code}）", or the code when no organisation is known.
QString sub_source_label(const QString& source_type, const QString& code) {
    // get_organization_name handing back its argument unchanged is taken to mean no organisation
    // is known; an unknown code "xyz" then shows as "XYZ", while a known one keeps its case inside
    // the brackets.
    const QString org = ConfigData::get_organization_name(source_type);
    if (org == source_type) {
        return code.toUpper();
    }
    return org + QStringLiteral("（") + code + QStringLiteral("）");
}

// Rows of the grid are a check box in column 0 and an optional status label in column 1;
// stretching column 0 keeps the labels packed at the right edge.
QGridLayout* add_grid(QVBoxLayout* into) {
    auto* grid = new QGridLayout();
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(0, 1);
    into->addLayout(grid);
    return grid;
}

}  // namespace

SourcesPage::SourcesPage(SettingsWindow& window, QWidget* parent)
    : SettingsPage(window, SettingsWindow::kSources, parent) {
    const SourceCatalog& c = catalog();

    // ---- main provider
    QFrame* provider_card = add_card(QStringLiteral("主数据源"));
    // The three provider radios are made exclusive by the button group below. Each toggle calls
    // show_panels, which reads the current check state again, so the two toggled signals of one
    // switch leave the same visible panel.
    kovra_ =
        make_radio(QStringLiteral("Kovra"), QStringLiteral("data_provider"), DATA_PROVIDER_KOVRA);
    whews_ =
        make_radio(QStringLiteral("WeJet"), QStringLiteral("data_provider"), DATA_PROVIDER_WHEWS);
    talvo_ = make_radio(QStringLiteral("Talvo Project"), QStringLiteral("data_provider"),
                        DATA_PROVIDER_TALVO);
    auto* provider_group = new QButtonGroup(this);
    for (QRadioButton* r : {kovra_, whews_, talvo_}) {
        provider_group->addButton(r);
        connect(r, &QRadioButton::toggled, this, &SourcesPage::show_panels);
    }
    card_layout(provider_card)->addLayout(make_row({kovra_, whews_, talvo_}));
    add_hint(provider_card, QStringLiteral("同一时间只连接一个主数据源；辅助数据源可与其并行。"));

    // ---- Kovra
    kovra_panel_ = add_card(QStringLiteral("Kovra"));
    {
        QFormLayout* form = add_form(kovra_panel_);
        kovra_key_ = make_line(QStringLiteral("kovra_api_key"), 512, true);
        kovra_key_->setPlaceholderText(QStringLiteral("API Key"));
        form->addRow(QStringLiteral("API Key："), kovra_key_);
        login_area(DATA_PROVIDER_KOVRA, kovra_panel_);
        QGridLayout* grid = add_grid(card_layout(kovra_panel_));
        // n is the next free grid row; flag_box and source_box take it by reference and advance
        // it, so consecutive calls stack downwards.
        int n = 0;
        for (const char16_t* raw : KOVRA_SUB_CODES()) {
            const QString code = QString::fromUtf16(raw);
            // The organisation lookup uses hyphens where the code has underscores: a code "a_b"
            // gets the type "a-b" for its label and the flag "kovra_parse_a_b".
            const QString type = QString(code).replace(QLatin1Char('_'), QLatin1Char('-'));
            const QString flag = QStringLiteral("kovra_parse_") + code;
            flag_box(flag, sub_source_label(type, code), grid, n);
        }
    }

    // ---- WeJet
    whews_panel_ = add_card(QStringLiteral("WeJet"));
    {
        whews_primary_ =
            make_radio(QStringLiteral("主站"), QStringLiteral("whews_host"), c.WHEWS_HOST_PRIMARY);
        whews_backup_ =
            make_radio(QStringLiteral("备用站"), QStringLiteral("whews_host"), c.WHEWS_HOST_BACKUP);
        // The server radios get their own group so that picking a server does not uncheck the
        // provider radio.
        auto* host_group = new QButtonGroup(this);
        host_group->addButton(whews_primary_);
        host_group->addButton(whews_backup_);
        QFormLayout* form = add_form(whews_panel_);
        form->addRow(QStringLiteral("服务器："), make_row({whews_primary_, whews_backup_}));
        whews_token_ = make_line(QStringLiteral("whews_token"), 1024, true);
        whews_token_->setPlaceholderText(QStringLiteral("Token"));
        form->addRow(QStringLiteral("Token："), whews_token_);
        login_area(DATA_PROVIDER_WHEWS, whews_panel_);
        QGridLayout* grid = add_grid(card_layout(whews_panel_));
        int n = 0;
        // Codes with no internal mapping fall back to the code itself, which usually ends in the
        // upper-case code label of sub_source_label.
        const QHash<QString, QString>& to_internal = WHEWS_SOURCE_TO_INTERNAL();
        for (const char16_t* raw : WHEWS_PARSE_CODES()) {
            const QString code = QString::fromUtf16(raw);
            flag_box(QStringLiteral("whews_parse_") + code,
                     sub_source_label(to_internal.value(code, code), code), grid, n);
        }
    }

    // ---- Talvo Project
    talvo_panel_ = add_card(QStringLiteral("Talvo Project"));
    {
        QFormLayout* form = add_form(talvo_panel_);
        talvo_login_ = make_line(QStringLiteral("talvo_login_token"), 512, true);
        talvo_login_->setPlaceholderText(
            QStringLiteral("邮件内 %1 开头的登录密钥").arg(TALVO_LOGIN_KEY_PREFIX));
        form->addRow(QStringLiteral("登录密钥："), talvo_login_);
        login_area(DATA_PROVIDER_TALVO, talvo_panel_);
        QGridLayout* grid = add_grid(card_layout(talvo_panel_));
        int n = 0;
        for (const TalvoSubSourceSpec& spec : TALVO_SUB_SOURCE_SPECS()) {
            const QString short_name = QString::fromUtf16(spec.short_name);
            flag_box(talvo_parse_flag_for_short(short_name), QString::fromUtf16(spec.label), grid,
                     n);
        }
    }

    // ---- auxiliary sources
    QFrame* aux_card = add_card(QStringLiteral("辅助数据源"));
    aux_master_ = make_check(QStringLiteral("启用辅助数据源（Wolfx、P2PQuake、EQSC、PancakesAPI）"),
                             AUX_SOURCES_MASTER_KEY);
    // The master box is also registered under its key so the generic loops load and store it;
    // load_boxes then overwrites its check state with aux_sources_enabled.
    source_boxes_.insert(AUX_SOURCES_MASTER_KEY, aux_master_);
    card_layout(aux_card)->addWidget(aux_master_);
    // Cards built with aux_layout land in this container rather than in content(), so hiding it
    // hides all four auxiliary cards at once while the master box itself stays visible.
    aux_panels_ = new QWidget(this);
    auto* aux_layout = new QVBoxLayout(aux_panels_);
    aux_layout->setContentsMargins(0, 0, 0, 0);
    aux_layout->setSpacing(12);
    content()->addWidget(aux_panels_);
    connect(aux_master_, &QCheckBox::toggled, aux_panels_, &QWidget::setVisible);
    {
        QFrame* wolfx = add_card(QStringLiteral("Wolfx"), aux_layout);
        QGridLayout* grid = add_grid(card_layout(wolfx));
        int n = 0;
        // No status key is passed, so the aggregate connection gets no status label; its check box
        // is stored under WOLFX_MASTER_KEY.
        wolfx_connection_ =
            source_box(WOLFX_MASTER_KEY, QStringLiteral("Wolfx 聚合连接（all_eew）"), grid, n);
        const std::pair<const char*, const char*> flags[] = {
            {"ali_all_parse_nied", "緊急地震速報（JMA）"},
            {"ali_all_parse_early_est", "四川省地震局"},
            {"ali_all_parse_jma_volcano", "福建省地震局"},
            {"ali_all_parse_bmkg", "中国地震台网地震预警"},
            {"ali_all_parse_cq_eew", "重庆市地震局"},
        };
        for (const auto& [flag, label] : flags) {
            flag_box(QString::fromLatin1(flag), QString::fromUtf8(label), grid, n);
        }
        // These boxes use their URL both as the enabled-source key and as the status key, so they
        // get a status label.
        wolfx_cwa_ =
            source_box(c.WOLFX_CWA_EEW_URL, QStringLiteral("台湾中央气象署地震预警（cwa_eew）"),
                       grid, n, c.WOLFX_CWA_EEW_URL);
        wolfx_cenc_list_ =
            source_box(c.WOLFX_CENC_EQLIST_URL, QStringLiteral("中国地震台网中心地震列表"), grid, n,
                       c.WOLFX_CENC_EQLIST_URL);
        wolfx_jma_list_ = source_box(c.WOLFX_JMA_EQLIST_URL, QStringLiteral("日本气象厅地震列表"),
                                     grid, n, c.WOLFX_JMA_EQLIST_URL);
        // The lists arrive over the aggregate connection.
        for (QCheckBox* list : {wolfx_cenc_list_, wolfx_jma_list_}) {
            // clicked fires only for user clicks, so loading a list as checked does not force the
            // connection on; store still derives the connection from the lists.
            connect(list, &QCheckBox::clicked, this, [this](bool on) {
                if (on) {
                    wolfx_connection_->setChecked(true);
                }
            });
        }
    }
    {
        QFrame* p2p = add_card(QStringLiteral("P2PQuake"), aux_layout);
        QGridLayout* grid = add_grid(card_layout(p2p));
        int n = 0;
        p2pquake_ = source_box(c.P2PQUAKE_WSS_URL, QStringLiteral("P2PQuake 连接"), grid, n);
        flag_box(QStringLiteral("p2pquake_parse_551"), QStringLiteral("日本气象厅地震情报（551）"),
                 grid, n);
        flag_box(QStringLiteral("p2pquake_parse_552"), QStringLiteral("日本气象厅海啸预报（552）"),
                 grid, n);
        flag_box(QStringLiteral("p2pquake_parse_556"), QStringLiteral("緊急地震速報（556）"), grid,
                 n);
    }
    {
        QFrame* eqsc = add_card(QStringLiteral("EQSC"), aux_layout);
        QFormLayout* form = add_form(eqsc);
        eqsc_login_ = make_line(QStringLiteral("eqsc_login_token"), 512, true);
        eqsc_login_->setPlaceholderText(QStringLiteral("登录密钥"));
        form->addRow(QStringLiteral("登录密钥："), eqsc_login_);
        // The string "eqsc" keys this slot, and fields.eqsc_slot is fetched below with the same
        // string, so the two must match.
        login_area(QStringLiteral("eqsc"), eqsc);
        QGridLayout* grid = add_grid(card_layout(eqsc));
        int n = 0;
        // Each EQSC source gets a parse flag box in the grid and a poll interval keyed by its URL
        // in a second form below it; store syncs the HTTP switches from those flags afterwards.
        eqsc_master_ = source_box(c.EQSC_HTTP_MASTER, QStringLiteral("EQSC HTTP 轮询"), grid, n,
                                  c.EQSC_HTTP_MASTER);
        for (const EqscHttpSpec& spec : c.EQSC_HTTP_SOURCES) {
            flag_box(spec.parse_flag, ConfigData::get_organization_name(spec.source_name), grid, n);
        }
        QFormLayout* polls = add_form(eqsc);
        for (const EqscHttpSpec& spec : c.EQSC_HTTP_SOURCES) {
            poll_box(spec.url, polls, ConfigData::get_organization_name(spec.source_name));
        }
    }
    {
        QFrame* oq = add_card(QStringLiteral("PancakesAPI"), aux_layout);
        QGridLayout* grid = add_grid(card_layout(oq));
        int n = 0;
        openquake_ =
            source_box(c.OPENQUAKE_WS_ALL_URL, QStringLiteral("PancakesAPI 连接"), grid, n);
        for (const QString& flag : OPENQUAKE_PARSE_FLAGS()) {
            // Swapping the prefix gives the type used for the label: a flag "openquake_parse_x" is
            // looked up as "openquake_x".
            const QString type = QString(flag).replace(QStringLiteral("openquake_parse_"),
                                                       QStringLiteral("openquake_"));
            flag_box(flag, ConfigData::get_organization_name(type), grid, n);
        }
        QFormLayout* form = add_form(oq);
        gq_min_magnitude_ =
            make_double_spin(0.0, 10.0, 0.1, 1, QStringLiteral("openquake_gq_min_magnitude"));
        form->addRow(QStringLiteral("GlobalQuake 最低震级："), gq_min_magnitude_);
    }

    // ---- always allowed beside any provider
    {
        // This card and the typhoon card are added to content() directly, outside aux_panels_, and
        // their keys are not in the list store clears when the auxiliary master is off.
        QFrame* nowquake = add_card(QStringLiteral("CENC 烈度速报（NowQuake）"));
        nowquake_ = make_check(QStringLiteral("启用 CENC烈度"), c.NOWQUAKE_CENCINT_WSS_URL);
        source_boxes_.insert(c.NOWQUAKE_CENCINT_WSS_URL, nowquake_);
        nowquake_label_ = new QLabel(nowquake);
        nowquake_label_->setObjectName(QStringLiteral("nowquakeEnabledLabel"));
        card_layout(nowquake)->addLayout(make_row({nowquake_, nowquake_label_}));
        // Toggling updates the enabled label at once instead of waiting for the next status
        // refresh.
        connect(nowquake_, &QCheckBox::toggled, this, &SourcesPage::refresh_status);
    }
    {
        QFrame* typhoon = add_card(QStringLiteral("Talvo 实时台风（HTTP，独立于主数据源）"));
        QGridLayout* grid = add_grid(card_layout(typhoon));
        int n = 0;
        typhoon_ = source_box(c.TALVO_TYPHOON_HTTP, QStringLiteral("启用实时台风"), grid, n,
                              c.TALVO_TYPHOON_HTTP);
        QFormLayout* form = add_form(typhoon);
        poll_box(c.TALVO_TYPHOON_HTTP, form, QStringLiteral("实时台风"));
    }

    select_all_button_ = make_button(QStringLiteral("全选"));
    select_all_button_->setObjectName(QStringLiteral("selectAllSources"));
    content()->addLayout(make_row({select_all_button_}));
    connect(select_all_button_, &QPushButton::clicked, this, [this] {
        {
            // The guard makes the many setChecked calls count as fills; once it is released the
            // tab is marked edited a single time. all_selected_ decides whether this click selects
            // everything or goes back.
            SettingsWindow::FillGuard fill(window_);
            if (all_selected_) {
                restore_default_selection();
            } else {
                select_all();
            }
        }
        window_.mark_edited(tab());
    });

    // One weather source at a time, and JMA reports from one side, as the user clicks.
    for (const WeatherSourceFlag& w : WEATHER_SOURCE_FLAGS()) {
        QCheckBox* box = flag_boxes_.value(w.flag);
        if (box != nullptr) {
            connect(box, &QCheckBox::clicked, this, [this, box](bool on) {
                if (on) {
                    apply_weather_exclusion(box);
                }
            });
        }
    }
    // Clicking on a main-provider JMA flag turns the P2PQuake one off; clicking on the P2PQuake
    // flag turns every main one off.
    for (const QString& flag : MAIN_JMA_REPORT_PARSE_FLAGS) {
        if (QCheckBox* box = flag_boxes_.value(flag)) {
            connect(box, &QCheckBox::clicked, this, [this](bool on) {
                if (on) {
                    apply_jma_exclusion(true);
                }
            });
        }
    }
    if (QCheckBox* p2p = flag_boxes_.value(P2PQUAKE_JMA_REPORT_FLAG)) {
        connect(p2p, &QCheckBox::clicked, this, [this](bool on) {
            if (on) {
                apply_jma_exclusion(false);
            }
        });
    }
    content()->addStretch(1);

    // Built last because it needs the four credential fields and the login slots, which exist only
    // after all the cards above.
    LoginPanels::Fields fields;
    fields.kovra_key = kovra_key_;
    fields.eqsc_login = eqsc_login_;
    fields.talvo_login = talvo_login_;
    fields.whews_token = whews_token_;
    fields.kovra_slot = login_slot(DATA_PROVIDER_KOVRA);
    fields.eqsc_slot = login_slot(QStringLiteral("eqsc"));
    fields.talvo_slot = login_slot(DATA_PROVIDER_TALVO);
    fields.whews_slot = login_slot(DATA_PROVIDER_WHEWS);
    login_panels_ = new LoginPanels(window_, fields, this);
    // Edits of the Talvo field only mark the settings changed; its line follows on reload,
    // build, connect and clear.
}

QLabel* SourcesPage::status_label(const QString& key, QWidget* parent) {
    // Every label starts grey and unparsed; refresh_status matches its key against the host's
    // parsed keys, and status_labels_ is how it finds the label.
    auto* label = new QLabel(QStringLiteral("未解析"), parent);
    label->setProperty("statusKey", key);
    label->setStyleSheet(QStringLiteral("color: #9CA3AF; font-size: 12px;"));
    label->setToolTip(kUnparsedTip);
    status_labels_.insert(key, label);
    return label;
}

// Binds a check box to a parse flag, registers it in flag_boxes_ and puts a status label with the
// same key in the next grid row.
QCheckBox* SourcesPage::flag_box(const QString& flag, const QString& label, QGridLayout* grid,
                                 int& n) {
    QCheckBox* box = make_check(label, flag);
    flag_boxes_.insert(flag, box);
    grid->addWidget(box, n, 0);
    grid->addWidget(status_label(flag, this), n, 1);
    ++n;
    return box;
}

// Like flag_box, but for an enabled-source key in source_boxes_; the status label is added only
// when status_key is non-empty.
QCheckBox* SourcesPage::source_box(const QString& key, const QString& label, QGridLayout* grid,
                                   int& n, const QString& status_key) {
    QCheckBox* box = make_check(label, key);
    source_boxes_.insert(key, box);
    grid->addWidget(box, n, 0);
    if (!status_key.isEmpty()) {
        grid->addWidget(status_label(status_key, this), n, 1);
    }
    ++n;
    return box;
}

QSpinBox* SourcesPage::poll_box(const QString& url, QFormLayout* form, const QString& label) {
    // The interval runs from 1 to 86400 seconds, and the box is registered under its URL so
    // load_boxes and store find it.
    QSpinBox* spin = make_spin(1, 86400, 1, QStringLiteral("poll:") + url, QStringLiteral(" 秒"));
    poll_boxes_.insert(url, spin);
    form->addRow(label + QStringLiteral(" 轮询间隔："), spin);
    return spin;
}

QWidget* SourcesPage::login_area(const QString& provider, QFrame* card) {
    // The connect, test and clear buttons of the login panels and their status line go here.
    auto* slot = new QWidget(card);
    slot->setObjectName(QStringLiteral("loginSlot_") + provider);
    auto* layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    card_layout(card)->addWidget(slot);
    // Registered by provider so the login panels can place their buttons in the card of the right
    // provider.
    login_slots_.insert(provider, slot);
    return slot;
}

// Talvo is also the answer when neither of the first two radios is checked, including when none
// is.
QString SourcesPage::selected_provider() const {
    if (kovra_->isChecked()) {
        return DATA_PROVIDER_KOVRA;
    }
    if (whews_->isChecked()) {
        return DATA_PROVIDER_WHEWS;
    }
    return DATA_PROVIDER_TALVO;
}

void SourcesPage::show_panels() {
    const QString provider = selected_provider();
    kovra_panel_->setVisible(provider == DATA_PROVIDER_KOVRA);
    whews_panel_->setVisible(provider == DATA_PROVIDER_WHEWS);
    talvo_panel_->setVisible(provider == DATA_PROVIDER_TALVO);
}

// Unchecks every other weather flag box and skips flags with no box. setChecked emits toggled, not
// clicked, so this never re-enters itself.
void SourcesPage::apply_weather_exclusion(QCheckBox* kept) {
    for (const WeatherSourceFlag& w : WEATHER_SOURCE_FLAGS()) {
        QCheckBox* box = flag_boxes_.value(w.flag);
        if (box != nullptr && box != kept) {
            box->setChecked(false);
        }
    }
}

// Acts only when a main JMA flag and the P2PQuake flag are both on. For example, main flag on,
// P2PQuake on and keep_main true leaves only the main one; with keep_main false every main flag
// goes off instead.
void SourcesPage::apply_jma_exclusion(bool keep_main) {
    const bool main_on =
        std::any_of(MAIN_JMA_REPORT_PARSE_FLAGS.begin(), MAIN_JMA_REPORT_PARSE_FLAGS.end(),
                    [this](const QString& f) {
                        return flag_boxes_.value(f) && flag_boxes_.value(f)->isChecked();
                    });
    QCheckBox* p2p = flag_boxes_.value(P2PQUAKE_JMA_REPORT_FLAG);
    if (p2p == nullptr || !main_on || !p2p->isChecked()) {
        return;
    }
    if (keep_main) {
        p2p->setChecked(false);
    } else {
        for (const QString& f : MAIN_JMA_REPORT_PARSE_FLAGS) {
            if (QCheckBox* box = flag_boxes_.value(f)) {
                box->setChecked(false);
            }
        }
    }
}

void SourcesPage::enforce_exclusions_preferring_provider() {
    // The provider's own weather switch when it is on, else the first one on.
    const QString provider = selected_provider();
    // Boxes are scanned in WEATHER_SOURCE_FLAGS order: the first checked box is kept unless a
    // later checked one belongs to the selected provider. With W1 (other source) and W2 (this
    // provider) both on, W2 is kept. With none on, the weather step is skipped.
    QCheckBox* kept = nullptr;
    for (const WeatherSourceFlag& w : WEATHER_SOURCE_FLAGS()) {
        QCheckBox* box = flag_boxes_.value(w.flag);
        if (box == nullptr || !box->isChecked()) {
            continue;
        }
        if (kept == nullptr || w.source == provider) {
            kept = box;
        }
    }
    if (kept != nullptr) {
        apply_weather_exclusion(kept);
    }
    // Main-provider JMA reports win over the P2PQuake flag here.
    apply_jma_exclusion(true);
}

void SourcesPage::select_all() {
    for (QCheckBox* box : flag_boxes_) {
        box->setChecked(true);
    }
    for (QCheckBox* box : source_boxes_) {
        box->setChecked(true);
    }
    // Checking everything would break the exclusions, so they are applied afterwards in the
    // provider's favour.
    enforce_exclusions_preferring_provider();
    all_selected_ = true;
    select_all_button_->setText(QStringLiteral("恢复默认选择"));
}

void SourcesPage::restore_default_selection() {
    // Talvo is forced as provider, and the boxes come from the configuration held in memory, not
    // from disk, so earlier saves in this session count as the default.
    talvo_->setChecked(true);
    load_boxes(window_.config());
    apply_jma_exclusion(true);
    all_selected_ = false;
    select_all_button_->setText(QStringLiteral("全选"));
}

void SourcesPage::load_boxes(const ConfigData& config) {
    const MessageConfig& m = config.message_config;
    // The generic loops run first; the auxiliary master, the aggregate connection and the EQSC
    // master are then overwritten with values derived from the table, so this order matters.
    for (auto it = flag_boxes_.begin(); it != flag_boxes_.end(); ++it) {
        it.value()->setChecked(m.parse_flag(it.key()));
    }
    const SourceTable& es = config.enabled_sources;
    for (auto it = source_boxes_.begin(); it != source_boxes_.end(); ++it) {
        it.value()->setChecked(es.value(it.key(), false));
    }
    const SourceCatalog& c = catalog();
    aux_master_->setChecked(aux_sources_enabled(es));
    wolfx_connection_->setChecked(wolfx_master_enabled(es));
    eqsc_master_->setChecked(es.value(c.EQSC_HTTP_MASTER, false));
    for (auto it = poll_boxes_.begin(); it != poll_boxes_.end(); ++it) {
        // Stored intervals below 1 are shown as 1, the spin box minimum.
        it.value()->setValue(std::max(1, config.get_http_poll_interval(it.key())));
    }
    gq_min_magnitude_->setValue(std::clamp(m.openquake_gq_min_magnitude, 0.0, 10.0));
    // Set explicitly because toggled does not fire when the master box's state is unchanged, which
    // would leave the panel visibility stale.
    aux_panels_->setVisible(aux_master_->isChecked());
}

void SourcesPage::load(const ConfigData& config) {
    const QString provider = config.get_active_data_provider();
    kovra_->setChecked(provider == DATA_PROVIDER_KOVRA);
    whews_->setChecked(provider == DATA_PROVIDER_WHEWS);
    talvo_->setChecked(provider == DATA_PROVIDER_TALVO);
    // Called directly so the panels match even when no radio changed state.
    show_panels();
    const WebSocketConfig& ws = config.ws_config;
    const QString host = config.get_whews_host();
    // Any host other than the backup one, including an empty value, shows as the primary server.
    whews_primary_->setChecked(host != catalog().WHEWS_HOST_BACKUP);
    whews_backup_->setChecked(host == catalog().WHEWS_HOST_BACKUP);
    kovra_key_->setText(ws.kovra_api_key);
    whews_token_->setText(ws.whews_token);
    // While a long-term token is stored, the login key has done its work.
    talvo_login_->setText(ws.talvo_refresh_token.trimmed().isEmpty() ? ws.talvo_login_token
                                                                     : QString());
    eqsc_login_->setText(ws.eqsc_login_token);
    load_boxes(config);
    // A load always leaves the button in its select-all state.
    all_selected_ = false;
    select_all_button_->setText(QStringLiteral("全选"));
    if (login_panels_ != nullptr) {
        login_panels_->on_loaded();
    }
}

void SourcesPage::store(ConfigData& config) {
    const SourceCatalog& c = catalog();
    MessageConfig& m = config.message_config;
    SourceTable& es = config.enabled_sources;
    WebSocketConfig& ws = config.ws_config;

    const QString provider = selected_provider();
    config.data_provider = provider;
    // Only the chosen provider's master switch stays on. Every WeJet WebSocket URL is cleared
    // whatever the selection.
    es.set(c.KOVRA_ALL_URL, provider == DATA_PROVIDER_KOVRA);
    es.set(WHEWS_MASTER_KEY, provider == DATA_PROVIDER_WHEWS);
    es.set(TALVO_MASTER_KEY, provider == DATA_PROVIDER_TALVO);
    for (const QString& url : c.WHEWS_WS_URLS) {
        es.set(url, false);
    }
    config._disable_whews_dedicated_endpoints();
    ws.whews_host = whews_backup_->isChecked() ? c.WHEWS_HOST_BACKUP : c.WHEWS_HOST_PRIMARY;

    ws.kovra_api_key = kovra_key_->text().trimmed();
    ws.whews_token = whews_token_->text().trimmed();
    ws.talvo_login_token = storable_talvo_login_key(talvo_login_->text());
    ws.eqsc_login_token = eqsc_login_->text().trimmed();

    // Check boxes override the provider switches written above wherever their keys overlap, and
    // the Wolfx and auxiliary rules below override the boxes in turn.
    for (auto it = flag_boxes_.begin(); it != flag_boxes_.end(); ++it) {
        m.set_parse_flag(it.key(), it.value()->isChecked());
    }
    for (auto it = source_boxes_.begin(); it != source_boxes_.end(); ++it) {
        es.set(it.key(), it.value()->isChecked());
    }
    // Wolfx: one switch for the master and the aggregate connection; a list needs it on.
    bool wolfx = wolfx_connection_->isChecked() || wolfx_cenc_list_->isChecked() ||
                 wolfx_jma_list_->isChecked();
    es.set(WOLFX_MASTER_KEY, wolfx);
    es.set(c.WOLFX_ALL_EEW_URL, wolfx);
    // P2PQuake is switched by its WebSocket alone.
    for (const QString& key : c.P2PQUAKE_HTTP_SOURCE_KEYS) {
        es.set(key, false);
    }
    if (!aux_master_->isChecked()) {
        for (const QString& key :
             {WOLFX_MASTER_KEY, c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL, c.WOLFX_CENC_EQLIST_URL,
              c.WOLFX_JMA_EQLIST_URL, c.P2PQUAKE_WSS_URL, c.EQSC_HTTP_MASTER,
              c.OPENQUAKE_WS_ALL_URL}) {
            es.set(key, false);
        }
    }
    // Runs after the parse flags are stored so the EQSC HTTP switches follow the final flag
    // values.
    config._sync_eqsc_http_from_parse_flags();
    m.openquake_gq_min_magnitude = gq_min_magnitude_->value();
    for (auto it = poll_boxes_.begin(); it != poll_boxes_.end(); ++it) {
        // Intervals are floored at 1 second before storing.
        config.http_poll_intervals.set(it.key(), std::max(1, it.value()->value()));
    }
}

void SourcesPage::refresh_status() {
    // Each label is set to parsed (green) or unparsed (grey) by whether the host lists its key;
    // keys the host reports without a label are ignored.
    const QSet<QString> parsed = window_.host().get_parsed_status_keys();
    for (auto it = status_labels_.begin(); it != status_labels_.end(); ++it) {
        const bool done = parsed.contains(it.key());
        QLabel* label = it.value();
        label->setText(done ? QStringLiteral("已解析") : QStringLiteral("未解析"));
        label->setStyleSheet(done ? QStringLiteral("color: #16A34A; font-size: 12px;")
                                  : QStringLiteral("color: #9CA3AF; font-size: 12px;"));
        label->setToolTip(done ? kParsedTip : kUnparsedTip);
    }
    const bool on = nowquake_->isChecked();
    nowquake_label_->setText(on ? QStringLiteral("已启用") : QStringLiteral("未启用"));
    nowquake_label_->setStyleSheet(on ? QStringLiteral("color: #16A34A; font-size: 12px;")
                                      : QStringLiteral("color: #9CA3AF; font-size: 12px;"));
    if (login_panels_ != nullptr) {
        login_panels_->refresh_live();
    }
}

}  // namespace lumaris
