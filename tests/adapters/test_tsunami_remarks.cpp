// Remarks of Chinese tsunami bulletins: the page text rules, the fetch against a real
// loopback HTTP server (limits, schemes, redirects, encodings), the memory per address, and
// the order in which held tsunami records go on while other records pass.

#include "adapters/loopback_http.h"
#include "adapters/tsunami_remarks.h"
#include "base/logger.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::test;

namespace {

// Checks how remarks are taken from tsunami bulletin pages and how records wait for them. Page
// text is extracted from raw HTML: the remarks marker is found, lines are turned into full stops,
// and deeply nested markup is handled. Addresses are filtered by scheme and host. Real HTTP
// fetches run against a LoopbackHttpServer with small limits on time and size, and each test
// checks log text and pending counts. TsunamiRemarksCache is a singleton that remembers every
// fetched address, so it is cleared before each test. The final tests drive
// TsunamiRemarksSequencer: tsunami records are held in order until their remarks arrive, while
// other records pass straight through.
const QString kBulletinRemarks = QStringLiteral(
    "预计此次地震引发的海啸将对我国浙江、福建沿岸造成影响。请沿岸有关单位做好防范&应对准备。");

QByteArray page(const QString& relative) {
    return read_file(test_data_path(relative));
}

// Marks the record as a tsunami report. REMARKS_URL_KEY is set only when an address is given, so
// T2-style records carry no page of their own.
EventRecord tsunami(const QString& id, const QString& remarks_url = QString()) {
    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("report"));
    r.set(QStringLiteral("is_tsunami"), true);
    r.set(QStringLiteral("event_id"), id);
    if (!remarks_url.isEmpty()) {
        r.set(REMARKS_URL_KEY, remarks_url);
    }
    return r;
}

// Has no is_tsunami field, so the sequencer is expected to release it at once.
EventRecord warning(const QString& id) {
    EventRecord r;
    r.set(QStringLiteral("type"), QStringLiteral("warning"));
    r.set(QStringLiteral("event_id"), id);
    return r;
}

// Runs one fetch to its end and gives its remarks.
QString fetch_once(TsunamiRemarksFetcher& fetcher, const QString& address) {
    // The QTRY macros return from the enclosing function when they fail. That only compiles inside
    // a void function, so the wait runs in an immediately called lambda. The 30 s timeout covers
    // the slowest case, the drip page.
    bool done = false;
    QString remarks;
    fetcher.fetch(address, QStringLiteral("[test]"), [&](const QString& r) {
        remarks = r;
        done = true;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 30000); }();
    return remarks;
}

}  // namespace

class TestTsunamiRemarks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { get_logger().set_console_level(LogLevel::Debug); }
    // The cache outlives each test. Without clearing it, a page remembered by an earlier test
    // would skip the requests that later tests count.
    void init() { TsunamiRemarksCache::instance().clear(); }

    void page_text_data();
    void page_text();
    void addresses_data();
    void addresses();
    void fetch_data();
    void fetch();
    void a_page_is_fetched_once_per_address();
    void adapters_mark_or_fill_the_record();
    void tsunami_records_keep_their_order_and_others_pass();
    void a_closing_connection_keeps_nothing_back();
    void too_many_waiting_bulletins_let_the_oldest_go();
};

