/*
 * Decides whether an incoming event record may be processed, given the active data provider and
 * the many source and parse switches in the configuration, and lists the parse-status keys that a
 * delivered record marks. should_process_data_source_message builds a short-lived Gate over
 * references to the configuration and the record, runs its ordered checks and logs the first
 * rejection at debug level. resolve_parse_status_keys derives keys from the same source-type and
 * source-name pair on its own, without the gate, and ParseStatusKeys gathers them into a set. The
 * source type is always compared trimmed and lowercased; the gate compares the source name only
 * trimmed, so its name matches are case-sensitive.
 */
#include "pipeline/source_gate.h"

#include "base/logger.h"
#include "config/provider_switches.h"

#include <QUrl>

namespace lumaris {

namespace {

// Gives the lowercased host plus ":port" when the URL names a port (QUrl::port() gives -1 when
// there is none). A host "Feed" with port 8443 yields "feed:8443"; without a port it yields just
// "feed". This is used to recognise source names that are URLs on a catalogue host.
QString host_of(const QString& url) {
    const QUrl u(url);
    QString host = u.host().toLower();
    if (u.port() > 0) {
        host += QLatin1Char(':') + QString::number(u.port());
    }
    return host;
}

// Holds references to the configuration and the record, so it must not outlive either of them; it
// is only built as a temporary inside should_process_data_source_message.
class Gate {
public:
    // st_ is lowercased but sn_ is only trimmed, so any comparison against the source name is
    // exact in case.
    Gate(const ConfigData& config, const QString& source_name, const EventRecord& record)
        : config_(config),
          record_(record),
          st_(record.source_type().trimmed().toLower()),
          sn_(source_name.trimmed()),
          provider_(config.get_active_data_provider()) {}

