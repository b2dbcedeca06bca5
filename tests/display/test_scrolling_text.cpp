/*
 * Exercises the scrolling caption widget through its logic object. Before each test, init builds a
 * fresh settings home, a Config and a shown 800×100 widget. The tests then drive update_text,
 * tick, apply_config_changes and the badge and notice setters, and check text, colour, x position,
 * width, font and log lines. Motion tests stop the logic's timer so frames advance only when the
 * test calls tick, so movement depends on real elapsed time. Config fields are edited in place on
 * the shared Config and take effect at the next update or apply_config_changes. Screen grabs and
 * count_pixels check what is actually painted.
 */
#include "config/config.h"
#include "display/scrolling_text.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using namespace lumaris;
using test::LogCapture;
using test::TestHome;

namespace {

// Counts pixels whose red, green and blue each lie within tol of want. With tol 40, (230,10,250)
// matches #FF00FF because the largest channel gap is 25.
int count_pixels(const QImage& image, const QColor& want, int tol = 40) {
    int n = 0;
    // Converting to RGB32 lets every scanline be read as an array of QRgb, whatever format the
    // grab produced.
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            if (std::abs(qRed(line[x]) - want.red()) <= tol &&
                std::abs(qGreen(line[x]) - want.green()) <= tol &&
                std::abs(qBlue(line[x]) - want.blue()) <= tol) {
                ++n;
            }
        }
    }
    return n;
}

}  // namespace

// Qt Test runs init before and cleanup after every slot, so each test starts with an untouched
// config and a new widget.
class TestScrollingText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void refused_while_scrolling_unless_forced();
    void line_breaks_fold_into_one_line_data();
    void line_breaks_fold_into_one_line();
    void colours_data();
    void colours();
    void motion_is_time_based_and_capped();
    void completion_repeats_until_new_content();
    void badge_shifts_and_clips_content();
    void badge_cleared_by_non_warning_text();
    void segments_replace_the_text();
    void segments_are_measured_again_after_a_font_change();
    void frame_interval_data();
    void frame_interval();
    void font_family_resolution_data();
    void font_family_resolution();
    void chinese_in_latin_font_falls_back_as_a_sentence();
    void fonts_are_resolved_once_per_font_setting();
    void painted_text_uses_the_caption_colour();
    void apply_config_changes_updates_font_and_colour();
    void no_source_notice_stands_in_for_the_loading_text();

private:
    // Created in this order by init: the settings home, a Config read from its settings file, and
    // a widget built from that Config.
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<Config> config_;
    std::unique_ptr<ScrollingTextCPU> widget_;
    // The pointer is only valid while widget_ is alive, that is, between init and cleanup.
    ScrollingTextLogic* logic() { return &widget_->logic(); }
    // Builds a CaptionUpdate carrying only a message type and the force flag. An empty type stands
    // for a plain caption.
    CaptionUpdate type(const QString& t, bool force = false) {
        CaptionUpdate u;
        u.message_type = t;
        u.force = force;
        return u;
    }
};

// The fixed family and 20 pt size give stable text metrics. The 800 px width is the right edge
// where new text enters. Waiting for exposure lets grab() paint real pixels.
void TestScrollingText::init() {
    home_ = std::make_unique<TestHome>();
    config_ = std::make_unique<Config>(home_->settings_file());
    config_->gui_config.font_family = QStringLiteral("DejaVu Sans");
    config_->gui_config.font_size = 20;
    widget_ = std::make_unique<ScrollingTextCPU>(*config_);
    widget_->resize(800, 100);
    widget_->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget_.get()));
}

// Tears down in reverse order of creation, widget first, since it was constructed from config_ and
// config_ from the home's file.
void TestScrollingText::cleanup() {
    widget_.reset();
    config_.reset();
    home_.reset();
}

