/*
 * Loads, repairs and saves settings.json for Config, which is itself the ConfigData it fills.
 * Loading resets every field, reads and parses the file, reveals secrets, reads each section,
 * migrates old keys, and applies source rules. It then notifies listeners and writes back any
 * missing entries. Readers on other threads use snapshot(), an immutable copy that
 * publish_snapshot replaces under snapshot_mutex_. Saving merges the in-memory values into the
 * existing file and replaces it through a temporary file. After a failed load,
 * keep_unreadable_file_ makes the next save copy the unreadable file aside before overwriting it.
 */
#include "config/config.h"

#include "config/app_constants.h"
#include "config/deployment.h"
#include "config/first_start_sources.h"
#include "config/migrations.h"
#include "config/performance_presets.h"
#include "config/secret_store.h"

#include "base/logger.h"
#include "base/paths.h"
#include "platform/file_sync.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>

namespace lumaris {

namespace {

// These are the top-level keys of settings.json. ENABLED_SOURCES is replaced whole on every write,
// while the object sections are merged key by key.
const QString kGui = QStringLiteral("GUI_CONFIG");
const QString kMessage = QStringLiteral("MESSAGE_CONFIG");
const QString kAlert = QStringLiteral("ALERT_CONFIG");
const QString kWs = QStringLiteral("WS_CONFIG");
const QString kTranslation = QStringLiteral("TRANSLATION_CONFIG");
const QString kLog = QStringLiteral("LOG_CONFIG");
const QString kSources = QStringLiteral("ENABLED_SOURCES");
const QString kPolls = QStringLiteral("HTTP_POLL_INTERVALS");

// Python-style list text for log lines; URLs lose their queries.
QString list_for_log(const QStringList& items) {
    // Example: the items a and b give "['a', 'b']", with url_for_log applied to each item.
    QStringList quoted;
    for (const QString& item : items) {
        quoted << QLatin1Char('\'') + url_for_log(item) + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Examples: " Yes " and "on" give true, 0.0 gives false, the string "2" gives false, and null,
// arrays and objects give false.
bool truthy(const OrderedJson& v) {
    if (v.is_bool()) {
        return v.as_bool();
    }
    if (v.is_number()) {
        return v.as_double() != 0.0;
    }
    if (v.is_string()) {
        const QString s = v.as_string().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes") ||
               s == QLatin1String("on");
    }
    return false;
}

// A missing or null value gives an empty table. A non-object is reported and also gives an empty
// table.
SourceTable source_table_from_json(const OrderedJson* raw) {
    SourceTable table;
    if (raw == nullptr || raw->is_null()) {
        return table;
    }
    if (!raw->is_object()) {
        get_logger().warning(
            QStringLiteral("ENABLED_SOURCES 不是对象（%1），已忽略").arg(raw->type_name()));
        return table;
    }
    for (const auto& [key, value] : raw->as_object()) {
        table.set(key, truthy(value));
    }
    return table;
}

// A section that exists in the file; a non-object is reported and treated as missing.
const OrderedJson* section_of(const OrderedJson& data, const QString& name) {
    const OrderedJson* s = data.find(name);
    if (s == nullptr) {
        return nullptr;
    }
    if (!s->is_object()) {
        get_logger().warning(
            QStringLiteral("配置段 %1 不是对象（%2），已忽略").arg(name, s->type_name()));
        return nullptr;
    }
    return s;
}

// Python's int() over a JSON value, for poll intervals.
std::optional<int> whole_seconds(const OrderedJson& v) {
    // Values are clamped to ±1e9 so they fit an int. Doubles are truncated toward zero: 2.9 gives
    // 2 and -2.9 gives -2. NaN and infinity are rejected. A string must hold a whole integer, so "
    // 30 " gives 30 while "30.5" is rejected.
    if (v.is_int() || v.is_bool()) {
        return static_cast<int>(std::clamp<qint64>(v.as_int(), -1000000000, 1000000000));
    }
    if (v.is_double()) {
        const double d = v.as_double();
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        return static_cast<int>(std::clamp(std::trunc(d), -1e9, 1e9));
    }
    if (v.is_string()) {
        bool ok = false;
        const qint64 i = v.as_string().trimmed().toLongLong(&ok);
        if (ok) {
            return static_cast<int>(std::clamp<qint64>(i, -1000000000, 1000000000));
        }
    }
    return std::nullopt;
}

// Only strings and numbers give text; null, bool, array and object all give an empty string.
QString text_of(const OrderedJson* v) {
    if (v == nullptr) {
        return QString();
    }
    if (v->is_string()) {
        return v->as_string();
    }
    if (v->is_int()) {
        return QString::number(v->as_int());
    }
    if (v->is_double()) {
        return QString::fromLatin1(format_real(v->as_double()));
    }
    return QString();
}

std::optional<OrderedJson> read_json_file(const QString& path, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return std::nullopt;
    }
    // The size is checked before reading, and at most one byte past the limit is read. A file that
    // grows after the first check is still rejected.
    if (f.size() > Config::kMaxSettingsFileSize) {
        *error = QStringLiteral("文件过大（%1 字节）").arg(f.size());
        return std::nullopt;
    }
    const QByteArray bytes = f.read(Config::kMaxSettingsFileSize + 1);
    if (bytes.size() > Config::kMaxSettingsFileSize) {
        *error = QStringLiteral("文件过大");
        return std::nullopt;
    }
    return OrderedJson::parse(bytes, error);
}

}  // namespace

// ---------------------------------------------------------------- construction

QString default_config_file_path() {
    // An empty path makes Config run on defaults, and write_config_dict refuses to write without a
    // path.
    const QString dir = user_data_dir();
    if (dir.isEmpty()) {
        get_logger().error(QStringLiteral("配置目录初始化失败: %1，使用默认配置")
                               .arg(QStringLiteral("无法确定用户配置目录")));
        return QString();
    }
    if (!QFileInfo(dir).isDir()) {
        if (QDir().mkpath(dir)) {
            get_logger().info(QStringLiteral("已创建配置目录: %1").arg(dir));
        } else {
            get_logger().warning(QStringLiteral("无法创建配置目录 %1: %2，使用默认配置")
                                     .arg(dir, QStringLiteral("创建目录失败")));
        }
    }
    // The path is returned even when the folder could not be created; opening or writing the file
    // will then fail.
    return QDir(dir).filePath(QStringLiteral("settings.json"));
}

Config& Config::instance() {
    // Never destroyed: threads may still read it while the process exits.
    static Config* instance = new Config(default_config_file_path());
    return *instance;
}

Config::Config(const QString& config_file) : config_file_(config_file) {
    if (!config_file_.isEmpty()) {
        // The parent folder is created for a path passed in directly, which
        // default_config_file_path has not handled.
        QDir().mkpath(QFileInfo(config_file_).absolutePath());
    }
    load_config();  // never throws; publishes the first snapshot
    get_logger().debug(QStringLiteral("配置管理器初始化完成"));
}

Config::~Config() = default;

// A caller keeps its copy alive through the shared_ptr, so it stays valid after a newer snapshot
// is published.
std::shared_ptr<const ConfigData> Config::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

void Config::publish_snapshot() {
    // The copy is made before locking, so the lock is held only for the pointer swap. The cast
    // copies only the ConfigData fields.
    auto copy = std::make_shared<const ConfigData>(static_cast<const ConfigData&>(*this));
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(copy);
}

// ---------------------------------------------------------------- callbacks

int Config::add_config_callback(Callback callback) {
    // Ids come from an increasing counter and are never handed out twice, so removing one id
    // leaves every other registration intact.
    const int id = next_callback_id_++;
    callbacks_.emplace_back(id, std::move(callback));
    return id;
}

// An unknown id does nothing; only the first matching entry is removed.
void Config::remove_config_callback(int id) {
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == id) {
            callbacks_.erase(it);
            return;
        }
    }
}

