// Grabs the whole X display the test runs on and reports what a viewer would see: how many
// pixels carry a given colour, and optionally writes the picture to a file.
//   lumaris-screenshot --color "#01FF00" [--tolerance 40] [--out shot.png]
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("color"), QStringLiteral("colour to count"), QStringLiteral("hex")});
    parser.addOption({QStringLiteral("tolerance"), QStringLiteral("per-channel tolerance"),
                      QStringLiteral("n"), QStringLiteral("40")});
    parser.addOption(
        {QStringLiteral("out"), QStringLiteral("PNG to write"), QStringLiteral("path")});
    parser.process(app);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "no screen\n");
        return 2;
    }
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (parser.isSet(QStringLiteral("out"))) {
        image.save(parser.value(QStringLiteral("out")));
    }
    if (parser.isSet(QStringLiteral("color"))) {
        const QColor want(parser.value(QStringLiteral("color")));
        const int tol = parser.value(QStringLiteral("tolerance")).toInt();
        long count = 0;
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = line[x];
                if (std::abs(qRed(c) - want.red()) <= tol &&
                    std::abs(qGreen(c) - want.green()) <= tol &&
                    std::abs(qBlue(c) - want.blue()) <= tol) {
                    ++count;
                }
            }
        }
        std::printf("%ld\n", count);
    }
    return 0;
}
