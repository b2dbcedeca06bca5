// The translation service against the simulated translation API on loopback.

#include "config/current_config.h"
#include "pipeline/message_processor.h"
#include "pipeline/translation_cache.h"
#include "pipeline/translation_service.h"
#include "record/event_record.h"
#include "support/feedsim_process.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// kAppId and kSecret are the working credentials that settings() puts into every config by
// default; failures_data swaps in a different secret, and that row expects the request to fail.
const QString kAppId = QStringLiteral("20240001");
const QString kSecret = QStringLiteral("feedsim-secret");
// Every report line that the simulator prints for this endpoint starts with this prefix.
// requests() cuts exactly kEvent.size() characters off the front before parsing, so the prefix
// text must match the simulator's output exactly, including the trailing space.
const QString kEvent = QStringLiteral("event received translation:/api/trans/vip/translate ");

// Builds a new enabled config on each call, so callers never share or change one another's
// settings. Empty arguments stand for missing credentials, which
// nothing_sent_without_credentials_or_endpoint uses to expect that no request is made.
std::shared_ptr<const ConfigData> settings(const QString& app_id = kAppId,
                                           const QString& secret = kSecret) {
    auto c = std::make_shared<ConfigData>();
    c->translation_config.enabled = true;
    c->translation_config.baidu_app_id = app_id;
    c->translation_config.baidu_secret = secret;
    return c;
}

// Where the simulator's output stands once everything it did so far is printed.
qsizetype synced_mark(FeedSim& sim) {
    sim.command(QStringLiteral("status"));
    // The mark is read only after the status reply has come back, so reports from earlier tests
    // are already printed and fall before it.
    return sim.mark();
}

// The requests the simulator saw from `from` on, as its report objects. A command round
// trip first: the simulator prints each report before it reads the next command.
QList<QJsonObject> requests(FeedSim& sim, qsizetype from) {
    sim.command(QStringLiteral("status"));
    QList<QJsonObject> out;
    // A line whose tail does not parse as a JSON object gives an empty QJsonObject, so a garbled
    // report still counts towards size() checks but fails any field comparison.
    for (const QString& line : sim.lines_with_prefix(from, kEvent)) {
        out << QJsonDocument::fromJson(line.mid(kEvent.size()).toUtf8()).object();
    }
    return out;
}

}  // namespace

// One simulator and one test home serve every test function. init() returns the simulator to a
// neutral state before each test, so tests that stall it or inject faults do not clean up after
// themselves.
class TestTranslation : public QObject {
    Q_OBJECT

private:
    // Created first in initTestCase and kept until the test object is destroyed, after
    // cleanupTestCase has already released the simulator.
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<FeedSim> sim_;

    // Service options aimed at the simulator. With wait true, lookup is expected to return the
    // translation; with false, it returns Queued and the original text. The short timeout and
    // backoff keep the failure tests brief, and 50 requests per second spaces sends about 20 ms
    // apart.
    TranslationOptions options(bool wait, const QString& cache_file = {}) const {
        TranslationOptions o;
        o.url = sim_->http_url(QStringLiteral("translation"),
                               QStringLiteral("/api/trans/vip/translate"));
        o.max_requests_per_second = 50;
        o.cache_file = cache_file;
        o.wait_for_answers = wait;
        o.timeout_ms = 1500;
        o.backoff_initial_ms = 200;
        o.backoff_max_ms = 800;
        // The service reads credentials through this callback instead of global state, so a test
        // can swap in another lambda, as failures() and
        // nothing_sent_without_credentials_or_endpoint do.
        o.config_source = [] { return settings(); };
        return o;
    }

private Q_SLOTS:
    void initTestCase() {
        home_ = std::make_unique<TestHome>();
        sim_ = std::make_unique<FeedSim>(
            QStringList{QStringLiteral("--services"), QStringLiteral("translation")});
        // If the simulator fails to start, its log becomes the failure message.
        QVERIFY2(sim_->ready(), qPrintable(sim_->log()));
        // The deployment is read once per process: point it at the simulator before
        // anything reads it.
        QJsonObject translation{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                {QStringLiteral("port"), sim_->port(QStringLiteral("translation"))},
                                {QStringLiteral("scheme"), QStringLiteral("http")},
                                {QStringLiteral("max_requests_per_second"), 20}};
        // Shape of the endpoints file: services.translation holds host, port, scheme and a rate
        // limit of 20 per second. The port is the one the running simulator reports.
        QJsonObject endpoints{{QStringLiteral("services"),
                               QJsonObject{{QStringLiteral("translation"), translation}}}};
        const QString file = sim_->dir() + QStringLiteral("/translation-endpoints.json");
        write_file(file, QJsonDocument(endpoints).toJson());
        qputenv("LUMARIS_ENDPOINTS_FILE", file.toUtf8());
    }
    // Releases the simulator once all test functions have run.
    void cleanupTestCase() { sim_.reset(); }
    void init() {
        // Each command must answer with "ok". The four commands clear faults, lift the simulator's
        // rate limit, end any stall and let it accept requests again, so stall or fault commands
        // from an earlier test cannot leak into the next.
        for (const char* c : {"translation fault none", "translation rate 0", "resume translation",
                              "accept translation"}) {
            QVERIFY(sim_->command(QString::fromLatin1(c)).startsWith(QLatin1String("ok")));
        }
    }

