/*
 * Decides, per source type, whether a report's place name is kept, translated or repaired, and
 * repairs names from coordinates using JSON data files in a configurable data directory. A Chinese
 * region grid (ChinaPlaceLookup) and region tables (RegionNameFixer, holding bounding boxes and an
 * optional grid) each load lazily, once, through std::call_once. PlaceNameFixer wraps a region
 * table for worldwide repair, and that table consults the Chinese grid first. Shared instances
 * live in one process-wide record guarded by a mutex; they are built on first request and dropped
 * when the data directory changes. repair_adapter_place_name picks the SA, KMA or world fixer and
 * falls back to the given name on any failure.
 */
#include "pipeline/place_names.h"

#include "base/logger.h"
#include "base/paths.h"
#include "record/record_values.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace lumaris {

namespace {

// Source types are compared after trimming and lowercasing, so " JMA " matches "jma".
QString norm(const QString& source_type) {
    return source_type.trimmed().toLower();
}

// A coordinate as Python prints a float: shortest form, ".0" for whole values.
QString coord_text(double v) {
    // NaN and infinities keep Qt's own text, and only finite values can get the ".0" suffix.
    // Example: 35.0 formats as "35" and becomes "35.0", while 1e-05 keeps its exponent and gets no
    // suffix.
    if (!std::isfinite(v)) {
        return QString::number(v);
    }
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e'))) {
        s += QStringLiteral(".0");
    }
    return s;
}

std::optional<double> json_number(const QJsonValue& v) {
    // Kept as a thin alias so the loaders below read uniformly; what counts as a number is decided
    // by values::number.
    return values::number(v);
}

// A whole number that fits a 32-bit cell, or none.
std::optional<qint32> cell_value(const QJsonValue& v) {
    // Only JSON numbers pass; strings, booleans and null give none. A value such as 3.5, or 3e10,
    // is rejected as not whole or too large.
    if (!v.isDouble()) {
        return std::nullopt;
    }
    const double d = v.toDouble();
    if (!values::is_whole(d) || d < std::numeric_limits<qint32>::min() ||
        d > std::numeric_limits<qint32>::max()) {
        return std::nullopt;
    }
    return static_cast<qint32>(d);
}

// Truncated toward zero; none when not finite or outside [0, limit).
std::optional<int> grid_index(double x, int limit) {
    if (!std::isfinite(x)) {
        return std::nullopt;
    }
    // Truncation rather than floor matters just below zero. x = -0.4 truncates to -0.0, which is
    // not less than 0.0, so it maps to index 0, while -1.2 gives -1 and is rejected.
    const double t = std::trunc(x);
    if (t < 0.0 || t >= static_cast<double>(limit)) {
        return std::nullopt;
    }
    return static_cast<int>(t);
}

struct ReadResult {
    // Ok is the default, so a document that parses without error leaves kind untouched. doc is
    // meaningful only for Ok, and error is filled for Unreadable, InvalidJson and the empty-read
    // case.
    enum Kind { Ok, Missing, Empty, Unreadable, InvalidJson } kind = Ok;
    QJsonDocument doc;
    QString error;
};

ReadResult read_json_file(const QString& path) {
    ReadResult r;
    QFileInfo info(path);
    // A missing file gets its own kind so callers can log a warning instead of treating it as a
    // load error.
    if (!info.exists()) {
        r.kind = ReadResult::Missing;
        return r;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        r.kind = ReadResult::Unreadable;
        r.error = f.errorString();
        return r;
    }
    const QByteArray bytes = f.readAll();
    f.close();
    if (bytes.isEmpty()) {
        // An empty read from a zero-size file is Empty; an empty read from a file whose size is
        // non-zero is treated as Unreadable.
        r.kind = info.size() == 0 ? ReadResult::Empty : ReadResult::Unreadable;
        r.error = QStringLiteral("读取文件失败");
        return r;
    }
    QJsonParseError error{};
    r.doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        r.kind = ReadResult::InvalidJson;
        r.error = error.errorString();
    }
    return r;
}

// ------------------------------------------------------------ process-wide instances

struct Instances {
    // One mutex guards the data-directory override and all four cached instances. The cached
    // pointers are null until first requested and are reset whenever the directory changes.
    std::mutex mutex;
    QString dir_override;
    std::shared_ptr<ChinaPlaceLookup> china;
    std::shared_ptr<PlaceNameFixer> world;
    std::shared_ptr<RegionNameFixer> sa;
    std::shared_ptr<RegionNameFixer> kma;
};

Instances& instances() {
    // A function-local static gives one shared record for the process, constructed thread-safely
    // on first use.
    static Instances i;
    return i;
}

}  // namespace

// ---------------------------------------------------------------- source rules