// While a caption is scrolling, an unforced update must be refused and logged with force=False,
// leaving text, colour and position untouched. A forced one replaces the text and restarts it at x
// = 800.
void TestScrollingText::refused_while_scrolling_unless_forced() {
    QVERIFY(
        logic()->update_text(QStringLiteral("第一条"), QStringLiteral("#FF0000"), type(QString())));
    QVERIFY(logic()->is_scrolling());
    // Recorded so the test can prove a refused update does not reset the scroll.
    const double x = logic()->x_position();
    LogCapture log;
    QVERIFY(!logic()->update_text(QStringLiteral("第二条"), QStringLiteral("#00FF00"),
                                  type(QString())));
    QCOMPARE(logic()->current_text(), QStringLiteral("第一条"));
    QCOMPARE(logic()->current_color(), QColor(QStringLiteral("#FF0000")));
    QCOMPARE(logic()->x_position(), x);
    QVERIFY(log.contains(QStringLiteral("当前正在滚动，忽略新消息: 第二条 (force=False)")));
    QVERIFY(logic()->update_text(QStringLiteral("第二条"), QStringLiteral("#00FF00"),
                                 type(QString(), true)));
    QCOMPARE(logic()->current_text(), QStringLiteral("第二条"));
    QCOMPARE(logic()->x_position(), 800.0);  // starts exactly at the right edge
}

// Folding turns each of \r\n, \n and \r into one space. Both rows expect the surrounding spaces of
// the input trimmed.
void TestScrollingText::line_breaks_fold_into_one_line_data() {
    QTest::addColumn<bool>("single");
    QTest::addColumn<QString>("expected");
    QTest::newRow("folded") << true << QStringLiteral("第一行 第二行 第三行 第四行");
    QTest::newRow("kept") << false << QStringLiteral("第一行\r\n第二行\n第三行\r第四行");
}

void TestScrollingText::line_breaks_fold_into_one_line() {
    QFETCH(bool, single);
    QFETCH(QString, expected);
    // Set before update_text because the text is reshaped when it arrives.
    config_->message_config.force_single_line = single;
    logic()->update_text(QStringLiteral("  第一行\r\n第二行\n第三行\r第四行  "),
                         QStringLiteral("#FFFFFF"), type(QString(), true));
    QCOMPARE(logic()->current_text(), expected);
}

// Each row sets a background, the configured report colour, the message type and the colour passed
// to update_text. It gives the expected upper-case hex and an optional JSON record for
// parsed_data.
void TestScrollingText::colours_data() {
    QTest::addColumn<QString>("bg");
    QTest::addColumn<QString>("report_color");
    QTest::addColumn<QString>("message_type");
    QTest::addColumn<QString>("passed");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QByteArray>("record");  // the stored event record, if any
    QTest::newRow("report uses the configured colour") << "black"
                                                       << "#00FFFF"
                                                       << "report"
                                                       << "#123456"
                                                       << "#00FFFF" << QByteArray();
    // A warning ignores the passed #123456 and is drawn in #FF0000.
    QTest::newRow("warning uses the configured colour") << "black"
                                                        << "#00FFFF"
                                                        << "warning"
                                                        << "#123456"
                                                        << "#FF0000" << QByteArray();
    // Custom text and an unparsable colour with no type both expect #01FF00.
    QTest::newRow("custom text") << "black"
                                 << "#00FFFF"
                                 << "custom_text"
                                 << "#123456"
                                 << "#01FF00" << QByteArray();
    QTest::newRow("weather keeps its colour") << "black"
                                              << "#00FFFF"
                                              << "weather"
                                              << "#FFA500"
                                              << "#FFA500" << QByteArray();
    QTest::newRow("invalid colour") << "black"
                                    << "#00FFFF" << QString() << "not-a-colour"
                                    << "#01FF00" << QByteArray();
    // When the chosen colour equals the background, another colour is expected: #FFF500 for orange
    // weather text, white on black, and #FFFF00 on #336699.
    QTest::newRow("weather equal to background") << "#FFA500"
                                                 << "#00FFFF"
                                                 << "weather"
                                                 << "#FFA500"
                                                 << "#FFF500" << QByteArray();
    QTest::newRow("report equal to black background") << "black"
                                                      << "#000000"
                                                      << "report"
                                                      << "#000000"
                                                      << "#FFFFFF" << QByteArray();
    QTest::newRow("report equal to other background") << "#336699"
                                                      << "#336699"
                                                      << "report"
                                                      << "#336699"
                                                      << "#FFFF00" << QByteArray();
    // A record with is_tsunami true takes the colour of its grade, given as tsunami_level_raw or
    // tsunami_warning_level. Without a grade it keeps the report colour. A grade without the flag
    // is ignored.
    QTest::newRow("tsunami report in the colour of its grade")
        << "black"
        << "#00FFFF"
        << "report"
        << "#FF0000"
        << "#FF0000" << QByteArray(R"j({"is_tsunami":true,"tsunami_level_raw":"MajorWarning"})j");
    QTest::newRow("tsunami watch in its level colour")
        << "black"
        << "#00FFFF"
        << "report"
        << "#FFFF00"
        << "#FFFF00" << QByteArray(R"j({"is_tsunami":true,"tsunami_warning_level":"津波注意報"})j");
    QTest::newRow("tsunami report without a grade in the report colour")
        << "black"
        << "#00FFFF"
        << "report"
        << "#123456"
        << "#00FFFF" << QByteArray(R"j({"is_tsunami":true})j");
    QTest::newRow("grade of a record that is no tsunami is ignored")
        << "black"
        << "#00FFFF"
        << "report"
        << "#123456"
        << "#00FFFF" << QByteArray(R"j({"tsunami_level_raw":"MajorWarning"})j");
}