    // Which language a text goes out as, or that it stays as it is with no request.
    void languages_data() {
        // Expected rows show the rules. Hangul wins over kana ("서울 とうきょう" goes out as kor), Latin
        // mixed with ideographs goes out as auto, and text made only of ideographs, digits and CJK
        // punctuation needs no request at all.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from");  // empty: no request
        QTest::newRow("english") << QStringLiteral("Southern Alaska") << QStringLiteral("auto");
        QTest::newRow("kana") << QStringLiteral("いわき市") << QStringLiteral("jp");
        QTest::newRow("hangul") << QStringLiteral("서울") << QStringLiteral("kor");
        QTest::newRow("hangul beside kana")
            << QStringLiteral("서울 とうきょう") << QStringLiteral("kor");
        QTest::newRow("latin beside ideographs")
            << QStringLiteral("Tokyo 東京") << QStringLiteral("auto");
        QTest::newRow("cyrillic") << QStringLiteral("Камчатка") << QStringLiteral("auto");
        QTest::newRow("ideographs only") << QStringLiteral("福島県沖") << QString();
        QTest::newRow("chinese with digits and punctuation")
            << QStringLiteral("四川省，深度10公里（测定）") << QString();
        QTest::newRow("digits only") << QStringLiteral("2024 10.5") << QString();
    }
    void languages() {
        QFETCH(QString, text);
        QFETCH(QString, from);
        // First the detector is checked on its own, then the same text is sent through the service
        // to confirm that the request carries that language.
        QCOMPARE(translation_source_language(text), from);
        TranslationService service(options(true));
        const qsizetype mark = synced_mark(*sim_);
        const TranslationOutcome o = service.lookup(text);
        if (from.isEmpty()) {
            QCOMPARE(o.status, TranslationStatus::Unchanged);
            QCOMPARE(o.text, text);
            // The service is drained before the simulator is checked, so a late, unwanted request
            // would still show up and fail the test.
            QVERIFY(service.wait_until_idle(kWaitMs));
            QVERIFY(requests(*sim_, mark).isEmpty());
        } else {
            QCOMPARE(o.status, TranslationStatus::Translated);
            // Waiting for the report line avoids reading the simulator's output before it has
            // printed anything for this request.
            QVERIFY(sim_->wait_prefix(mark, kEvent));
            const QJsonObject r = requests(*sim_, mark).value(0);
            QCOMPARE(r.value(QStringLiteral("from")).toString(), from);
            QCOMPARE(r.value(QStringLiteral("target")).toString(), QStringLiteral("zh"));
        }
    }

