#pragma once

// The sentences of tsunami, Pacific tsunami (PTWC), moment-tensor, CENC intensity
// report, typhoon, weather and volcano bulletins, and the weather-warning icon. They are
// called by MessageProcessor, which supplies the settings and the translation
// service through a FormatContext. Also the small text helpers both files share.

#include "config/config_data.h"
#include "config/deployment.h"
#include "pipeline/translation.h"
#include "record/event_record.h"

#include <QString>

#include <exception>
#include <memory>
#include <optional>

namespace lumaris {

// What a sentence builder may use besides the record: the settings snapshot of this call and
// the processor's translation service (null when there is none).
struct FormatContext {
    std::shared_ptr<const ConfigData> config;
    Translator* translator = nullptr;

    const MessageConfig& message() const { return config->message_config; }
    const TranslationConfig& translation() const { return config->translation_config; }

    // The place name as the caption shows it (coordinate repair or translation).
    QString localize_place_name(const QString& place, const QString& source_type,
                                const EventRecord& record) const;
    // Foreign text translated when translation is on and the text holds anything
    // other than CJK ideographs and white space; otherwise unchanged.
    QString translate_text_if_needed(const QString& text) const;
};

namespace fmt {

// ---- shared number and text forms

// Trimmed text of a member (values::text rules).
QString trimmed_text(const EventRecord& record, const char* key);
QString trimmed_text(const QJsonObject& object, const char* key);
// An exception's message as text.
QString error_text(const std::exception& e);

// Magnitude with one decimal ("%.1f").
QString magnitude(double m);
// `depth` as a number when it is 0 or more; none when missing or not a number.
std::optional<double> depth(const EventRecord& record);
// Whole kilometres, halves to even.
QString depth_km(double depth);
// Trimmed texts of the core keys; values that are not text or numbers read as empty (the
// event record's own readers turn booleans into "True", which must never reach a caption).
QString organization(const EventRecord& record);
QString shock_time(const EventRecord& record);
QString place_name(const EventRecord& record);
// Trimmed `placename_zh`, else trimmed `place_name`.
QString raw_place(const EventRecord& record);
// ",最大震度…" / ",预估最大震度…" / ",最大烈度…" after the depth, or empty.
QString intensity_piece(const EventRecord& record);
// The record as compact JSON, for log lines.
QString dump(const EventRecord& record);

// Length in Unicode code points and cuts that never split a surrogate pair.
qsizetype length(const QString& text);
QString left(const QString& text, qsizetype code_points);
// "the first n characters, trimmed at the end, plus ..." when longer than `limit`.
QString ellipsize(const QString& text, qsizetype limit, qsizetype keep);
// Every run of white space made one blank.
QString collapse_spaces(const QString& text);
// Line breaks made blanks (CR LF, LF and CR).
QString fold_lines(const QString& text);
// A caption never carries control characters (other than tab and line breaks), stray
// surrogates or byte-order marks.
QString sanitize_caption(const QString& text);

// Display times as whole seconds on one naive clock (days since 0001-01-01 times 86400 plus the
// time of day), for the age of a warning. `display_time_seconds` reads exactly the texts that
// parse_display_time reads; `now_display_seconds` is now_in_display_tz() on the
// same clock. Both avoid the host's local-time conversions, which cost a file-system call per
// use on Linux when TZ is not set.
std::optional<qint64> display_time_seconds(const QString& text);
double now_display_seconds();  // with milliseconds

// ---- helpers of the hazard sentences

// Empty, six or more digits only, or three to six Latin letters and up to four digits.
bool is_product_code(const QString& text);
// Remarks of a tsunami bulletin without the boiler-plate; empty when nothing is left.
QString clean_tsunami_remarks(const QString& remarks, const QString& organization);
// First sentence of a description, a headline, or a title part.
QString tsunami_overseas_extra_text(const EventRecord& record, const FormatContext& context);

// ---- sentence pieces and sentences of the hazard bulletins

// Body after the report header and time of a record with is_tsunami.
QString tsunami_body(const EventRecord& record, const FormatContext& context, const QString& place,
                     double magnitude, std::optional<double> depth);
// Body after the report header and time of a `ptwc` record that is not a tsunami record;
// `head` is the header and time, and the whole sentence is returned (length limit applied).
QString ptwc_sentence(const EventRecord& record, const FormatContext& context, const QString& head,
                      const QString& place, double magnitude, std::optional<double> depth);
QString moment_tensor_sentence(const EventRecord& record, const FormatContext& context);
QString intensity_report_sentence(const EventRecord& record, const FormatContext& context);
QString typhoon_sentence(const EventRecord& record, const FormatContext& context);
QString weather_sentence(const EventRecord& record, const FormatContext& context);
QString volcano_sentence(const EventRecord& record, const FormatContext& context);

// Icon addresses.
// The icon of a weather code at Kovra's API endpoint (the deployment's, or `api`); empty when
// that endpoint is unset.
QString kovra_alarm_icon_url(const QString& code);
QString kovra_alarm_icon_url(const QString& code, const ServiceEndpoint& api);
QString nmc_alarm_icon_url(const QString& code);
std::optional<QString> weather_image_path(const EventRecord& record);

}  // namespace fmt

}  // namespace lumaris
