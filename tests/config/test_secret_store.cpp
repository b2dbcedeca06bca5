// Two runs of one program: inside a private D-Bus session with a real Secret Service
// (LUMARIS_SECRET_MODE=keyring), and with no session bus at all (LUMARIS_SECRET_MODE=none).
// Program starts that must not share this process's cached keyring key run as child
// processes of it (LUMARIS_SECRET_CHILD_SETTINGS).
#include "base/logger.h"
#include "config/config.h"
#include "config/secret_store.h"
#include "platform/secret_protection.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include "config_fixture.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace lumaris;
using test::LogCapture;
using test::TestHome;

namespace {

// Six values that mix non-ASCII text, quotes, backslashes and URL-reserved characters, so the
// round-trip and leak checks also cover escaping and encoding; all() lists them in the same order
// that fill() assigns them.
struct Secrets {
    QString kovra = QStringLiteral("kovra-密钥-🔑-\"quoted\"");
    QString whews = QStringLiteral("wj_token/with+reserved=chars");
    QString eqsc = QStringLiteral("eqsc 登录密钥");
    QString talvo_login = QStringLiteral("talvo-login-0123456789");
    QString talvo_refresh = QStringLiteral("talvo-refresh-刷新令牌");
    // The literal is a backslash followed by n, not a newline, so leaks() must also find its
    // JSON-escaped form with a doubled backslash.
    QString baidu = QStringLiteral("百度秘密\\n");
    QStringList all() const { return {kovra, whews, eqsc, talvo_login, talvo_refresh, baidu}; }
};

// Assigns each Secrets value to its Config field; the pairing matches the keys used by both
// secrets_of overloads, so their JSON objects compare field by field.
void fill(Config& config, const Secrets& s) {
    config.ws_config.kovra_api_key = s.kovra;
    config.ws_config.whews_token = s.whews;
    config.ws_config.eqsc_login_token = s.eqsc;
    config.ws_config.talvo_login_token = s.talvo_login;
    config.ws_config.talvo_refresh_token = s.talvo_refresh;
    config.translation_config.baidu_secret = s.baidu;
}

// Reads the six fields back under the same keys as the Secrets overload, so a child's "revealed"
// report can be compared whole with QCOMPARE.
QJsonObject secrets_of(const Config& config) {
    return {{QStringLiteral("kovra"), config.ws_config.kovra_api_key},
            {QStringLiteral("whews"), config.ws_config.whews_token},
            {QStringLiteral("eqsc"), config.ws_config.eqsc_login_token},
            {QStringLiteral("talvo_login"), config.ws_config.talvo_login_token},
            {QStringLiteral("talvo_refresh"), config.ws_config.talvo_refresh_token},
            {QStringLiteral("baidu"), config.translation_config.baidu_secret}};
}

QJsonObject secrets_of(const Secrets& s) {
    return {{QStringLiteral("kovra"), s.kovra},
            {QStringLiteral("whews"), s.whews},
            {QStringLiteral("eqsc"), s.eqsc},
            {QStringLiteral("talvo_login"), s.talvo_login},
            {QStringLiteral("talvo_refresh"), s.talvo_refresh},
            {QStringLiteral("baidu"), s.baidu}};
}

// Every secret field as the settings file holds it.
QStringList stored_secret_fields(const QString& settings) {
    const OrderedJson file = test::load_file(settings);
    QStringList out;
    // Sections are visited in a fixed order, and keys in the order secret_fields_for_section gives
    // them, so two files holding the same values yield equal lists; a missing section, a missing
    // key or a non-string value becomes "<missing>" instead of shortening the list.
    for (const char* section : {"WS_CONFIG", "TRANSLATION_CONFIG"}) {
        const OrderedJson* s = file.find(QLatin1String(section));
        for (const QString& key : secret_fields_for_section(QLatin1String(section))) {
            const OrderedJson* v = s != nullptr ? s->find(key) : nullptr;
            out << (v != nullptr && v->is_string() ? v->as_string() : QStringLiteral("<missing>"));
        }
    }
    return out;
}

// One program start in a child process: loads the settings file and reports what it
// revealed, the file as the load left it and, when asked, saves a changed value.
QJsonObject run_child(const QString& settings, bool change_and_save) {
    // The temporary directory lives until the function returns, which is after the report has been
    // read at the end.
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report.json"));
    QProcess child;
    // Starts from the parent's environment so the child keeps the session bus address;
    // LUMARIS_SECRET_CHILD_SETTINGS makes main() go straight to child_main.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMARIS_SECRET_CHILD_SETTINGS"), settings);
    env.insert(QStringLiteral("LUMARIS_SECRET_CHILD_REPORT"), report);
    // child_main tests this variable with qEnvironmentVariableIsEmpty, so an empty value means
    // "load only, do not save".
    env.insert(QStringLiteral("LUMARIS_SECRET_CHILD_SAVE"),
               change_and_save ? QStringLiteral("1") : QString());
    child.setProcessEnvironment(env);
    // Re-runs this same test executable with no arguments; the environment alone selects the child
    // path.
    child.start(QCoreApplication::applicationFilePath(), {});
    // On a timeout (60 s) or a nonzero exit code the child's stderr is logged and an empty object
    // is returned, so "saved" then reads as false.
    if (!child.waitForFinished(60000) || child.exitCode() != 0) {
        qWarning() << "child failed" << child.readAllStandardError();
        return {};
    }
    QJsonObject out = QJsonDocument::fromJson(test::read_file(report)).object();
    // The child's stderr is attached under "log", and the parent searches it for the child's
    // warnings.
    out.insert(QStringLiteral("log"), QString::fromUtf8(child.readAllStandardError()));
    return out;
}

// Constructing Config loads the file, and the load may also write it back, so "file_after_load"
// shows the stored secret fields after that write-back and before any save.
int child_main(const QString& settings) {
    Config config(settings);
    QJsonObject report{{QStringLiteral("revealed"), secrets_of(config)},
                       {QStringLiteral("file_after_load"),
                        QJsonArray::fromStringList(stored_secret_fields(settings))}};
    // The save path changes one secret and one plain setting; font_size 41 appearing in the file
    // later proves the save went through, even when the new token could not be protected.
    if (!qEnvironmentVariableIsEmpty("LUMARIS_SECRET_CHILD_SAVE")) {
        config.ws_config.whews_token = QStringLiteral("新令牌-无法加密");
        config.gui_config.font_size = 41;
        // The boolean returned by save_config is reported under "saved" for the parent to check.
        report.insert(QStringLiteral("saved"), config.save_config());
    }
    test::write_file(qEnvironmentVariable("LUMARIS_SECRET_CHILD_REPORT"),
                     QJsonDocument(report).toJson());
    return 0;
}

// Stops or starts the session's Secret Service and waits until that took effect.
bool secret_service(const char* action) {
    // Runs the program named by LUMARIS_SECRET_SERVICE_CTL with "stop" or "start"; it counts as
    // success only after a normal exit with code 0 within 60 s.
    QProcess ctl;
    ctl.start(qEnvironmentVariable("LUMARIS_SECRET_SERVICE_CTL"), {QLatin1String(action)});
    return ctl.waitForFinished(60000) && ctl.exitStatus() == QProcess::NormalExit &&
           ctl.exitCode() == 0;
}

// The forms a secret could leak in: as it is and as the JSON writer escapes it.
bool leaks(const QByteArray& haystack, const QString& secret) {
    // Example: for a"b\c the escaped form is a\"b\\c. Backslashes are doubled before quotes are
    // escaped, so the backslash added in front of a quote is not doubled again; no other
    // characters are escaped.
    const QByteArray raw = secret.toUtf8();
    QByteArray escaped = raw;
    escaped.replace("\\", "\\\\").replace("\"", "\\\"");
    return haystack.contains(raw) || haystack.contains(escaped);
}

}  // namespace