// Rows pair raw page bytes with the exact remarks text expected from tsunami_remarks_from_body.
void TestTsunamiRemarks::page_text_data() {
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("expected");

    QTest::newRow("bulletin page: scripts, styles and comments are no text")
        << page(QStringLiteral("kovra/remarks/TS2024001.html")) << kBulletinRemarks;
    QTest::newRow("no marker: the whole text, cut before the note")
        << page(QStringLiteral("kovra/remarks/no_marker.html"))
        << QStringLiteral("海啸信息 日本本州东岸近海发生7.1级地震， 我国沿岸将出现 轻微海面波动。");
    // The "|| 备注:" form, with an ASCII colon, is preferred even though a full-width "备注：" comes
    // earlier.
    QTest::newRow("the preferred marker wins over an earlier one")
        << QByteArray("<p>备注：甲</p><p>|| 备注:乙</p>") << QStringLiteral("乙");
    // The line that starts with "注:" is left out of the remarks. The line break before it still
    // ends "甲" with a full stop.
    QTest::newRow("ascii note marker without a full-width one")
        << QByteArray("<p>备注: 甲</p><p>注: 乙</p>") << QStringLiteral("甲。");
    // A run of spaces becomes one space, and each line break becomes "。". No full stop is added
    // after the last line.
    QTest::newRow("lines become full stops, blanks collapse")
        << QByteArray("<p>备注：</p><p>第一行   有空格</p><p>第二行</p>")
        << QStringLiteral("第一行 有空格。第二行");
    // Unclosed td and tr elements still separate lines. The entities &nbsp;, &lt; and &gt; become
    // a space, <, and >.
    QTest::newRow("sloppy markup and entities")
        << QByteArray("<table><tr><td>备注：<td>A&nbsp;&lt;B&gt;<tr><td>C")
        << QStringLiteral("A <B>。C");
    QTest::newRow("empty page") << QByteArray() << QString();
    QTest::newRow("markup only") << QByteArray("<html><body><br><hr></body></html>") << QString();
    // 100000 unclosed divs check that extreme nesting still yields the inner text rather than
    // failing.
    QByteArray deep = "<p>备注：</p>";
    for (int i = 0; i < 100000; ++i) {
        deep += "<div>";
    }
    deep += "深处";
    QTest::newRow("a page of nothing but nested elements") << deep << QStringLiteral("深处");
    // 300 nested divs carrying attributes, a void br and a self-closed img. The &amp; in the
    // deepest text decodes to &.
    QByteArray deep_for_parser = "<p>备注：</p>";
    for (int i = 0; i < 300; ++i) {
        deep_for_parser += "<div class=\"x\"><br><img src=\"a.png\"/>";
    }
    QTest::newRow("nesting the parser still reads")
        << deep_for_parser + "深处&amp;" << QStringLiteral("深处&");
    // 15000 unclosed b elements, each followed by "x". Each x must come out as its own line, so
    // the expected text is 15000 x's joined by 14999 full stops.
    QByteArray formatting = "<p>备注：</p>";
    for (int i = 0; i < 15000; ++i) {
        formatting += "<b id=" + QByteArray::number(i) + ">x";
    }
    QTest::newRow("thousands of open formatting elements")
        << formatting << QStringList(15000, QStringLiteral("x")).join(QStringLiteral("。"));
}

void TestTsunamiRemarks::page_text() {
    QFETCH(QByteArray, html);
    QFETCH(QString, expected);
    QCOMPARE(tsunami_remarks_from_body(html), expected);
}

// Only http and https addresses with a host are allowed, and the scheme match ignores case. A
// blank string is rejected.
void TestTsunamiRemarks::addresses_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://tsunami.invalid/warning/TS1.html" << true;
    QTest::newRow("http with port") << "http://127.0.0.1:8080/a.html" << true;
    QTest::newRow("upper-case scheme") << "HTTPS://tsunami.invalid/a" << true;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("ftp") << "ftp://tsunami.invalid/a" << false;
    QTest::newRow("data") << "data:text/html,<p>x</p>" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("relative") << "/warning/TS1.html" << false;
    QTest::newRow("no host") << "http:///a" << false;
    QTest::newRow("blank") << "   " << false;
}

void TestTsunamiRemarks::addresses() {
    QFETCH(QString, address);
    QFETCH(bool, allowed);
    QCOMPARE(tsunami_remarks_address(address).has_value(), allowed);
}