const QSet<QString>& CHINESE_SOURCE_TYPES() {
    // Matched against normalized (trimmed, lowercased) source types, so the ASCII entries must
    // stay lowercase; the non-ASCII entry is matched as written.
    static const QSet<QString> set = {
        QStringLiteral("cea"),
        QStringLiteral("cwa"),
        QStringLiteral("hko"),
        QStringLiteral("cenc"),
        QStringLiteral("hubei"),
        QStringLiteral("nmefc"),
        QStringLiteral("fujian"),
        QStringLiteral("shanxi"),
        QStringLiteral("yunnan"),
        QStringLiteral("beijing"),
        QStringLiteral("guangxi"),
        QStringLiteral("ningxia"),
        QStringLiteral("shaanxi"),
        QStringLiteral("sichuan"),
        QStringLiteral("tsunami"),
        QStringLiteral("eqsc_cwa"),
        QStringLiteral("eqsc_hko"),
        QStringLiteral("wolfx_cq"),
        QStringLiteral("wolfx_fj"),
        QStringLiteral("wolfx_sc"),
        QStringLiteral("eqsc_cenc"),
        QStringLiteral("wolfx_cwa"),
        QStringLiteral("wolfx_cenc"),
        QStringLiteral("cwa_tsunami"),
        QStringLiteral("eqsc_cenc_ir"),
        QStringLiteral("eqsc_typhoon"),
        QStringLiteral("wolfx_cq_eew"),
        QStringLiteral("wolfx_fj_eew"),
        QStringLiteral("wolfx_sc_eew"),
        QStringLiteral("openquake_cma"),
        QStringLiteral("wolfx_cwa_eew"),
        QStringLiteral("wolfx_cenc_eew"),
        QStringLiteral("openquake_nmefc"),
        QStringLiteral("openquake_nmefc_wave"),
        QStringLiteral("openquake_nmefc_surge"),
        QStringLiteral("海啸信息"),
        QStringLiteral("cea-pr"),
        QStringLiteral("cenc-ir"),
        QStringLiteral("cwa-eew"),
        QStringLiteral("nmefc-tsunami"),
    };
    return set;
}

const QSet<QString>& JMA_ORIGINAL_PLACE_SOURCES() {
    static const QSet<QString> set = {
        QStringLiteral("jma"),
        QStringLiteral("jma_eq"),
        QStringLiteral("p2pquake"),
        QStringLiteral("jma_tsunami"),
        QStringLiteral("jma_volcano"),
        QStringLiteral("eqsc_jma_eew"),
        QStringLiteral("eqsc_volcano"),
        QStringLiteral("p2pquake_eew"),
        QStringLiteral("wolfx_jma_eew"),
        QStringLiteral("eqsc_jma_report"),
        QStringLiteral("eqsc_jma_tsunami"),
        QStringLiteral("p2pquake_tsunami"),
        QStringLiteral("wolfx_jma_eqlist"),
    };
    return set;
}

const QSet<QString>& KEEP_ORIGINAL_PLACE_NAME_SOURCES() {
    // The union of the two sets, built once on first call.
    static const QSet<QString> set = CHINESE_SOURCE_TYPES() + JMA_ORIGINAL_PLACE_SOURCES();
    return set;
}

const QSet<QString>& FE_PLACE_FIX_EXCLUDED() {
    // These sources are repaired by their own region fixers instead of by the worldwide repair.
    static const QSet<QString> set = {QStringLiteral("sa"), QStringLiteral("kma"),
                                      QStringLiteral("kma-eew")};
    return set;
}

bool should_keep_original_place_name(const QString& source_type) {
    return KEEP_ORIGINAL_PLACE_NAME_SOURCES().contains(norm(source_type));
}

bool should_apply_fe_place_fix(const QString& source_type) {
    // An empty or blank source type never gets the worldwide repair, and neither does any source
    // in the keep-original or excluded sets.
    const QString st = norm(source_type);
    return !st.isEmpty() && !KEEP_ORIGINAL_PLACE_NAME_SOURCES().contains(st) &&
           !FE_PLACE_FIX_EXCLUDED().contains(st);
}

bool place_name_has_chinese(const QString& text) {
    for (const QChar c : text) {
        // Checks only the basic CJK Unified Ideographs block; extension blocks and compatibility
        // ideographs do not count.
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) {
            return true;
        }
    }
    return false;
}

bool place_name_has_foreign(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Any Hangul syllable, kana or ASCII Latin letter counts. Digits, punctuation and Latin
        // letters outside ASCII do not.
        if ((u >= 0xAC00 && u <= 0xD7A3) ||  // Hangul syllables
            (u >= 0x3041 && u <= 0x3096) ||  // Hiragana
            (u >= 0x30A1 && u <= 0x30FA) ||  // Katakana
            u == 0x30FC ||                   // long-vowel mark
            (u < 128 && ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')))) {
            return true;
        }
    }
    return false;
}

bool should_translate_place_name(const QString& source_type, const QString& name) {
    // The literal unknown-place string is never translated.
    if (name.isEmpty() || name == QStringLiteral("未知地点")) {
        return false;
    }
    if (should_keep_original_place_name(source_type)) {
        return false;
    }
    // Text made only of Chinese characters and non-letters stays as it is. Mixed text such as
    // "Tokyo 東京" contains Latin letters and is translated.
    if (place_name_has_chinese(name) && !place_name_has_foreign(name)) {
        return false;
    }
    return true;
}

bool should_apply_place_name_fix(const TranslationConfig& config) {
    // Repair runs only when the place-name fix is on and translation is off; with translation
    // enabled the fix is skipped.
    return config.use_place_name_fix && !config.enabled;
}

// ---------------------------------------------------------------- data files

QString place_name_data_dir() {
    Instances& i = instances();
    {
        std::lock_guard lock(i.mutex);
        // The lock covers only the read of the override; get_resource_path runs unlocked.
        if (!i.dir_override.isEmpty()) {
            return i.dir_override;
        }
    }
    return get_resource_path(QStringLiteral("Region Fe Fix"));
}