    // Form encoding and the sign: reserved characters, a line feed and an emoji arrive as
    // written, and every line is translated.
    void text_arrives_intact() {
        TranslationService service(options(true));
        // Reserved form characters (&, +, =, %), a line feed and a surrogate-pair emoji. The
        // expected "译:" before each line shows that the simulator's answer covers both lines
        // separately and that the service joins them with the line feed kept.
        const QString text = QStringLiteral("A&B+C=D%E 100%\nTokyo Bay 🌏");
        const qsizetype mark = synced_mark(*sim_);
        const TranslationOutcome o = service.lookup(text);
        QCOMPARE(o.status, TranslationStatus::Translated);
        QCOMPARE(o.text, QStringLiteral("译:A&B+C=D%E 100%\n译:Tokyo Bay 🌏"));
        const QJsonObject r = requests(*sim_, mark).value(0);
        // The simulator's decoded text must equal the original byte for byte, and sign_ok is its
        // own report that the sign matched.
        QCOMPARE(r.value(QStringLiteral("text")).toString(), text);
        QVERIFY(r.value(QStringLiteral("sign_ok")).toBool());
    }

    void whitespace_variants_hit_the_cache() {
        TranslationService service(options(true));
        QCOMPARE(service.lookup(QStringLiteral("Tokyo Bay")).text, QStringLiteral("东京湾"));
        // The mark is taken after the first lookup has been answered, so only the whitespace
        // variant's traffic is checked.
        const qsizetype mark = synced_mark(*sim_);
        // Leading, trailing and inner runs of spaces, tabs and line feeds are expected to collapse
        // to the key "Tokyo Bay" and hit the cache.
        const TranslationOutcome again = service.lookup(QStringLiteral("  Tokyo \t\n Bay "));
        QCOMPARE(again.status, TranslationStatus::Cached);
        QCOMPARE(again.text, QStringLiteral("东京湾"));
        QVERIFY(service.wait_until_idle(kWaitMs));
        QVERIFY(requests(*sim_, mark).isEmpty());
    }

    // A miss never holds the caller: the text comes back as received and the answer serves
    // the next message.
    void miss_answers_at_once_and_serves_the_next_message() {
        // With the simulator stalled, the request cannot be answered. Because wait is false,
        // lookup must still return at once with Queued and the text unchanged.
        QVERIFY(sim_->command(QStringLiteral("stall translation")).startsWith(QLatin1String("ok")));
        TranslationService service(options(false));
        const TranslationOutcome first = service.lookup(QStringLiteral("Southern Alaska"));
        QCOMPARE(first.status, TranslationStatus::Queued);
        QCOMPARE(first.text, QStringLiteral("Southern Alaska"));
        QCOMPARE(service.translate(QStringLiteral("Southern Alaska")),
                 QStringLiteral("Southern Alaska"));
        QVERIFY(
            sim_->command(QStringLiteral("resume translation")).startsWith(QLatin1String("ok")));
        // After the stall ends, draining the service lets the answer reach the cache, so the same
        // text is now Cached and translate() returns the Chinese.
        QVERIFY(service.wait_until_idle(kWaitMs));
        QCOMPARE(service.lookup(QStringLiteral("Southern Alaska")).status,
                 TranslationStatus::Cached);
        QCOMPARE(service.translate(QStringLiteral("Southern Alaska")),
                 QStringLiteral("阿拉斯加南部"));
    }