// Each row gives a path on the loopback server, the exact remarks expected, and a log fragment
// that must appear, if one is given.
void TestTsunamiRemarks::fetch_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("expected");  // "\uFFFD" alone: any text with replacements
    QTest::addColumn<QString>("log");

    QTest::newRow("bulletin page") << QByteArray("/ok") << kBulletinRemarks << QString();
    QTest::newRow("redirect to the page") << QByteArray("/moved") << kBulletinRemarks << QString();
    // A declared Content-Length of 50000000 is above the 256 KiB cap set in fetch(), so the fetch
    // should stop on the header.
    QTest::newRow("page announced beyond the cap")
        << QByteArray("/huge-announced") << QString() << QStringLiteral("页面过大");
    // A 1 MiB chunked body declares no length, so the cap has to be enforced while the body is
    // read.
    QTest::newRow("chunked page beyond the cap")
        << QByteArray("/huge-chunked") << QString() << QStringLiteral("页面超过");
    // GB18030 bytes read as UTF-8 still give text, with replacement characters in it, plus a log
    // line. The remarks are not dropped.
    QTest::newRow("page that is not UTF-8")
        << QByteArray("/gbk") << QStringLiteral("\uFFFD") << QStringLiteral("不是有效的 UTF-8");
    // The drip response never completes, so only the 1500 ms timeout ends the fetch.
    QTest::newRow("page that never ends")
        << QByteArray("/drip") << QString() << QStringLiteral("超时");
    // A redirect loop, a redirect to a file: URL and a 404 all end in the same failure log line.
    QTest::newRow("redirects in a loop")
        << QByteArray("/loop") << QString() << QStringLiteral("拉取 htmlUrl 失败");
    QTest::newRow("redirect to a local file")
        << QByteArray("/to-file") << QString() << QStringLiteral("拉取 htmlUrl 失败");
    QTest::newRow("missing page") << QByteArray("/missing") << QString()
                                  << QStringLiteral("拉取 htmlUrl 失败");
}

void TestTsunamiRemarks::fetch() {
    QFETCH(QByteArray, path);
    QFETCH(QString, expected);
    QFETCH(QString, log);

    LoopbackHttpServer server;
    using R = LoopbackHttpServer::Response;
    using K = LoopbackHttpServer::Kind;
    server.route("/ok", R{200, page(QStringLiteral("kovra/remarks/TS2024001.html")), {}, K::Whole});
    server.redirect("/moved", "/ok");
    server.route("/huge-announced",
                 R{200, QByteArray("<p>x</p>"), {{"Content-Length", "50000000"}}, K::Whole});
    server.route("/huge-chunked", R{200, QByteArray(1024 * 1024, 'a'), {}, K::Chunked});
    // Encodes the Chinese text as GB18030 so the page is not valid UTF-8. The ASCII markup around
    // it is the same in both encodings.
    QStringEncoder to_gbk("GB18030");
    server.route("/gbk", R{200,
                           QByteArray("<p>备注：</p><p>") +
                               QByteArray(to_gbk(QStringLiteral("浙江沿岸"))) + QByteArray("</p>"),
                           {},
                           K::Whole});
    server.route("/drip", R{200, QByteArray(), {}, K::Drip});
    server.redirect("/loop", "/loop");
    server.redirect("/to-file", "file:///etc/passwd");

    // The limits are kept small so the cases finish quickly. The cap is 256 * 1024 = 262144 bytes,
    // which the 1048576-byte chunked body exceeds.
    TsunamiRemarksFetcher::Limits limits;
    limits.timeout_ms = 1500;
    limits.max_body_bytes = 256 * 1024;
    TsunamiRemarksFetcher fetcher(limits, nullptr);
    LogCapture capture;
    const QString remarks = fetch_once(fetcher, server.url(path));
    if (expected == QStringLiteral("\uFFFD")) {
        QVERIFY2(remarks.contains(QChar(0xFFFD)), qPrintable(remarks));
    } else {
        QCOMPARE(remarks, expected);
    }
    if (!log.isEmpty()) {
        // Retries until the line appears, so a log write that comes after the callback is still
        // seen.
        QTRY_VERIFY2(capture.contains(log), qPrintable(capture.text()));
    }
    // Every case, including the failures, must leave no fetch outstanding.
    QCOMPARE(fetcher.pending(), 0);
}