    // Empty when admitted, else the reason.
    QString decide() const {
        // The checks run in a fixed order and the first one that fails returns, so an earlier
        // reason hides any later one. For example, an EQSC record with both the EQSC master and
        // the auxiliary master off reports the EQSC master, because step 9 comes before step 13.
        const SourceCatalog& c = catalog();
        const MessageConfig& mc = config_.message_config;
        // The second argument of es.value is the answer when the table has no entry. So the Kovra
        // aggregate link counts as on when it is missing, while every other link here counts as
        // off.
        const SourceTable& es = config_.enabled_sources;
        // True when either the source type or the source name equals one of the given names
        // exactly.
        auto any_is = [this](std::initializer_list<const char*> names) {
            for (const char* n : names) {
                if (st_ == QLatin1String(n) || sn_ == QLatin1String(n)) {
                    return true;
                }
            }
            return false;
        };
        auto any_starts = [this](const char* prefix) {
            return st_.startsWith(QLatin1String(prefix)) || sn_.startsWith(QLatin1String(prefix));
        };

        // 1. one weather-warning provider at a time
        if (const std::optional<QString> wp =
                weather_provider_for_parsed(QJsonValue(record_.object()))) {
            // A weather warning from a provider other than the active one is rejected; an empty
            // active source is shown as "无" in the reason.
            const QString active = active_weather_source(mc);
            if (*wp != active) {
                return QStringLiteral("已忽略消息：气象预警源「%1」未启用（当前为 %2）")
                    .arg(*wp, active.isEmpty() ? QStringLiteral("无") : active);
            }
        }
        // 2. JMA reports: the main provider's against P2PQuake's
        if (record_.type() == QLatin1String("report")) {
            // When both JMA report paths are enabled, the main provider wins and P2PQuake 551 is
            // dropped. jma_eq is dropped only when P2PQuake is on and the main path is off.
            // P2PQuake matches on type or name, jma_eq only on type.
            if ((st_ == QLatin1String("p2pquake") || sn_ == QLatin1String("p2pquake")) &&
                main_jma_report_enabled(mc)) {
                return QStringLiteral("已忽略消息：主源 JMA 情报已启用，互斥丢弃 P2PQuake 551");
            }
            if (st_ == QLatin1String("jma_eq") && p2p_jma_report_enabled(mc) &&
                !main_jma_report_enabled(mc)) {
                return QStringLiteral("已忽略消息：P2PQuake 551 已启用，互斥丢弃主源 JMA 情报");
            }
        }
        // 3.
        const bool typhoon =
            any_is({"talvo_typhoon"}) || record_.flag(QStringLiteral("talvo_typhoon"));
        // These flags are read from the record itself, not from its name. The typhoon test above
        // exempts a record from the Kovra provider and aggregate checks and from the Talvo checks,
        // so it answers only to step 17.
        const bool kovra = record_.flag(QStringLiteral("kovra"));
        const bool whews = record_.flag(QStringLiteral("whews"));
        const bool talvo = record_.flag(QStringLiteral("talvo"));
        const bool eqsc = record_.flag(QStringLiteral("eqsc"));
        const bool openquake = record_.flag(QStringLiteral("openquake"));
        // 4. Talvo relays some of the same agencies; its records answer to its own switches.
        if (!talvo) {
            // A record that is not Talvo and carries one of these names counts as Kovra's even
            // without the kovra flag, and is rejected under any other provider. The reason names
            // st_ when it matched, otherwise sn_.
            for (const char* only : {"fssn", "shanxi", "guangxi", "海啸信息", "fssn-cmt"}) {
                const QString name = QString::fromUtf8(only);
                if ((st_ == name || sn_ == name) && provider_ != DATA_PROVIDER_KOVRA) {
                    return QStringLiteral("已忽略消息：Kovra 专属源「%1」不属于当前提供者")
                        .arg(st_ == name ? st_ : sn_);
                }
            }
        }
        // 5.-7. providers
        if (kovra && !typhoon && provider_ != DATA_PROVIDER_KOVRA) {
            return QStringLiteral("已忽略消息：当前非 Kovra 提供者");
        }
        if (whews && provider_ != DATA_PROVIDER_WHEWS) {
            return QStringLiteral("已忽略消息：当前非 WeJet 提供者");
        }
        if (kovra && !typhoon && !es.value(c.KOVRA_ALL_URL, true)) {
            return QStringLiteral("已忽略消息：Kovra 聚合连接（All）已关闭");
        }
        // 8. NowQuake intensity reports
        if (any_is({"cenc-ir"}) && !es.value(c.NOWQUAKE_CENCINT_WSS_URL, false)) {
            // This check runs under every provider, and the switch counts as off when the table
            // has no entry.
            return QStringLiteral("已忽略消息：CENC 烈度速报（Nowquake）已关闭");
        }
        // 9. EQSC
        if (eqsc || any_starts("eqsc_")) {
            // The order is master, then sub-source switch, then its URL. A type with no mapped
            // flag passes on the master alone, and a flag with no mapped URL skips the URL test.
            if (!es.value(c.EQSC_HTTP_MASTER, false)) {
                return QStringLiteral("已忽略消息：EQSC 总开关已关闭");
            }
            if (const std::optional<QString> flag = switch_for(EQSC_PARSE_FLAG(), st_)) {
                if (!switch_on(*flag)) {
                    return QStringLiteral("已忽略消息：EQSC 子源「%1」解析已关闭（%2=False）")
                        .arg(st_, *flag);
                }
                const QString url = c.EQSC_PARSE_FLAG_TO_URL.value(*flag);
                if (!url.isEmpty() && !es.value(url, false)) {
                    return QStringLiteral("已忽略消息：EQSC HTTP 源已关闭: %1").arg(url);
                }
            }
        }
        // 10. Kovra sub-sources
        if (kovra && !st_.isEmpty()) {
            // Only a known flag that is switched off rejects the record; a type without a flag
            // passes.
            if (const std::optional<QString> flag = switch_for(KOVRA_SOURCE_FLAG_FIELD(), st_);
                flag && !switch_on(*flag)) {
                return QStringLiteral("已忽略消息：Kovra 子源「%1」解析已关闭（%2=False）")
                    .arg(st_, *flag);
            }
        }
        // 11. WeJet
        if (whews) {
            if (!is_whews_all_enabled(es)) {
                return QStringLiteral("已忽略消息：WeJet /ws/all 已关闭");
            }
            if (!st_.isEmpty()) {
                if (const std::optional<QString> flag = switch_for(WHEWS_SOURCE_FLAG_FIELD(), st_);
                    flag && !switch_on(*flag)) {
                    return QStringLiteral("已忽略消息：WeJet 子源「%1」解析已关闭（%2=False）")
                        .arg(st_, *flag);
                }
            }
            // jma_eq additionally needs whews_parse_jma, which counts as on when the configuration
            // lacks it.
            if (st_ == QLatin1String("jma_eq") && !switch_on(QStringLiteral("whews_parse_jma"))) {
                return QStringLiteral("已忽略消息：WeJet JMA 地震情报解析已关闭");
            }
        }
        // 12. Talvo Project
        if (talvo && !typhoon) {
            if (!any_talvo_source_enabled(config_)) {
                return QStringLiteral("已忽略消息：Talvo Project 国际源均未启用");
            }
            if (!st_.isEmpty() && !talvo_internal_enabled(config_, st_)) {
                return QStringLiteral("已忽略消息：Talvo Project 子源「%1」未启用或解析已关闭")
                    .arg(st_);
            }
        }
        // 13. auxiliary master switch
        const bool auxiliary =
            eqsc || openquake || any_starts("eqsc_") || any_starts("openquake") ||
            any_starts("wolfx_") || st_ == QLatin1String("p2pquake") ||
            st_ == QLatin1String("p2pquake_tsunami") || st_ == QLatin1String("p2pquake_eew") ||
            st_ == QLatin1String("wolfx_cenc") || st_ == QLatin1String("wolfx_jma_eqlist") ||
            sn_ == QLatin1String("p2pquake") || sn_ == QLatin1String("p2pquake_ws") ||
            sn_ == QLatin1String("p2pquake_tsunami") || sn_ == QLatin1String("p2pquake_eew");
        // This runs before the Wolfx, P2PQuake and PancakesAPI checks, so with the auxiliary
        // master off those records get this reason instead of their own.
        if (auxiliary && !aux_sources_enabled(es)) {
            return QStringLiteral("已忽略消息：辅助数据源总开关已关闭");
        }
        // 14. Wolfx
        const bool wolfx = any_starts("wolfx_") || sn_ == QLatin1String("wolfx_cwa_eew") ||
                           sn_ == QLatin1String("wolfx_cenc") ||
                           sn_ == QLatin1String("wolfx_cenc_eqlist") ||
                           sn_ == QLatin1String("wolfx_jma_eqlist");
        if (wolfx) {
            // This first test passes when either the Wolfx master or the CWA line is on. With the
            // master off, the three named branches below still decide by their own links, and only
            // wolfx_ types named in none of them reach the last branch and need the master.
            if (!wolfx_master_enabled(es) && !es.value(c.WOLFX_CWA_EEW_URL, false)) {
                return QStringLiteral("已忽略消息：Wolfx 全局辅助源已关闭");
            }
            if (any_is({"wolfx_cwa_eew"})) {
                if (!es.value(c.WOLFX_CWA_EEW_URL, false)) {
                    return QStringLiteral("已忽略消息：Wolfx 台湾中央气象署专线已关闭");
                }
            } else if (st_ == QLatin1String("wolfx_cenc") || sn_ == QLatin1String("wolfx_cenc") ||
                       sn_ == QLatin1String("wolfx_cenc_eqlist")) {
                if (!es.value(c.WOLFX_CENC_EQLIST_URL, false)) {
                    return QStringLiteral("已忽略消息：Wolfx 中国地震台网地震信息已关闭");
                }
            } else if (any_is({"wolfx_jma_eqlist"})) {
                if (!es.value(c.WOLFX_JMA_EQLIST_URL, false)) {
                    return QStringLiteral("已忽略消息：Wolfx JMA 地震情報已关闭");
                }
            } else if (any_starts("wolfx_") && !wolfx_master_enabled(es)) {
                return QStringLiteral("已忽略消息：Wolfx 聚合预警（all_eew）已关闭");
            }
        }
        // 15. P2PQuake
        // The catalogue is fixed for the run.
        static const QString p2p_host = host_of(c.P2PQUAKE_WSS_URL);
        // The static hosts are computed from the catalogue on the first call and then kept. A name
        // counts as on the P2PQuake host when it starts with "http" (so "https" too) and its
        // lowercased text contains that host; an empty host turns the test off.
        const bool on_p2p_host = sn_.startsWith(QLatin1String("http")) && !p2p_host.isEmpty() &&
                                 sn_.toLower().contains(p2p_host);
        // One name can set more than one of the three kinds, and each kind that is set is checked
        // below. Report names contain "551" or "/v2/history", tsunami names contain "tsunami" in
        // any case, and EEW names contain "556".
        const bool p2p_report = any_is({"p2pquake"}) || sn_ == QLatin1String("p2pquake_ws") ||
                                (on_p2p_host && (sn_.contains(QLatin1String("551")) ||
                                                 sn_.contains(QLatin1String("/v2/history"))));
        const bool p2p_tsunami =
            any_is({"p2pquake_tsunami"}) ||
            (on_p2p_host && sn_.contains(QLatin1String("tsunami"), Qt::CaseInsensitive));
        const bool p2p_eew =
            any_is({"p2pquake_eew"}) || (on_p2p_host && sn_.contains(QLatin1String("556")));
        if (p2p_report || p2p_tsunami || p2p_eew) {
            if (!es.value(c.P2PQUAKE_WSS_URL, false)) {
                return QStringLiteral("已忽略消息：P2PQuake 总开关已关闭");
            }
            // The 551 switch is read with parse_flag directly, not through switch_on as 552 and
            // 556 are.
            if (p2p_report && !mc.parse_flag(QStringLiteral("p2pquake_parse_551"))) {
                return QStringLiteral("已忽略消息：P2PQuake 地震情報解析已关闭");
            }
            if (p2p_tsunami && !switch_on(QStringLiteral("p2pquake_parse_552"))) {
                return QStringLiteral("已忽略消息：P2PQuake 津波予報解析已关闭");
            }
            if (p2p_eew && !switch_on(QStringLiteral("p2pquake_parse_556"))) {
                return QStringLiteral("已忽略消息：P2PQuake 緊急地震速報解析已关闭");
            }
        }
        // 16. PancakesAPI
        static const QString oq_host = host_of(c.OPENQUAKE_WS_ALL_URL);
        // The host test applies only to names containing "://", and the sub-source switch applies
        // only when one is mapped to the type.
        if (openquake || any_starts("openquake") ||
            (sn_.contains(QLatin1String("://")) && !oq_host.isEmpty() &&
             sn_.toLower().contains(oq_host))) {
            if (!openquake_master_enabled(es)) {
                return QStringLiteral("已忽略消息：PancakesAPI 总开关已关闭");
            }
            if (const std::optional<QString> flag = switch_for(OPENQUAKE_PARSE_FLAG(), st_);
                flag && !switch_on(*flag)) {
                return QStringLiteral("已忽略消息：PancakesAPI 子源「%1」解析已关闭（%2=False）")
                    .arg(st_, *flag);
            }
        }
        // 17. typhoon positions
        if (typhoon && !es.value(c.TALVO_TYPHOON_HTTP, false)) {
            // The reason shows the source name, or the type when the name is empty.
            return QStringLiteral("已忽略消息：台风 HTTP 源「%1」已关闭")
                .arg(sn_.isEmpty() ? st_ : sn_);
        }
        return QString();
    }

private:
    // A switch the configuration lacks counts as on.
    bool switch_on(const QString& flag) const {
        // A missing switch counts as on; otherwise its stored value decides. For example, with no
        // "p2pquake_parse_552" entry, P2PQuake tsunami records pass that check.
        const MessageConfig& mc = config_.message_config;
        return !mc.has_parse_flag(flag) || mc.parse_flag(flag);
    }