// Runs inside a private session bus with a live Secret Service; the first test works in home_,
// while the others that touch files make their own TestHome.
class TestSecretStoreKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void secrets_round_trip_and_never_appear_in_clear();
    void forms_and_idempotence();
    void damaged_values_come_back_empty_data();
    void damaged_values_come_back_empty();
    void protecting_copies_only_secret_sections();
    void secrets_outlive_a_stopped_secret_service();

private:
    // Created in initTestCase and kept for the whole run; the logger writes its log file inside
    // it.
    std::unique_ptr<TestHome> home_;
};

void TestSecretStoreKeyring::initTestCase() {
    home_ = std::make_unique<TestHome>();
    // Keyring mode is meaningless without a session bus, so the run stops here if the address is
    // missing.
    QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    // Must come after home_ exists, so the log file the leak check reads lands in this home.
    get_logger().set_log_config({});  // log.txt in this home
}

// Saves all six secrets, reloads them in a new Config, and then searches the settings file, the
// log file and the console output for every secret in both raw and JSON-escaped form.
void TestSecretStoreKeyring::secrets_round_trip_and_never_appear_in_clear() {
    const Secrets s;
    LogCapture console;
    {
        Config config(home_->settings_file());
        fill(config, s);
        QVERIFY(config.save_config());
        QCOMPARE(config.ws_config.kovra_api_key, s.kovra);  // memory holds the plain value
    }
    const QByteArray file = test::read_file(home_->settings_file());
    // Saved secrets start with the "kr:v1:" prefix; the match includes the writer's space after
    // the colon.
    QVERIFY(file.contains("\"kovra_api_key\": \"kr:v1:"));
    QVERIFY(file.contains("\"whews_cea_app_secret\": \"kr:v1:"));  // the deployment's secret too
    Config reloaded(home_->settings_file());
    QCOMPARE(reloaded.ws_config.kovra_api_key, s.kovra);
    QCOMPARE(reloaded.ws_config.whews_token, s.whews);
    QCOMPARE(reloaded.ws_config.eqsc_login_token, s.eqsc);
    QCOMPARE(reloaded.ws_config.talvo_login_token, s.talvo_login);
    QCOMPARE(reloaded.ws_config.talvo_refresh_token, s.talvo_refresh);
    QCOMPARE(reloaded.translation_config.baidu_secret, s.baidu);
    // fill() never sets this field, yet it reveals a value, so it was loaded and protected apart
    // from the secrets set here.
    QCOMPARE(reloaded.ws_config.whews_cea_app_secret, QStringLiteral("app-secret-for-tests"));

    const QByteArray log_file = test::read_file(get_logger().active_log_file());
    const QByteArray console_text = console.text().toUtf8();
    // A non-empty log file keeps the leak check on it from passing trivially.
    QVERIFY(!log_file.isEmpty());
    for (const QString& secret : s.all() + QStringList{QStringLiteral("app-secret-for-tests")}) {
        QVERIFY2(!leaks(file, secret), qPrintable(secret));
        QVERIFY2(!leaks(log_file, secret), qPrintable(secret));
        QVERIFY2(!leaks(console_text, secret), qPrintable(secret));
    }
}

