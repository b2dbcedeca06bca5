/*
 * Turns every written form of a JMA intensity grade into one integer rank from 0 to 10, and builds
 * labels, area summaries and early-warning classifications on top of that rank. shindo_rank is the
 * hub. Numbers go through the P2PQuake code reading or the instrumental thresholds. Texts go
 * through clean_intensity_text, the rank table and the digit-with-qualifier pattern.
 * max_jma_shindo_rank gathers candidate fields by source type and keeps the highest rank, and the
 * bell threshold reads that result; the warning helpers reduce many field spellings to 警報 or 予報 in
 * a fixed order of preference.
 */
#include "seismology/jma_intensity.h"

#include "record/record_values.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace lumaris {

namespace {

// Ranks of cleaned texts: 0 to 4 rank as themselves, then 5弱 is 5, 5強 6, 6弱 7, 6強 8, 7 is 9, and
// both over-7 forms are 10. The ASCII - and + spellings share the ranks of 弱 and 強.
const QHash<QString, int>& rank_table() {
    static const QHash<QString, int> table = {
        {QStringLiteral("0"), 0},    {QStringLiteral("1"), 1},   {QStringLiteral("2"), 2},
        {QStringLiteral("3"), 3},    {QStringLiteral("4"), 4},   {QStringLiteral("5弱"), 5},
        {QStringLiteral("5-"), 5},   {QStringLiteral("5強"), 6}, {QStringLiteral("5+"), 6},
        {QStringLiteral("6弱"), 7},  {QStringLiteral("6-"), 7},  {QStringLiteral("6強"), 8},
        {QStringLiteral("6+"), 8},   {QStringLiteral("7"), 9},   {QStringLiteral("over"), 10},
        {QStringLiteral("7超"), 10},
    };
    return table;
}

// Display text for P2PQuake scale codes. Codes 46 and -1 have no entry here, so they get empty
// text.
const QHash<int, QString>& code_text_table() {
    static const QHash<int, QString> table = {
        {0, QStringLiteral("0")},    {10, QStringLiteral("1")},   {20, QStringLiteral("2")},
        {30, QStringLiteral("3")},   {40, QStringLiteral("4")},   {45, QStringLiteral("5弱")},
        {50, QStringLiteral("5強")}, {55, QStringLiteral("6弱")}, {60, QStringLiteral("6強")},
        {70, QStringLiteral("7")},
    };
    return table;
}

// The code as a whole number, when the value reads as a number of sensible size.
std::optional<int> truncated_code(const QJsonValue& value) {
    // Null, undefined and booleans never give a code, whatever values::number would make of them.
    if (value.isNull() || value.isUndefined() || value.isBool()) {
        return std::nullopt;
    }
    const std::optional<double> d = values::number(value);
    // The bound keeps the cast to int below in range.
    if (!d || std::abs(*d) > 1e6) {
        return std::nullopt;
    }
    // Truncation drops the fraction toward zero, so 45.9 gives 45 and -1.5 gives -1.
    return static_cast<int>(std::trunc(*d));
}

// The shared clean-up of intensity texts.
QString clean_intensity_text(const QString& text) {
    // Trimming comes first, then 震度 is removed before any lone 度. The closing trim catches blanks
    // left by the removals, so " 震度 5弱" becomes "5弱".
    QString s = text.trimmed();
    s.remove(QStringLiteral("震度"));
    s.remove(QStringLiteral("度"));
    s.replace(QChar(0xFF0D), QLatin1Char('-'));  // －
    s.replace(QChar(0x2212), QLatin1Char('-'));  // −
    s.replace(QChar(0xFF0B), QLatin1Char('+'));  // ＋
    // Only these two other casings are folded to "over"; a form such as "oVer" stays as written.
    s.replace(QStringLiteral("OVER"), QStringLiteral("over"));
    s.replace(QStringLiteral("Over"), QStringLiteral("over"));
    return s.trimmed();
}

const QRegularExpression& digit_qualifier_re() {
    // Anchored at both ends: a digit 0 to 7, optional blanks, then at most one qualifier, so
    // "5弱以上" does not match.
    static const QRegularExpression re(QStringLiteral("^([0-7])\\s*(弱|強|-|\\+|超)?$"));
    return re;
}

// "5-", "5 弱" and "5弱" read alike: the digit with its standard qualifier, and "7超" for
// any 超. None when the cleaned text is not a digit with a qualifier.
std::optional<QString> digit_qualifier_label(const QString& cleaned) {
    const QRegularExpressionMatch m = digit_qualifier_re().match(cleaned);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const QString digit = m.captured(1);
    const QString q = m.captured(2);
    // A bare digit such as "3" comes back unchanged.
    if (q.isEmpty()) {
        return digit;
    }
    if (q == QStringLiteral("弱") || q == QLatin1String("-")) {
        return digit + QStringLiteral("弱");
    }
    if (q == QStringLiteral("強") || q == QLatin1String("+")) {
        return digit + QStringLiteral("強");
    }
    return QStringLiteral("7超");
}

// The direct table lookup comes first, so "5-" or "over" resolve without the pattern. The pattern
// then catches spaced forms such as "5 弱". A label the table lacks, such as "3弱" from "3-", gives
// none.
std::optional<int> rank_of_text(const QString& text) {
    const QString s = clean_intensity_text(text);
    const auto& table = rank_table();
    if (auto it = table.constFind(s); it != table.constEnd()) {
        return *it;
    }
    const std::optional<QString> label = digit_qualifier_label(s);
    if (!label) {
        return std::nullopt;
    }
    if (*label == QStringLiteral("7超")) {
        return 10;
    }
    if (auto it = table.constFind(*label); it != table.constEnd()) {
        return *it;
    }
    return std::nullopt;
}

// Lets a field hold either one object or an array of them; any other value gives an empty array.
QJsonArray as_list(const QJsonValue& v) {
    if (v.isArray()) {
        return v.toArray();
    }
    if (v.isObject()) {
        return QJsonArray{v};
    }
    return {};
}

}  // namespace

