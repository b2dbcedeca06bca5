/*
 * Checks the window helpers on a virtual desktop of two screens: clamping, centring, visibility
 * and placement of windows, capped image decoding, and the naming and resolving of background
 * pictures. main writes an offscreen platform config with the same two screens as kPrimary and
 * kLeft before QApplication starts, so every screen test sees that layout. init and cleanup give
 * each test a fresh TestHome. The image tests build PNG files in memory with png_file and
 * zlib_zeros, which gives huge pixel sizes in files of a few megabytes. Most checks are QtTest
 * data rows whose expected values are worked out below.
 */
#include "base/paths.h"
#include "display/backgrounds.h"
#include "display/window_utils.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <QtEndian>
#include <QtTest>

using namespace lumaris;
using test::LogCapture;
using test::TestHome;

namespace {

// Turns UTF-8 literals into QString; the data rows use it for the Chinese labels.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Two screens: the primary and a secondary one to its left.
const QRect kPrimary(0, 0, 1920, 1080);
// Ends at x = -1, so the two screens touch at x = 0 without overlapping, matching the config
// written in main.
const QRect kLeft(-1920, 0, 1920, 1080);

// Points into the images folder of the test fixtures.
QString image_data(const QString& name) {
    return test::test_data_path(QStringLiteral("images/") + name);
}

// Reflected CRC-32 (polynomial 0xEDB88320, all-ones start and final xor), the checksum PNG chunks
// carry. The mask 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
// polynomial is xored in without a branch.
quint32 crc32(const QByteArray& data) {
    quint32 c = 0xFFFFFFFFu;
    for (const char ch : data) {
        c ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return c ^ 0xFFFFFFFFu;
}

// PNG stores lengths, dimensions and CRCs as 4-byte big-endian values.
QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// Chunk layout: the length counts only the data, and the CRC covers type plus data but not the
// length.
QByteArray png_chunk(const char* type, const QByteArray& data) {
    const QByteArray typed = QByteArray(type) + data;
    return be32(static_cast<quint32>(data.size())) + typed + be32(crc32(typed));
}

// IHDR holds 13 bytes: width, height, bit depth, colour type, then compression, filter and
// interlace methods, all zero here.
QByteArray png_file(int width, int height, char bit_depth, char colour_type,
                    const QByteArray& zlib_data) {
    const QByteArray ihdr = be32(static_cast<quint32>(width)) + be32(static_cast<quint32>(height)) +
                            QByteArray(1, bit_depth) + QByteArray(1, colour_type) +
                            QByteArray(3, '\0');
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", zlib_data) + png_chunk("IEND", {});
}

// Deflate bit writer: bits fill each byte from its low end; Huffman codes go most
// significant bit first.
class BitWriter {
public:
    // Used for deflate header fields, which are packed starting at their low bit.
    void bits(quint32 value, int count) {  // value's low bits, low bit first
        for (int i = 0; i < count; ++i) {
            put((value >> i) & 1u);
        }
    }
    // Used for Huffman codes, which deflate packs starting at their top bit.
    void code(quint32 code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            put((code >> i) & 1u);
        }
    }
    // Pads the last partial byte with zero bits; call it once, after all bits are written.
    QByteArray finish() {
        if (used_ > 0) {
            out_.append(static_cast<char>(current_));
        }
        return out_;
    }

private:
    // current_ collects bits from bit 0 upward and is flushed to out_ once 8 are in.
    void put(quint32 bit) {
        current_ |= static_cast<quint8>(bit << used_);
        if (++used_ == 8) {
            out_.append(static_cast<char>(current_));
            current_ = 0;
            used_ = 0;
        }
    }
    QByteArray out_;
    quint8 current_ = 0;
    int used_ = 0;
};

// A zlib stream of `count` zero bytes, made directly (one fixed-Huffman block of
// back-references), so even a gigabyte of pixels costs a few megabytes and no time.
QByteArray zlib_zeros(qint64 count) {
    // Expects count of at least 1, because the first byte is always written as a literal.
    BitWriter w;
    // BFINAL = 1: this is the only block.
    w.bits(1, 1);  // final block
    // BTYPE = 1 (fixed Huffman), written low bit first as 2 bits.
    w.bits(1, 2);  // fixed Huffman codes
    // In the fixed table, literals 0 to 143 use 8-bit codes starting at 0x30, so literal 0 is
    // 0x30.
    auto literal_zero = [&w] { w.code(0x30, 8); };
    // A distance-1 match needs one byte already in the output, so the first zero goes out as a
    // literal.
    literal_zero();
    qint64 left = count - 1;
    // Each match copies 258 bytes from one byte back. Length 258 is symbol 285, whose fixed code
    // is 0xC5 with no extra bits; distance 1 is the 5-bit code 0. For count 1000: one literal,
    // three matches (774 bytes), then 225 literals.
    for (; left >= 258; left -= 258) {
        w.code(0xC5, 8);  // length 258
        w.code(0, 5);     // distance 1
    }
    for (; left > 0; --left) {
        literal_zero();
    }
    // End-of-block is symbol 256, the 7-bit code 0.
    w.code(0, 7);  // end of block
    // Adler-32 of all-zero data: a stays 1 and b adds a after every byte, so b = count mod 65521.
    // For 100000 bytes b = 34479.
    const quint32 adler = (static_cast<quint32>(count % 65521) << 16) | 1u;
    // 0x78 0x01 means deflate with a 32K window, and 0x7801 = 30721 = 31 × 991 passes the header
    // check. The Adler sum follows the data, big-endian.
    return QByteArray("\x78\x01", 2) + w.finish() + be32(adler);
}

// A complete black RGB picture: the usual kind of photo data.
QByteArray black_rgb_png(int width, int height) {
    // Each row is a filter-type byte (0, none) plus 3 bytes per 8-bit RGB pixel: 20000 × 15000
    // gives 60001 × 15000 = 900,015,000 bytes.
    const qint64 raw = (static_cast<qint64>(width) * 3 + 1) * height;
    return png_file(width, height, 8, 2, zlib_zeros(raw));
}

// A complete one-bit picture: a format the reader can only decode at full size.
QByteArray bilevel_png(int width, int height) {
    // One bit per pixel, rows rounded up to whole bytes, plus the filter byte: 20000 wide gives
    // 2501 bytes per row. Colour type 0 is greyscale, so all zeros is black.
    const qint64 raw = (static_cast<qint64>((width + 7) / 8) + 1) * height;
    return png_file(width, height, 1, 0, zlib_zeros(raw));
}

}  // namespace

