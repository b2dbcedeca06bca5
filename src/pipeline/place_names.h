#pragma once

// Which sources keep, repair or translate their place names, and the coordinate
// lookups that repair them (a Chinese county-level grid, world / ShakeAlert / Korean region
// tables with optional grids). The data files live in "Region Fe Fix" under the resource root
// and are optional: without them every name stays as received. Tables load lazily, once, and
// are read without locks afterwards; every operation is safe on any thread and never throws.

#include "config/config_sections.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lumaris {

// ---------------------------------------------------------------- source rules

const QSet<QString>& CHINESE_SOURCE_TYPES();
const QSet<QString>& JMA_ORIGINAL_PLACE_SOURCES();
const QSet<QString>& KEEP_ORIGINAL_PLACE_NAME_SOURCES();  // the union of the two above
const QSet<QString>& FE_PLACE_FIX_EXCLUDED();             // sa, kma, kma-eew

bool should_keep_original_place_name(const QString& source_type);
bool should_apply_fe_place_fix(const QString& source_type);
bool should_translate_place_name(const QString& source_type, const QString& name);
bool should_apply_place_name_fix(const TranslationConfig& config);
bool place_name_has_chinese(const QString& text);
bool place_name_has_foreign(const QString& text);

// ---------------------------------------------------------------- data files

inline constexpr const char* CHINA_PLACE_INDEX_FILE = "china_place_index.json";
inline constexpr const char* FE_FIX_REGION_FILE = "fe_fix_region_data.json";
inline constexpr const char* SA_REGION_FILE = "sa_region_data.json";
inline constexpr const char* KOREA_REGION_FILE = "korea_region_data.json";

// The folder of the data files: get_resource_path("Region Fe Fix"), unless overridden.
QString place_name_data_dir();
QString place_name_data_file(const QString& file_name);
// Points the process-wide instances at another folder (empty: the resource folder) and drops
// the instances created so far, so the next request builds them afresh. For tests and tools;
// holders of earlier instances keep theirs.
void set_place_name_data_dir(const QString& dir);

// ---------------------------------------------------------------- Chinese county grid

class ChinaPlaceLookup {
public:
    // Empty path: china_place_index.json in the data folder.
    explicit ChinaPlaceLookup(QString index_path = QString());
    ChinaPlaceLookup(const ChinaPlaceLookup&) = delete;
    ChinaPlaceLookup& operator=(const ChinaPlaceLookup&) = delete;

    // The county-level name at a point, or none. Loads the index on first use.
    std::optional<QString> lookup(double latitude, double longitude);

    QString index_path() const { return index_path_; }
    bool is_loaded();  // loads when needed; true when the regions were read
    qsizetype region_count();
    bool has_grid();

private:
    void ensure_loaded();
    void load();

    QString index_path_;
    std::once_flag once_;
    QStringList regions_;
    std::vector<qint32> table_;  // row after row; negative: no region
    int rows_ = 0;
    int cols_ = 0;
    double lat_min_ = 15.5;
    double lon_min_ = 73.0;
    double lat_step_ = 0.05;
    double lon_step_ = 0.05;
    bool loaded_ = false;
};

std::shared_ptr<ChinaPlaceLookup> get_china_place_lookup();
// The process-wide lookup, with any failure turned into none.
std::optional<QString> lookup_china_place_name(double latitude, double longitude);

// ---------------------------------------------------------------- region tables

class RegionNameFixer {
public:
    // `source_type`: "sa", "kma"/"kma-eew", or "fe-fix" ("fe_fix", "fe"). Without a path,
    // sa and kma read their default files; other types stay empty.
    RegionNameFixer(QString json_file_path, QString source_type);
    RegionNameFixer(const RegionNameFixer&) = delete;
    RegionNameFixer& operator=(const RegionNameFixer&) = delete;

    QString fix_place_name(const QString& place_name, double latitude, double longitude);
    std::optional<QString> lookup_zh_name(double latitude, double longitude);
    bool is_supported();  // loaded with at least one region

    QString path() const { return path_; }
    QString source_type() const { return source_type_; }
    bool is_fe_fix() const { return kind_ == Kind::FeFix; }
    bool has_grid();

private:
    enum class Kind { Unsupported, Sa, Kma, FeFix };
    enum class GridMode { None, Fe, Fine };
    struct Region {
        QString name;
        double lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;
        bool complete = false;  // all four bounds and a name
        bool aggregate = false;
    };

    bool ensure_loaded();  // true when the table was loaded (possibly with no region)
    void load();
    bool parse_grid(const QJsonObject& grid);
    std::optional<QString> grid_lookup(double latitude, double longitude) const;
    std::optional<QString> box_lookup(double latitude, double longitude) const;

    QString path_;
    QString source_type_;
    Kind kind_ = Kind::Unsupported;
    std::once_flag once_;
    bool loaded_ = false;
    std::vector<Region> regions_;
    GridMode grid_mode_ = GridMode::None;
    std::vector<qint32> grid_;
    int grid_rows_ = 0;
    int grid_cols_ = 0;
    QStringList grid_names_;
    double grid_lat_min_ = 0, grid_lon_min_ = 0, grid_lat_step_ = 0.02, grid_lon_step_ = 0.02;
    qint64 grid_empty_ = -1;
};

// The world-region repair for foreign sources: a fe-fix RegionNameFixer over
// fe_fix_region_data.json.
class PlaceNameFixer {
public:
    explicit PlaceNameFixer(QString json_file_path = QString());

    bool is_supported(const QString& source_type) const;
    QString fix_place_name(const QString& place_name, double latitude, double longitude,
                           const QString& source_type);
    RegionNameFixer& region_fixer() { return *fixer_; }

private:
    std::unique_ptr<RegionNameFixer> fixer_;
};

// Process-wide instances, created on first request; none when construction failed.
std::shared_ptr<PlaceNameFixer> get_place_name_fixer();
std::shared_ptr<RegionNameFixer> get_sa_region_fixer();
std::shared_ptr<RegionNameFixer> get_kma_region_fixer();

// The place an aggregate-provider adapter keeps for a record it builds: ShakeAlert (`sa`)
// warnings through the ShakeAlert table, Korean (`kma`, `kma-eew`) warnings through the Korean
// table, other records through the world repair where it applies, each only when its table is
// usable. Unchanged when the repair is off (`should_apply_place_name_fix`), the place is empty
// or a coordinate is 0; a failure keeps the name with the debug line "<failure_log>{e}".
QString repair_adapter_place_name(const QString& place, double latitude, double longitude,
                                  const QString& source_type, bool is_warning,
                                  const TranslationConfig& config, const QString& failure_log);

}  // namespace lumaris
