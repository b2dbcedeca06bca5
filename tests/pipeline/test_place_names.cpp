// Source rules, the Chinese county grid, region tables with their grids, the world
// repair and the process-wide instances, over the small data files of tests/data/place_names.

#include "pipeline/formatting_fixtures.h"
#include "pipeline/place_names.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Full path of a named file in the place-name fixture directory.
QString fixture(const QString& name) {
    return QDir(place_name_fixture_dir()).filePath(name);
}

// Full path of a file in the fixtures' broken/ subdirectory, used by the failure tests.
QString broken(const QString& name) {
    return QDir(place_name_fixture_dir()).filePath(QStringLiteral("broken/") + name);
}

}  // namespace

// Several tests point the process-wide place-name instances at fixture data through
// set_place_name_data_dir, so a cleanup slot resets that directory.
class TestPlaceNames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls cleanup after each test function; clearing the data directory here keeps a
    // directory set by one test from reaching the next.
    void cleanup() { set_place_name_data_dir(QString()); }

    // should_keep_original_place_name accepts " JMA_EQ " with spaces and in upper case, so padding
    // and letter case do not matter for it. should_apply_fe_place_fix holds for usgs and
    // openquake_gq, and is false for the empty source and for sa, KMA-EEW, jma_eq and cenc.
    void source_rules() {
        QCOMPARE(CHINESE_SOURCE_TYPES().size(), 40);
        QCOMPARE(JMA_ORIGINAL_PLACE_SOURCES().size(), 13);
        QCOMPARE(KEEP_ORIGINAL_PLACE_NAME_SOURCES().size(), 53);
        QVERIFY(should_keep_original_place_name(QStringLiteral(" JMA_EQ ")));
        QVERIFY(should_keep_original_place_name(QStringLiteral("海啸信息")));
        QVERIFY(should_keep_original_place_name(QStringLiteral("cwa-eew")));
        QVERIFY(!should_keep_original_place_name(QStringLiteral("usgs")));
        QVERIFY(should_apply_fe_place_fix(QStringLiteral("usgs")));
        QVERIFY(should_apply_fe_place_fix(QStringLiteral("openquake_gq")));
        QVERIFY(!should_apply_fe_place_fix(QString()));
        QVERIFY(!should_apply_fe_place_fix(QStringLiteral("sa")));
        QVERIFY(!should_apply_fe_place_fix(QStringLiteral("KMA-EEW")));
        QVERIFY(!should_apply_fe_place_fix(QStringLiteral("jma_eq")));
        QVERIFY(!should_apply_fe_place_fix(QStringLiteral("cenc")));
    }

    // A name needs translation when it holds a foreign script: kana, hangul, Latin letters, the
    // long-vowel mark, or only ASCII digits. A name made only of CJK ideographs counts as Chinese
    // even in Japanese spelling. The empty name, the unknown-place text and any name from a kept
    // source such as jma_eq are never translated.
    void translation_rule_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("translate");
        QTest::newRow("chinese") << "usgs"
                                 << "四川成都" << false;
        QTest::newRow("ideographs only count as chinese") << "usgs"
                                                          << "福島県沖" << false;
        QTest::newRow("kana are foreign") << "usgs"
                                          << "いわき市" << true;
        QTest::newRow("latin and ideographs") << "usgs"
                                              << "Tokyo 東京" << true;
        QTest::newRow("hangul") << "kma"
                                << "경북 포항시" << true;
        QTest::newRow("long-vowel mark") << "usgs"
                                         << "ー" << true;
        QTest::newRow("digits only") << "usgs"
                                     << "12345" << true;
        QTest::newRow("empty") << "usgs"
                               << "" << false;
        QTest::newRow("unknown place") << "usgs"
                                       << "未知地点" << false;
        QTest::newRow("kept source") << "jma_eq"
                                     << "Tokyo" << false;
    }
    // Runs each row's name through should_translate_place_name with the row's source.
    void translation_rule() {
        QFETCH(QString, source);
        QFETCH(QString, name);
        QFETCH(bool, translate);
        QCOMPARE(should_translate_place_name(source, name), translate);
    }

    // One ideograph makes a name Chinese, while kana alone do not. One Latin letter or katakana
    // makes it foreign, but ideographs followed by full-width digits do not.
    void character_classes() {
        QVERIFY(place_name_has_chinese(QStringLiteral("a中")));
        QVERIFY(!place_name_has_chinese(QStringLiteral("いわき")));
        QVERIFY(place_name_has_foreign(QStringLiteral("中a")));
        QVERIFY(place_name_has_foreign(QStringLiteral("カ")));
        QVERIFY(!place_name_has_foreign(QStringLiteral("中国１２")));
    }

    // A default TranslationConfig applies the place-name fix. Enabling translation turns the fix
    // off, and with translation off, clearing use_place_name_fix also turns it off.
    void repair_switch() {
        TranslationConfig t;
        QVERIFY(should_apply_place_name_fix(t));
        t.enabled = true;
        QVERIFY(!should_apply_place_name_fix(t));
        t.enabled = false;
        t.use_place_name_fix = false;
        QVERIFY(!should_apply_place_name_fix(t));
    }

    // The China grid fixture resolves two points to county names. Every other probe yields
    // nullopt: the negative cell, a value past the region list, a point off the grid, points
    // outside China's box and a NaN latitude. The load line, reporting 3 regions in grid mode,
    // appears exactly once.
    void china_grid() {
        LogCapture log;
        ChinaPlaceLookup lookup(fixture(QStringLiteral("china_place_index.json")));
        QCOMPARE(lookup.lookup(30.6, 104.1).value_or(QString()),
                 QStringLiteral("四川省成都市金牛区"));
        QCOMPARE(lookup.lookup(30.2, 103.7).value_or(QString()),
                 QStringLiteral("四川省眉山市东坡区"));
        QVERIFY(!lookup.lookup(30.2, 104.2));  // negative cell
        QVERIFY(!lookup.lookup(30.7, 103.7));  // beyond the regions
        QVERIFY(!lookup.lookup(31.5, 104.0));  // outside the grid
        QVERIFY(!lookup.lookup(35.0, 139.0));  // outside China's box
        QVERIFY(!lookup.lookup(15.4, 104.0));
        QVERIFY(!lookup.lookup(std::nan(""), 104.0));
        QCOMPARE(lookup.region_count(), 3);
        QVERIFY(lookup.has_grid());
        QCOMPARE(log.count(QStringLiteral(
                     "中国行政区索引加载完成: 3 个区域, 模式=grid, 文件=china_place_index.json")),
                 1);
    }

    // Each broken input leaves lookups empty. A missing file is reported once across two lookups.
    // A bad grid and non-JSON content both log the load failure, and the bad grid leaves is_loaded
    // false. A file with regions but no grid still loads, in mode none, and finds nothing.
    void china_grid_failures() {
        {
            LogCapture log;
            ChinaPlaceLookup missing(fixture(QStringLiteral("nope.json")));
            QVERIFY(!missing.lookup(30.6, 104.1));
            QVERIFY(!missing.lookup(30.6, 104.1));
            QCOMPARE(log.count(QStringLiteral("中国行政区索引不存在: ") +
                               fixture(QStringLiteral("nope.json"))),
                     1);  // not retried
        }
        {
            LogCapture log;
            ChinaPlaceLookup bad(broken(QStringLiteral("china_bad_grid.json")));
            QVERIFY(!bad.lookup(30.6, 104.1));
            QVERIFY(log.contains(QStringLiteral("加载中国行政区索引失败: ")));
            QVERIFY(!bad.is_loaded());
        }
        {
            LogCapture log;
            ChinaPlaceLookup invalid(broken(QStringLiteral("invalid.json")));
            QVERIFY(!invalid.lookup(30.6, 104.1));
            QVERIFY(log.contains(QStringLiteral("加载中国行政区索引失败: ")));
        }
        {
            LogCapture log;
            ChinaPlaceLookup no_grid(broken(QStringLiteral("china_no_grid.json")));
            QVERIFY(!no_grid.lookup(30.6, 104.1));
            QVERIFY(no_grid.is_loaded());
            QVERIFY(log.contains(QStringLiteral("1 个区域, 模式=none")));
        }
    }

    // Eight threads make 200 lookups each on one shared lookup. All 1600 must return the county
    // name and the completion line must appear once, so concurrent use produces a single load.
    void china_grid_loads_once_under_concurrency() {
        LogCapture log;
        ChinaPlaceLookup lookup(fixture(QStringLiteral("china_place_index.json")));
        std::atomic<int> hits{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                for (int k = 0; k < 200; ++k) {
                    if (lookup.lookup(30.6, 104.1) == QStringLiteral("四川省成都市金牛区")) {
                        ++hits;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        QCOMPARE(hits.load(), 1600);
        QCOMPARE(log.count(QStringLiteral("中国行政区索引加载完成")), 1);
    }

    // The fe-fix fixture has boxes but no grid, so each answer here comes from box containment.
    void region_boxes() {
        RegionNameFixer fixer(fixture(QStringLiteral("fe_fix_region_data.json")),
                              QStringLiteral("fe-fix"));
        QVERIFY(fixer.is_supported());
        QVERIFY(!fixer.has_grid());
        // The smaller of two non-aggregate boxes wins over the aggregate.
        QCOMPARE(fixer.lookup_zh_name(35.0, 139.0).value_or(QString()),
                 QStringLiteral("日本本州东部"));
        // Edges are inside.
        QCOMPARE(fixer.lookup_zh_name(34.0, 141.0).value_or(QString()),
                 QStringLiteral("日本本州东部"));
        // Only the aggregate contains the point.
        QCOMPARE(fixer.lookup_zh_name(26.0, 127.0).value_or(QString()), QStringLiteral("日本"));
        QVERIFY(!fixer.lookup_zh_name(-60.0, -30.0));  // the nameless world box is skipped
        QVERIFY(!fixer.lookup_zh_name(5.0, 5.0));      // incomplete bounds are skipped
    }

    // The sa fixture carries a 2×2 fine grid with two names, as its load line states. A cell
    // holding a name index answers directly. An empty cell or an index past the names falls back
    // to the boxes, where a point inside a smaller box gets that box's name. fix_place_name swaps
    // English text for the looked-up name and returns the input unchanged where nothing matches.
    void region_fine_grid() {
        LogCapture log;
        RegionNameFixer sa(fixture(QStringLiteral("sa_region_data.json")), QStringLiteral("sa"));
        QVERIFY(log.contains(QStringLiteral("已加载区域栅格查表: mode=fine, 2×2, 地名 2 条")));
        QVERIFY(sa.has_grid());
        QCOMPARE(sa.lookup_zh_name(36.2, -120.8).value_or(QString()),
                 QStringLiteral("加州蒙特雷县"));
        QCOMPARE(sa.lookup_zh_name(36.7, -120.8).value_or(QString()),
                 QStringLiteral("加州圣贝尼托县"));
        // Empty cell and a position beyond the names fall back to the boxes.
        QCOMPARE(sa.lookup_zh_name(36.2, -120.3).value_or(QString()),
                 QStringLiteral("美国加利福尼亚州"));
        QCOMPARE(sa.lookup_zh_name(36.7, -120.3).value_or(QString()),
                 QStringLiteral("美国加利福尼亚州"));
        QCOMPARE(sa.lookup_zh_name(35.7, -117.7).value_or(QString()),
                 QStringLiteral("美国加利福尼亚州里奇克莱斯特"));
        QCOMPARE(sa.fix_place_name(QStringLiteral("8 km NW of Ridgecrest, CA"), 35.7, -117.7),
                 QStringLiteral("美国加利福尼亚州里奇克莱斯特"));
        QCOMPARE(sa.fix_place_name(QStringLiteral("Far away"), 10.0, 10.0),
                 QStringLiteral("Far away"));
    }

    void region_fe_grid() {
        // A world grid of 1° cells: every cell holds 1 except one that holds 0 (the last name)
        // and one that holds 99 (beyond the list, also the last name).
        QTemporaryDir dir;
        // The world table has 180 rows by 360 columns, row-major, with every cell 1. Cell values
        // count names from 1, so 1 is 海洋 and 2 is 非洲中部.
        QJsonArray table;
        for (int i = 0; i < 180 * 360; ++i) {
            table.append(1);
        }
        // The row is latitude plus 90 and the column longitude plus 180. Latitude 35 and longitude
        // 139 give row 125, column 319, the cell that 35.5, 139.5 later falls in.
        const int row = 35 + 90;
        const int col = 139 + 180;
        table[row * 360 + col] = 0;
        // The next column east, where 35.5, 140.5 falls, gets 99, an index past the three names.
        table[row * 360 + col + 1] = 99;
        // Latitude 10 and longitude 10 give row 100, column 190, so 10.2, 10.9 reads value 2, the
        // second name.
        table[(10 + 90) * 360 + (10 + 180)] = 2;
        QJsonObject grid{
            {QStringLiteral("mode"), QStringLiteral("fe")},
            {QStringLiteral("table"), table},
            {QStringLiteral("names"), QJsonArray{QStringLiteral("海洋"), QStringLiteral("非洲中部"),
                                                 QStringLiteral("最后一个")}}};
        QJsonObject root{{QStringLiteral("regions"),
                          QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("盒子")},
                                                 {QStringLiteral("lat_min"), 0},
                                                 {QStringLiteral("lat_max"), 1},
                                                 {QStringLiteral("lon_min"), 0},
                                                 {QStringLiteral("lon_max"), 1}}}},
                         {QStringLiteral("grid"), grid}};
        const QString path = dir.filePath(QStringLiteral("fe.json"));
        write_file(path, QJsonDocument(root).toJson(QJsonDocument::Compact));
        // The fixer loads this written file with source type fe, and the grid's presence is then
        // confirmed through has_grid.
        RegionNameFixer fixer(path, QStringLiteral("fe"));
        QVERIFY(fixer.has_grid());
        QCOMPARE(fixer.lookup_zh_name(35.5, 139.5).value_or(QString()), QStringLiteral("最后一个"));
        QCOMPARE(fixer.lookup_zh_name(35.5, 140.5).value_or(QString()), QStringLiteral("最后一个"));
        QCOMPARE(fixer.lookup_zh_name(10.2, 10.9).value_or(QString()), QStringLiteral("非洲中部"));
        // -20, -40 gives row 70, column 140, an untouched cell holding 1, so the first name comes
        // back.
        QCOMPARE(fixer.lookup_zh_name(-20.0, -40.0).value_or(QString()), QStringLiteral("海洋"));
        // Clamped into the grid: latitude 500 is the top row, longitude -999 the first column.
        QCOMPARE(fixer.lookup_zh_name(500.0, -999.0).value_or(QString()), QStringLiteral("海洋"));
        // The grid wins over the boxes.
        QCOMPARE(fixer.lookup_zh_name(0.5, 0.5).value_or(QString()), QStringLiteral("海洋"));
    }

    // Each row gives a path, a source and the log text expected for an unusable input. For the
    // empty file the full path is part of the expected line. The usgs row has no path because the
    // source itself is rejected.
    void region_file_failures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("log_text");
        QTest::newRow("empty file")
            << broken(QStringLiteral("empty.json")) << QStringLiteral("sa")
            << QString(QStringLiteral("区域地名修正文件为空，将忽略该文件: ") +
                       broken(QStringLiteral("empty.json")));
        QTest::newRow("not JSON") << broken(QStringLiteral("invalid.json")) << QStringLiteral("kma")
                                  << QStringLiteral(
                                         "区域地名修正文件内容不是合法 JSON，将忽略该文件: ");
        QTest::newRow("wrong format")
            << broken(QStringLiteral("wrong_format.json")) << QStringLiteral("fe-fix")
            << QStringLiteral("区域地名修正文件格式不正确: ");
        QTest::newRow("absent") << broken(QStringLiteral("absent.json")) << QStringLiteral("sa")
                                << QStringLiteral("区域地名修正文件不存在: ");
        QTest::newRow("unknown source")
            << QString() << QStringLiteral("usgs") << QStringLiteral("不支持的数据源类型: usgs");
    }

    // An unusable file leaves the fixer off, says why, and names pass through unchanged.
    void region_file_failures() {
        QFETCH(QString, path);
        QFETCH(QString, source);
        QFETCH(QString, log_text);
        LogCapture log;
        RegionNameFixer fixer(path, source);
        QVERIFY(!fixer.is_supported());
        QVERIFY2(log.contains(log_text), qPrintable(log_text));
        // Even at a point the China fixture maps to a county, the unsupported fixer returns the
        // input unchanged.
        QCOMPARE(fixer.fix_place_name(QStringLiteral("x"), 30.6, 104.1), QStringLiteral("x"));
    }

    // A grid whose sizes do not match its table is dropped while the single box still loads, so
    // the fixer stays supported and answers from the box. A file whose top level is an empty JSON
    // list is treated like an empty file and leaves the fixer unsupported.
    void region_file_partly_usable_or_a_list() {
        {
            LogCapture log;
            RegionNameFixer fixer(broken(QStringLiteral("bad_grid.json")), QStringLiteral("sa"));
            QVERIFY(fixer.is_supported());
            QVERIFY(!fixer.has_grid());  // sizes do not add up: boxes only
            QCOMPARE(fixer.lookup_zh_name(5.0, 5.0).value_or(QString()), QStringLiteral("盒子"));
            QVERIFY(
                log.contains(QStringLiteral("区域地名修正文件加载完成: 区域数量=1, 数据源: sa")));
        }
        {
            QTemporaryDir dir;
            write_file(dir.filePath(QStringLiteral("list.json")), "[]");
            LogCapture log;
            RegionNameFixer fixer(dir.filePath(QStringLiteral("list.json")), QStringLiteral("kma"));
            QVERIFY(!fixer.is_supported());
            QVERIFY(log.contains(QStringLiteral("区域地名修正文件为空")));
        }
    }

    // With an empty path, the fixer picks its default file in the data directory by source: sa
    // reads sa_region_data.json, and kma-eew reads korea_region_data.json, which then answers a
    // lookup.
    void default_files_of_the_region_fixers() {
        set_place_name_data_dir(place_name_fixture_dir());
        RegionNameFixer sa(QString(), QStringLiteral("sa"));
        QCOMPARE(sa.path(), fixture(QStringLiteral("sa_region_data.json")));
        RegionNameFixer kma(QString(), QStringLiteral("kma-eew"));
        QCOMPARE(kma.path(), fixture(QStringLiteral("korea_region_data.json")));
        QCOMPARE(kma.lookup_zh_name(36.1, 129.3).value_or(QString()),
                 QStringLiteral("韩国庆尚北道浦项市"));
    }

    // get_place_name_fixer returns one shared instance. For usgs, Honshu at 35, 139 becomes the
    // world table's name for that point, while for jma_eq the original name is kept. For emsc at
    // 30.6, 104.1, the China county grid answers before the world table. The free China lookup and
    // the sa and kma fixers read the same fixture directory.
    void world_repair() {
        set_place_name_data_dir(place_name_fixture_dir());
        const auto fixer = get_place_name_fixer();
        QVERIFY(fixer);
        QCOMPARE(get_place_name_fixer(), fixer);  // one instance per process
        QVERIFY(fixer->is_supported(QStringLiteral("usgs")));
        QVERIFY(!fixer->is_supported(QStringLiteral("jma_eq")));
        QCOMPARE(
            fixer->fix_place_name(QStringLiteral("Honshu"), 35.0, 139.0, QStringLiteral("usgs")),
            QStringLiteral("日本本州东部"));
        QCOMPARE(fixer->fix_place_name(QStringLiteral("福島県沖"), 35.0, 139.0,
                                       QStringLiteral("jma_eq")),
                 QStringLiteral("福島県沖"));
        // The Chinese grid comes before any world-table lookup.
        QCOMPARE(
            fixer->fix_place_name(QStringLiteral("SICHUAN"), 30.6, 104.1, QStringLiteral("emsc")),
            QStringLiteral("四川省成都市金牛区"));
        QCOMPARE(lookup_china_place_name(30.6, 104.1).value_or(QString()),
                 QStringLiteral("四川省成都市金牛区"));
        QVERIFY(get_sa_region_fixer()->is_supported());
        QVERIFY(get_kma_region_fixer()->is_supported());
    }

    // With the data directory at a missing location, get_place_name_fixer still returns an
    // instance, logs the missing file and leaves names unchanged. The sa and kma fixers are
    // unsupported, and the China lookup finds nothing.
    void world_repair_without_data() {
        LogCapture log;
        set_place_name_data_dir(missing_place_name_dir());
        const auto fixer = get_place_name_fixer();
        QVERIFY(fixer);
        // Without fe_fix_region_data.json every name stays, even inside China.
        QCOMPARE(
            fixer->fix_place_name(QStringLiteral("SICHUAN"), 30.6, 104.1, QStringLiteral("emsc")),
            QStringLiteral("SICHUAN"));
        QCOMPARE(
            fixer->fix_place_name(QStringLiteral("Honshu"), 35.0, 139.0, QStringLiteral("usgs")),
            QStringLiteral("Honshu"));
        QVERIFY(log.contains(QStringLiteral("地名修正文件不存在: ")));
        QVERIFY(!get_sa_region_fixer()->is_supported());
        QVERIFY(!get_kma_region_fixer()->is_supported());
        QVERIFY(!lookup_china_place_name(30.6, 104.1));
    }

    // Eight threads each fetch the process-wide fixer and call fix_place_name 100 times; every
    // thread must have received the same instance.
    void process_wide_instances_under_concurrency() {
        set_place_name_data_dir(place_name_fixture_dir());
        std::vector<std::shared_ptr<PlaceNameFixer>> seen(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                // Each thread writes only its own element of seen, which was sized to 8 before any
                // thread started.
                seen[static_cast<std::size_t>(i)] = get_place_name_fixer();
                for (int k = 0; k < 100; ++k) {
                    seen[static_cast<std::size_t>(i)]->fix_place_name(
                        QStringLiteral("x"), 35.0, 139.0, QStringLiteral("usgs"));
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (const auto& f : seen) {
            QCOMPARE(f, seen.front());
        }
    }
};

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestPlaceNames)
#include "test_place_names.moc"