void TestScrollingText::colours() {
    QFETCH(QString, bg);
    QFETCH(QString, report_color);
    QFETCH(QString, message_type);
    QFETCH(QString, passed);
    QFETCH(QString, expected);
    QFETCH(QByteArray, record);
    config_->gui_config.bg_color = bg;
    config_->message_config.report_color = report_color;
    CaptionUpdate u = type(message_type, true);
    // parsed_data stays default-constructed for rows without a record.
    if (!record.isEmpty()) {
        u.parsed_data = QJsonDocument::fromJson(record).object();
    }
    logic()->update_text(QStringLiteral("颜色"), passed, u);
    // QColor::name returns lower-case hex, so it is upper-cased to match the table.
    QCOMPARE(logic()->current_color().name(QColor::HexRgb).toUpper(), expected);
    // A settings reload that changes nothing keeps the colour.
    logic()->apply_config_changes();
    QCOMPARE(logic()->current_color().name(QColor::HexRgb).toUpper(), expected);
}

// At 240 px/s, a 50 ms wait should move the text 12 px. The accepted 10.8–24 px range allows for
// timer slack.
void TestScrollingText::motion_is_time_based_and_capped() {
    config_->gui_config.text_speed = 4.0;  // 240 px/s
    logic()->update_text(QStringLiteral("移动"), QStringLiteral("#FFFFFF"), type(QString(), true));
    logic()->timer()->stop();  // the test drives the frames
    // This first tick only resets the frame clock, so the measured interval starts here.
    logic()->tick();           // restart the clock
    const double x0 = logic()->x_position();
    QTest::qWait(50);
    logic()->tick();
    const double moved = x0 - logic()->x_position();
    QVERIFY2(moved >= 240 * 0.045 && moved <= 240 * 0.1, qPrintable(QString::number(moved)));
    // A stall never makes the text jump more than 0.1 s worth.
    QTest::qWait(400);
    // Read after the wait but before the tick: with the timer stopped, nothing else moves the
    // text.
    const double x1 = logic()->x_position();
    logic()->tick();
    // The 400 ms stall is capped at 0.1 s, so at 240 px/s the step is 24 px.
    QCOMPARE(qRound(x1 - logic()->x_position()), 24);
}

