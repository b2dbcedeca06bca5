#pragma once

#include "config/config_data.h"
#include "record/event_record.h"

#include <QString>

namespace lumaris {

// What is read aloud: short scripts built from event records, and caption texts cleaned
// for speech. Pure functions, safe on any thread.

QString build_warning_tts_script(const EventRecord& record);
QString build_report_tts_script(const EventRecord& record);
// Report script for "report", warning script for anything else.
QString build_tts_script(const EventRecord& record, const QString& message_type);
// A caption text as a script (weather and tsunami bulletins).
QString sanitize_display_text(const QString& text, const ConfigData& config);

// "sound" or "tts", from the mode setting and the older speech settings.
QString effective_feedback_mode(const AlertConfig& settings);

// "四川" -> "四川省地震局", "广西" -> "广西壮族自治区地震局", "" -> "省级地震局".
QString provincial_bureau_name(const QString& province);
// 【X】 and [X] around the whole text removed (repeatedly), trimmed.
QString strip_outer_brackets(const QString& text);
// The place of a script: brackets and bars blanked, white space collapsed.
QString clean_place_for_speech(const QString& place);

// "official", "auto", the text itself, or "unknown": which determination a CENC record is.
QString cenc_determination_key(const EventRecord& record);
// Whether two earthquake reports describe the same event (and the same determination).
bool is_same_earthquake_report(const EventRecord& a, const EventRecord& b);

// The speaking rate setting (80..300, 150 normal) on the engine's -1..1 scale: monotonic,
// 80 -> -1, 150 -> 0, 300 -> 1.
double tts_rate_to_engine(int rate);
// Whether a voice (name or identifier, and its locale name) speaks Chinese.
bool is_chinese_voice(const QString& name, const QString& locale_name = QString());

}  // namespace lumaris