void TestSecretStoreKeyring::forms_and_idempotence() {
    // An empty value stays empty instead of becoming protected text.
    QCOMPARE(encrypt_secret(QString()).value(), QString());
    const QString a = encrypt_secret(QStringLiteral("同一个值")).value();
    const QString b = encrypt_secret(QStringLiteral("同一个值")).value();
    QVERIFY(a.startsWith(QStringLiteral("kr:v1:")));
    QVERIFY(a != b);  // fresh nonce every time
    QVERIFY(is_encrypted_value(a));
    QCOMPARE(encrypt_secret(a).value(), a);  // never protected twice
    // A value in the "enc:v1:" form also counts as already protected and comes back unchanged.
    QCOMPARE(encrypt_secret(QStringLiteral("enc:v1:AAAA")).value(), QStringLiteral("enc:v1:AAAA"));
    QCOMPARE(decrypt_secret(a), QStringLiteral("同一个值"));
    QCOMPARE(decrypt_secret(b), QStringLiteral("同一个值"));
    // Text without a known prefix is returned as it is, so plain values saved by older builds
    // still load.
    QCOMPARE(decrypt_secret(QStringLiteral("plain value of an older build")),
             QStringLiteral("plain value of an older build"));
}

// Each row holds a damaged stored value and the warning its decryption must log.
void TestSecretStoreKeyring::damaged_values_come_back_empty_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("warning");
    const QString good = encrypt_secret(QStringLiteral("secret")).value();
    // mid(6) drops the six-character "kr:v1:" prefix, leaving the base64 payload.
    QByteArray blob = QByteArray::fromBase64(good.mid(6).toLatin1());
    // XOR with 0x5A always changes the last byte, so the base64 stays valid but the payload no
    // longer decrypts, which selects the keyring-failure warning rather than the
    // corrupt-ciphertext one.
    blob[blob.size() - 1] = static_cast<char>(blob.back() ^ 0x5A);
    // "***" is not base64, so decoding fails before any decryption is attempted.
    QTest::newRow("bad base64") << QStringLiteral("kr:v1:***")
                                << QStringLiteral("敏感字段密文损坏，已忽略该值");
    QTest::newRow("tampered") << QStringLiteral("kr:v1:") + QString::fromLatin1(blob.toBase64())
                              << QStringLiteral("敏感字段密钥环解密失败");
    // The Windows-form value is expected to fail with its own warning here, rather than being
    // passed through as plain text.
    QTest::newRow("windows form")
        << QStringLiteral("enc:v1:AQAAANCMnd8BFdERjHoAwE/Cl+s=")
        << QStringLiteral("敏感字段 DPAPI 解密失败（可能换用户/机器），已清空该密钥");
    // Protects the bytes FF FE FD directly, bypassing encrypt_secret, which only takes a QString;
    // decryption then succeeds, but 0xFF never occurs in UTF-8, so the UTF-8 check rejects the
    // result.
    const std::optional<QByteArray> not_utf8 =
        platform::secret_protection().protect("\xff\xfe\xfd", nullptr);
    QVERIFY(not_utf8.has_value());
    QTest::newRow("not utf-8") << QStringLiteral("kr:v1:") +
                                      QString::fromLatin1(not_utf8->toBase64())
                               << QStringLiteral("敏感字段解密结果非 UTF-8，已清空");
}