void TestTsunamiRemarks::a_page_is_fetched_once_per_address() {
    LoopbackHttpServer server;
    using R = LoopbackHttpServer::Response;
    // Hold keeps each request unanswered until release_held(), so overlapping fetches can be
    // observed.
    server.route("/page", R{200,
                            page(QStringLiteral("kovra/remarks/TS2024001.html")),
                            {},
                            LoopbackHttpServer::Kind::Hold});
    server.route("/gone", R{404, QByteArray(), {}, LoopbackHttpServer::Kind::Whole});
    TsunamiRemarksFetcher fetcher;

    // Two bulletins naming one page while it is being fetched share the fetch.
    QStringList results;
    // Both calls are made before any answer exists. server.held() reaching 1 shows that a single
    // request serves both callbacks.
    for (int i = 0; i < 2; ++i) {
        fetcher.fetch(server.url("/page"), QStringLiteral("[test]"),
                      [&results](const QString& r) { results << r; });
    }
    QTRY_COMPARE(server.held(), 1);
    server.release_held();
    QTRY_COMPARE(results.size(), 2);
    QCOMPARE(results, (QStringList{kBulletinRemarks, kBulletinRemarks}));

    // A replay later reads it from memory: no request, the answer still comes later.
    bool done = false;
    // The third fetch hits the cache. Its callback must still not run inside fetch(), so done is
    // false right after the call and true only once the event loop runs.
    fetcher.fetch(server.url("/page"), QStringLiteral("[test]"), [&](const QString& r) {
        QCOMPARE(r, kBulletinRemarks);
        done = true;
    });
    QVERIFY(!done);
    QTRY_VERIFY(done);
    QCOMPARE(server.requests("/page"), 1);

    // A page that could not be read is not asked for again at once either.
    QCOMPARE(fetch_once(fetcher, server.url("/gone")), QString());
    QCOMPARE(fetch_once(fetcher, server.url("/gone")), QString());
    QCOMPARE(server.requests("/gone"), 1);
}

// For an address not yet known, the record keeps the address for a later fetch. For a remembered
// address, the remarks are filled in and the address is dropped. For a non-http address, neither
// is set and a log line is written with the given prefix.
void TestTsunamiRemarks::adapters_mark_or_fill_the_record() {
    const QString page_url = QStringLiteral("https://tsunami.invalid/warning/TS1.html");
    EventRecord unknown = tsunami(QStringLiteral("T1"));
    attach_tsunami_remarks(unknown, page_url, QStringLiteral("[test]"));
    QCOMPARE(unknown.text(REMARKS_URL_KEY), page_url);
    QVERIFY(!unknown.contains(QStringLiteral("tsunami_remarks")));

    TsunamiRemarksCache::instance().remember(page_url, QStringLiteral("已知备注"), true);
    EventRecord known = tsunami(QStringLiteral("T1"));
    attach_tsunami_remarks(known, page_url, QStringLiteral("[test]"));
    QCOMPARE(known.text(QStringLiteral("tsunami_remarks")), QStringLiteral("已知备注"));
    QVERIFY(!known.contains(REMARKS_URL_KEY));

    LogCapture capture;
    EventRecord local = tsunami(QStringLiteral("T2"));
    attach_tsunami_remarks(local, QStringLiteral("file:///etc/passwd"), QStringLiteral("[test]"));
    QVERIFY(!local.contains(REMARKS_URL_KEY));
    QVERIFY(!local.contains(QStringLiteral("tsunami_remarks")));
    QTRY_VERIFY(capture.contains(QStringLiteral("[test] htmlUrl 不是 http/https 地址")));
}

void TestTsunamiRemarks::tsunami_records_keep_their_order_and_others_pass() {
    LoopbackHttpServer server;
    server.route("/held",
                 LoopbackHttpServer::Response{200,
                                              page(QStringLiteral("kovra/remarks/TS2024001.html")),
                                              {},
                                              LoopbackHttpServer::Kind::Hold});
    TsunamiRemarksFetcher fetcher;
    TsunamiRemarksSequencer sequencer(fetcher);
    QList<EventRecord> out;
    auto release = [&out](const EventRecord& r) { out << r; };
    auto ids = [&out] {
        QStringList l;
        for (const EventRecord& r : out) {
            l << r.event_id();
        }
        return l;
    };

    // T1 waits for its page. T2 has no page but waits behind T1 so the tsunami records keep their
    // order. W1 and W2 pass at once, which gives held() == 2.
    sequencer.submit(tsunami(QStringLiteral("T1"), server.url("/held")), release);
    sequencer.submit(warning(QStringLiteral("W1")), release);
    sequencer.submit(tsunami(QStringLiteral("T2")), release);
    sequencer.submit(warning(QStringLiteral("W2")), release);
    QCOMPARE(ids(), (QStringList{QStringLiteral("W1"), QStringLiteral("W2")}));
    QCOMPARE(sequencer.held(), 2);

    // The spy is attached before the page is released so the drained emission cannot be missed.
    QSignalSpy drained(&sequencer, &TsunamiRemarksSequencer::drained);
    QTRY_COMPARE(server.held(), 1);
    server.release_held();
    QTRY_COMPARE(drained.count(), 1);
    QCOMPARE(ids(), (QStringList{QStringLiteral("W1"), QStringLiteral("W2"), QStringLiteral("T1"),
                                 QStringLiteral("T2")}));
    // T1 is the third record out and carries the page's remarks. No released record still carries
    // the page address.
    QCOMPARE(out.at(2).text(QStringLiteral("tsunami_remarks")), kBulletinRemarks);
    for (const EventRecord& r : out) {
        QVERIFY(!r.contains(REMARKS_URL_KEY));
    }

    // The same page again (a replayed snapshot): remembered, so nothing waits.
    sequencer.submit(tsunami(QStringLiteral("T1"), server.url("/held")), release);
    QCOMPARE(out.last().text(QStringLiteral("tsunami_remarks")), kBulletinRemarks);
    QCOMPARE(sequencer.held(), 0);
    QCOMPARE(server.requests("/held"), 1);
}