void Config::_notify_config_changed() {
    // The snapshot is published before the callbacks run, so a callback that calls snapshot() sees
    // the new values. A throwing callback is logged, and the rest still run.
    publish_snapshot();
    const auto callbacks = callbacks_;  // a callback may unregister itself
    for (const auto& [id, callback] : callbacks) {
        try {
            if (callback) {
                callback();
            }
        } catch (const std::exception& e) {
            get_logger().error(
                QStringLiteral("配置变更回调执行失败: %1").arg(QString::fromUtf8(e.what())));
        } catch (...) {
            get_logger().error(QStringLiteral("配置变更回调执行失败: 未知错误"));
        }
    }
}

PresetResult Config::apply_performance_preset(const QString& mode) {
    // When the preset fails, no callback is run. On success, listeners are notified but nothing is
    // saved to disk here.
    PresetResult result = lumaris::apply_performance_preset(*this, mode);
    if (!result.ok) {
        get_logger().error(result.error);
        return result;
    }
    _notify_config_changed();
    get_logger().info(
        QStringLiteral("已应用性能模式 %1（render_changed=%2, sources_changed=%3）")
            .arg(result.mode,
                 result.render_backend_changed ? QStringLiteral("True") : QStringLiteral("False"),
                 result.sources_changed ? QStringLiteral("True") : QStringLiteral("False")));
    return result;
}