// Every damaged row must decrypt to an empty string, and the row's warning must appear in the log
// captured around the call.
void TestSecretStoreKeyring::damaged_values_come_back_empty() {
    QFETCH(QString, stored);
    QFETCH(QString, warning);
    LogCapture log;
    QCOMPARE(decrypt_secret(stored), QString());
    QVERIFY2(log.contains(warning), qPrintable(log.text()));
}

// The input must be left untouched; the protected copy changes only the secret fields present;
// reveal_secrets_in_config_dict must restore the input exactly.
void TestSecretStoreKeyring::protecting_copies_only_secret_sections() {
    QString error;
    OrderedJson data = *OrderedJson::parse(
        R"({"WS_CONFIG": {"kovra_api_key": "k", "ping_interval": 30}, "GUI_CONFIG": {"font_size": 40},
            "TRANSLATION_CONFIG": "not a section"})",
        &error);
    const OrderedJson before = data;
    const OrderedJson out = protect_secrets_in_config_dict(data);
    // Protection works on a copy and leaves its argument equal to the snapshot taken before.
    QVERIFY(data == before);
    QVERIFY(out.find(QStringLiteral("WS_CONFIG"))
                ->find(QStringLiteral("kovra_api_key"))
                ->as_string()
                .startsWith(QStringLiteral("kr:v1:")));
    QCOMPARE(out.find(QStringLiteral("WS_CONFIG"))->find(QStringLiteral("ping_interval"))->as_int(),
             30);
    // Secret fields absent from the input are not added to the copy.
    QVERIFY(!out.find(QStringLiteral("WS_CONFIG"))->contains(QStringLiteral("whews_token")));
    QVERIFY(*out.find(QStringLiteral("GUI_CONFIG")) == *before.find(QStringLiteral("GUI_CONFIG")));
    // A section that is not an object is copied unchanged, not rejected.
    QCOMPARE(out.find(QStringLiteral("TRANSLATION_CONFIG"))->as_string(),
             QStringLiteral("not a section"));
    OrderedJson revealed = out;
    reveal_secrets_in_config_dict(revealed);
    QVERIFY(revealed == before);
    // These counts fix how many entries stored_secret_fields walks per section: six in WS_CONFIG
    // and one in TRANSLATION_CONFIG.
    QCOMPARE(secret_fields_for_section(QStringLiteral("WS_CONFIG")).size(), 6);
    QCOMPARE(secret_fields_for_section(QStringLiteral("TRANSLATION_CONFIG")),
             QStringList{QStringLiteral("baidu_secret")});
}