// QtTest runs each private slot as a test; each *_data slot fills the rows for the slot of the
// same name.
class TestWindowUtils : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // Screens
    void clamp_top_left_data();
    void clamp_top_left();
    void center_top_left_data();
    void center_top_left();
    void visibility_against_areas_data();
    void visibility_against_areas();
    void visibility_on_attached_screens_data();
    void visibility_on_attached_screens();
    void available_geometry_follows_widget_and_point();
    void place_window_restores_or_centres_data();
    void place_window_restores_or_centres();

    // Images
    void capped_decode_size_data();
    void capped_decode_size();
    void decodes_normal_images();
    void huge_image_is_decoded_at_the_cap();
    void huge_image_without_reduced_decoding_is_refused();
    void oversized_data_is_refused_before_decoding();
    void bad_images_give_nothing_data();
    void bad_images_give_nothing();

    // Backgrounds
    void builtin_references_data();
    void builtin_references();
    void builtin_pictures_ship_and_decode();
    void resolve_background_data();
    void resolve_background();

private:
    // Recreated by init for every test function and data row, so user data directories start
    // empty.
    std::unique_ptr<TestHome> home_;
    // One folder for the whole object; holds the generated huge pictures.
    QTemporaryDir tmp_;
};

void TestWindowUtils::init() {
    home_ = std::make_unique<TestHome>();
}

void TestWindowUtils::cleanup() {
    home_.reset();
}

// ---------------------------------------------------------------- screens