// ---------------------------------------------------------------- loading

void Config::first_start_performance_match() {
    const qint64 memory = detected_memory_mb();
    const int cpus = detected_processor_count();
    const QString mode = performance_mode_for_machine(memory, cpus);
    // The preset's result is not checked on this first-start path.
    lumaris::apply_performance_preset(*this, mode);
    get_logger().info(
        QStringLiteral("已根据本机配置自动匹配性能模式: %1（物理内存约 %2MB，CPU 核心 %3）")
            .arg(performance_mode_label(mode))
            .arg(memory)
            .arg(cpus));
}

void Config::load_failed_with_defaults(const QString& message) {
    get_logger().error(message);
    // All fields are reset before the defaults are applied, so no value from the partly read file
    // survives.
    static_cast<ConfigData&>(*this) = ConfigData();
    _apply_default_config();
    keep_unreadable_file_ = true;
}

bool Config::load_config() {
    // Both of these are reset on every load, so a later successful load cancels an earlier
    // failure's pending copy.
    keep_unreadable_file_ = false;
    stored_secrets_.clear();
    bool ok = false;
    try {
        ok = load_config_impl();
    } catch (const std::exception& e) {
        load_failed_with_defaults(
            QStringLiteral("配置加载失败: %1").arg(QString::fromUtf8(e.what())));
        ok = false;
    }
    // The snapshot is published on every outcome, including exceptions and the early returns of
    // load_config_impl that skip _notify_config_changed.
    publish_snapshot();
    return ok;
}