QString place_name_data_file(const QString& file_name) {
    Instances& i = instances();
    {
        std::lock_guard lock(i.mutex);
        if (!i.dir_override.isEmpty()) {
            // With an override, the file is taken directly from that directory; otherwise it
            // resolves under the "Region Fe Fix" resource folder.
            return QDir(i.dir_override).filePath(file_name);
        }
    }
    return get_resource_path(QStringLiteral("Region Fe Fix/") + file_name);
}

void set_place_name_data_dir(const QString& dir) {
    Instances& i = instances();
    std::lock_guard lock(i.mutex);
    // Clearing the cached instances makes the next getter build fresh ones from the new directory.
    // Callers that still hold a shared_ptr keep using the old instance.
    i.dir_override = dir;
    i.china.reset();
    i.world.reset();
    i.sa.reset();
    i.kma.reset();
}

// ---------------------------------------------------------------- Chinese county grid

ChinaPlaceLookup::ChinaPlaceLookup(QString index_path)
    : index_path_(index_path.isEmpty()
                      ? place_name_data_file(QString::fromLatin1(CHINA_PLACE_INDEX_FILE))
                      : std::move(index_path)) {}

void ChinaPlaceLookup::ensure_loaded() {
    // call_once runs load at most once per object. Because failures are caught inside the lambda,
    // the call completes and is never retried, so a failed object stays empty for its lifetime.
    std::call_once(once_, [this] {
        try {
            load();
        } catch (const std::exception& e) {
            regions_.clear();
            table_.clear();
            rows_ = cols_ = 0;
            // With loaded_ false, is_loaded reports the failure, and lookups return none because
            // both containers are empty.
            loaded_ = false;
            get_logger().error(QStringLiteral("加载中国行政区索引失败: ") +
                               QString::fromLocal8Bit(e.what()));
        }
    });
}

void ChinaPlaceLookup::load() {
    const ReadResult file = read_json_file(index_path_);
    // A missing index is only a warning and leaves loaded_ unset. Every other read problem throws
    // and is logged as an error by ensure_loaded.
    if (file.kind == ReadResult::Missing) {
        get_logger().warning(QStringLiteral("中国行政区索引不存在: ") + index_path_);
        return;
    }
    if (file.kind != ReadResult::Ok) {
        throw std::runtime_error(
            (file.kind == ReadResult::Empty ? QStringLiteral("文件为空") : file.error)
                .toStdString());
    }
    if (!file.doc.isObject()) {
        throw std::runtime_error("索引文件不是 JSON 对象");
    }
    const QJsonObject root = file.doc.object();
    const QJsonValue regions_value = root.value(QStringLiteral("regions"));
    if (!regions_value.isArray()) {
        throw std::runtime_error("索引文件缺少 regions 列表");
    }
    QStringList regions;
    const QJsonArray regions_array = regions_value.toArray();
    regions.reserve(regions_array.size());
    for (const QJsonValue& r : regions_array) {
        // Each region's position in this list is the value stored in grid cells. A region without
        // a place_name becomes an empty string, which lookup treats as no result.
        regions << values::text(r.toObject().value(QStringLiteral("place_name"))).trimmed();
    }

    std::vector<qint32> table;
    int rows = 0;
    int cols = 0;
    // These defaults cover a grid that omits its origin or step: latitude 15.5, longitude 73.0 and
    // 0.05 cells. Without a grid member the index still loads, with regions but no table, and
    // every lookup returns none.
    double lat_min = 15.5, lon_min = 73.0, lat_step = 0.05, lon_step = 0.05;
    const QJsonValue grid_value = root.value(QStringLiteral("grid"));
    if (grid_value.isObject()) {
        const QJsonObject grid = grid_value.toObject();
        const QJsonArray cells = grid.value(QStringLiteral("table")).toArray();
        const std::optional<double> r = json_number(grid.value(QStringLiteral("rows")));
        const std::optional<double> c = json_number(grid.value(QStringLiteral("cols")));
        // rows and cols must be positive whole numbers whose product equals the flat table length.
        // For example, rows 780 and cols 1250 need exactly 975000 cells.
        if (!r || !c || !values::is_whole(*r) || !values::is_whole(*c) || *r <= 0 || *c <= 0 ||
            *r * *c != static_cast<double>(cells.size())) {
            throw std::runtime_error("栅格的 rows × cols 与 table 长度不符");
        }
        rows = static_cast<int>(*r);
        cols = static_cast<int>(*c);
        auto read_or = [&](const char* key, double fallback) {
            const QJsonValue v = grid.value(QString::fromLatin1(key));
            // Absent or null keys take the default, but a present non-numeric value is an error
            // rather than being ignored.
            if (v.isUndefined() || v.isNull()) {
                return fallback;
            }
            const std::optional<double> d = json_number(v);
            if (!d) {
                throw std::runtime_error(std::string("栅格参数不是数字: ") + key);
            }
            return *d;
        };
        lat_min = read_or("lat_min", 15.5);
        lon_min = read_or("lon_min", 73.0);
        lat_step = read_or("lat_step", 0.05);
        lon_step = read_or("lon_step", 0.05);
        // Written as negated comparisons so that NaN steps are rejected too.
        if (!(lat_step > 0.0) || !(lon_step > 0.0)) {
            throw std::runtime_error("栅格步长必须大于 0");
        }
        table.reserve(static_cast<std::size_t>(cells.size()));
        for (const QJsonValue& cell : cells) {
            const std::optional<qint32> v = cell_value(cell);
            if (!v) {
                throw std::runtime_error("栅格值不是整数");
            }
            table.push_back(*v);
        }
    }
    // Members are assigned only after every check has passed, so a throw above leaves them
    // untouched.
    regions_ = std::move(regions);
    table_ = std::move(table);
    rows_ = rows;
    cols_ = cols;
    lat_min_ = lat_min;
    lon_min_ = lon_min;
    lat_step_ = lat_step;
    lon_step_ = lon_step;
    loaded_ = true;
    get_logger().info(QStringLiteral("中国行政区索引加载完成: ") +
                      QString::number(regions_.size()) + QStringLiteral(" 个区域, 模式=") +
                      (table_.empty() ? QStringLiteral("none") : QStringLiteral("grid")) +
                      QStringLiteral(", 文件=") + QFileInfo(index_path_).fileName());
}