void TestSecretStoreKeyring::secrets_outlive_a_stopped_secret_service() {
    QVERIFY(!qEnvironmentVariableIsEmpty("LUMARIS_SECRET_SERVICE_CTL"));
    TestHome home;
    const Secrets s;
    {
        Config config(home.settings_file());
        fill(config, s);
        QVERIFY(config.save_config());
    }
    // A key the next start lacks, so its load writes the file back.
    OrderedJson file = test::load_file(home.settings_file());
    // Removing a key forces the next load to fill it in and write the file back, which exercises
    // the write-back while the keyring is unavailable.
    file.find(QStringLiteral("GUI_CONFIG"))->remove(QStringLiteral("auto_save_settings"));
    test::write_file(home.settings_file(), file.dump());
    // Snapshot of the protected forms; every later check compares the file against it.
    const QStringList protected_fields = stored_secret_fields(home.settings_file());
    for (const QString& field : protected_fields) {
        QVERIFY2(field.startsWith(QStringLiteral("kr:v1:")), qPrintable(field));
    }

    // Stopped: the next start finds a locked keyring, reveals nothing, writes the file back
    // and saves a change, and a new token cannot be protected.
    QVERIFY(secret_service("stop"));
    // The service is started again right after the child, before any check, because a failing
    // QVERIFY returns early and would otherwise leave it stopped.
    const QJsonObject locked = run_child(home.settings_file(), true);
    QVERIFY(secret_service("start"));
    QVERIFY2(locked.value(QStringLiteral("saved")).toBool(),
             qPrintable(locked.value(QStringLiteral("log")).toString()));
    const QString log = locked.value(QStringLiteral("log")).toString();
    // With the service stopped, every secret must reveal as empty.
    for (const QJsonValue v : locked.value(QStringLiteral("revealed")).toObject()) {
        QCOMPARE(v.toString(), QString());
    }
    // The log must show the failed reveal, the write-back of missing keys, and the locked keyring
    // met while saving.
    QVERIFY2(log.contains(QStringLiteral("敏感字段密钥环解密失败")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("已补全缺失配置项并写回")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("密钥环已锁定")), qPrintable(log));
    // The load's write-back kept each protected value exactly, instead of blanking what it could
    // not reveal.
    QCOMPARE(locked.value(QStringLiteral("file_after_load")).toVariant().toStringList(),
             protected_fields);
    // The save also kept them, including whews_token, whose new value could not be protected, so
    // the old protected form stays in the file.
    QCOMPARE(stored_secret_fields(home.settings_file()), protected_fields);
    QCOMPARE(test::load_file(home.settings_file())
                 .find(QStringLiteral("GUI_CONFIG"))
                 ->find(QStringLiteral("font_size"))
                 ->as_int(),
             41);

    // Started again: every secret comes back, the token as it was before the failed change.
    const QJsonObject back = run_child(home.settings_file(), false);
    // With the service back, a fresh process reveals every original value, including the token
    // from before the failed change.
    QCOMPARE(back.value(QStringLiteral("revealed")).toObject(), secrets_of(s));
}