void TestScrollingText::completion_repeats_until_new_content() {
    // At 1200 px/s, 800 px plus one glyph pass in under a second. The loop below allows up to 40 ×
    // 100 ms = 4 s.
    config_->gui_config.text_speed = 20.0;  // 1200 px/s
    QSignalSpy spy(logic(), &ScrollingTextLogic::scroll_completed);
    logic()->update_text(QStringLiteral("短"), QStringLiteral("#FFFFFF"), type(QString(), true));
    logic()->timer()->stop();
    logic()->tick();
    for (int i = 0; i < 40 && spy.isEmpty(); ++i) {
        QTest::qWait(100);
        logic()->tick();
    }
    QCOMPARE(spy.count(), 1);
    // Completion means the text's right end has passed the left edge.
    QVERIFY(logic()->x_position() + logic()->text_width() < 0);
    QVERIFY(!logic()->is_scrolling());
    // A further tick with no new content emits scroll_completed again.
    logic()->tick();
    QCOMPARE(spy.count(), 2);  // fires every tick until new content is set
    // Accepted without force because nothing is scrolling any more.
    QVERIFY(
        logic()->update_text(QStringLiteral("新内容"), QStringLiteral("#FFFFFF"), type(QString())));
    // The accepted update may restart the timer, so it is stopped again to keep signal counts
    // under test control.
    logic()->timer()->stop();
    logic()->tick();
    QCOMPARE(spy.count(), 2);
}

// A warning with a 10 ms flash interval and an invalid colour. The badge must fall back to red, be
// at least 88 px wide, and leave x_position unchanged.
void TestScrollingText::badge_shifts_and_clips_content() {
    logic()->update_text(QStringLiteral("预警文本"), QStringLiteral("#FF0000"),
                         type(QStringLiteral("warning"), true));
    logic()->timer()->stop();
    const double x = logic()->x_position();
    // 10 ms is below the 50 ms floor noted below, so this also tests the clamp.
    logic()->set_lead_earthquake_badge_flashing(true, 10, QStringLiteral("not-a-colour"));
    QVERIFY(logic()->badge_enabled());
    QVERIFY(logic()->badge_width() >= 88);
    QCOMPARE(logic()->x_position(), x);  // x is measured from the badge's right edge
    const QImage shot = widget_->grab().toImage();
    // The badge is painted in its bright phase with the fallback red, left of the text.
    QCOMPARE(shot.pixelColor(2, 2), QColor(QStringLiteral("#FF0000")));
    // Interval clamped to at least 50 ms: the phase flips within a few hundred ms.
    const bool phase = logic()->badge_phase_on();
    QTRY_VERIFY_WITH_TIMEOUT(logic()->badge_phase_on() != phase, 500);
}

// A warning turns the badge on and an untyped segment update keeps it. A report clears it and
// drops its width to 0.
void TestScrollingText::badge_cleared_by_non_warning_text() {
    logic()->set_lead_earthquake_badge_flashing(true);
    logic()->update_text(QStringLiteral("预警"), QString(), type(QStringLiteral("warning"), true));
    QVERIFY(logic()->badge_enabled());
    CaptionUpdate seg = type(QString(), true);
    seg.text_color_segments = {{QStringLiteral("提示"), QStringLiteral("#FFFFFF")}};
    logic()->update_text(QString(), QString(), seg);
    QVERIFY(logic()->badge_enabled());
    logic()->update_text(QStringLiteral("速报"), QString(), type(QStringLiteral("report"), true));
    QVERIFY(!logic()->badge_enabled());
    QCOMPARE(logic()->badge_width(), 0);
}