void TestWindowUtils::clamp_top_left_data() {
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<int>("margin");
    QTest::addColumn<QPoint>("expected");

    QTest::newRow("inside stays") << QRect(100, 200, 400, 300) << kPrimary << 10
                                  << QPoint(100, 200);
    // Expected x = margin 10.
    QTest::newRow("past the left edge")
        << QRect(-50, 200, 400, 300) << kPrimary << 10 << QPoint(10, 200);
    // 1920 - 10 - 400 = 1510.
    QTest::newRow("past the right edge")
        << QRect(1800, 200, 400, 300) << kPrimary << 10 << QPoint(1510, 200);
    // 1080 - 10 - 300 = 770.
    QTest::newRow("past the bottom")
        << QRect(100, 1000, 400, 300) << kPrimary << 10 << QPoint(100, 770);
    QTest::newRow("above the top")
        << QRect(100, -400, 400, 300) << kPrimary << 10 << QPoint(100, 10);
    // A window wider than the screen less both margins is put at the left margin.
    QTest::newRow("wider than the screen")
        << QRect(700, 200, 1910, 300) << kPrimary << 10 << QPoint(10, 200);
    QTest::newRow("exactly screen less margins")
        << QRect(700, 200, 1900, 300) << kPrimary << 10 << QPoint(10, 200);
    QTest::newRow("taller than the screen")
        << QRect(100, 200, 400, 5000) << kPrimary << 10 << QPoint(100, 10);
    // -1920 + 10 = -1910.
    QTest::newRow("screen to the left")
        << QRect(-3000, 100, 400, 300) << kLeft << 10 << QPoint(-1910, 100);
    // -1920 + 1920 - 10 - 400 = -410.
    QTest::newRow("screen to the left, right edge")
        << QRect(-100, 100, 400, 300) << kLeft << 10 << QPoint(-410, 100);
    QTest::newRow("negative margin counts as 0")
        << QRect(-50, -50, 400, 300) << kPrimary << -5 << QPoint(0, 0);
    // An empty screen rectangle still yields its origin plus the margin.
    QTest::newRow("empty screen") << QRect(300, 300, 100, 100) << QRect(0, 0, 0, 0) << 10
                                  << QPoint(10, 10);
}

void TestWindowUtils::clamp_top_left() {
    QFETCH(QRect, window);
    QFETCH(QRect, screen);
    QFETCH(int, margin);
    QFETCH(QPoint, expected);
    QCOMPARE(clamp_top_left_to_screen(window.x(), window.y(), window.width(), window.height(),
                                      screen, margin),
             expected);
}

void TestWindowUtils::center_top_left_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("expected");
    // (1920 - 800) / 2 = 560, (1080 - 100) / 2 = 490.
    QTest::newRow("even") << QSize(800, 100) << kPrimary << QPoint(560, 490);
    // 1119 / 2 = 559 and 979 / 2 = 489.
    QTest::newRow("odd halves round down") << QSize(801, 101) << kPrimary << QPoint(559, 489);
    // -1920 + 560 = -1360.
    QTest::newRow("screen to the left") << QSize(800, 100) << kLeft << QPoint(-1360, 490);
    // A window larger than the screen goes to the screen's top-left corner.
    QTest::newRow("larger than the screen") << QSize(2000, 1200) << kPrimary << QPoint(0, 0);
    QTest::newRow("one pixel too wide") << QSize(1921, 100) << kLeft << QPoint(-1920, 490);
    // 1920 + (1280 - 100) / 2 = 2510, 300 + (1024 - 100) / 2 = 762.
    QTest::newRow("offset screen")
        << QSize(100, 100) << QRect(1920, 300, 1280, 1024) << QPoint(2510, 762);
}

void TestWindowUtils::center_top_left() {
    QFETCH(QSize, size);
    QFETCH(QRect, screen);
    QFETCH(QPoint, expected);
    QCOMPARE(center_top_left_on_screen(size.width(), size.height(), screen), expected);
}

void TestWindowUtils::visibility_against_areas_data() {
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<bool>("left_attached");
    QTest::addColumn<bool>("visible");
    // The rows bracket how much must show: 50 px wide is too little and 80 px is enough; 23 px
    // tall is too little and 24 px is enough.
    QTest::newRow("secondary screen attached") << QRect(-1800, 100, 800, 100) << true << true;
    QTest::newRow("secondary screen detached") << QRect(-1800, 100, 800, 100) << false << false;
    QTest::newRow("50 px visible") << QRect(1870, 100, 800, 100) << false << false;
    QTest::newRow("80 px visible") << QRect(1840, 100, 800, 100) << false << true;
    // Rows 1057 to 1079 of the screen are covered: 23 px.
    QTest::newRow("23 px visible vertically") << QRect(100, 1057, 800, 100) << false << false;
    QTest::newRow("24 px visible vertically") << QRect(100, 1056, 800, 100) << false << true;
    // 60 px on each screen is not added up; each area is judged alone, so neither counts.
    QTest::newRow("straddling both screens") << QRect(-60, 100, 120, 100) << true << false;
    QTest::newRow("empty rectangle") << QRect(100, 100, 0, 0) << true << false;
}

