#pragma once

// The JMA seismic intensity scale. Every written form of a grade (P2PQuake scale
// codes, instrumental decimals, Japanese text with full- or half-width signs, plain numbers)
// becomes one comparable rank; plus labels, the per-area summary of a JMA report, forecast or
// warning of a JMA early warning, and the special estimation methods. Pure functions.

#include "record/event_record.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <optional>

namespace lumaris {

// News-bell threshold: rank 7 (6弱).
inline constexpr int JMA_NHK_BELL_MIN_RANK = 7;
const QSet<QString>& NHK_BELL_SOURCE_TYPES();  // {p2pquake}
const QSet<QString>& JMA_EEW_SOURCE_TYPES();   // {jma, wolfx_jma_eew}
// P2PQuake scale codes: 0, 10, 20, 30, 40, 45, 46, 50, 55, 60, 70 and -1 (unknown).
const QSet<int>& P2P_VALID_SCALE_CODES();

// Scale code (number or numeric text) to instrumental decimal (code / 10); none for null,
// booleans, -1 and codes outside the valid set.
std::optional<double> p2pquake_scale_to_decimal(const QJsonValue& value);
// Scale code to grade text ("5弱", "6強", ...); empty when the code has none.
QString p2pquake_scale_to_shindo_text(const QJsonValue& value);
// Instrumental decimal to rank.
std::optional<int> instrumental_shindo_to_rank(double decimal);
// Any written form to rank (0 to 10), or none.
std::optional<int> shindo_rank(const QJsonValue& value);
// The highest rank among the intensity fields of a record.
std::optional<int> max_jma_shindo_rank(const EventRecord& record);
bool jma_shindo_meets_nhk_bell_threshold(const EventRecord& record);

// Display label of an area's intensity ("5弱", "3", "7超"); empty for null and booleans.
QString jma_intensity_group_label(const QJsonValue& value);
// "各地震度详情：震度2：日高地方中部、渡島地方東部；震度1：十勝地方中部", or empty.
QString format_jma_intensity_areas_detail(const QJsonArray& areas);
QString format_jma_intensity_areas_detail(const QJsonValue& areas);

// "警報", "予報" or empty, for `jma` and `wolfx_jma_eew` records.
QString jma_eew_warn_type(const EventRecord& record);
// A token written "警報"/"警报" (or text containing one) gives "警報", "予報"/"预报" gives
// "予報"; anything else empty.
QString normalize_jma_warn_token(const QString& text);
bool jma_eew_upgraded_to_alert(const EventRecord& record, const QString& previous_type);

struct JmaEewSpecial {
    QString method;  // "PLUM", "Level", "IPF", "深発" or empty
    bool is_plum = false;
    bool is_level = false;
    bool is_ipf1 = false;
    bool is_deep = false;
    bool operator==(const JmaEewSpecial&) const = default;
};
// Classification of a JMA early warning object as the Wolfx service sends it.
JmaEewSpecial classify_jma_eew_special(const QJsonObject& raw);

// The value as trimmed text is not empty and none of "0", "不明", "/", "//", "None", "null", "-".
bool intensity_valid(const QJsonValue& value);

}  // namespace lumaris