const QSet<QString>& NHK_BELL_SOURCE_TYPES() {
    static const QSet<QString> set = {QStringLiteral("p2pquake")};
    return set;
}

const QSet<QString>& JMA_EEW_SOURCE_TYPES() {
    static const QSet<QString> set = {QStringLiteral("jma"), QStringLiteral("wolfx_jma_eew")};
    return set;
}

const QSet<int>& P2P_VALID_SCALE_CODES() {
    static const QSet<int> set = {0, 10, 20, 30, 40, 45, 46, 50, 55, 60, 70, -1};
    return set;
}

std::optional<double> p2pquake_scale_to_decimal(const QJsonValue& value) {
    const std::optional<int> code = truncated_code(value);
    // -1 is in the valid set as the unknown code but is refused here, so it never becomes -0.1.
    // For example, 46 gives 4.6, 55 gives 5.5 and 47 gives none.
    if (!code || *code == -1 || !P2P_VALID_SCALE_CODES().contains(*code)) {
        return std::nullopt;
    }
    return *code / 10.0;
}

QString p2pquake_scale_to_shindo_text(const QJsonValue& value) {
    const std::optional<int> code = truncated_code(value);
    if (!code) {
        return {};
    }
    // Codes without a text entry, including 46, 47 and -1, give empty text.
    return code_text_table().value(*code);
}

std::optional<int> instrumental_shindo_to_rank(double decimal) {
    // Negative, NaN and infinite inputs give none.
    if (!std::isfinite(decimal) || decimal < 0.0) {
        return std::nullopt;
    }
    // Below 4.5 only the whole grades 0 to 4 are accepted: 3.0 gives 3, but 3.7 gives none.
    if (decimal < 4.5) {
        if (values::is_whole(decimal) && decimal <= 4.0) {
            return static_cast<int>(decimal);
        }
        return std::nullopt;
    }
    // From 4.5 up the input falls into half-unit bands: 4.5 up to 5.0 gives 5, 5.0 gives 6, 5.5
    // gives 7, 6.0 gives 8, and 6.5 or more gives 9. This function never returns 10.
    if (decimal < 5.0) {
        return 5;
    }
    if (decimal < 5.5) {
        return 6;
    }
    if (decimal < 6.0) {
        return 7;
    }
    if (decimal < 6.5) {
        return 8;
    }
    return 9;
}