void TestWindowUtils::visibility_against_areas() {
    QFETCH(QRect, rect);
    QFETCH(bool, left_attached);
    QFETCH(bool, visible);
    QList<QRect> areas{kPrimary};
    if (left_attached) {
        areas.append(kLeft);
    }
    QCOMPARE(is_rect_visible_on(rect, areas), visible);
}

void TestWindowUtils::visibility_on_attached_screens_data() {
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<bool>("visible");
    QTest::newRow("on the left screen") << QRect(-1800, 100, 800, 100) << true;
    QTest::newRow("where no screen is") << QRect(-5000, 100, 800, 100) << false;
    QTest::newRow("50 px on the primary") << QRect(1870, 100, 800, 100) << false;
    QTest::newRow("80 px on the primary") << QRect(1840, 100, 800, 100) << true;
    QTest::newRow("below every screen") << QRect(100, 1200, 800, 100) << false;
}

void TestWindowUtils::visibility_on_attached_screens() {
    QFETCH(QRect, rect);
    QFETCH(bool, visible);
    // Guards that main's two-screen config took effect; otherwise the rows would test another
    // layout.
    QCOMPARE(QGuiApplication::screens().size(), 2);
    QCOMPARE(is_rect_on_any_screen(rect.x(), rect.y(), rect.width(), rect.height()), visible);
}

// No arguments gives the primary. A point picks the screen under it, and a point off every screen
// falls back to the primary. A widget's geometry wins over the point, even though the widgets are
// never shown.
void TestWindowUtils::available_geometry_follows_widget_and_point() {
    QCOMPARE(available_geometry_for(), kPrimary);
    QCOMPARE(available_geometry_for(nullptr, QPoint(-100, 500)), kLeft);
    QCOMPARE(available_geometry_for(nullptr, QPoint(-9000, 500)), kPrimary);
    QWidget on_left;
    on_left.setGeometry(-1700, 300, 800, 100);
    QCOMPARE(available_geometry_for(&on_left), kLeft);
    QWidget on_primary;
    on_primary.setGeometry(300, 300, 800, 100);
    QCOMPARE(available_geometry_for(&on_primary, QPoint(-100, 500)), kPrimary);
}

// A saved position is kept if enough of the window would show. Otherwise the window is centred on
// the preferred widget's screen, or on the primary without one. -1 in either coordinate means
// nothing was saved.
void TestWindowUtils::place_window_restores_or_centres_data() {
    QTest::addColumn<QPoint>("saved");
    QTest::addColumn<bool>("prefer_left");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("restored on the left screen")
        << QPoint(-1800, 100) << false << QPoint(-1800, 100);
    QTest::newRow("restored on the primary") << QPoint(300, 700) << false << QPoint(300, 700);
    QTest::newRow("gone screen: centred on primary")
        << QPoint(-5000, 100) << false << QPoint(560, 490);
    QTest::newRow("barely visible: centred") << QPoint(1870, 100) << false << QPoint(560, 490);
    QTest::newRow("not saved") << QPoint(-1, -1) << false << QPoint(560, 490);
    QTest::newRow("one coordinate unsaved") << QPoint(-1, 300) << false << QPoint(560, 490);
    QTest::newRow("centred on the preferred widget's screen")
        << QPoint(-5000, 100) << true << QPoint(-1360, 490);
}

void TestWindowUtils::place_window_restores_or_centres() {
    QFETCH(QPoint, saved);
    QFETCH(bool, prefer_left);
    QFETCH(QPoint, expected);
    QWidget window;
    window.resize(800, 100);
    QWidget prefer;
    prefer.setGeometry(-1500, 200, 300, 300);
    // 800 × 100 is the size used in the centring rows, so the centred positions 560, 490 and
    // -1360, 490 come from there.
    place_window(&window, saved.x(), saved.y(), prefer_left ? &prefer : nullptr);
    QCOMPARE(window.pos(), expected);
}

// ---------------------------------------------------------------- images