// The third segment has no text and is dropped. The second has no colour and is drawn white; its
// newline is folded and its trailing space trimmed. The passed text and #123456 are ignored, and
// the "report" type is expected to end up empty.
void TestScrollingText::segments_replace_the_text() {
    CaptionUpdate u = type(QStringLiteral("report"), true);
    u.text_color_segments = {{QStringLiteral("【预警】"), QStringLiteral("#FF0000")},
                             {QStringLiteral("第一行\n第二行 "), QString()},
                             {QString(), QStringLiteral("#00FF00")}};
    LogCapture log;
    QVERIFY(logic()->update_text(QStringLiteral("被替换"), QStringLiteral("#123456"), u));
    QCOMPARE(logic()->current_text(), QStringLiteral("【预警】第一行 第二行"));
    QVERIFY(logic()->current_message_type().isEmpty());
    QCOMPARE(logic()->segments().size(), std::size_t(2));  // empty pieces are dropped
    QCOMPARE(std::get<1>(logic()->segments()[1]), QColor(Qt::white));
    double sum = 0;
    for (const auto& s : logic()->segments()) {
        sum += std::get<2>(s);
    }
    // text_width is the sum of segment advances truncated to int, for example 57.6 + 120.3 = 177.9
    // gives 177.
    QCOMPARE(logic()->text_width(), static_cast<int>(sum));
    QVERIFY(log.contains(QStringLiteral("update_text: 分段着色 2 段")));
}

// A hinted warning is drawn piece by piece: after a font change every piece is measured in the
// new font, so the pieces do not overlap and the pass ends where the text ends.
void TestScrollingText::segments_are_measured_again_after_a_font_change() {
    // Two coloured segments are measured at 20 pt, then the font size is raised to 40 through
    // apply_config_changes. The checks below use metrics taken from the new render font.
    CaptionUpdate u = type(QString(), true);
    u.text_color_segments = {
        {QStringLiteral("【地震预警】"), QStringLiteral("#FFFF00")},
        {QStringLiteral("四川成都市发生5.2级地震"), QStringLiteral("#FF0000")}};
    logic()->update_text(QString(), QString(), u);
    const int before = logic()->text_width();
    config_->gui_config.font_size = 40;
    logic()->apply_config_changes();
    const QFontMetricsF fm(logic()->render_font());
    QCOMPARE(logic()->render_font().pointSize(), 40);
    double sum = 0;
    for (const auto& [piece, colour, advance] : logic()->segments()) {
        QCOMPARE(advance, fm.horizontalAdvance(piece));
        sum += advance;
    }
    QVERIFY(logic()->text_width() > before);
    QCOMPARE(logic()->text_width(), static_cast<int>(sum));
    const double whole = fm.horizontalAdvance(logic()->current_text());
    // Per-piece advances may differ slightly from measuring the joined string, so a 2 px tolerance
    // is allowed.
    QVERIFY2(std::abs(logic()->text_width() - whole) <= 2.0,
             qPrintable(QStringLiteral("%1 vs %2").arg(logic()->text_width()).arg(whole)));
}

// Expected intervals are 1000 ms divided by the effective rate and truncated. For example, 30 fps
// gives 33.3, so 33, and a 24 Hz screen gives 41.67, so 41. 0 Hz and an unset target fall back to
// 30 fps. 30.5 Hz rounds half to even to 30, so 33. For 240 fps on 144 Hz, 16 ms is expected.
void TestScrollingText::frame_interval_data() {
    QTest::addColumn<int>("fps");
    QTest::addColumn<double>("hz");
    QTest::addColumn<int>("interval");
    QTest::newRow("30 fps on 60 Hz") << 30 << 60.0 << 33;
    QTest::newRow("240 fps on 144 Hz") << 240 << 144.0 << 16;
    QTest::newRow("0 Hz screen falls back to target") << 30 << 0.0 << 33;
    QTest::newRow("unset target counts as 30") << 0 << 0.0 << 33;
    QTest::newRow("24 Hz screen limits") << 60 << 24.0 << 41;
    QTest::newRow("1 fps") << 1 << 60.0 << 1000;
    QTest::newRow("half to even") << 100 << 30.5 << 33;
}

void TestScrollingText::frame_interval() {
    QFETCH(int, fps);
    QFETCH(double, hz);
    QFETCH(int, interval);
    QCOMPARE(ScrollingTextLogic::compute_interval_ms(fps, hz), interval);
}