std::optional<int> shindo_rank(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined() || value.isBool()) {
        return std::nullopt;
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        // Whole numbers try the P2PQuake code reading first, so 45 gives 5 and 10 gives 1.
        if (values::is_whole(d)) {
            if (const auto decimal = p2pquake_scale_to_decimal(value)) {
                if (const auto rank = instrumental_shindo_to_rank(*decimal)) {
                    return rank;
                }
            }
            // Reached for whole values that are not scale codes, such as 3 or 4, which read as
            // plain grades.
            if (d >= 0.0 && d <= 4.0) {
                return static_cast<int>(d);
            }
        }
        // Whole values such as 5 or 7, and fractions from 4.5 up, land here as instrumental
        // decimals: 5 gives 6 and 4.7 gives 5. Fractions below 4.5, such as 3.2, give none.
        if (d >= 4.5) {
            return instrumental_shindo_to_rank(d);
        }
        return std::nullopt;
    }
    if (value.isString()) {
        return rank_of_text(value.toString());
    }
    return std::nullopt;
}

std::optional<int> max_jma_shindo_rank(const EventRecord& record) {
    // Candidates are only collected in this part and ranked together at the end. A value with no
    // rank, such as a missing field read as undefined, is simply skipped.
    std::vector<QJsonValue> candidates;
    const QJsonObject raw = record.raw_object();
    // For P2PQuake records the record's own max_scale and per-point scales are read, then
    // earthquake.maxScale and the point scales of the raw object.
    if (record.source_type() == QLatin1String("p2pquake")) {
        if (record.contains(QStringLiteral("max_scale"))) {
            candidates.push_back(record.value(QStringLiteral("max_scale")));
        }
        for (const QJsonValue& p : record.value(QStringLiteral("points")).toArray()) {
            if (p.isObject()) {
                candidates.push_back(p.toObject().value(QStringLiteral("scale")));
            }
        }
        candidates.push_back(
            raw.value(QStringLiteral("earthquake")).toObject().value(QStringLiteral("maxScale")));
        for (const QJsonValue& p : raw.value(QStringLiteral("points")).toArray()) {
            if (p.isObject()) {
                candidates.push_back(p.toObject().value(QStringLiteral("scale")));
            }
        }
    } else {
        // Other sources try each spelling of the intensity key on the record, then on the raw
        // object. After that come the Shindo1/Shindo2 fields of every WarnArea entry and of the
        // wolfx_warn_areas list.
        static const std::array<QString, 5> keys = {
            QStringLiteral("epiIntensity"), QStringLiteral("epi_intensity"),
            QStringLiteral("intensity"), QStringLiteral("maxIntensity"),
            QStringLiteral("MaxIntensity")};
        for (const QString& k : keys) {
            if (record.contains(k)) {
                candidates.push_back(record.value(k));
            }
        }
        for (const QString& k : keys) {
            if (raw.contains(k)) {
                candidates.push_back(raw.value(k));
            }
        }
        for (const QJsonValue& area : as_list(raw.value(QStringLiteral("WarnArea")))) {
            const QJsonObject a = area.toObject();
            for (const char* k : {"Shindo1", "Shindo2", "shindo1", "shindo2"}) {
                candidates.push_back(a.value(QString::fromLatin1(k)));
            }
        }
        for (const QJsonValue& area : record.value(QStringLiteral("wolfx_warn_areas")).toArray()) {
            const QJsonObject a = area.toObject();
            candidates.push_back(a.value(QStringLiteral("shindo1")));
            candidates.push_back(a.value(QStringLiteral("shindo2")));
        }
    }
    std::optional<int> best;
    // The strict comparison keeps the first of equal ranks. With no ranked candidate the result
    // stays none.
    for (const QJsonValue& v : candidates) {
        if (const auto r = shindo_rank(v); r && (!best || *r > *best)) {
            best = r;
        }
    }
    return best;
}