void TestWindowUtils::capped_decode_size_data() {
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("cap");
    QTest::addColumn<QSize>("expected");
    // The longer side becomes the cap and the other side scales by the same ratio, truncated:
    // 15000 × 8192 / 20000 = 6144.
    QTest::newRow("landscape") << QSize(20000, 15000) << 8192 << QSize(8192, 6144);
    QTest::newRow("portrait") << QSize(15000, 20000) << 8192 << QSize(6144, 8192);
    QTest::newRow("at the cap") << QSize(8192, 100) << 8192 << QSize(8192, 100);
    QTest::newRow("within") << QSize(640, 480) << 8192 << QSize(640, 480);
    // 5 × 8192 / 100000 ≈ 0.4, kept at 1 pixel.
    QTest::newRow("sliver keeps one pixel") << QSize(100000, 5) << 8192 << QSize(8192, 1);
    // 200 × 100 / 300 = 66.7, truncated to 66.
    QTest::newRow("whole part") << QSize(300, 200) << 100 << QSize(100, 66);
    QTest::newRow("header claims 100000 square")
        << QSize(100000, 100000) << 8192 << QSize(8192, 8192);
}

void TestWindowUtils::capped_decode_size() {
    QFETCH(QSize, source);
    QFETCH(int, cap);
    QFETCH(QSize, expected);
    QCOMPARE(lumaris::capped_decode_size(source, cap), expected);
}

void TestWindowUtils::decodes_normal_images() {
    const QImage png = load_qimage_capped(image_data(QStringLiteral("small.png")));
    QCOMPARE(png.size(), QSize(64, 48));
    // Left edge, middle row.
    QCOMPARE(QColor(png.pixel(0, 24)).red() > 200, true);  // the red end of the gradient

    // Orientation from the metadata is applied.
    const QImage turned = load_qimage_capped(image_data(QStringLiteral("small_rotated.jpg")));
    QCOMPARE(turned.size(), QSize(48, 64));

    const QByteArray bytes = test::read_file(image_data(QStringLiteral("small.png")));
    QCOMPARE(load_qimage_from_bytes_capped(bytes).size(), QSize(64, 48));
    // A smaller cap scales while decoding, keeping the proportions.
    QCOMPARE(load_qimage_from_bytes_capped(bytes, 32).size(), QSize(32, 24));
    QCOMPARE(load_qimage_capped(image_data(QStringLiteral("small_rotated.jpg")), 32).size(),
             QSize(24, 32));
}

void TestWindowUtils::huge_image_is_decoded_at_the_cap() {
    // 300 million pixels: decoded in full this would take more than a gigabyte.
    const QString path = tmp_.filePath(QStringLiteral("huge.png"));
    test::write_file(path, black_rgb_png(20000, 15000));
    // The file must stay under the byte limit, so any refusal would come from the pixel count, not
    // the file size.
    QVERIFY(QFileInfo(path).size() < MAX_IMAGE_BYTES);
    const QImage image = load_qimage_capped(path);
    QCOMPARE(image.size(), QSize(8192, 6144));
    // Checks the scaled content too, not only the size.
    QCOMPARE(image.pixelColor(4000, 3000), QColor(Qt::black));

    // A small picture decodes whole and intact from the same kind of stream.
    QCOMPARE(load_qimage_from_bytes_capped(black_rgb_png(300, 200)).size(), QSize(300, 200));
    // Same arithmetic as the "whole part" row of capped_decode_size.
    QCOMPARE(load_qimage_from_bytes_capped(black_rgb_png(300, 200), 100).size(), QSize(100, 66));
}

void TestWindowUtils::huge_image_without_reduced_decoding_is_refused() {
    // One-bit pictures decode only at full size; the allocation limit stops this one
    // before a gigabyte is taken.
    const QString path = tmp_.filePath(QStringLiteral("huge_mono.png"));
    test::write_file(path, bilevel_png(20000, 15000));
    LogCapture log;
    QVERIFY(load_qimage_capped(path).isNull());
    // The log line is matched exactly, with the path appended.
    QVERIFY(log.contains(QStringLiteral("图片解码失败: ") + path));
    // The same format at an ordinary size is fine.
    QCOMPARE(load_qimage_from_bytes_capped(bilevel_png(640, 480)).size(), QSize(640, 480));
}