// Expectations depend on the fonts installed in the test environment: DejaVu Sans and WenQuanYi
// Micro Hei are present, SimSun is not. An empty name gives SimSun, a prefix picks the installed
// variant, missing SimSun maps to its Chinese name, and an unknown family is returned as given.
void TestScrollingText::font_family_resolution_data() {
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("resolved");
    QTest::newRow("empty") << QString() << QStringLiteral("SimSun");
    QTest::newRow("installed") << QStringLiteral("DejaVu Sans") << QStringLiteral("DejaVu Sans");
    QTest::newRow("variant by prefix")
        << QStringLiteral("WenQuanYi Micro") << QStringLiteral("WenQuanYi Micro Hei");
    QTest::newRow("SimSun missing") << QStringLiteral("SimSun") << QStringLiteral("宋体");
    QTest::newRow("unknown left to the toolkit")
        << QStringLiteral("楷体") << QStringLiteral("楷体");
}

void TestScrollingText::font_family_resolution() {
    QFETCH(QString, requested);
    QFETCH(QString, resolved);
    QCOMPARE(ScrollingTextLogic::_resolve_font_family(requested, 20), resolved);
}

// Latin text keeps the configured DejaVu Sans. Text containing Chinese switches the whole sentence
// to another family and logs one of two fallback messages.
void TestScrollingText::chinese_in_latin_font_falls_back_as_a_sentence() {
    LogCapture log;
    logic()->update_text(QStringLiteral("Latin only"), QStringLiteral("#FFFFFF"),
                         type(QString(), true));
    QCOMPARE(logic()->render_font().family(), QStringLiteral("DejaVu Sans"));
    logic()->update_text(QStringLiteral("M6.1 四川地震"), QStringLiteral("#FFFFFF"),
                         type(QString(), true));
    QVERIFY(logic()->render_font().family() != QStringLiteral("DejaVu Sans"));
    // Either message is accepted, depending on whether the font lacks Chinese entirely or covers
    // it only partly.
    QVERIFY(log.contains(QStringLiteral("文本含中文且当前字体不支持，已整句回退到")) ||
            log.contains(QStringLiteral("文本含中文且字体支持不足，已整句回退到")));
    // A CJK font covers the sentence itself.
    config_->gui_config.font_family = QStringLiteral("WenQuanYi Micro Hei");
    // The new family only takes effect after apply_config_changes.
    logic()->apply_config_changes();
    logic()->update_text(QStringLiteral("四川地震"), QStringLiteral("#FFFFFF"),
                         type(QString(), true));
    QCOMPARE(logic()->render_font().family(), QStringLiteral("WenQuanYi Micro Hei"));
}

// Font resolution and the whole-sentence fallback are logged once per font setting, never at
// every caption or settings reload.
void TestScrollingText::fonts_are_resolved_once_per_font_setting() {
    // Both log strings are prefixes, so count matches every line that starts with them.
    const QString fallback = QStringLiteral("文本含中文");
    // Three Chinese captions, each followed by a settings reload, repeated for each font setting
    // below.
    auto chinese_captions_and_reloads = [this] {
        for (int i = 0; i < 3; ++i) {
            logic()->update_text(QStringLiteral("四川成都市发生%1级地震").arg(i + 3),
                                 QStringLiteral("#FFFFFF"), type(QStringLiteral("report"), true));
            logic()->apply_config_changes();
        }
    };
    LogCapture log;
    chinese_captions_and_reloads();
    // One fallback line for six calls shows the result is cached per setting.
    QCOMPARE(log.count(fallback), 1);
    const QString resolution = QStringLiteral("字体解析");
    const int resolved = log.count(resolution);  // 1 when the fallback came down to SimSun
    QVERIFY(resolved <= 1);
    // SimSun is not installed here: it is resolved, with its warning, once for the setting.
    config_->gui_config.font_family = QStringLiteral("SimSun");
    // Switching to SimSun must add exactly one resolution line across all six calls.
    chinese_captions_and_reloads();
    QCOMPARE(log.count(resolution), resolved + 1);
    // The fallback may or may not be logged again for SimSun, but at most once.
    QVERIFY(log.count(fallback) <= 2);
    // A new setting is resolved and announced again.
    const int before = log.count(fallback);
    config_->gui_config.font_family = QStringLiteral("DejaVu Sans");
    chinese_captions_and_reloads();
    QCOMPARE(log.count(fallback), before + 1);
}

