#pragma once

#include <QString>
#include <QTemporaryDir>

namespace lumaris::test {

// Points HOME and the XDG folders at a fresh temporary directory for the life of the
// object, so nothing a test does reaches the real user's settings or logs.
class TestHome {
public:
    TestHome();
    ~TestHome();
    QString path() const { return dir_.path(); }
    QString config_dir() const;  // <home>/.config/brevane
    QString settings_file() const;

private:
    QTemporaryDir dir_;
    QByteArray old_home_, old_config_, old_runtime_;
};

QString test_data_path(const QString& relative);
QByteArray read_file(const QString& path);
void write_file(const QString& path, const QByteArray& bytes);
// A JSON fixture under the test data folder as one compact line (a frame to send, a JSON
// Lines entry).
QString compact_fixture(const QString& relative);

}  // namespace lumaris::test