void TestWindowUtils::oversized_data_is_refused_before_decoding() {
    // A file of MAX_IMAGE_BYTES + 1 zero bytes, made by resize; its contents never matter because
    // size alone refuses it.
    const QString path = tmp_.filePath(QStringLiteral("too_big.png"));
    {
        // The inner scope closes the file before it is loaded.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(MAX_IMAGE_BYTES + 1));
    }
    LogCapture log;
    QVERIFY(load_qimage_capped(path).isNull());
    // One byte over the limit still prints as 40.0MB, one decimal place against the limit.
    QVERIFY(log.contains(QStringLiteral("图片过大已跳过 (40.0MB > 40MB): ") + path));

    // The byte-array loader has its own message, without a path.
    QVERIFY(load_qimage_from_bytes_capped(QByteArray(MAX_IMAGE_BYTES + 1, '\0')).isNull());
    QVERIFY(log.contains(QStringLiteral("图片数据过大已跳过 (40.0MB > 40MB)")));

    // The limit is the caller's: a small picture over a small limit is refused too.
    QVERIFY(load_qimage_capped(image_data(QStringLiteral("small.png")), 8192, 100).isNull());
}

void TestWindowUtils::bad_images_give_nothing_data() {
    // The empty-name row uses the images folder itself, a directory rather than a file.
    QTest::addColumn<QString>("name");  // in the fixtures; empty: a path that is not a file
    QTest::addColumn<bool>("logs_failure");
    QTest::newRow("corrupt") << S("corrupt.png") << true;
    QTest::newRow("header claims 100000 x 100000") << S("header_lies.png") << true;
    QTest::newRow("missing") << S("no_such_file.png") << false;
    QTest::newRow("folder") << S("") << false;
}

void TestWindowUtils::bad_images_give_nothing() {
    QFETCH(QString, name);
    QFETCH(bool, logs_failure);
    const QString path =
        name.isEmpty() ? test::test_data_path(QStringLiteral("images")) : image_data(name);
    LogCapture log;
    // Corrupt data and a lying header log a decode failure; a missing path or a folder fails
    // without that line.
    QVERIFY(load_qimage_capped(path).isNull());
    QCOMPARE(log.contains(QStringLiteral("图片解码失败: ") + path), logs_failure);
    // The byte loader must also give a null image for whatever read_file returns from the same
    // path.
    QVERIFY(load_qimage_from_bytes_capped(test::read_file(path)).isNull());
}

// ---------------------------------------------------------------- backgrounds

void TestWindowUtils::builtin_references_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<bool>("builtin");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("label");
    QTest::newRow("shipped") << S("builtin:soft_clouds.jpg") << true << S("soft_clouds.jpg")
                             << S("云海远景");
    // Spaces around the whole value and after the prefix are dropped.
    QTest::newRow("padded") << S("  builtin: warm_light_flare.jpg  ") << true
                            << S("warm_light_flare.jpg") << S("胶片暖光");
    // An id not in the shipped list is still built-in, and its label falls back to the id.
    QTest::newRow("unknown built-in")
        << S("builtin:other.jpg") << true << S("other.jpg") << S("other.jpg");
    // With no id, the label is the generic one also given for non-built-in values.
    QTest::newRow("prefix only") << S("builtin:") << true << S("") << S("内置背景");
    QTest::newRow("user file") << S("custom_bg.png") << false << S("") << S("内置背景");
    QTest::newRow("empty") << S("") << false << S("") << S("内置背景");
}

void TestWindowUtils::builtin_references() {
    QFETCH(QString, raw);
    QFETCH(bool, builtin);
    QFETCH(QString, id);
    QFETCH(QString, label);
    QCOMPARE(is_builtin_background(raw), builtin);
    QCOMPARE(builtin_id_from_path(raw), id);
    QCOMPARE(builtin_display_name(raw), label);
    if (!id.isEmpty()) {
        // make_builtin_path and builtin_id_from_path must round-trip.
        QCOMPARE(builtin_id_from_path(make_builtin_path(id)), id);
    }
}