// Used when LUMARIS_SECRET_MODE is "none", where no session bus is available.
class TestSecretStoreWithoutService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secrets_are_written_empty_and_kept_in_memory();
    void protected_values_cannot_be_revealed();
};

// save_config still succeeds: each secret that cannot be protected is written as an empty string,
// while memory keeps the plain values for the running program.
void TestSecretStoreWithoutService::secrets_are_written_empty_and_kept_in_memory() {
    TestHome home;
    const Secrets s;
    Config config(home.settings_file());
    fill(config, s);
    LogCapture log;
    QVERIFY(config.save_config());
    QVERIFY(
        log.contains(QStringLiteral("敏感字段 WS_CONFIG.kovra_api_key 加密失败，未保存该字段")));
    const QByteArray file = test::read_file(home.settings_file());
    QVERIFY(file.contains("\"kovra_api_key\": \"\""));
    QVERIFY(file.contains("\"baidu_secret\": \"\""));
    for (const QString& secret : s.all()) {
        QVERIFY2(!leaks(file, secret), qPrintable(secret));
        QVERIFY2(!leaks(log.text().toUtf8(), secret), qPrintable(secret));
    }
    QCOMPARE(config.ws_config.kovra_api_key, s.kovra);
    QCOMPARE(config.translation_config.baidu_secret, s.baidu);
}

// A protected value that cannot be revealed loads as empty, while a plain value from an older
// build loads as it is.
void TestSecretStoreWithoutService::protected_values_cannot_be_revealed() {
    TestHome home;
    test::write_file(home.settings_file(),
                     R"({"config_version": "2.8.6", "GUI_CONFIG": {"performance_mode": "custom"},
                        "WS_CONFIG": {"kovra_api_key": "kr:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                      "whews_token": "plain-from-older-build"}})");
    LogCapture log;
    Config config(home.settings_file());
    QCOMPARE(config.ws_config.kovra_api_key, QString());
    QCOMPARE(config.ws_config.whews_token, QStringLiteral("plain-from-older-build"));
    QVERIFY(log.contains(QStringLiteral("敏感字段密钥环解密失败")));
    // Neither the write-back of the load nor a later save blanks the protected value, and
    // the plain value of the older build is never written in clear.
    const QString kept = QStringLiteral("kr:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    const auto stored = [&home](const char* key) {
        return test::load_file(home.settings_file())
            .find(QStringLiteral("WS_CONFIG"))
            ->find(QLatin1String(key))
            ->as_string();
    };
    // The file lacks keys, so the load already wrote it back; the protected value must survive
    // both that write-back and the explicit save.
    QVERIFY(log.contains(QStringLiteral("已补全缺失配置项并写回")));
    QCOMPARE(stored("kovra_api_key"), kept);
    QVERIFY(config.save_config());
    QCOMPARE(stored("kovra_api_key"), kept);
    // The plain token cannot be protected without the service, so the save stores it empty.
    QCOMPARE(stored("whews_token"), QString());
}

// The child check comes first, so a child process never runs test cases; "none" selects the
// no-service suite, and any other value, or none, runs the keyring suite.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString child_settings = qEnvironmentVariable("LUMARIS_SECRET_CHILD_SETTINGS");
    if (!child_settings.isEmpty()) {
        return child_main(child_settings);
    }
    if (qEnvironmentVariable("LUMARIS_SECRET_MODE") == QLatin1String("none")) {
        TestSecretStoreWithoutService tc;
        return QTest::qExec(&tc, argc, argv);
    }
    TestSecretStoreKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_secret_store.moc"