bool jma_shindo_meets_nhk_bell_threshold(const EventRecord& record) {
    const auto rank = max_jma_shindo_rank(record);
    // A record without any rank never meets the threshold; rank 7 or more passes.
    return rank && *rank >= JMA_NHK_BELL_MIN_RANK;
}

QString jma_intensity_group_label(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined() || value.isBool()) {
        return {};
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Whole numbers 0 to 7 read as plain grades, so 5 gives "5" here rather than an
        // instrumental label. Other numbers go through the scale-code table: 45 gives "5弱", while
        // 46 or 4.5 give empty text.
        if (values::is_whole(d) && d >= 0.0 && d <= 7.0) {
            return QString::number(static_cast<int>(d));
        }
        return p2pquake_scale_to_shindo_text(value);
    }
    if (!value.isString()) {
        return {};
    }
    // The trimmed but uncleaned text is kept for the fallback, so an unrecognised value such as
    // "不明" is shown as written.
    const QString original = value.toString().trimmed();
    const QString s = clean_intensity_text(original);
    if (rank_table().contains(s)) {
        // Only the two-character ASCII forms are rewritten: "5-" becomes "5弱" and "6+" becomes
        // "6強". Other table keys, such as "over", are returned as cleaned.
        if (s.size() == 2 && s.endsWith(QLatin1Char('-'))) {
            return s.left(1) + QStringLiteral("弱");
        }
        if (s.size() == 2 && s.endsWith(QLatin1Char('+'))) {
            return s.left(1) + QStringLiteral("強");
        }
        return s;
    }
    return digit_qualifier_label(s).value_or(original);
}

QString format_jma_intensity_areas_detail(const QJsonValue& areas) {
    // A value that is not an array converts to an empty array, so the result is then empty.
    return format_jma_intensity_areas_detail(areas.toArray());
}

QString format_jma_intensity_areas_detail(const QJsonArray& areas) {
    struct Group {
        QString label;
        QStringList names;
    };
    std::vector<Group> groups;
    // Entries without a name, or whose label is empty or "0", are left out. Groups keep first-seen
    // order until sorting, and each name appears once per group.
    for (const QJsonValue& entry : areas) {
        if (!entry.isObject()) {
            continue;
        }
        const QJsonObject o = entry.toObject();
        const QString name = values::text(o.value(QStringLiteral("name"))).trimmed();
        if (name.isEmpty()) {
            continue;
        }
        const QString label = jma_intensity_group_label(o.value(QStringLiteral("intensity")));
        if (label.isEmpty() || label == QLatin1String("0")) {
            continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.label == label; });
        if (it == groups.end()) {
            groups.push_back({label, {name}});
        } else if (!it->names.contains(name)) {
            it->names << name;
        }
    }
    if (groups.empty()) {
        return {};
    }
    // The stable sort orders groups by rank from high to low and puts labels without a rank last.
    // Ties are broken by label text, so "7超" and "over", both rank 10, sort by their characters.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        const auto ra = shindo_rank(QJsonValue(a.label));
        const auto rb = shindo_rank(QJsonValue(b.label));
        if (ra.has_value() != rb.has_value()) {
            return ra.has_value();  // labels with a rank first
        }
        if (ra && *ra != *rb) {
            return *ra > *rb;
        }
        return a.label < b.label;
    });
    QStringList parts;
    // Each group becomes 震度, the label, a full-width colon and its names joined by 、; the groups
    // are joined by ；.
    for (const Group& g : groups) {
        parts << (QStringLiteral("震度") + g.label + QStringLiteral("：") +
                  g.names.join(QStringLiteral("、")));
    }
    return QStringLiteral("各地震度详情：") + parts.join(QStringLiteral("；"));
}