// Every entry of BUILTIN_BACKGROUNDS must resolve to an existing file under 150 KiB that decodes
// to a landscape picture. The labels are compared in list order, so reordering the list changes
// the expected list.
void TestWindowUtils::builtin_pictures_ship_and_decode() {
    QStringList labels;
    for (const BuiltinBackground& bg : BUILTIN_BACKGROUNDS) {
        const QString raw = make_builtin_path(bg.file);
        const QString path = resolve_background_image_file(raw);
        QVERIFY2(!path.isEmpty(), qPrintable(raw));
        QVERIFY(QFileInfo(path).size() < 150 * 1024);
        const QImage image = load_qimage_capped(path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QVERIFY(image.width() > image.height());  // made for a wide bar
        labels.append(builtin_display_name(raw));
    }
    QCOMPARE(labels, (QStringList{S("夜市灯火"), S("街灯虚影"), S("暖金灯串"), S("林间光斑"),
                                  S("蓝白石纹"), S("云海远景"), S("胶片暖光")}));
}

void TestWindowUtils::resolve_background_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("expected");  // "user:", "abs:", "res:" name prepared files
    QTest::newRow("empty") << S("") << S("");
    QTest::newRow("blank") << S("   ") << S("");
    QTest::newRow("built-in") << S("builtin:blue_marble.jpg") << S("res:blue_marble.jpg");
    QTest::newRow("missing built-in") << S("builtin:nothing.jpg") << S("");
    // Each of these names a file that exists outside the shipped folder.
    QTest::newRow("parent steps") << S("builtin:../../logo/icon.ico") << S("");
    QTest::newRow("backslash steps") << S("builtin:..\\..\\logo\\icon.ico") << S("");
    // Refused even though it leads back into the shipped folder.
    QTest::newRow("sub-path") << S("builtin:../backgrounds/blue_marble.jpg") << S("");
    QTest::newRow("absolute path") << S("builtin:/etc/hostname") << S("");
    QTest::newRow("drive letter") << S("builtin:C:blue_marble.jpg") << S("");
    QTest::newRow("dot") << S("builtin:.") << S("");
    // A bare name is looked up in the user backgrounds folder, after trimming spaces.
    QTest::newRow("user folder") << S("custom_bg.png") << S("user:custom_bg.png");
    QTest::newRow("user folder, padded") << S(" custom_bg.png ") << S("user:custom_bg.png");
    QTest::newRow("absolute file") << S("abs:mine.png") << S("abs:mine.png");
    QTest::newRow("absolute missing file") << S("abs:gone.png") << S("");
    QTest::newRow("unknown bare name") << S("unknown.png") << S("");
}

void TestWindowUtils::resolve_background() {
    QFETCH(QString, raw);
    QFETCH(QString, expected);
    // The fixtures are written again for each row, since init gives every row a fresh home.
    const QString user_dir = user_backgrounds_dir();
    QVERIFY(user_dir.startsWith(home_->path()));
    QCOMPARE(user_dir, QDir(user_data_dir()).filePath(QStringLiteral("backgrounds")));
    test::write_file(QDir(user_dir).filePath(QStringLiteral("custom_bg.png")),
                     test::read_file(image_data(QStringLiteral("small.png"))));
    const QString abs_dir = home_->path() + QStringLiteral("/elsewhere");
    test::write_file(abs_dir + QStringLiteral("/mine.png"),
                     test::read_file(image_data(QStringLiteral("small.png"))));

    auto expand = [&](const QString& s) -> QString {
        if (s.startsWith(QStringLiteral("user:"))) {
            return QDir(user_dir).filePath(s.mid(5));
        }
        if (s.startsWith(QStringLiteral("abs:"))) {
            return abs_dir + QLatin1Char('/') + s.mid(4);
        }
        if (s.startsWith(QStringLiteral("res:"))) {
            // The expected resource path is normalised with cleanPath, so the resolved path must
            // come back in that form.
            return QDir::cleanPath(
                get_resource_path(QStringLiteral("media/backgrounds/") + s.mid(4)));
        }
        return s;
    };
    // raw is expanded too, so "abs:" rows pass a real absolute path.
    const QString resolved = resolve_background_image_file(expand(raw));
    QCOMPARE(resolved, expand(expected));
    if (!resolved.isEmpty()) {
        // Any path that resolves must also decode.
        QVERIFY(!load_qimage_capped(resolved).isNull());
    }
}

// Runs on a virtual desktop of two screens, the secondary one left of the primary.
int main(int argc, char** argv) {
    // Declared before app, so the config file outlives the application.
    QTemporaryDir platform_dir;
    const QString config = platform_dir.filePath(QStringLiteral("screens.json"));
    test::write_file(config, R"({
        "synchronousWindowSystemEvents": true,
        "windowFrameMargins": false,
        "screens": [
            {"name": "A-primary", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1.0},
            {"name": "B-left", "x": -1920, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1.0}
        ]
    })");
    // Must be set before QApplication is built, because the platform plugin loads then. The
    // offscreen platform reads its screens from the config file; frame margins are off so a
    // widget's pos() matches the position it was given, and synchronous events apply geometry at
    // once.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.toLocal8Bit());
    QApplication app(argc, argv);
    TestWindowUtils tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_window_utils.moc"