bool ChinaPlaceLookup::is_loaded() {
    // Each accessor triggers the one-time load, so the first caller on any thread pays for reading
    // the file.
    ensure_loaded();
    return loaded_;
}

qsizetype ChinaPlaceLookup::region_count() {
    ensure_loaded();
    return regions_.size();
}

bool ChinaPlaceLookup::has_grid() {
    ensure_loaded();
    return !table_.empty();
}

std::optional<QString> ChinaPlaceLookup::lookup(double latitude, double longitude) {
    ensure_loaded();
    if (regions_.isEmpty() || table_.empty()) {
        return std::nullopt;
    }
    // These bounds are fixed and do not depend on the grid origin read from the file. Points
    // outside longitude 73.0–135.5 or latitude 15.5–54.5 are rejected before indexing.
    if (!(longitude >= 73.0 && longitude <= 135.5 && latitude >= 15.5 && latitude <= 54.5)) {
        return std::nullopt;
    }
    // Example with the default origin and step: latitude 40.02 gives (40.02 − 15.5) / 0.05 ≈
    // 490.4, so row 490. Longitude 116.42 gives 868.4, so column 868, and the cell is table_[490 ×
    // cols_ + 868].
    const auto row = grid_index((latitude - lat_min_) / lat_step_, rows_);
    const auto col = grid_index((longitude - lon_min_) / lon_step_, cols_);
    if (!row || !col) {
        return std::nullopt;
    }
    // The table is row-major. grid_index has already checked row < rows_ and col < cols_, and
    // rows_ × cols_ equals the table size.
    const qint32 v = table_[static_cast<std::size_t>(*row) * static_cast<std::size_t>(cols_) +
                            static_cast<std::size_t>(*col)];
    // A negative cell value, or one past the end of the region list, means no region for that
    // cell.
    if (v < 0 || v >= regions_.size()) {
        return std::nullopt;
    }
    const QString& name = regions_[v];
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return name;
}

std::shared_ptr<ChinaPlaceLookup> get_china_place_lookup() {
    Instances& i = instances();
    std::lock_guard lock(i.mutex);
    if (!i.china) {
        // The path is built inline instead of through place_name_data_file because this function
        // already holds the instances' mutex, and that helper locks it again. Passing a non-empty
        // path also keeps the constructor from calling the helper.
        const QString path =
            i.dir_override.isEmpty()
                ? get_resource_path(QStringLiteral("Region Fe Fix/") +
                                    QString::fromLatin1(CHINA_PLACE_INDEX_FILE))
                : QDir(i.dir_override).filePath(QString::fromLatin1(CHINA_PLACE_INDEX_FILE));
        i.china = std::make_shared<ChinaPlaceLookup>(path);
    }
    return i.china;
}