QString normalize_jma_warn_token(const QString& text) {
    // 警報 is tested first, so a text containing both words gives 警報.
    if (text.contains(QStringLiteral("警報")) || text.contains(QStringLiteral("警报"))) {
        return QStringLiteral("警報");
    }
    if (text.contains(QStringLiteral("予報")) || text.contains(QStringLiteral("预报"))) {
        return QStringLiteral("予報");
    }
    return {};
}

namespace {

QString token_in_parentheses(const QString& text) {
    // Matches each innermost pair of full- or half-width parentheses. The first inner text that
    // normalizes to a token wins, so a title ending in （警報） gives 警報.
    static const QRegularExpression re(QStringLiteral("[（(]([^（）()]*)[）)]"));
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QString token = normalize_jma_warn_token(it.next().captured(1).trimmed());
        if (!token.isEmpty()) {
            return token;
        }
    }
    return {};
}

}  // namespace

QString jma_eew_warn_type(const EventRecord& record) {
    // Records from other sources always get empty text.
    if (!JMA_EEW_SOURCE_TYPES().contains(record.source_type())) {
        return {};
    }
    // Sources are tried from most to least explicit: the record's warn_area_type and info_type,
    // the raw boolean isWarn, parenthesised tokens in the titles, infoTypeName, and last the
    // WarnArea types. The first source that gives a token decides.
    for (const char* key : {"warn_area_type", "info_type"}) {
        const QString t =
            normalize_jma_warn_token(values::text(record.value(QString::fromLatin1(key))));
        if (!t.isEmpty()) {
            return t;
        }
    }
    const QJsonObject raw = record.raw_object();
    const QJsonValue is_warn = raw.value(QStringLiteral("isWarn"));
    // Only a real boolean counts; an isWarn given as text or a number falls through to the later
    // sources.
    if (is_warn.isBool()) {
        return is_warn.toBool() ? QStringLiteral("警報") : QStringLiteral("予報");
    }
    for (const QJsonValue& v :
         {raw.value(QStringLiteral("Title")), raw.value(QStringLiteral("title")),
          record.value(QStringLiteral("title"))}) {
        const QString t = token_in_parentheses(values::text(v));
        if (!t.isEmpty()) {
            return t;
        }
    }
    {
        const QString t =
            normalize_jma_warn_token(values::text(raw.value(QStringLiteral("infoTypeName"))));
        if (!t.isEmpty()) {
            return t;
        }
    }
    // Any WarnArea entry marked as a warning returns at once. Forecast entries only count when no
    // entry is a warning.
    bool forecast = false;
    for (const QJsonValue& item : as_list(raw.value(QStringLiteral("WarnArea")))) {
        const QJsonObject o = item.toObject();
        QJsonValue type = o.value(QStringLiteral("Type"));
        if (values::is_blank(type)) {
            type = o.value(QStringLiteral("type"));
        }
        const QString t = normalize_jma_warn_token(values::text(type));
        if (t == QStringLiteral("警報")) {
            return t;
        }
        if (t == QStringLiteral("予報")) {
            forecast = true;
        }
    }
    return forecast ? QStringLiteral("予報") : QString();
}

bool jma_eew_upgraded_to_alert(const EventRecord& record, const QString& previous_type) {
    // An empty or unrecognised previous type counts as not a warning, so a first report that is
    // already 警報 counts as an upgrade.
    return jma_eew_warn_type(record) == QStringLiteral("警報") &&
           normalize_jma_warn_token(previous_type) != QStringLiteral("警報");
}

