// Two runs of one program: inside a private D-Bus session with a real Secret Service
// (LUMARIS_SECRET_MODE=keyring), and with no session bus at all (LUMARIS_SECRET_MODE=none).
#include "base/logger.h"
#include "config/config.h"
#include "config/secret_store.h"
#include "platform/secret_protection.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QtTest>

using namespace lumaris;
using test::LogCapture;
using test::TestHome;

namespace {

struct Secrets {
    QString kovra = QStringLiteral("kovra-密钥-🔑-\"quoted\"");
    QString whews = QStringLiteral("wj_token/with+reserved=chars");
    QString eqsc = QStringLiteral("eqsc 登录密钥");
    QString talvo_login = QStringLiteral("talvo-login-0123456789");
    QString talvo_refresh = QStringLiteral("talvo-refresh-刷新令牌");
    QString baidu = QStringLiteral("百度秘密\\n");
    QStringList all() const { return {kovra, whews, eqsc, talvo_login, talvo_refresh, baidu}; }
};

void fill(Config& config, const Secrets& s) {
    config.ws_config.kovra_api_key = s.kovra;
    config.ws_config.whews_token = s.whews;
    config.ws_config.eqsc_login_token = s.eqsc;
    config.ws_config.talvo_login_token = s.talvo_login;
    config.ws_config.talvo_refresh_token = s.talvo_refresh;
    config.translation_config.baidu_secret = s.baidu;
}

// The forms a secret could leak in: as it is and as the JSON writer escapes it.
bool leaks(const QByteArray& haystack, const QString& secret) {
    const QByteArray raw = secret.toUtf8();
    QByteArray escaped = raw;
    escaped.replace("\\", "\\\\").replace("\"", "\\\"");
    return haystack.contains(raw) || haystack.contains(escaped);
}

}  // namespace

class TestSecretStoreKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void secrets_round_trip_and_never_appear_in_clear();
    void forms_and_idempotence();
    void damaged_values_come_back_empty_data();
    void damaged_values_come_back_empty();
    void protecting_copies_only_secret_sections();

private:
    std::unique_ptr<TestHome> home_;
};

void TestSecretStoreKeyring::initTestCase() {
    home_ = std::make_unique<TestHome>();
    QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    get_logger().set_log_config({});  // log.txt in this home
}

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
    QVERIFY(file.contains("\"kovra_api_key\": \"kr:v1:"));
    QVERIFY(file.contains("\"whews_cea_app_secret\": \"kr:v1:"));  // the deployment's secret too
    Config reloaded(home_->settings_file());
    QCOMPARE(reloaded.ws_config.kovra_api_key, s.kovra);
    QCOMPARE(reloaded.ws_config.whews_token, s.whews);
    QCOMPARE(reloaded.ws_config.eqsc_login_token, s.eqsc);
    QCOMPARE(reloaded.ws_config.talvo_login_token, s.talvo_login);
    QCOMPARE(reloaded.ws_config.talvo_refresh_token, s.talvo_refresh);
    QCOMPARE(reloaded.translation_config.baidu_secret, s.baidu);
    QCOMPARE(reloaded.ws_config.whews_cea_app_secret, QStringLiteral("app-secret-for-tests"));

    const QByteArray log_file = test::read_file(get_logger().active_log_file());
    const QByteArray console_text = console.text().toUtf8();
    QVERIFY(!log_file.isEmpty());
    for (const QString& secret : s.all() + QStringList{QStringLiteral("app-secret-for-tests")}) {
        QVERIFY2(!leaks(file, secret), qPrintable(secret));
        QVERIFY2(!leaks(log_file, secret), qPrintable(secret));
        QVERIFY2(!leaks(console_text, secret), qPrintable(secret));
    }
}

void TestSecretStoreKeyring::forms_and_idempotence() {
    QCOMPARE(encrypt_secret(QString()).value(), QString());
    const QString a = encrypt_secret(QStringLiteral("同一个值")).value();
    const QString b = encrypt_secret(QStringLiteral("同一个值")).value();
    QVERIFY(a.startsWith(QStringLiteral("kr:v1:")));
    QVERIFY(a != b);  // fresh nonce every time
    QVERIFY(is_encrypted_value(a));
    QCOMPARE(encrypt_secret(a).value(), a);  // never protected twice
    QCOMPARE(encrypt_secret(QStringLiteral("enc:v1:AAAA")).value(), QStringLiteral("enc:v1:AAAA"));
    QCOMPARE(decrypt_secret(a), QStringLiteral("同一个值"));
    QCOMPARE(decrypt_secret(b), QStringLiteral("同一个值"));
    QCOMPARE(decrypt_secret(QStringLiteral("plain value of an older build")),
             QStringLiteral("plain value of an older build"));
}