void TestTsunamiRemarks::a_closing_connection_keeps_nothing_back() {
    LoopbackHttpServer server;
    server.route("/held",
                 LoopbackHttpServer::Response{
                     200, QByteArray("<p>备注：迟到</p>"), {}, LoopbackHttpServer::Kind::Hold});
    TsunamiRemarksFetcher fetcher;
    QList<EventRecord> out;
    {
        TsunamiRemarksSequencer sequencer(fetcher);
        sequencer.submit(tsunami(QStringLiteral("T1"), server.url("/held")),
                         [&out](const EventRecord& r) { out << r; });
        // flush() releases T1 at once, without remarks or the address, while its fetch is still
        // held by the server.
        QTRY_COMPARE(server.held(), 1);
        sequencer.flush();
        QCOMPARE(out.size(), 1);
        QVERIFY(!out.first().contains(REMARKS_URL_KEY));
        QVERIFY(!out.first().contains(QStringLiteral("tsunami_remarks")));
    }
    // The answer arriving after the sequencer is gone changes nothing.
    server.release_held();
    QTRY_COMPARE(fetcher.pending(), 0);
    QCOMPARE(out.size(), 1);
}

void TestTsunamiRemarks::too_many_waiting_bulletins_let_the_oldest_go() {
    LoopbackHttpServer server;
    // The wildcard route gives each record its own address, so no two records share a fetch.
    server.route("/held/*",
                 LoopbackHttpServer::Response{
                     200, QByteArray("<p>备注：迟到</p>"), {}, LoopbackHttpServer::Kind::Hold});
    TsunamiRemarksFetcher fetcher;
    TsunamiRemarksSequencer sequencer(fetcher);
    QStringList out;
    LogCapture capture;
    // Submits TSUNAMI_REMARKS_MAX_HELD + 1 records. The one over the limit makes the oldest, T0,
    // go on without remarks, leaving exactly the limit held.
    for (int i = 0; i <= TSUNAMI_REMARKS_MAX_HELD; ++i) {
        sequencer.submit(
            tsunami(QStringLiteral("T%1").arg(i), server.url("/held/" + QByteArray::number(i))),
            [&out](const EventRecord& r) { out << r.event_id(); });
    }
    QCOMPARE(out, QStringList{QStringLiteral("T0")});
    QCOMPARE(sequencer.held(), TSUNAMI_REMARKS_MAX_HELD);
    QTRY_VERIFY(capture.contains(QStringLiteral("等待备注的海啸信息过多")));

    // Answers come in; everything goes on in order, a few fetches at a time.
    QSignalSpy drained(&sequencer, &TsunamiRemarksSequencer::drained);
    // Releases the held requests in rounds until drained fires. In each round, no more than
    // TSUNAMI_REMARKS_MAX_PARALLEL requests may be in flight. The QTRY waits until a request is
    // held or the sequencer has drained.
    while (drained.isEmpty()) {
        QTRY_VERIFY(server.held() > 0 || !drained.isEmpty());
        QVERIFY(server.held() <= TSUNAMI_REMARKS_MAX_PARALLEL);
        server.release_held();
    }
    // All records come out and the last one is the newest, so the order is kept through the whole
    // drain.
    QCOMPARE(out.size(), TSUNAMI_REMARKS_MAX_HELD + 1);
    QCOMPARE(out.last(), QStringLiteral("T%1").arg(TSUNAMI_REMARKS_MAX_HELD));
}

QTEST_GUILESS_MAIN(TestTsunamiRemarks)
#include "test_tsunami_remarks.moc"