std::optional<QString> lookup_china_place_name(double latitude, double longitude) {
    try {
        // Load failures are already caught inside ensure_loaded. Anything else thrown here is
        // logged at debug level and becomes none.
        return get_china_place_lookup()->lookup(latitude, longitude);
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("中国行政区查表失败: ") +
                           QString::fromLocal8Bit(e.what()));
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- region tables

RegionNameFixer::RegionNameFixer(QString json_file_path, QString source_type)
    : path_(std::move(json_file_path)), source_type_(std::move(source_type)) {
    // Kind is chosen from the normalized source type. An unrecognized type keeps kind_'s default
    // and, without an explicit path, is logged as unsupported.
    const QString st = norm(source_type_);
    if (st == QLatin1String("sa")) {
        kind_ = Kind::Sa;
    } else if (st == QLatin1String("kma") || st == QLatin1String("kma-eew")) {
        kind_ = Kind::Kma;
    } else if (st == QLatin1String("fe-fix") || st == QLatin1String("fe_fix") ||
               st == QLatin1String("fe")) {
        kind_ = Kind::FeFix;
    }
    if (path_.isEmpty()) {
        if (kind_ == Kind::Sa) {
            path_ = place_name_data_file(QString::fromLatin1(SA_REGION_FILE));
        } else if (kind_ == Kind::Kma) {
            path_ = place_name_data_file(QString::fromLatin1(KOREA_REGION_FILE));
        } else {
            get_logger().warning(QStringLiteral("不支持的数据源类型: ") + source_type_);
            // Consuming the once_flag with an empty body means later ensure_loaded calls never
            // load; they simply return loaded_ as it stands.
            std::call_once(once_, [] {});  // nothing to load, ever
            return;
        }
    }
    // A path that does not exist is handled the same way. Otherwise loading happens eagerly here,
    // so a fixer built with an existing file is already parsed when the constructor returns.
    if (!QFileInfo::exists(path_)) {
        get_logger().warning(QStringLiteral("区域地名修正文件不存在: ") + path_);
        std::call_once(once_, [] {});
        return;
    }
    ensure_loaded();
}

bool RegionNameFixer::ensure_loaded() {
    // As with the Chinese index, load runs once, and exceptions are caught so the flag completes
    // and the file is never reread. load returns without throwing on unreadable or badly shaped
    // files, leaving loaded_ false.
    std::call_once(once_, [this] {
        try {
            load();
        } catch (const std::exception& e) {
            regions_.clear();
            grid_.clear();
            grid_mode_ = GridMode::None;
            loaded_ = false;
            get_logger().error(QStringLiteral("加载区域地名修正文件失败: ") +
                               QString::fromLocal8Bit(e.what()));
        }
    });
    return loaded_;
}

void RegionNameFixer::load() {
    const ReadResult file = read_json_file(path_);
    // Every read failure is logged and returns without throwing, so loaded_ stays false and
    // is_supported reports false.
    switch (file.kind) {
        case ReadResult::Missing:
            get_logger().warning(QStringLiteral("区域地名修正文件不存在: ") + path_);
            return;
        case ReadResult::Empty:
            get_logger().warning(QStringLiteral("区域地名修正文件为空，将忽略该文件: ") + path_);
            return;
        case ReadResult::InvalidJson:
            get_logger().warning(
                QStringLiteral("区域地名修正文件内容不是合法 JSON，将忽略该文件: ") + path_);
            return;
        case ReadResult::Unreadable:
            get_logger().error(QStringLiteral("加载区域地名修正文件失败: ") + file.error);
            return;
        case ReadResult::Ok:
            break;
    }
    QJsonArray regions;
    QJsonObject grid;
    bool has_grid_member = false;
    // Two layouts are accepted: a bare array of region boxes, or an object with a "regions" array
    // and an optional "grid" object. Anything else is rejected as a bad format.
    if (file.doc.isArray()) {
        regions = file.doc.array();
    } else if (file.doc.isObject() &&
               file.doc.object().value(QStringLiteral("regions")).isArray()) {
        const QJsonObject root = file.doc.object();
        regions = root.value(QStringLiteral("regions")).toArray();
        has_grid_member = root.value(QStringLiteral("grid")).isObject();
        grid = root.value(QStringLiteral("grid")).toObject();
    } else {
        get_logger().warning(QStringLiteral("区域地名修正文件格式不正确: ") + path_);
        return;
    }
    get_logger().info(QStringLiteral("正在加载区域地名修正文件: ") + path_);
    std::vector<Region> parsed;
    parsed.reserve(static_cast<std::size_t>(regions.size()));
    for (const QJsonValue& v : regions) {
        // Non-object entries are dropped. Objects lacking a name or any of the four bounds are
        // kept but marked incomplete, and box_lookup skips them.
        if (!v.isObject()) {
            continue;
        }
        const QJsonObject o = v.toObject();
        Region r;
        r.name = values::text(o.value(QStringLiteral("name"))).trimmed();
        const auto a = json_number(o.value(QStringLiteral("lat_min")));
        const auto b = json_number(o.value(QStringLiteral("lat_max")));
        const auto c = json_number(o.value(QStringLiteral("lon_min")));
        const auto d = json_number(o.value(QStringLiteral("lon_max")));
        r.complete = a && b && c && d && !r.name.isEmpty();
        if (r.complete) {
            r.lat_min = *a;
            r.lat_max = *b;
            r.lon_min = *c;
            r.lon_max = *d;
        }
        r.aggregate = values::truthy(o.value(QStringLiteral("aggregate")));
        parsed.push_back(std::move(r));
    }
    regions_ = std::move(parsed);
    // loaded_ is set before the grid is parsed, so a malformed grid still leaves the boxes usable.
    // parse_grid's result is not checked; on failure, grid mode keeps its prior value.
    loaded_ = true;
    if (has_grid_member) {
        parse_grid(grid);
    }
    // An empty region list still counts as loaded, but is_supported then reports false.
    if (regions_.empty()) {
        get_logger().warning(QStringLiteral("区域地名修正文件为空"));
    }
    get_logger().info(QStringLiteral("区域地名修正文件加载完成: 区域数量=") +
                      QString::number(regions_.size()) + QStringLiteral(", 数据源: ") +
                      source_type_);
}

bool RegionNameFixer::parse_grid(const QJsonObject& grid) {
    const QJsonValue table_value = grid.value(QStringLiteral("table"));
    const QJsonArray table = table_value.toArray();
    const QJsonArray names_array = grid.value(QStringLiteral("names")).toArray();
    // A grid without cells or without a name list is ignored.
    if (table.isEmpty() || names_array.isEmpty()) {
        return false;
    }
    // An explicit mode of "fe" or "fine" wins, and any other non-empty mode rejects the grid. With
    // no mode given, the presence of lat_step selects Fine.
    const QString mode_text = values::text(grid.value(QStringLiteral("mode"))).trimmed().toLower();
    GridMode mode;
    if (mode_text == QLatin1String("fe")) {
        mode = GridMode::Fe;
    } else if (mode_text == QLatin1String("fine")) {
        mode = GridMode::Fine;
    } else if (!mode_text.isEmpty()) {
        return false;
    } else {
        mode = grid.contains(QStringLiteral("lat_step")) ? GridMode::Fine : GridMode::Fe;
    }

    std::vector<qint32> cells;
    int rows = 0;
    int cols = 0;
    // The layout is detected from the first element. An array means nested rows, each of which
    // must match the first row's length; otherwise the table is flat and needs rows and cols.
    if (table.first().isArray()) {
        rows = static_cast<int>(table.size());
        cols = static_cast<int>(table.first().toArray().size());
        if (cols == 0) {
            return false;
        }
        cells.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        for (const QJsonValue& row : table) {
            const QJsonArray r = row.toArray();
            if (!row.isArray() || r.size() != cols) {
                return false;
            }
            for (const QJsonValue& c : r) {
                const auto v = cell_value(c);
                if (!v) {
                    return false;
                }
                cells.push_back(*v);
            }
        }
    } else {
        std::optional<double> r = json_number(grid.value(QStringLiteral("rows")));
        std::optional<double> c = json_number(grid.value(QStringLiteral("cols")));
        // A flat Fe table of exactly 64800 cells with no dimensions is taken as 180 rows by 360
        // columns, one cell per whole degree.
        if (!r && !c && mode == GridMode::Fe && table.size() == 180 * 360) {
            r = 180;
            c = 360;
        }
        if (!r || !c || !values::is_whole(*r) || !values::is_whole(*c) || *r <= 0 || *c <= 0 ||
            *r * *c != static_cast<double>(table.size())) {
            return false;
        }
        rows = static_cast<int>(*r);
        cols = static_cast<int>(*c);
        cells.reserve(static_cast<std::size_t>(table.size()));
        for (const QJsonValue& c2 : table) {
            const auto v = cell_value(c2);
            if (!v) {
                return false;
            }
            cells.push_back(*v);
        }
    }
    QStringList names;
    names.reserve(names_array.size());
    for (const QJsonValue& n : names_array) {
        names << values::text(n).trimmed();
    }
    // Fine grids need an origin. lat_step defaults to 0.02 and lon_step to lat_step; a step that
    // is present but not numeric becomes 0.0 and fails the positive check.
    if (mode == GridMode::Fine) {
        const auto lat_min = json_number(grid.value(QStringLiteral("lat_min")));
        const auto lon_min = json_number(grid.value(QStringLiteral("lon_min")));
        if (!lat_min || !lon_min) {
            return false;
        }
        const QJsonValue lat_step_value = grid.value(QStringLiteral("lat_step"));
        const double lat_step = (lat_step_value.isUndefined() || lat_step_value.isNull())
                                    ? 0.02
                                    : json_number(lat_step_value).value_or(0.0);
        const QJsonValue lon_step_value = grid.value(QStringLiteral("lon_step"));
        const double lon_step = (lon_step_value.isUndefined() || lon_step_value.isNull())
                                    ? lat_step
                                    : json_number(lon_step_value).value_or(0.0);
        if (!(lat_step > 0.0) || !(lon_step > 0.0)) {
            return false;
        }
        const QJsonValue empty_value = grid.value(QStringLiteral("empty"));
        // -1 is the default sentinel for empty cells, and a value given in the file must be a
        // whole number.
        qint64 empty = -1;
        if (!empty_value.isUndefined() && !empty_value.isNull()) {
            const auto e = json_number(empty_value);
            if (!e || !values::is_whole(*e)) {
                return false;
            }
            empty = static_cast<qint64>(*e);
        }
        // All checks are done by this point, so the stored grid is replaced only by one that
        // passed validation.
        grid_lat_min_ = *lat_min;
        grid_lon_min_ = *lon_min;
        grid_lat_step_ = lat_step;
        grid_lon_step_ = lon_step;
        grid_empty_ = empty;
    }
    grid_ = std::move(cells);
    grid_rows_ = rows;
    grid_cols_ = cols;
    grid_names_ = std::move(names);
    grid_mode_ = mode;
    get_logger().info(QStringLiteral("已加载区域栅格查表: mode=") +
                      (mode == GridMode::Fe ? QStringLiteral("fe") : QStringLiteral("fine")) +
                      QStringLiteral(", ") + QString::number(rows) + QStringLiteral("×") +
                      QString::number(cols) + QStringLiteral(", 地名 ") +
                      QString::number(grid_names_.size()) + QStringLiteral(" 条"));
    return true;
}

bool RegionNameFixer::is_supported() {
    // A file whose regions list is empty is unsupported, even if it carries a valid grid.
    return ensure_loaded() && !regions_.empty();
}

bool RegionNameFixer::has_grid() {
    ensure_loaded();
    return grid_mode_ != GridMode::None;
}

std::optional<QString> RegionNameFixer::grid_lookup(double latitude, double longitude) const {
    if (grid_mode_ == GridMode::Fine) {
        // Fine mode uses the same truncated indexing as the Chinese grid. Example: origin latitude
        // 20.0, step 0.02 and latitude 20.05 give 2.5, so row 2.
        const auto row = grid_index((latitude - grid_lat_min_) / grid_lat_step_, grid_rows_);
        const auto col = grid_index((longitude - grid_lon_min_) / grid_lon_step_, grid_cols_);
        if (!row || !col) {
            return std::nullopt;
        }
        const qint32 v =
            grid_[static_cast<std::size_t>(*row) * static_cast<std::size_t>(grid_cols_) +
                  static_cast<std::size_t>(*col)];
        // A cell equal to the empty sentinel, a negative cell, or one past the end of the name
        // list gives none.
        if (v == grid_empty_ || v < 0 || v >= grid_names_.size()) {
            return std::nullopt;
        }
        return grid_names_[v];
    }
    if (grid_mode_ == GridMode::Fe) {
        // Fe mode indexes one cell per whole degree and clamps instead of rejecting, so every
        // finite coordinate lands in the grid. Example: latitude 35.7 and longitude 139.7 give row
        // 125 and column 319.
        if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
            return std::nullopt;
        }
        const double r =
            std::clamp(std::trunc(latitude + 90.0), 0.0, static_cast<double>(grid_rows_ - 1));
        const double c =
            std::clamp(std::trunc(longitude + 180.0), 0.0, static_cast<double>(grid_cols_ - 1));
        const qint32 v = grid_[static_cast<std::size_t>(r) * static_cast<std::size_t>(grid_cols_) +
                               static_cast<std::size_t>(c)];
        // Cell values are 1-based positions in the name list. A value of 0, a negative value or
        // one that is too large falls back to the last name, which exists because parse_grid
        // rejects an empty name list.
        const qint64 position = static_cast<qint64>(v) - 1;
        if (position < 0 || position >= grid_names_.size()) {
            return grid_names_.last();
        }
        return grid_names_[position];
    }
    return std::nullopt;
}