    const ConfigData& config_;
    const EventRecord& record_;
    QString st_;
    QString sn_;
    QString provider_;
};

}  // namespace

bool should_process_data_source_message(const ConfigData& config, const QString& source_name,
                                        const EventRecord& record, QString* reason) {
    // The reason is written on both outcomes, so an admitted record leaves *reason empty.
    const QString why = Gate(config, source_name, record).decide();
    if (reason != nullptr) {
        *reason = why;
    }
    if (!why.isEmpty()) {
        get_logger().debug(why);
        return false;
    }
    return true;
}

QStringList resolve_parse_status_keys(const ConfigData& config, const QString& source_name,
                                      const EventRecord& record) {
    // Keys depend only on the record and the source name.
    Q_UNUSED(config);
    const SourceCatalog& c = catalog();
    QString st = record.source_type().trimmed().toLower();
    const QString sn = source_name.trimmed();
    // st is already lowercased, so st_lower equals it. sn_lower is used only by the is() test,
    // while the URL step adds sn with its case as given.
    const QString st_lower = st;
    const QString sn_lower = sn.toLower();
    // For example, a "p2pquake_tsunami" record without the whews or talvo flag tries the Kovra
    // switch for that type, then adds "p2pquake_parse_552".
    QStringList keys;
    // Drops empty keys (a missed switch_for arrives as an empty string through value_or) and
    // duplicates, keeping the order in which keys were first seen.
    auto add = [&keys](const QString& key) {
        if (!key.isEmpty() && !keys.contains(key)) {
            keys << key;
        }
    };
    // 1. Wolfx
    if (const auto flag = switch_for(WOLFX_PARSE_FLAG(), st)) {
        add(*flag);
    }
    if (st == QLatin1String("wolfx_cwa_eew")) {
        add(c.WOLFX_CWA_EEW_URL);
    } else if (st == QLatin1String("wolfx_cenc")) {
        add(c.WOLFX_CENC_EQLIST_URL);
    } else if (st == QLatin1String("wolfx_jma_eqlist")) {
        add(c.WOLFX_JMA_EQLIST_URL);
    }
    // 2. EQSC
    if (const auto flag = switch_for(EQSC_PARSE_FLAG(), st)) {
        add(*flag);
        add(c.EQSC_PARSE_FLAG_TO_URL.value(*flag));
        add(c.EQSC_HTTP_MASTER);
    }
    // 3. the provider's own switch
    const QString provider_st = st == QStringLiteral("海啸信息") ? QStringLiteral("tsunami") : st;
    const bool not_wolfx = !st.startsWith(QLatin1String("wolfx_"));
    // A WeJet flag takes precedence over Talvo, which takes precedence over the Kovra lookup;
    // wolfx_ types never get a provider switch.
    if (record.flag(QStringLiteral("whews")) && not_wolfx) {
        add(switch_for(WHEWS_SOURCE_FLAG_FIELD(), provider_st).value_or(QString()));
    } else if (record.flag(QStringLiteral("talvo")) && not_wolfx) {
        add(talvo_parse_flag_for_internal(provider_st).value_or(QString()));
    } else if (!provider_st.isEmpty() && not_wolfx &&
               !provider_st.startsWith(QLatin1String("kovra_")) &&
               !provider_st.startsWith(QLatin1String("eqsc_")) &&
               !provider_st.startsWith(QLatin1String("openquake"))) {
        // Only a Kovra sub-source has a switch of its own: a key made from any name would
        // let a custom feed inventing a source type per record grow the set without end.
        add(switch_for(KOVRA_SOURCE_FLAG_FIELD(), provider_st).value_or(QString()));
    }
    auto is = [&](const char* name) {
        return st_lower == QLatin1String(name) || sn_lower == QLatin1String(name);
    };
    // 4.-8.
    if (is("talvo_typhoon")) {
        add(c.TALVO_TYPHOON_HTTP);
    }
    if (is("p2pquake")) {
        add(QStringLiteral("p2pquake_parse_551"));
    }
    if (is("p2pquake_tsunami")) {
        add(QStringLiteral("p2pquake_parse_552"));
    }
    if (is("p2pquake_eew")) {
        add(QStringLiteral("p2pquake_parse_556"));
    }
    // The PancakesAPI lookup is tried for every type; a miss adds nothing.
    add(switch_for(OPENQUAKE_PARSE_FLAG(), st).value_or(QString()));
    if (is("custom") || is("globalquake")) {
        add(QStringLiteral("custom"));
    }
    if (is("openquake")) {
        add(c.OPENQUAKE_WS_ALL_URL);
    }
    // 9.
    if (sn.startsWith(QLatin1String("http://")) || sn.startsWith(QLatin1String("https://"))) {
        add(sn);
    }
    return keys;
}

void ParseStatusKeys::mark_source_parsed(const ConfigData& config, const QString& source_name,
                                         const EventRecord& record) {
    // If resolution throws, the record marks nothing and the failure is logged at debug level;
    // keys from earlier records stay in the set.
    try {
        for (const QString& key : resolve_parse_status_keys(config, source_name, record)) {
            keys_.insert(key);
        }
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("记录解析状态失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace lumaris