    // Every failure gives the text as received, caches nothing and pauses requests.
    void failures_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("secret");
        // The only row with no fault command: a wrong secret alone makes the request fail.
        QTest::newRow("bad sign: error_code 54001") << QString() << QStringLiteral("wrong");
        QTest::newRow("error_code") << QStringLiteral("fault error 52001") << kSecret;
        QTest::newRow("trans_result empty") << QStringLiteral("fault empty") << kSecret;
        QTest::newRow("trans_result mistyped") << QStringLiteral("fault mistyped") << kSecret;
        QTest::newRow("dst missing") << QStringLiteral("fault nodst") << kSecret;
        QTest::newRow("1 MB answer") << QStringLiteral("fault huge") << kSecret;
        QTest::newRow("not JSON") << QStringLiteral("fault notjson") << kSecret;
        QTest::newRow("HTTP 429") << QStringLiteral("fault status 429") << kSecret;
        QTest::newRow("HTTP 500") << QStringLiteral("fault status 500") << kSecret;
        QTest::newRow("answer cut") << QStringLiteral("fault cut") << kSecret;
        QTest::newRow("answer stalled") << QStringLiteral("fault stall") << kSecret;
    }
    void failures() {
        QFETCH(QString, command);
        QFETCH(QString, secret);
        if (!command.isEmpty()) {
            QVERIFY(sim_->command(QStringLiteral("translation ") + command)
                        .startsWith(QLatin1String("ok")));
        }
        TranslationOptions o = options(true);
        o.config_source = [secret] { return settings(kAppId, secret); };
        // A one-minute first pause outlasts the test. The second lookup therefore falls inside the
        // backoff and must return Unchanged without a second request, which the final count of 1
        // confirms.
        o.backoff_initial_ms = 60000;
        TranslationService service(o);
        const qsizetype mark = synced_mark(*sim_);
        const TranslationOutcome failed = service.lookup(QStringLiteral("Tokyo Bay"));
        QCOMPARE(failed.status, TranslationStatus::Failed);
        QCOMPARE(failed.text, QStringLiteral("Tokyo Bay"));
        QVERIFY(!failed.reason.isEmpty());
        // A failed answer must leave nothing in the cache, or the failure would be served as a
        // translation later.
        QCOMPARE(service.cache().size(), 0);
        // Backing off: nothing more is sent for now.
        const TranslationOutcome paused = service.lookup(QStringLiteral("Southern Alaska"));
        QCOMPARE(paused.status, TranslationStatus::Unchanged);
        QCOMPARE(requests(*sim_, mark).size(), 1);
    }

    // The simulator sees the rate kept and the pause after failures doubling.
    void rate_and_backoff() {
        TranslationOptions o = options(false);
        // At 5 per second, sends should be at least 200 ms apart; the check allows 150 ms for
        // timer slack.
        o.max_requests_per_second = 5;  // 200 ms apart
        o.backoff_initial_ms = 400;
        o.backoff_max_ms = 800;
        TranslationService service(o);
        qsizetype mark = synced_mark(*sim_);
        for (const char* t : {"Rate one", "Rate two", "Rate three"}) {
            service.lookup(QString::fromLatin1(t));
        }
        QVERIFY(service.wait_until_idle(kWaitMs));
        QList<QJsonObject> seen = requests(*sim_, mark);
        QCOMPARE(seen.size(), 3);
        for (int i = 1; i < seen.size(); ++i) {
            const qint64 gap = seen.at(i).value(QStringLiteral("ms")).toInteger() -
                               seen.at(i - 1).value(QStringLiteral("ms")).toInteger();
            // The gap message shows the measured number when the check fails.
            QVERIFY2(gap >= 150, qPrintable(QString::number(gap)));
        }

        // From now on every answer is an error, so each request fails and the pause grows: 400 ms
        // after the first, then doubled to 800 ms, which is also the cap.
        QVERIFY(sim_->command(QStringLiteral("translation fault error 52001"))
                    .startsWith(QLatin1String("ok")));
        mark = synced_mark(*sim_);
        for (const char* t : {"Fail one", "Fail two", "Fail three"}) {
            service.lookup(QString::fromLatin1(t));
        }
        QVERIFY(service.wait_until_idle(kWaitMs));
        seen = requests(*sim_, mark);
        QCOMPARE(seen.size(), 3);
        const qint64 first = seen.at(1).value(QStringLiteral("ms")).toInteger() -
                             seen.at(0).value(QStringLiteral("ms")).toInteger();
        const qint64 second = seen.at(2).value(QStringLiteral("ms")).toInteger() -
                              seen.at(1).value(QStringLiteral("ms")).toInteger();
        // Expected gaps with 50 ms slack: at least 350 after one failure and at least 750 after
        // two.
        QVERIFY2(first >= 350, qPrintable(QString::number(first)));
        QVERIFY2(second >= 750, qPrintable(QString::number(second)));
        // Only the three successful lookups from the rate phase are in the cache; none of the
        // failed ones are.
        QCOMPARE(service.cache().size(), 3);  // the three that got through before
    }

    // A pending text is never sent twice; at most 100 wait, the rest stay as received.
    void pending_and_queue_cap() {
        QVERIFY(sim_->command(QStringLiteral("stall translation")).startsWith(QLatin1String("ok")));
        TranslationOptions o = options(false);
        // A long timeout keeps the stalled "Same text" request in flight for the whole test
        // instead of timing out and freeing its place.
        o.timeout_ms = 60000;
        TranslationService service(o);
        const qsizetype mark = synced_mark(*sim_);
        for (int i = 0; i < 3; ++i) {
            // All three lookups of the same text report Queued, yet the final count shows it was
            // sent only once.
            QCOMPARE(service.lookup(QStringLiteral("Same text")).status, TranslationStatus::Queued);
        }
        // Waits until the single "Same text" request has left the queue, so the queue starts empty
        // for the cap check below.
        QVERIFY(wait_until([&service] { return service.queued() == 0; }));  // in flight
        int queued = 0;
        int refused = 0;
        for (int i = 0; i < 150; ++i) {
            const TranslationOutcome r = service.lookup(QStringLiteral("Text %1").arg(i));
            (r.status == TranslationStatus::Queued ? queued : refused)++;
            QCOMPARE(r.text, QStringLiteral("Text %1").arg(i));
        }
        // "Same text" is in flight; 100 wait behind it.
        QCOMPARE(queued, 100);
        QCOMPARE(refused, 50);
        QVERIFY(
            sim_->command(QStringLiteral("resume translation")).startsWith(QLatin1String("ok")));
        // 101 requests at 50 per second take about two seconds, so a 30 s wait leaves plenty of
        // room.
        QVERIFY(service.wait_until_idle(30000));
        const QList<QJsonObject> seen = requests(*sim_, mark);
        // 100 queued texts plus the one "Same text" request.
        QCOMPARE(seen.size(), 101);
        QCOMPARE(std::count_if(seen.cbegin(), seen.cend(),
                               [](const QJsonObject& r) {
                                   return r.value(QStringLiteral("text")).toString() ==
                                          QLatin1String("Same text");
                               }),
                 1);
    }

    void nothing_sent_without_credentials_or_endpoint() {
        TranslationOptions no_credentials = options(true);
        no_credentials.config_source = [] { return settings(QString(), QString()); };
        TranslationOptions no_endpoint = options(true);
        no_endpoint.url.clear();
        const qsizetype mark = synced_mark(*sim_);
        // Both option sets run through the same checks, and a single mark covers both. Trimming is
        // applied even when no request can be made.
        for (const TranslationOptions& o : {no_credentials, no_endpoint}) {
            TranslationService service(o);
            const TranslationOutcome r = service.lookup(QStringLiteral("  Tokyo Bay  "));
            QCOMPARE(r.status, TranslationStatus::Unchanged);
            QCOMPARE(r.text, QStringLiteral("Tokyo Bay"));
        }
        QVERIFY(requests(*sim_, mark).isEmpty());
    }

    void awkward_texts() {
        TranslationService service(options(true));
        // Empty input comes back empty; whitespace only and ideographs only are returned as
        // Unchanged without a request.
        QCOMPARE(service.lookup(QString()).text, QString());
        QCOMPARE(service.lookup(QStringLiteral(" \t\n ")).status, TranslationStatus::Unchanged);
        QCOMPARE(service.lookup(QStringLiteral("未知地点")).status, TranslationStatus::Unchanged);

        // 5999 letters and an emoji straddling the limit: cut before the pair, never inside.
        const QString emoji = QStringLiteral("🌏");
        const QString long_text =
            QString(5999, QLatin1Char('a')) + emoji + QString(4000, QLatin1Char('b'));
        // 5999 letters plus a two-unit emoji make 6001 UTF-16 units. The expected result keeps the
        // emoji whole, so cut_to_code_points counts code points, not units.
        const QString cut = cut_to_code_points(long_text, BAIDU_MAX_QUERY_LEN);
        QCOMPARE(cut.size(), 6001);
        QVERIFY(cut.endsWith(emoji));
        // Here the 6000th code point is the "b", so the emoji comes after the limit and the result
        // is 6000 units with nothing of the pair kept.
        QCOMPARE(
            cut_to_code_points(QString(5999, QLatin1Char('a')) + QStringLiteral("b") + emoji, 6000)
                .size(),
            6000);
        const qsizetype mark = synced_mark(*sim_);
        // Text longer than the limit is still sent and translated; the reason is printed if it is
        // not.
        const TranslationOutcome long_outcome = service.lookup(long_text);
        QVERIFY2(long_outcome.status == TranslationStatus::Translated,
                 qPrintable(long_outcome.reason));
        QVERIFY(sim_->wait_prefix(mark, kEvent));

        // Control characters neither crash nor split the cache key.
        const QString with_controls = QStringLiteral("Izu\x01 Islands\x7f");
        QCOMPARE(service.lookup(with_controls).status, TranslationStatus::Translated);
        QCOMPARE(service.lookup(QStringLiteral("Izu Islands")).status, TranslationStatus::Cached);
    }

    // One cache per process: the processors share the service, and the translations of
    // both reach the file.
    void processors_share_one_cache_file() {
        TestHome home;
        // Installs a global config source and the shared service factory, so every
        // MessageProcessor built afterwards is expected to receive the same translator.
        set_current_config_source([] { return settings(); });
        register_translation_service();
        MessageProcessor first;
        MessageProcessor second;
        QVERIFY(first.translator() != nullptr);
        QCOMPARE(first.translator(), second.translator());
        first.translator()->translate(QStringLiteral("Tokyo Bay"));
        second.translator()->translate(QStringLiteral("いわき市"));
        QVERIFY(shared_translation_service()->wait_until_idle(kWaitMs));
        const QString cache_file =
            QDir(home.config_dir()).filePath(QStringLiteral("translation_cache.json"));
        const QJsonObject saved = QJsonDocument::fromJson(read_file(cache_file)).object();
        QCOMPARE(saved.value(QStringLiteral("Tokyo Bay")).toString(), QStringLiteral("东京湾"));
        QCOMPARE(saved.value(QStringLiteral("いわき市")).toString(), QStringLiteral("磐城市"));
        QVERIFY(read_file(cache_file).contains("\n  \"いわき市\": \"磐城市\""));
        // Stops the shared service and clears the factory so later tests do not pick up this
        // global service.
        shared_translation_service()->shutdown();
        set_translator_factory({});
    }

    // Through the formatter: the first message shows the name as received (nothing waits),
    // the next one in Chinese; a failed request leaves it as received.
    void foreign_name_in_chinese_from_its_second_message() {
        const QJsonObject record{
            {QStringLiteral("type"), QStringLiteral("report")},
            {QStringLiteral("source_type"), QStringLiteral("usgs")},
            {QStringLiteral("kovra"), true},
            {QStringLiteral("shock_time"), QStringLiteral("2024-05-01 04:00:00")},
            {QStringLiteral("place_name"), QStringLiteral("Near the coast of Fukushima")},
            {QStringLiteral("magnitude"), 5.4},
            {QStringLiteral("latitude"), 37.5},
            {QStringLiteral("longitude"), 141.5},
            {QStringLiteral("depth"), 40},
            {QStringLiteral("organization"), QStringLiteral("美国地质调查局")}};
        // A copy of the default settings with use_place_name_fix off, then frozen, so the service
        // and the processor read the same settings.
        auto config = std::make_shared<ConfigData>(*settings());
        config->translation_config.use_place_name_fix = false;
        const std::shared_ptr<const ConfigData> frozen = config;
        TranslationOptions o = options(false);
        o.config_source = [frozen] { return frozen; };
        auto service = std::make_shared<TranslationService>(o);
        const MessageProcessor processor(service, [frozen] { return frozen; });
        const EventRecord r(record);
        // With wait false, the first formatted message cannot wait for the request, so it must
        // show the place name as received.
        const QString first = processor.format_message(r).value_or(QString());
        QVERIFY2(first.contains(QStringLiteral("Near the coast of Fukushima")), qPrintable(first));
        QVERIFY(service->wait_until_idle(kWaitMs));
        const QString second = processor.format_message(r).value_or(QString());
        // Once the service is drained, the second message is expected to show the cached Chinese
        // name.
        QVERIFY2(second.contains(QStringLiteral("福岛县近海")), qPrintable(second));
    }

    // Cache files that cannot be used leave an empty cache, say why and are kept aside.
    void bad_cache_files_data() {
        QTest::addColumn<QByteArray>("content");
        // A size column of 0 means the content column is written instead.
        QTest::addColumn<qint64>("size");  // > 0: a sparse file of that size
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("kept_aside");
        // The two rows that are not a JSON object are renamed to .broken and load nothing.
        QTest::newRow("not JSON") << QByteArray("{\"Tokyo Bay\": ") << qint64(0) << 0 << true;
        QTest::newRow("an array") << QByteArray("[\"Tokyo Bay\"]") << qint64(0) << 0 << true;
        // Only "Kobe" has a string value, so one entry loads. A file with some bad values is not
        // set aside.
        QTest::newRow("non-string values")
            << QByteArray(R"({"Tokyo Bay": 5, "Osaka": null, "Kobe": "神户"})") << qint64(0) << 1
            << false;
        // A 100 MB file is refused and kept aside, which gives zero entries.
        QTest::newRow("100 MB") << QByteArray() << qint64(100) * 1024 * 1024 << 0 << true;
    }
    void bad_cache_files() {
        QFETCH(QByteArray, content);
        QFETCH(qint64, size);
        QFETCH(int, entries);
        QFETCH(bool, kept_aside);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("translation_cache.json"));
        if (size > 0) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // resize() sets the file's length without writing the content, so the large case stays
            // fast to set up.
            QVERIFY(f.resize(size));
        } else {
            write_file(path, content);
        }
        LogCapture log;
        TranslationCache cache(path);
        QCOMPARE(cache.size(), entries);
        // A rejected file is expected to be renamed with a .broken suffix next to the original
        // path.
        QCOMPARE(QFileInfo::exists(path + QStringLiteral(".broken")), kept_aside);
        // In every row, some log line mentioning the translation cache must explain what happened.
        QVERIFY(log.contains(QStringLiteral("翻译缓存")));
    }

    void unreadable_cache_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("translation_cache.json"));
        // A directory at the file's path makes reading fail. The cache stays empty, and the logged
        // message differs from the bad-content cases.
        QVERIFY(QDir().mkpath(path));  // a folder where the file should be
        LogCapture log;
        TranslationCache cache(path);
        QCOMPARE(cache.size(), 0);
        QVERIFY(log.contains(QStringLiteral("加载翻译缓存失败")));
    }

    void duplicate_keys_merge_and_rewrite() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("translation_cache.json"));
        // The two keys differ only in inner whitespace, so they normalize to the same key and one
        // is removed as a duplicate.
        write_file(path, QByteArray(R"J({"Tokyo  Bay": "东京湾 (旧)", "Tokyo Bay": "东京湾"})J"));
        LogCapture log;
        {
            TranslationCache cache(path);
            QCOMPARE(cache.size(), 1);
            // flush() inside the scope, before the cache is destroyed, writes the merged contents
            // back so the file can be checked below.
            cache.flush();
        }
        QVERIFY(log.contains(QStringLiteral("加载翻译缓存时发现并移除了 1 个重复项")));
        const QJsonObject saved = QJsonDocument::fromJson(read_file(path)).object();
        // Only the normalized key remains in the rewritten file.
        QCOMPARE(saved.keys(), QStringList{QStringLiteral("Tokyo Bay")});
    }

    // Many saves in a row fold into few writes and the file always holds every entry.
    void saves_are_serialised() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("translation_cache.json"));
        {
            TranslationCache cache(path);
            // 500 inserts, each followed by a save request. The expected file after the scope ends
            // holds all 500, so the last state reaches disk by the time the cache is destroyed.
            for (int i = 0; i < 500; ++i) {
                cache.insert(QStringLiteral("name %1").arg(i), QStringLiteral("名 %1").arg(i));
                cache.request_save();
            }
        }
        const QJsonObject saved = QJsonDocument::fromJson(read_file(path)).object();
        QCOMPARE(saved.size(), 500);
        // Reloading from the same path proves that the written file can be parsed again, including
        // the last entry.
        TranslationCache reloaded(path);
        QCOMPARE(reloaded.find(QStringLiteral("name 499")).value_or(QString()),
                 QStringLiteral("名 499"));
    }
};

// Runs the tests with a console-only application object, so the service's networking and timers
// have an event loop without needing a GUI.
QTEST_GUILESS_MAIN(TestTranslation)
#include "test_translation.moc"