bool Config::load_config_impl() {
    // Every load replaces all fields.
    static_cast<ConfigData&>(*this) = ConfigData();

    // 1. No file: defaults, tuned to this machine. A first start also writes the file so
    // the user has something to edit.
    if (config_file_.isEmpty() || !QFileInfo::exists(config_file_)) {
        get_logger().warning(QStringLiteral("配置文件不存在，使用默认配置"));
        _apply_default_config();
        // The paths that return early (missing file, unreadable file, non-object) never run the
        // callbacks; only the snapshot is published.
        first_start_performance_match();
        // After the preset, so a small machine gets the public feeds too.
        const QStringList switched_on = switch_on_public_sources(*this, deployment());
        if (!switched_on.isEmpty()) {
            get_logger().info(public_sources_log_line(*this, switched_on));
        }
        if (!config_file_.isEmpty()) {
            if (write_config_dict(_get_full_config_dict())) {
                get_logger().info(QStringLiteral("已写入默认配置文件: %1").arg(config_file_));
            }
        }
        return true;
    }

    // 2. Read and parse.
    QString error;
    std::optional<OrderedJson> parsed = read_json_file(config_file_, &error);
    if (!parsed) {
        get_logger().warning(QStringLiteral("读取配置文件失败: %1，使用默认配置").arg(error));
        _apply_default_config();
        // keep_unreadable_file_ makes the next save copy this file aside first, so the user's file
        // is not lost.
        keep_unreadable_file_ = true;
        return false;
    }
    if (!parsed->is_object()) {
        load_failed_with_defaults(QStringLiteral("配置文件格式错误: 顶层应为 JSON 对象，实际为 %1")
                                      .arg(parsed->type_name()));
        return false;
    }
    OrderedJson data = std::move(*parsed);
    bool ok = true;

    // 3. Secrets.
    try {
        // stored_secrets_ collects what was revealed so write_config_dict can protect the same
        // values again. If this fails, only a warning is logged and the values stay as they were
        // in the file.
        reveal_secrets_in_config_dict(data, &stored_secrets_);
    } catch (const std::exception& e) {
        get_logger().warning(
            QStringLiteral("敏感配置解密失败(可忽略): %1").arg(QString::fromUtf8(e.what())));
    }

    // 4. Version and obsolete entries.
    QString saved_version = text_of(data.find(QStringLiteral("config_version")));
    // app_version is consulted only when the config_version key is absent entirely. When both keys
    // are missing, the version is empty, which always counts as changed.
    if (!data.contains(QStringLiteral("config_version"))) {
        saved_version = text_of(data.find(QStringLiteral("app_version")));
    }
    const bool version_changed = saved_version != APP_VERSION;
    bool removed_legacy = false;
    try {
        removed_legacy = _remove_legacy_talvo_project_settings(data);
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("清理遗留 Talvo Project 配置失败(可忽略): %1")
                               .arg(QString::fromUtf8(e.what())));
        removed_legacy = false;
    }
    if (version_changed) {
        get_logger().info(
            QStringLiteral(
                "配置版本(%1)与当前程序版本(%2)不一致，将合并加载并补全缺失项，保留用户设置")
                .arg(saved_version.isEmpty() ? QStringLiteral("无") : saved_version, APP_VERSION));
        const QString bak = config_file_ + QStringLiteral(".bak");
        // QFile::copy does not overwrite, so the old backup is removed first. The file times are
        // then copied so the backup keeps the original's timestamps.
        QFile::remove(bak);
        QFile source(config_file_);
        if (QFile::copy(config_file_, bak)) {
            QFile copy(bak);
            if (copy.open(QIODevice::ReadWrite)) {
                const QFileInfo info(config_file_);
                copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
                copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
            }
            get_logger().debug(QStringLiteral("已备份旧配置到 %1").arg(bak));
        } else {
            get_logger().debug(
                QStringLiteral("备份旧配置失败(可忽略): %1").arg(source.errorString()));
        }
    }

    // 5. Provider.
    const OrderedJson* raw_sources = data.find(kSources);
    {
        // Inference uses the raw ENABLED_SOURCES before clean-up. Example: only KOVRA_ALL_URL on
        // gives the kovra provider, only the whews switches on gives whews, and none or a mix
        // gives the talvo default.
        const QString stored = text_of(data.find(QStringLiteral("DATA_PROVIDER"))).trimmed();
        if (stored.isEmpty()) {
            const SourceTable es = source_table_from_json(raw_sources);
            const bool kovra = es.value(catalog().KOVRA_ALL_URL, false);
            const bool whews = is_whews_all_enabled(es);
            const bool talvo = es.value(TALVO_MASTER_KEY, false) ||
                               es.value(catalog().TALVO_PROJECT_ALL_URL, false);
            if (kovra && !whews && !talvo) {
                data_provider = DATA_PROVIDER_KOVRA;
            } else if (whews && !kovra && !talvo) {
                data_provider = DATA_PROVIDER_WHEWS;
            } else {
                data_provider = DATA_PROVIDER_TALVO;
            }
        } else {
            data_provider = normalize_data_provider(stored);
        }
    }

    // 6. Display.
    bool saved_performance_mode = false;
    if (const OrderedJson* s = section_of(data, kGui)) {
        read_section(gui_config, *s, kGui);
        saved_performance_mode = s->contains(QStringLiteral("performance_mode"));
        // A file without render_backend takes it from use_gpu_rendering. After trimming and
        // lower-casing, " OpenGL " becomes "opengl" and anything else, such as "vulkan", becomes
        // "cpu". use_gpu_rendering is then derived again so the two fields always agree.
        if (!s->contains(QStringLiteral("render_backend"))) {
            gui_config.render_backend =
                gui_config.use_gpu_rendering ? QStringLiteral("opengl") : QStringLiteral("cpu");
        }
        gui_config.render_backend = gui_config.render_backend.trimmed().toLower();
        if (gui_config.render_backend != QLatin1String("cpu") &&
            gui_config.render_backend != QLatin1String("opengl")) {
            gui_config.render_backend = QStringLiteral("cpu");
        }
        gui_config.use_gpu_rendering = gui_config.render_backend == QLatin1String("opengl");
        ok &= gui_config.validate();
    }

    // 7. Messages.
    if (const OrderedJson* s = section_of(data, kMessage)) {
        read_section(message_config, *s, kMessage);
        ok &= message_config.validate();
        // A per-code flag absent from the file takes its group flag's value; a flag stored in the
        // file keeps its own value.
        const bool warning_on = message_config.parse_flag(QStringLiteral("kovra_parse_warning"));
        const bool report_on = message_config.parse_flag(QStringLiteral("kovra_parse_report"));
        for (const char16_t* code : KOVRA_WARNING_CODES()) {
            const QString flag = QStringLiteral("kovra_parse_") + QString::fromUtf16(code);
            if (!s->contains(flag)) {
                message_config.set_parse_flag(flag, warning_on);
            }
        }
        for (const char16_t* code : KOVRA_REPORT_CODES()) {
            const QString flag = QStringLiteral("kovra_parse_") + QString::fromUtf16(code);
            if (!s->contains(flag)) {
                message_config.set_parse_flag(flag, report_on);
            }
        }
    }
    // These rules run even without a messages section, using the provider settled in step 5.
    enforce_weather_source_mutex(message_config, get_active_data_provider());
    enforce_jma_report_mutex(message_config, QStringLiteral("main"));

    // 8. Alerts.
    if (const OrderedJson* s = section_of(data, kAlert)) {
        read_section(alert_config, *s, kAlert);
        _migrate_tiered_sound_fields(*s, alert_config);
        _migrate_alert_feedback_mode(*s, alert_config);
    } else {
        // Without an alerts section, alert values are taken from the old top-level fields;
        // validation runs either way.
        _migrate_legacy_alert_fields(data, alert_config);
    }
    ok &= alert_config.validate();

    // 9. Connections.
    if (const OrderedJson* s = section_of(data, kWs)) {
        read_section(ws_config, *s, kWs);
        ok &= ws_config.validate();
    }
    // Deployment credentials are applied whether or not the file has a connections section.
    apply_deployment_cea_credentials(ws_config);

    // 10. Place names and translation.
    if (const OrderedJson* s = section_of(data, kTranslation)) {
        const OrderedJson converted = _migrate_translation_keys(*s);
        read_section(translation_config, converted, kTranslation);
        if (const OrderedJson* v = converted.find(QStringLiteral("use_volcano_translation"))) {
            // This flag is set again through truthy, so string forms such as "yes" are accepted as
            // well.
            translation_config.use_volcano_translation = truthy(*v);
        }
        ok &= translation_config.validate();
    }

    // 11. Logging.
    if (const OrderedJson* s = section_of(data, kLog)) {
        read_section(log_config, *s, kLog);
        ok &= log_config.validate();
    }

    // 12. Sources, custom source and poll intervals.
    enabled_sources = source_table_from_json(raw_sources);
    for (const QString& key : enabled_sources.keys()) {
        if (is_kovra_path_key(key)) {
            enabled_sources.remove(key);
        }
    }
    _migrate_typhoon_http_url();
    _migrate_openquake_ws_url();
    // The EQSC WebSocket switch of older files is not a storable key: carry it over to the
    // HTTP master before the clean-up below drops it.
    _migrate_eqsc_ws_switch();
    // Public-only WebSocket rules run here and again in step 14, after URL normalisation may have
    // turned keys into non-public ones.
    if (const QStringList removed = _enforce_public_ws_sources(); !removed.isEmpty()) {
        get_logger().info(
            QStringLiteral("已清理非公开 WebSocket 数据源: %1").arg(list_for_log(removed)));
    }
    custom_data_source_url = text_of(data.find(QStringLiteral("CUSTOM_DATA_SOURCE_URL"))).trimmed();
    if (const OrderedJson* v = data.find(QStringLiteral("CUSTOM_DATA_SOURCE_INSECURE_SSL"))) {
        custom_data_source_insecure_ssl = truthy(*v);
    }
    http_poll_intervals.clear();
    const OrderedJson* polls = data.find(kPolls);
    // The table is all or nothing: one value that cannot be read replaces the whole table with the
    // defaults. Accepted values below 1 become 1, so 0 and -5 both give 1.
    bool polls_valid = polls != nullptr && polls->is_object() && !polls->as_object().empty();
    if (polls_valid) {
        for (const auto& [key, value] : polls->as_object()) {
            const std::optional<int> seconds = whole_seconds(value);
            if (!seconds) {
                polls_valid = false;
                break;
            }
            http_poll_intervals.set(key, std::max(1, *seconds));
        }
    }
    if (!polls_valid) {
        // A missing key or an empty object falls back silently. Any other bad value, such as {"x":
        // "abc"} or an array, also logs a warning.
        if (polls != nullptr && !(polls->is_object() && polls->as_object().empty())) {
            get_logger().warning(
                QStringLiteral("HTTP_POLL_INTERVALS 含无效值，已使用默认轮询间隔"));
        }
        http_poll_intervals = catalog().DEFAULT_HTTP_POLL_INTERVALS;
    }
    // The typhoon migration runs a second time, now that the poll interval table has been rebuilt.
    _migrate_typhoon_http_url();
    _ensure_http_poll_interval_defaults();

    // 13. Fill in the table.
    const SourceCatalog& c = catalog();
    if (enabled_sources.empty()) {
        apply_default_source_table();
        get_logger().info(
            QStringLiteral("配置文件中没有数据源配置，使用默认配置（Talvo Project）"));
    } else {
        // Defaults are added only for keys the file lacks; stored values, including false, are
        // kept.
        auto add_missing = [this](const QString& key, bool value) {
            if (!enabled_sources.contains(key)) {
                enabled_sources.set(key, value);
            }
        };
        add_missing(c.KOVRA_ALL_URL, false);
        add_missing(c.P2PQUAKE_HISTORY_AGGREGATE_URL, false);
        add_missing(c.TALVO_TYPHOON_HTTP, true);
        // The master switch defaults on only for the talvo provider, and only when the file stores
        // neither it nor the all-URL key.
        if (get_active_data_provider() == DATA_PROVIDER_TALVO &&
            !enabled_sources.contains(TALVO_MASTER_KEY) &&
            !enabled_sources.contains(c.TALVO_PROJECT_ALL_URL)) {
            enabled_sources.set(TALVO_MASTER_KEY, true);
        }
        for (const QString& key :
             {c.WOLFX_ALL_EEW_URL, c.WOLFX_CWA_EEW_URL, c.WOLFX_CENC_EQLIST_URL,
              c.WOLFX_JMA_EQLIST_URL, c.NOWQUAKE_CENCINT_WSS_URL, c.P2PQUAKE_WSS_URL,
              c.OPENQUAKE_WS_ALL_URL}) {
            add_missing(key, false);
        }
    }

    // 14. Source rules.
    _sync_p2pquake_http_with_wss();
    _ensure_talvo_source_defaults();
    _ensure_wolfx_source_defaults();
    _ensure_whews_source_defaults();
    _ensure_eqsc_http_defaults();
    _cleanup_invalid_kovra_ws_sources();
    if (const QStringList removed = _enforce_public_ws_sources(); !removed.isEmpty()) {
        get_logger().info(QStringLiteral("URL 规范化后再次清理非公开 WebSocket 数据源: %1")
                              .arg(list_for_log(removed)));
    }

    // 15. Connections.
    ws_urls = _build_ws_urls_ordered();
    for (const QString& u : ws_urls) {
        get_logger().debug(QStringLiteral("已添加数据源到ws_urls: %1").arg(url_for_log(u)));
    }
    get_logger().info(
        QStringLiteral("配置加载成功，启用 %1 个WebSocket数据源").arg(ws_urls.size()));

    // 16. Performance mode. The machine's preset belongs to a first start only: a file from
    // an older version without a saved mode keeps the user's sources, alerts and sounds.
    gui_config.performance_mode = normalize_performance_mode(gui_config.performance_mode);
    // An existing file never gets the machine's preset; a mode missing from the file is only
    // normalised and logged.
    if (!saved_performance_mode) {
        get_logger().info(QStringLiteral("配置文件未保存性能模式，保留现有设置，按 %1 记录")
                              .arg(performance_mode_label(gui_config.performance_mode)));
    }

    // 17.
    _notify_config_changed();

    // 18.
    try {
        write_back_after_load(data, version_changed, removed_legacy);
    } catch (const std::exception& e) {
        get_logger().warning(
            QStringLiteral("写回补全配置失败(可忽略): %1").arg(QString::fromUtf8(e.what())));
    }
    return ok;
}