std::optional<QString> RegionNameFixer::box_lookup(double latitude, double longitude) const {
    // best starts null with best_aggregate true, so the first containing box is always taken, and
    // a later non-aggregate box replaces an aggregate one. Example: if an aggregate box of area
    // 100 and a non-aggregate box of area 400 both contain the point, the non-aggregate name is
    // returned.
    const Region* best = nullptr;
    double best_area = 0.0;
    bool best_aggregate = true;
    for (const Region& r : regions_) {
        if (!r.complete) {
            continue;
        }
        if (!(latitude >= r.lat_min && latitude <= r.lat_max && longitude >= r.lon_min &&
              longitude <= r.lon_max)) {
            continue;
        }
        // The area is the product of the box's latitude and longitude spans, used only for
        // comparison.
        const double area = (r.lat_max - r.lat_min) * (r.lon_max - r.lon_min);
        // Non-aggregate boxes beat aggregate ones; then the smaller area; ties keep file order.
        if (best == nullptr || (best_aggregate && !r.aggregate) ||
            (best_aggregate == r.aggregate && area < best_area)) {
            best = &r;
            best_area = area;
            best_aggregate = r.aggregate;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->name;
}

std::optional<QString> RegionNameFixer::lookup_zh_name(double latitude, double longitude) {
    ensure_loaded();
    // With neither boxes nor a grid, there is nothing to consult.
    if (regions_.empty() && grid_mode_ == GridMode::None) {
        return std::nullopt;
    }
    // The grid wins when it gives a non-empty name; an empty or missing grid result falls through
    // to the boxes.
    if (auto name = grid_lookup(latitude, longitude); name && !name->isEmpty()) {
        return name;
    }
    return box_lookup(latitude, longitude);
}

QString RegionNameFixer::fix_place_name(const QString& place_name, double latitude,
                                        double longitude) {
    // Only the FeFix kind consults the Chinese grid first, and only once its own table has loaded.
    // A hit there is returned without looking at the region table.
    if (kind_ == Kind::FeFix) {
        if (!ensure_loaded()) {
            return place_name;
        }
        if (const auto china = lookup_china_place_name(latitude, longitude)) {
            if (*china != place_name) {
                get_logger().debug(QStringLiteral("中国行政区地名修正: ") + place_name +
                                   QStringLiteral(" -> ") + *china + QStringLiteral(" (坐标: ") +
                                   coord_text(latitude) + QStringLiteral(", ") +
                                   coord_text(longitude) + QStringLiteral(")"));
            }
            return *china;
        }
    }
    const auto region = lookup_zh_name(latitude, longitude);
    // With no match anywhere, the incoming name is kept. A changed name is logged at debug level
    // with its coordinates.
    if (!region) {
        return place_name;
    }
    if (*region != place_name) {
        get_logger().debug(QStringLiteral("区域地名修正: ") + place_name + QStringLiteral(" -> ") +
                           *region + QStringLiteral(" (数据源: ") + source_type_ +
                           QStringLiteral(", 坐标: ") + coord_text(latitude) +
                           QStringLiteral(", ") + coord_text(longitude) + QStringLiteral(")"));
    }
    return *region;
}

// ---------------------------------------------------------------- world repair

PlaceNameFixer::PlaceNameFixer(QString json_file_path) {
    // With no path given, the default world file in the data directory is used.
    // place_name_data_file takes the instances' lock, which is why get_or_create builds this fixer
    // outside that lock.
    if (json_file_path.isEmpty()) {
        json_file_path = place_name_data_file(QString::fromLatin1(FE_FIX_REGION_FILE));
    }
    // A missing file only warns here. The inner fixer also warns and stays unloaded, so
    // is_supported later reports false.
    if (!QFileInfo::exists(json_file_path)) {
        get_logger().warning(QStringLiteral("地名修正文件不存在: ") + json_file_path);
    }
    fixer_ = std::make_unique<RegionNameFixer>(json_file_path, QStringLiteral("fe-fix"));
}

bool PlaceNameFixer::is_supported(const QString& source_type) const {
    return should_apply_fe_place_fix(source_type);
}

QString PlaceNameFixer::fix_place_name(const QString& place_name, double latitude, double longitude,
                                       const QString& source_type) {
    // The source check is repeated so that callers who skip is_supported still get the original
    // name for excluded sources.
    if (!should_apply_fe_place_fix(source_type) || !fixer_->is_supported()) {
        return place_name;
    }
    return fixer_->fix_place_name(place_name, latitude, longitude);
}

namespace {

template <class T, class Make>
std::shared_ptr<T> get_or_create(std::shared_ptr<T> Instances::*member, std::mutex& creation,
                                 Make make, const QString& failure_prefix, bool debug_level) {
    Instances& i = instances();
    {
        std::lock_guard lock(i.mutex);
        if (i.*member) {
            return i.*member;
        }
    }
    // Created under its own lock with a second check, so concurrent first callers build the
    // instance once; construction reads files and does not hold the instances' lock.
    std::lock_guard guard(creation);
    {
        std::lock_guard lock(i.mutex);
        if (i.*member) {
            return i.*member;
        }
    }
    std::shared_ptr<T> created;
    try {
        created = make();
    } catch (const std::exception& e) {
        const QString message = failure_prefix + QString::fromLocal8Bit(e.what());
        if (debug_level) {
            get_logger().debug(message);
        } else {
            get_logger().error(message);
        }
        // Failures are not cached: the slot stays null, so the next call tries again.
        return nullptr;
    }
    std::lock_guard lock(i.mutex);
    // The slot is checked once more under the lock. If it is already set, that instance is
    // returned and the newly built one is discarded.
    if (!(i.*member)) {
        i.*member = created;
    }
    return i.*member;
}

// There is one creation mutex per instance, so building the SA fixer does not wait on the world
// fixer.
std::mutex g_world_creation;
std::mutex g_sa_creation;
std::mutex g_kma_creation;

}  // namespace

std::shared_ptr<PlaceNameFixer> get_place_name_fixer() {
    // World-fixer creation failures are logged at debug level, while SA and KMA failures are
    // logged at error level.
    return get_or_create(
        &Instances::world, g_world_creation, [] { return std::make_shared<PlaceNameFixer>(); },
        QStringLiteral("初始化地名修正器失败: "), true);
}

std::shared_ptr<RegionNameFixer> get_sa_region_fixer() {
    return get_or_create(
        &Instances::sa, g_sa_creation,
        [] { return std::make_shared<RegionNameFixer>(QString(), QStringLiteral("sa")); },
        QStringLiteral("初始化SA区域地名修正器失败: "), false);
}

std::shared_ptr<RegionNameFixer> get_kma_region_fixer() {
    return get_or_create(
        &Instances::kma, g_kma_creation,
        [] { return std::make_shared<RegionNameFixer>(QString(), QStringLiteral("kma")); },
        QStringLiteral("初始化KMA区域地名修正器失败: "), false);
}

QString repair_adapter_place_name(const QString& place, double latitude, double longitude,
                                  const QString& source_type, bool is_warning,
                                  const TranslationConfig& config, const QString& failure_log) {
    // An empty place, a coordinate of exactly 0.0, or a config that disables repair returns the
    // input unchanged.
    if (place.isEmpty() || latitude == 0.0 || longitude == 0.0 ||
        !should_apply_place_name_fix(config)) {
        return place;
    }
    try {
        // Warnings use the SA or KMA region table, chosen by exact source type without trimming or
        // lowercasing. Other warning sources, or a fixer that is null or unsupported, keep the
        // original name.
        if (is_warning) {
            std::shared_ptr<RegionNameFixer> fixer;
            if (source_type == QLatin1String("sa")) {
                fixer = get_sa_region_fixer();
            } else if (source_type == QLatin1String("kma") ||
                       source_type == QLatin1String("kma-eew")) {
                fixer = get_kma_region_fixer();
            }
            if (fixer && fixer->is_supported()) {
                return fixer->fix_place_name(place, latitude, longitude);
            }
            return place;
        }
        // Non-warning reports go through the worldwide fixer, which repeats the source-type
        // exclusions.
        const std::shared_ptr<PlaceNameFixer> world = get_place_name_fixer();
        if (world && world->is_supported(source_type)) {
            return world->fix_place_name(place, latitude, longitude, source_type);
        }
    } catch (const std::exception& e) {
        // Any exception during repair is logged at debug level with the caller's prefix, and the
        // original name is returned.
        get_logger().debug(failure_log + QString::fromUtf8(e.what()));
    }
    return place;
}

}  // namespace lumaris
