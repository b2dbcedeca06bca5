#include "alerts/alert_outputs.h"

#include "base/logger.h"

namespace lumaris {

// Sounds, speech and notifications arrive with their own outputs; until then each call only
// leaves a trace, so the caption side can be exercised end to end.

void trigger_alert_feedback(const ConfigData& /*config*/, const QString& message_type,
                            const EventRecord& record, const QString& /*display_text*/) {
    get_logger().debug(QStringLiteral("语音播报输出未启用: type=%1, source_type=%2")
                           .arg(message_type, record.source_type()));
}

void play_alert_sound(const ConfigData& /*config*/, const QString& kind,
                      const EventRecord* parsed_data, bool force) {
    get_logger().debug(QStringLiteral("告警音频输出未启用: kind=%1, source_type=%2, force=%3")
                           .arg(kind,
                                parsed_data != nullptr ? parsed_data->source_type() : QString(),
                                force ? QStringLiteral("True") : QStringLiteral("False")));
}

void play_jma_eew_alert_sound(const ConfigData& /*config*/, const EventRecord& parsed_data) {
    get_logger().debug(
        QStringLiteral("JMA 预警音频输出未启用: source_type=%1").arg(parsed_data.source_type()));
}

void play_nhk_news_bell(const ConfigData& /*config*/, const EventRecord& parsed_data) {
    get_logger().debug(
        QStringLiteral("新闻提示音输出未启用: source_type=%1").arg(parsed_data.source_type()));
}

void show_event_notification(const ConfigData& /*config*/, const QString& title,
                             const QString& text) {
    get_logger().debug(QStringLiteral("桌面通知输出未启用: %1 - %2").arg(title, text.left(60)));
}

}  // namespace lumaris