void Config::write_back_after_load(const OrderedJson& file_data, bool version_changed,
                                   bool removed_legacy) {
    // In the merge, missing top-level keys and missing keys inside existing objects are added,
    // while values the user already has are never overwritten. ENABLED_SOURCES is always replaced
    // by the current table, but only a missing key in it forces a write. Example: GUI_CONFIG
    // stored without one default key gets that key added and the file is written.
    const OrderedJson full = _get_full_config_dict();
    OrderedJson merged = file_data;
    bool needs_write = version_changed || removed_legacy;
    for (const auto& [key, value] : full.as_object()) {
        OrderedJson* existing = merged.find(key);
        if (key == kSources) {
            if (existing == nullptr) {
                needs_write = true;
            } else if (existing->is_object()) {
                for (const auto& [k, v] : value.as_object()) {
                    if (!existing->contains(k)) {
                        needs_write = true;
                        break;
                    }
                }
            }
            merged.set(key, value);
            continue;
        }
        if (existing == nullptr) {
            merged.set(key, value);
            needs_write = true;
            continue;
        }
        if (existing->is_object() && value.is_object()) {
            for (const auto& [k, v] : value.as_object()) {
                if (!existing->contains(k)) {
                    existing->set(k, v);
                    needs_write = true;
                }
            }
        }
    }
    if (version_changed) {
        merged.set(QStringLiteral("config_version"), OrderedJson(APP_VERSION));
    }
    if (!needs_write) {
        return;
    }
    if (write_config_dict(merged)) {
        get_logger().info(
            removed_legacy
                ? QStringLiteral("已清理 settings.json 中遗留的 Talvo Project 配置并写回")
                : QStringLiteral("已补全缺失配置项并写回，保留用户自定义设置"));
    } else {
        get_logger().warning(QStringLiteral("补全配置写回失败(可忽略)"));
    }
}