void TestSecretStoreKeyring::damaged_values_come_back_empty_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("warning");
    const QString good = encrypt_secret(QStringLiteral("secret")).value();
    QByteArray blob = QByteArray::fromBase64(good.mid(6).toLatin1());
    blob[blob.size() - 1] = static_cast<char>(blob.back() ^ 0x5A);
    QTest::newRow("bad base64") << QStringLiteral("kr:v1:***")
                                << QStringLiteral("敏感字段密文损坏，已忽略该值");
    QTest::newRow("tampered") << QStringLiteral("kr:v1:") + QString::fromLatin1(blob.toBase64())
                              << QStringLiteral("敏感字段密钥环解密失败");
    QTest::newRow("windows form")
        << QStringLiteral("enc:v1:AQAAANCMnd8BFdERjHoAwE/Cl+s=")
        << QStringLiteral("敏感字段 DPAPI 解密失败（可能换用户/机器），已清空该密钥");
    const std::optional<QByteArray> not_utf8 =
        platform::secret_protection().protect("\xff\xfe\xfd", nullptr);
    QVERIFY(not_utf8.has_value());
    QTest::newRow("not utf-8") << QStringLiteral("kr:v1:") +
                                      QString::fromLatin1(not_utf8->toBase64())
                               << QStringLiteral("敏感字段解密结果非 UTF-8，已清空");
}

void TestSecretStoreKeyring::damaged_values_come_back_empty() {
    QFETCH(QString, stored);
    QFETCH(QString, warning);
    LogCapture log;
    QCOMPARE(decrypt_secret(stored), QString());
    QVERIFY2(log.contains(warning), qPrintable(log.text()));
}

void TestSecretStoreKeyring::protecting_copies_only_secret_sections() {
    QString error;
    OrderedJson data = *OrderedJson::parse(
        R"({"WS_CONFIG": {"kovra_api_key": "k", "ping_interval": 30}, "GUI_CONFIG": {"font_size": 40},
            "TRANSLATION_CONFIG": "not a section"})",
        &error);
    const OrderedJson before = data;
    const OrderedJson out = protect_secrets_in_config_dict(data);
    QVERIFY(data == before);
    QVERIFY(out.find(QStringLiteral("WS_CONFIG"))
                ->find(QStringLiteral("kovra_api_key"))
                ->as_string()
                .startsWith(QStringLiteral("kr:v1:")));
    QCOMPARE(out.find(QStringLiteral("WS_CONFIG"))->find(QStringLiteral("ping_interval"))->as_int(),
             30);
    QVERIFY(!out.find(QStringLiteral("WS_CONFIG"))->contains(QStringLiteral("whews_token")));
    QVERIFY(*out.find(QStringLiteral("GUI_CONFIG")) == *before.find(QStringLiteral("GUI_CONFIG")));
    QCOMPARE(out.find(QStringLiteral("TRANSLATION_CONFIG"))->as_string(),
             QStringLiteral("not a section"));
    OrderedJson revealed = out;
    reveal_secrets_in_config_dict(revealed);
    QVERIFY(revealed == before);
    QCOMPARE(secret_fields_for_section(QStringLiteral("WS_CONFIG")).size(), 6);
    QCOMPARE(secret_fields_for_section(QStringLiteral("TRANSLATION_CONFIG")),
             QStringList{QStringLiteral("baidu_secret")});
}

class TestSecretStoreWithoutService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secrets_are_written_empty_and_kept_in_memory();
    void protected_values_cannot_be_revealed();
};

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
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariable("LUMARIS_SECRET_MODE") == QLatin1String("none")) {
        TestSecretStoreWithoutService tc;
        return QTest::qExec(&tc, argc, argv);
    }
    TestSecretStoreKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_secret_store.moc"