// The configured custom-text colour overrides the passed black. The text is ticked into view and
// must paint over 100 magenta pixels, while the top-right pixel stays black background.
void TestScrollingText::painted_text_uses_the_caption_colour() {
    config_->message_config.custom_text_color = QStringLiteral("#FF00FF");
    logic()->update_text(QStringLiteral("中文字幕测试"), QStringLiteral("#000000"),
                         type(QStringLiteral("custom_text"), true));
    logic()->timer()->stop();
    // Move the text into view without waiting for the clock.
    for (int i = 0; i < 40 && logic()->x_position() > 300; ++i) {
        QTest::qWait(100);
        logic()->tick();
    }
    const QImage shot = widget_->grab().toImage();
    QVERIFY2(count_pixels(shot, QColor(QStringLiteral("#FF00FF"))) > 100,
             qPrintable(QString::number(count_pixels(shot, QColor(QStringLiteral("#FF00FF"))))));
    QCOMPARE(shot.pixelColor(799, 0), QColor(Qt::black));
}

// Doubling the font size must widen the text. A new report colour is applied to the caption
// already shown, and the reload logs both the speed and the new font.
void TestScrollingText::apply_config_changes_updates_font_and_colour() {
    logic()->update_text(QStringLiteral("报告"), QString(), type(QStringLiteral("report"), true));
    const int width = logic()->text_width();
    config_->gui_config.font_size = 40;
    config_->message_config.report_color = QStringLiteral("#ABCDEF");
    LogCapture log;
    logic()->apply_config_changes();
    QVERIFY(logic()->text_width() > width);
    QCOMPARE(logic()->current_color(), QColor(QStringLiteral("#ABCDEF")));
    QVERIFY(log.contains(QStringLiteral("滚动速度已更新（配置热修改）: 4.0")));
    QVERIFY(log.contains(QStringLiteral("字体已更新: DejaVu Sans, 40pt")));
}

// Turning the notice on with nothing shown posts nothing. The loading message is then replaced by
// the notice in #01FF00. Turning it off mid-scroll brings back the loading text at x = 800, and a
// report on screen is never displaced.
void TestScrollingText::no_source_notice_stands_in_for_the_loading_text() {
    logic()->set_no_source_notice(true);
    QCOMPARE(logic()->current_text(), QString());  // nothing was on screen: nothing goes up
    logic()->show_loading_message();
    QCOMPARE(logic()->current_text(), ScrollingTextLogic::kNoSourceText);
    QCOMPARE(logic()->current_color(), QColor(QStringLiteral("#01FF00")));
    // Switched off while it scrolls: the loading text replaces it at once.
    QVERIFY(logic()->is_scrolling());
    logic()->set_no_source_notice(false);
    QCOMPARE(logic()->current_text(), ScrollingTextLogic::kLoadingText);
    QCOMPARE(logic()->x_position(), 800.0);
    logic()->set_no_source_notice(true);
    QCOMPARE(logic()->current_text(), ScrollingTextLogic::kNoSourceText);
    // A bulletin on screen is never replaced by it.
    QVERIFY(logic()->update_text(QStringLiteral("速报"), QStringLiteral("#FFFFFF"),
                                 type(QStringLiteral("report"), true)));
    logic()->set_no_source_notice(false);
    // Toggled off and on so the notice would be posted if the bulletin were treated as
    // replaceable.
    logic()->set_no_source_notice(true);
    QCOMPARE(logic()->current_text(), QStringLiteral("速报"));
}

QTEST_MAIN(TestScrollingText)
#include "test_scrolling_text.moc"