JmaEewSpecial classify_jma_eew_special(const QJsonObject& raw) {
    JmaEewSpecial r;
    // Reads the first key's text and falls back to the second key only when that text is empty.
    auto first_text = [&](const char* a, const char* b) {
        const QString s = values::text(raw.value(QString::fromLatin1(a)));
        return s.isEmpty() ? values::text(raw.value(QString::fromLatin1(b))) : s;
    };
    const QJsonValue assumption = raw.value(QStringLiteral("isAssumption"));
    // Text is compared after trimming and lower-casing, so "True" and " 1 " count. Other values go
    // by values::truthy, and arrays and objects never count.
    if (assumption.isString()) {
        const QString a = assumption.toString().trimmed().toLower();
        r.is_plum = a == QLatin1String("true") || a == QLatin1String("1");
    } else {
        r.is_plum = values::truthy(assumption) && !assumption.isArray() && !assumption.isObject();
    }
    // The checks are exclusive in order: Level is only looked for when the warning is not PLUM,
    // and IPF only when it is neither.
    if (!r.is_plum) {
        const QString original = first_text("OriginalText", "originalText");
        // Level holds when OriginalText begins with the ASCII characters 35. Failing that, it
        // holds when the title or code type contains the marker text.
        bool level = original.size() >= 2 && original[0].isDigit() && original[1].isDigit() &&
                     original[0].unicode() < 128 && original[1].unicode() < 128 &&
                     original.left(2) == QLatin1String("35");
        const QString marker = QStringLiteral("最大予測震度のみ");
        if (!level) {
            level = first_text("Title", "title").contains(marker) ||
                    first_text("CodeType", "codeType").contains(marker);
        }
        r.is_level = level;
    }
    if (!r.is_plum && !r.is_level) {
        QString accuracy = values::text(raw.value(QStringLiteral("accuracyEpicenter")));
        if (accuracy.isEmpty()) {
            const QJsonObject acc = raw.value(QStringLiteral("Accuracy")).toObject();
            accuracy = values::text(acc.value(QStringLiteral("Epicenter")));
            if (accuracy.isEmpty()) {
                accuracy = values::text(acc.value(QStringLiteral("epicenter")));
            }
        }
        QString compact;
        compact.reserve(accuracy.size());
        // All blanks are removed, including full-width ones, so spaced spellings of the one-point
        // IPF note still match.
        for (const QChar c : accuracy) {
            if (!c.isSpace()) {
                compact.append(c);
            }
        }
        r.is_ipf1 = compact.contains(QStringLiteral("IPF法（1点）")) ||
                    compact.contains(QStringLiteral("IPF法(1点)"));
    }
    // Depth is read under either capitalisation whatever the other flags are. A missing or
    // non-numeric depth counts as 0.
    QJsonValue depth = raw.value(QStringLiteral("Depth"));
    if (depth.isUndefined() || depth.isNull()) {
        depth = raw.value(QStringLiteral("depth"));
    }
    const double d = values::number(depth).value_or(0.0);
    // Rounding half to even means 150.5 becomes 150 and is not deep, while 150.6 becomes 151 and
    // is.
    r.is_deep = values::round_half_even(d) > 150.0;
    // method names only the first flag in the order PLUM, Level, IPF, deep, so is_deep can be true
    // while method is PLUM.
    if (r.is_plum) {
        r.method = QStringLiteral("PLUM");
    } else if (r.is_level) {
        r.method = QStringLiteral("Level");
    } else if (r.is_ipf1) {
        r.method = QStringLiteral("IPF");
    } else if (r.is_deep) {
        r.method = QStringLiteral("深発");
    }
    return r;
}

bool intensity_valid(const QJsonValue& value) {
    // Only strings and numbers can be valid; null, booleans, arrays and objects never are.
    if (!value.isString() && !value.isDouble()) {
        return false;
    }
    const QString s = values::text(value).trimmed();
    if (s.isEmpty()) {
        return false;
    }
    // These placeholder texts are compared after trimming, so a number whose text is "0" is
    // invalid too.
    static const QSet<QString> invalid = {
        QStringLiteral("0"),    QStringLiteral("不明"), QStringLiteral("/"), QStringLiteral("//"),
        QStringLiteral("None"), QStringLiteral("null"), QStringLiteral("-")};
    return !invalid.contains(s);
}

}  // namespace lumaris