// ---------------------------------------------------------------- saving

bool Config::save_config() {
    std::unique_lock lock(save_lock_, std::defer_lock);
    // After kSaveLockTimeoutMs milliseconds without the lock, the save gives up rather than
    // waiting.
    if (!lock.try_lock_for(std::chrono::milliseconds(kSaveLockTimeoutMs))) {
        get_logger().error(QStringLiteral("配置保存失败: 无法获取文件锁，可能正在被其他线程使用"));
        return false;
    }
    try {
        if (config_file_.isEmpty()) {
            get_logger().error(QStringLiteral("配置保存失败: 配置文件路径未设置"));
            return false;
        }
        // If the unreadable file cannot be copied aside, the save stops so that file is not
        // overwritten.
        if (!keep_unreadable_file()) {
            return false;
        }
        const OrderedJson full = _get_full_config_dict();
        OrderedJson merged = full;
        // Here, unlike the write-back, in-memory values overwrite the stored ones. Keys found only
        // in the file are kept. An unreadable or non-object file is replaced by the full
        // configuration.
        if (QFileInfo::exists(config_file_)) {
            QString error;
            std::optional<OrderedJson> existing = read_json_file(config_file_, &error);
            merged =
                existing && existing->is_object() ? std::move(*existing) : OrderedJson::object();
            for (const auto& [key, value] : full.as_object()) {
                OrderedJson* section = merged.find(key);
                if (key != kSources && value.is_object() && section != nullptr &&
                    section->is_object()) {
                    for (const auto& [k, v] : value.as_object()) {
                        section->set(k, v);
                    }
                } else {
                    merged.set(key, value);
                }
            }
        }
        if (!write_config_dict(merged)) {
            get_logger().error(
                QStringLiteral("配置保存失败: %1").arg(QStringLiteral("写入文件失败")));
            return false;
        }
        get_logger().info(QStringLiteral("配置保存成功"));
        // A save publishes a new snapshot but runs no callbacks.
        publish_snapshot();
        return true;
    } catch (const std::exception& e) {
        get_logger().exception(QStringLiteral("配置保存失败: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

bool Config::keep_unreadable_file() {
    if (!keep_unreadable_file_) {
        return true;
    }
    const QFileInfo info(config_file_);
    if (!info.exists()) {
        keep_unreadable_file_ = false;
        return true;
    }
    QDir dir = info.dir();
    const QString prefix = info.fileName() + QStringLiteral(".broken-");
    // Copy names take the form settings.json.broken-yyyyMMdd-HHmmss, with "-2", "-3" and so on
    // added when a copy with that name already exists.
    const QString stamp =
        prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copy = dir.filePath(stamp);
    for (int n = 2; QFileInfo::exists(copy); ++n) {
        copy = dir.filePath(stamp + QStringLiteral("-%1").arg(n));
    }
    QFile source(config_file_);
    if (!source.copy(copy)) {
        get_logger().error(QStringLiteral("配置保存失败: 无法保留无法读取的配置文件 %1: %2")
                               .arg(config_file_, source.errorString()));
        return false;
    }
    keep_unreadable_file_ = false;
    get_logger().error(QStringLiteral("配置文件无法读取，保存前已将原文件保留为 %1").arg(copy));
    QStringList copies = dir.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    // Names sort by time stamp, so the oldest copies are removed until at most kMaxBrokenCopies
    // remain.
    copies.sort();
    while (copies.size() > kMaxBrokenCopies) {
        QFile::remove(dir.filePath(copies.takeFirst()));
    }
    return true;
}

bool Config::write_config_dict(const OrderedJson& data) {
    if (config_file_.isEmpty()) {
        return false;
    }
    // The temporary file sits in the same folder, so the replacement stays on one filesystem.
    // Secrets are protected only in the bytes written to disk.
    const QString tmp = QFileInfo(config_file_).dir().filePath(QStringLiteral("settings.tmp"));
    QString error;
    bool ok = false;
    try {
        const QByteArray bytes = protect_secrets_in_config_dict(data, &stored_secrets_).dump();
        QFile f(tmp);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            error = f.errorString();
        } else if (f.write(bytes) != bytes.size() || !platform::sync_file_to_disk(f)) {
            error = f.errorString();
            f.close();
        } else {
            f.close();
            // The target is replaced only after the temporary file is fully written and synced. On
            // any failure the temporary file is removed.
            ok = platform::replace_file(tmp, config_file_, &error);
        }
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!ok) {
        QFile::remove(tmp);
        get_logger().warning(QStringLiteral("写回配置文件失败: %1").arg(error));
    }
    return ok;
}

}  // namespace lumaris
