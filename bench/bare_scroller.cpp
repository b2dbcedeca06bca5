// The yardstick for the bar's own cost: a bare Qt window scrolling one line of Chinese text
// with QPainter at a fixed frame rate, nothing else.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <QWidget>

class Bare : public QWidget {
public:
    explicit Bare(int fps) {
        resize(1000, 100);
        font_.setPointSize(40);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const double dt = clock_.restart() / 1000.0;
            x_ -= 240.0 * dt;
            if (x_ < -1200) {
                x_ = width();
            }
            update();
        });
        timer_.start(std::max(16, 1000 / fps));
        clock_.start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        p.setFont(font_);
        p.setPen(QColor(0x01, 0xFF, 0x00));
        p.drawText(QRectF(x_, 0, 1200, height()), Qt::AlignVCenter | Qt::TextSingleLine,
                   QStringLiteral("系统运行中，等待最新地震信息..."));
    }

private:
    QFont font_;
    QTimer timer_;
    QElapsedTimer clock_;
    double x_ = 1000;
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Bare w(argc > 1 ? std::atoi(argv[1]) : 60);
    w.show();
    return app.exec();
}
