#pragma once

#include "config/config_sections.h"
#include "config/ordered_json.h"
#include "config/source_catalog.h"

#include <QString>
#include <QStringList>

namespace lumaris {

// Every setting, as plain data. `Config` owns the live copy (written only on the
// user-interface thread); other threads read immutable snapshots of this type.
struct ConfigData {
    GUIConfig gui_config;
    MessageConfig message_config;
    AlertConfig alert_config;
    WebSocketConfig ws_config;
    TranslationConfig translation_config;
    LogConfig log_config;

    QString data_provider = DATA_PROVIDER_TALVO;
    SourceTable enabled_sources;
    QStringList ws_urls;  // always derived by _build_ws_urls_ordered, never read from a file
    QString custom_data_source_url;
    bool custom_data_source_insecure_ssl = false;
    PollTable http_poll_intervals;

    ConfigData();

    // ---- queries over the source table
    QString get_active_data_provider() const;
    QString get_whews_host() const;
    // {"all": aggregate URL for `host` (default: the setting), with the token when set}
    OrderedMap<QString, QString> get_whews_endpoint_urls(const QString& host = QString()) const;
    bool is_url_active_for_provider(const QString& url, const QString& provider = QString()) const;
    int get_http_poll_interval(const QString& url) const;
    QString get_source_name(const QString& url) const;
    static QString get_organization_name(const QString& source_name);
    SourceTable _get_persisted_enabled_sources() const;

    // ---- rules that rewrite the source table (user-interface thread only)
    QStringList _build_ws_urls_ordered();
    QStringList _enforce_public_ws_sources();
    void _sync_p2pquake_http_with_wss();
    void _ensure_talvo_source_defaults();
    void _ensure_wolfx_source_defaults();
    void _ensure_whews_source_defaults();
    void _disable_whews_dedicated_endpoints();
    void _ensure_eqsc_http_defaults();
    void _sync_eqsc_http_from_parse_flags();
    void _cleanup_invalid_kovra_ws_sources();
    void _ensure_http_poll_interval_defaults();

    // ---- conversions of older files that work on the live tables
    void _migrate_typhoon_http_url();
    void _migrate_openquake_ws_url();
    void _migrate_p2pquake_http_keys();
    void _migrate_whews_url_keys_to_master();
    void _migrate_eqsc_ws_switch();
    void _remove_legacy_kovra_aqi();
    void _migrate_legacy_http_to_talvo_logical_keys();
    void _migrate_talvo_logical_keys_to_parse_flags();
    void _purge_obsolete_intl_http_config();

    // ---- whole-state operations
    void _apply_default_config();
    void apply_default_source_table();
    // The complete file content built from memory (applies the CEA credentials first).
    OrderedJson _get_full_config_dict();
};

}  // namespace lumaris
