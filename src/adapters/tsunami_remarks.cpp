/*
 * Extracts the remarks text from a tsunami bulletin's HTML page and keeps records in order while
 * they wait for it. attach_tsunami_remarks copies cached remarks into a record, or else stores the
 * page address under REMARKS_URL_KEY. The sequencer holds records carrying that key, asks the
 * fetcher for their remarks, and releases records strictly in submission order. The fetcher merges
 * requests for the same address, limits parallel downloads and their size, redirects and time,
 * parses pages on the thread pool, and stores every outcome in the process-wide cache. Page text
 * comes from gumbo when it is available and the page is within limits, otherwise from a plain tag
 * scanner.
 */
#include "adapters/tsunami_remarks.h"

#include "base/logger.h"
#include "config/source_catalog.h"

#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#ifdef LUMARIS_HAVE_GUMBO
#include <gumbo.h>
#endif

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <utility>

namespace lumaris {

namespace {

#ifdef LUMARIS_HAVE_GUMBO
// Pages with more tags, or elements nested deeper, than this are read without the HTML
// parser: its time grows with the square of the nesting, and its teardown recurses.
constexpr qsizetype kMaxTagsForParser = 20000;
constexpr int kMaxDepthForParser = 400;

// Elements that never take a closing tag are matched without regard to case, so they do not raise
// the depth estimate.
bool is_void_element(QByteArrayView name) {
    static const char* const names[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                        "input", "link", "meta", "param", "source", "track", "wbr"};
    for (const char* n : names) {
        if (name.compare(QByteArrayView(n), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// An upper bound of the element nesting: opening tags that are not void or self-closed, less
// closing tags.
int nesting_estimate(const QByteArray& html) {
    int depth = 0;
    int deepest = 0;
    const qsizetype n = html.size();
    qsizetype next_gt = 0;  // the first '>' at or after the current tag's name
    for (qsizetype i = html.indexOf('<'); i >= 0 && i + 1 < n; i = html.indexOf('<', i + 1)) {
        const char next = html.at(i + 1);
        // A closing tag lowers the depth, with a floor of zero so that stray closers cannot push
        // it negative.
        if (next == '/') {
            depth = std::max(0, depth - 1);
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(next))) {
            continue;  // comments, doctype, a lone "<"
        }
        qsizetype end = i + 1;
        while (end < n && std::isalnum(static_cast<unsigned char>(html.at(end)))) {
            ++end;
        }
        // The '>' position is cached and searched again only after the current tag name runs past
        // it, so the whole scan finds each '>' in one forward pass.
        if (next_gt >= 0 && next_gt < end) {
            next_gt = html.indexOf('>', end);  // -1 once there is none left: never searched again
        }
        // A tag counts as self-closed when the character before its '>' is '/'. For example, the
        // unclosed "<div><br/><p>" goes div to depth 1, skips the void br, and p to depth 2, so it
        // returns 2.
        const bool self_closed = next_gt > 0 && html.at(next_gt - 1) == '/';
        if (!self_closed && !is_void_element(QByteArrayView(html).sliced(i + 1, end - i - 1))) {
            deepest = std::max(deepest, ++depth);
        }
    }
    return deepest;
}

// The whole subtree of a script, style or noscript element is skipped, because its children are
// never pushed.
bool skipped_element(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) {
        return false;
    }
    const GumboTag tag = node->v.element.tag;
    return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT;
}

#endif

// Blank pieces are dropped, so lines holds only non-empty trimmed text.
void append_trimmed(QStringList& lines, const QString& text) {
    const QString t = text.trimmed();
    if (!t.isEmpty()) {
        lines << t;
    }
}

// Text between tags, for pages too big for the parser: comments, scripts and styles left
// out, the five common entities decoded.
QStringList text_without_parser(const QString& html) {
    QStringList lines;
    qsizetype i = 0;
    const qsizetype n = html.size();
    // "&amp;" is replaced last, so "&amp;lt;" becomes "&lt;" rather than "<".
    auto decode = [](QString s) {
        s.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
        s.replace(QLatin1String("&lt;"), QLatin1String("<"));
        s.replace(QLatin1String("&gt;"), QLatin1String(">"));
        s.replace(QLatin1String("&quot;"), QLatin1String("\""));
        s.replace(QLatin1String("&amp;"), QLatin1String("&"));
        return s;
    };
    while (i < n) {
        const qsizetype lt = html.indexOf(QLatin1Char('<'), i);
        const qsizetype end_text = lt < 0 ? n : lt;
        if (end_text > i) {
            append_trimmed(lines, decode(html.mid(i, end_text - i)));
        }
        if (lt < 0) {
            break;
        }
        // A comment is skipped through its "-->", or to the end of the input if it is never
        // closed.
        if (html.mid(lt, 4) == QLatin1String("<!--")) {
            const qsizetype close = html.indexOf(QLatin1String("-->"), lt + 4);
            i = close < 0 ? n : close + 3;
            continue;
        }
        const qsizetype gt = html.indexOf(QLatin1Char('>'), lt + 1);
        // A tag without a closing '>' ends the scan; any text after it is not returned.
        if (gt < 0) {
            break;
        }
        const QString tag = html.mid(lt + 1, gt - lt - 1).trimmed().toLower();
        i = gt + 1;
        // The name must end at a character that is not a letter or digit, so "<script src=...>"
        // matches and "<scripts>" does not. The scan then jumps to the matching "</script" or
        // "</style", so their contents are never collected; without such a closer, the rest of the
        // page is skipped.
        for (const QLatin1String raw : {QLatin1String("script"), QLatin1String("style")}) {
            if (tag.startsWith(raw) &&
                (tag.size() == raw.size() || !tag.at(raw.size()).isLetterOrNumber())) {
                const qsizetype close =
                    html.indexOf(QLatin1String("</") + raw, i, Qt::CaseInsensitive);
                i = close < 0 ? n : close;
            }
        }
    }
    return lines;
}

}  // namespace

QStringList html_text_nodes(const QByteArray& utf8) {
#ifndef LUMARIS_HAVE_GUMBO
    return text_without_parser(QString::fromUtf8(utf8));
#else
    // Every '<' counts, including any inside text, as an upper bound on the number of tags.
    if (utf8.count('<') > kMaxTagsForParser || nesting_estimate(utf8) > kMaxDepthForParser) {
        return text_without_parser(QString::fromUtf8(utf8));
    }
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(),
                                                   static_cast<size_t>(utf8.size()));
    if (output == nullptr) {
        return {};
    }
    QStringList lines;
    // Depth first in document order without recursion: children pushed last to first.
    std::vector<const GumboNode*> stack{output->document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
                append_trimmed(lines, QString::fromUtf8(node->v.text.text));
                break;
            case GUMBO_NODE_DOCUMENT:
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                if (skipped_element(node)) {
                    break;
                }
                const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT
                                                  ? node->v.document.children
                                                  : node->v.element.children;
                // Children are pushed last to first, so the first child is popped next and
                // document order is kept.
                for (unsigned int k = children.length; k > 0; --k) {
                    stack.push_back(static_cast<const GumboNode*>(children.data[k - 1]));
                }
                break;
            }
            default:
                break;
        }
    }
    // The parse tree is freed only after the walk; lines keeps its own QString copies of the text.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return lines;
#endif
}

// Markers are tried in order, the "|| " forms before the bare ones, with ASCII and full-width
// colons. For example, "x\n备注: A\nB\n注：C" becomes "A\nB\n注：C", then "A。B。注：C", then is cut at the
// note marker to give "A。B。". Without any marker, the whole text is used with its whitespace
// collapsed.
QString tsunami_remarks_from_lines(const QStringList& lines) {
    static const QRegularExpression line_breaks(QStringLiteral("[\\r\\n]+"));
    static const QRegularExpression white(QStringLiteral("\\s+"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    const QString text = lines.join(QLatin1Char('\n'));
    QString remarks;
    bool marked = false;
    for (const QString& marker : {QStringLiteral("|| 备注:"), QStringLiteral("备注:"),
                                  QStringLiteral("|| 备注："), QStringLiteral("备注：")}) {
        const qsizetype at = text.indexOf(marker);
        if (at >= 0) {
            remarks = text.mid(at + marker.size()).trimmed();
            remarks.replace(line_breaks, QStringLiteral("。"));
            remarks.replace(white, QStringLiteral(" "));
            remarks = remarks.trimmed();
            marked = true;
            break;
        }
    }
    if (!marked) {
        remarks = text;
        remarks.replace(white, QStringLiteral(" "));
    }
    qsizetype note = remarks.indexOf(QStringLiteral("注："));
    if (note < 0) {
        note = remarks.indexOf(QStringLiteral("注:"));
    }
    if (note >= 0) {
        remarks.truncate(note);
    }
    return remarks.trimmed();
}

QString tsunami_remarks_from_body(const QByteArray& body, bool* not_utf8) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // Bytes that are not valid UTF-8 are replaced and reported through hasError; re-encoding the
    // text then gives the parser valid UTF-8.
    const QString text = decoder(body);
    if (not_utf8 != nullptr) {
        *not_utf8 = decoder.hasError();
    }
    return tsunami_remarks_from_lines(html_text_nodes(text.toUtf8()));
}

// Accepts only absolute http or https addresses that have a host; surrounding whitespace is
// ignored and the scheme is compared without regard to case.
std::optional<QUrl> tsunami_remarks_address(const QString& html_url) {
    const QString trimmed = html_url.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    const QUrl url(trimmed);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return std::nullopt;
    }
    return url;
}

QString remarks_address_for_log(const QString& address) {
    return url_for_log(address).left(60);
}

// ---------------------------------------------------------------- cache

TsunamiRemarksCache& TsunamiRemarksCache::instance() {
    // One cache is shared by the whole process and is created on first use; every member function
    // takes mutex_.
    static TsunamiRemarksCache cache;
    return cache;
}

// Entries for failed fetches expire after kFailureSeconds, while successful ones stay until
// evicted. A hit can still be an empty string, either for a page without remarks or for a failure
// that has not yet expired.
std::optional<QString> TsunamiRemarksCache::find(const QString& address) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.constFind(address);
    if (it == entries_.constEnd()) {
        return std::nullopt;
    }
    if (!it->fetched &&
        QDateTime::currentDateTimeUtc() > it->at.addSecs(TsunamiRemarksCache::kFailureSeconds)) {
        return std::nullopt;
    }
    return it->remarks;
}

void TsunamiRemarksCache::remember(const QString& address, const QString& remarks, bool fetched) {
    std::lock_guard lock(mutex_);
    // order_ records only the first insertion, so remembering an address again refreshes its text
    // and time but not its place. Eviction removes the oldest first-inserted addresses until no
    // more than kMaxEntries remain.
    if (!entries_.contains(address)) {
        order_.push_back(address);
    }
    entries_.insert(address, Entry{remarks, fetched, QDateTime::currentDateTimeUtc()});
    while (static_cast<int>(order_.size()) > kMaxEntries) {
        entries_.remove(order_.front());
        order_.pop_front();
    }
}

void TsunamiRemarksCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
}

int TsunamiRemarksCache::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(entries_.size());
}

// An empty cached result sets neither the remarks nor the key, so the sequencer releases the
// record without waiting. A cache miss sets only the key.
void attach_tsunami_remarks(EventRecord& record, const QString& html_url, const QString& tag) {
    const QString trimmed = html_url.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    const std::optional<QUrl> address = tsunami_remarks_address(trimmed);
    if (!address) {
        get_logger().debug(QStringLiteral("%1 htmlUrl 不是 http/https 地址，不拉取备注: %2")
                               .arg(tag, remarks_address_for_log(trimmed)));
        return;
    }
    // The fully encoded form is the key under which the cache, the fetcher and the sequencer all
    // look up this address.
    const QString key = address->toString(QUrl::FullyEncoded);
    if (const std::optional<QString> known = TsunamiRemarksCache::instance().find(key)) {
        if (!known->isEmpty()) {
            record.set(QStringLiteral("tsunami_remarks"), *known);
        }
        return;
    }
    record.set(REMARKS_URL_KEY, key);
}

// ---------------------------------------------------------------- fetcher

TsunamiRemarksFetcher::TsunamiRemarksFetcher(QObject* parent)
    : TsunamiRemarksFetcher(Limits{}, parent) {}

TsunamiRemarksFetcher::TsunamiRemarksFetcher(Limits limits, QObject* parent)
    : QObject(parent), limits_(limits), network_(new QNetworkAccessManager(this)) {}

TsunamiRemarksFetcher::~TsunamiRemarksFetcher() = default;

int TsunamiRemarksFetcher::pending() const {
    return static_cast<int>(requests_.size());
}

// A cache hit is answered through a queued call, so done always runs from the event loop. A second
// request for an address already pending joins its waiting list, so the page is downloaded once.
void TsunamiRemarksFetcher::fetch(const QString& address, const QString& tag, Done done) {
    if (const std::optional<QString> known = TsunamiRemarksCache::instance().find(address)) {
        QMetaObject::invokeMethod(
            this, [done = std::move(done), remarks = *known] { done(remarks); },
            Qt::QueuedConnection);
        return;
    }
    const auto it = requests_.find(address);
    if (it != requests_.end()) {
        it->waiting.push_back(std::move(done));
        return;
    }
    Request request{address, tag, {}};
    request.waiting.push_back(std::move(done));
    requests_.insert(address, std::move(request));
    queue_.push_back(address);
    // Started from the event loop, so `done` never runs inside this call.
    QMetaObject::invokeMethod(this, &TsunamiRemarksFetcher::start_next, Qt::QueuedConnection);
}

// Starts queued addresses until max_parallel downloads are running.
void TsunamiRemarksFetcher::start_next() {
    while (running_ < limits_.max_parallel && !queue_.empty()) {
        const QString address = queue_.front();
        queue_.pop_front();
        start(address);
    }
}

void TsunamiRemarksFetcher::start(const QString& address) {
    const QString tag = requests_.value(address).tag;
    const std::optional<QUrl> url = tsunami_remarks_address(address);
    // An unusable address fails at once without taking a running slot; finish stores that failure
    // in the cache.
    if (!url) {
        get_logger().debug(QStringLiteral("%1 拉取 htmlUrl 失败: %2..., 不是 http/https 地址")
                               .arg(tag, remarks_address_for_log(address)));
        finish(address, QString(), false);
        return;
    }
    ++running_;
    QNetworkRequest request(*url);
    request.setHeader(QNetworkRequest::UserAgentHeader, TSUNAMI_REMARKS_USER_AGENT);
    // Each redirect waits for redirectAllowed, which the redirected handler emits only for http or
    // https targets.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits_.max_redirects);
    request.setTransferTimeout(limits_.timeout_ms);
    QNetworkReply* reply = network_->get(request);

    // The handlers share body and failure. A non-empty failure means the download is already being
    // given up, and give_up keeps only the first reason.
    auto body = std::make_shared<QByteArray>();
    auto failure = std::make_shared<QString>();
    const qint64 cap = limits_.max_body_bytes;
    // Aborted from the event loop: aborting inside the reply's own signal handlers trips Qt.
    auto give_up = [reply, failure](const QString& why) {
        if (!failure->isEmpty()) {
            return;
        }
        *failure = why;
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };

    // The whole fetch, slow senders included, ends by the deadline.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [give_up, ms = limits_.timeout_ms] {
        give_up(QStringLiteral("超时 (%1 ms)").arg(ms));
    });
    deadline->start(limits_.timeout_ms);

    connect(reply, &QNetworkReply::redirected, reply, [reply, give_up](const QUrl& to) {
        const QString scheme = to.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
            Q_EMIT reply->redirectAllowed();
        } else {
            give_up(QStringLiteral("重定向到非 http/https 地址: %1").arg(scheme));
        }
    });
    // A declared Content-Length above the cap stops the download before any body is read.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, give_up, cap] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > cap) {
            give_up(QStringLiteral("页面过大 (%1 字节)").arg(length.toLongLong()));
        }
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, body, give_up, cap, failure] {
        if (!failure->isEmpty()) {
            reply->readAll();  // being aborted: nothing more is kept
            return;
        }
        // Never reads more than cap + 1 bytes in total, so going one byte over the cap is detected
        // without buffering the rest. For example, with a cap of 1000 and 990 bytes held, at most
        // 11 more are read.
        body->append(reply->read(cap + 1 - body->size()));
        if (body->size() > cap) {
            give_up(QStringLiteral("页面超过 %1 字节").arg(cap));
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, address, tag, body, failure, cap] {
        reply->deleteLater();
        // The slot is freed first, so every path below may start another download.
        --running_;
        if (failure->isEmpty() && reply->error() == QNetworkReply::NoError) {
            body->append(reply->read(cap + 1 - body->size()));
            if (body->size() > cap) {
                *failure = QStringLiteral("页面超过 %1 字节").arg(cap);
            }
        }
        if (failure->isEmpty() && reply->error() != QNetworkReply::NoError) {
            *failure = reply->errorString();
        }
        // Reads 0 when the reply carries no HTTP status, and that also counts as a failure.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Anything but a page (a redirect chain cut at its limit, an interim answer) is none.
        if (failure->isEmpty() && (status < 200 || status >= 300)) {
            *failure = QStringLiteral("没有取得页面 (HTTP %1)").arg(status);
        }
        if (!failure->isEmpty()) {
            get_logger().debug(QStringLiteral("%1 拉取 htmlUrl 失败: %2..., %3")
                                   .arg(tag, remarks_address_for_log(address), *failure));
            // A failure is cached with fetched set to false, so the address is fetched again only
            // after kFailureSeconds.
            finish(address, QString(), false);
            start_next();
            return;
        }
        // Pages are parsed on the pool: a big page never holds up this thread's frames.
        struct Parsed {
            QString remarks;
            bool not_utf8 = false;
            QString error;
        };
        auto* watcher = new QFutureWatcher<Parsed>(this);
        connect(watcher, &QFutureWatcher<Parsed>::finished, this, [this, watcher, address, tag] {
            const Parsed parsed = watcher->result();
            watcher->deleteLater();
            if (!parsed.error.isEmpty()) {
                get_logger().debug(QStringLiteral("%1 解析 HTML 失败: %2").arg(tag, parsed.error));
            } else if (parsed.not_utf8) {
                get_logger().debug(
                    QStringLiteral("%1 备注页不是有效的 UTF-8，已替换无法解码的字节: %2")
                        .arg(tag, remarks_address_for_log(address)));
            }
            // A parse error counts as a failed fetch; a successful parse is cached even when its
            // remarks are empty.
            finish(address, parsed.remarks, parsed.error.isEmpty());
        });
        // The shared body keeps the bytes alive on the worker thread after the reply is deleted.
        watcher->setFuture(QtConcurrent::run([body] {
            Parsed p;
            try {
                p.remarks = tsunami_remarks_from_body(*body, &p.not_utf8);
            } catch (const std::exception& e) {
                p.error = QString::fromUtf8(e.what());
            }
            return p;
        }));
        // Parsing does not hold a download slot, so the next download can start right away.
        start_next();
    });
}

// The cache is updated before the callbacks run, so any lookup they make already sees the result.
// take removes the request, so a later fetch for this address starts fresh; callbacks run in the
// order they were added.
void TsunamiRemarksFetcher::finish(const QString& address, const QString& remarks, bool fetched) {
    TsunamiRemarksCache::instance().remember(address, remarks, fetched);
    const Request request = requests_.take(address);
    for (const Done& done : request.waiting) {
        done(remarks);
    }
}

// ---------------------------------------------------------------- sequencer

TsunamiRemarksSequencer::TsunamiRemarksSequencer(TsunamiRemarksFetcher& fetcher, QObject* parent)
    : QObject(parent), fetcher_(fetcher) {}

// Records still held are destroyed with the queue without being released; only their number is
// logged.
TsunamiRemarksSequencer::~TsunamiRemarksSequencer() {
    if (!queue_.empty()) {
        get_logger().debug(
            QStringLiteral("[海啸] %1 条海啸信息等待备注时连接已结束").arg(queue_.size()));
    }
}

// The address key is always removed, and the remarks are set only when they are non-empty.
void TsunamiRemarksSequencer::complete(EventRecord& record, const QString& remarks) {
    record.remove(REMARKS_URL_KEY);
    if (!remarks.isEmpty()) {
        record.set(QStringLiteral("tsunami_remarks"), remarks);
    }
}

void TsunamiRemarksSequencer::submit(EventRecord record, Release release) {
    const QString address = record.text(REMARKS_URL_KEY);
    // Records that are not tsunami messages and carry no address pass straight through.
    const bool tsunami = record.is_tsunami() || record.contains(REMARKS_URL_KEY);
    if (!tsunami) {
        release(record);
        return;
    }
    bool ready = address.isEmpty();
    if (!ready) {
        if (const std::optional<QString> known = TsunamiRemarksCache::instance().find(address)) {
            complete(record, *known);
            ready = true;
        }
    }
    // A ready record is released at once only when nothing is held ahead of it; otherwise it
    // queues behind the others to keep the order.
    if (ready && queue_.empty()) {
        complete(record, QString());
        release(record);
        return;
    }
    // The serial identifies the held entry, since queue positions shift as entries at the front
    // are released.
    const quint64 serial = next_serial_++;
    queue_.push_back(Held{std::move(record), std::move(release), ready, serial});
    if (!ready) {
        const QString tag = queue_.back().record.flag(QStringLiteral("whews"))
                                ? QStringLiteral("[WHEWS][海啸]")
                                : QStringLiteral("[Kovra][海啸]");
        fetcher_.fetch(address, tag,
                       [guard = QPointer<TsunamiRemarksSequencer>(this), serial](const QString& r) {
                           if (!guard) {
                               return;
                           }
                           for (Held& h : guard->queue_) {
                               if (h.serial == serial) {
                                   complete(h.record, r);
                                   h.ready = true;
                                   break;
                               }
                           }
                           guard->release_ready();
                       });
    }
    // Past TSUNAMI_REMARKS_MAX_HELD, the oldest entry stops waiting and gets empty remarks, so it
    // and any ready entries behind it can be released. Only the front entry is checked on each
    // submit.
    if (static_cast<int>(queue_.size()) > TSUNAMI_REMARKS_MAX_HELD) {
        Held& oldest = queue_.front();
        if (!oldest.ready) {
            get_logger().warning(
                QStringLiteral("[海啸] 等待备注的海啸信息过多，最早一条不再等待备注: event_id=%1")
                    .arg(oldest.record.event_id()));
            complete(oldest.record, QString());
            oldest.ready = true;
        }
    }
    release_ready();
}

// Releases from the front while entries are ready, so a ready entry behind a waiting one stays
// held. drained is emitted only when this call released something and left the queue empty.
void TsunamiRemarksSequencer::release_ready() {
    bool released = false;
    while (!queue_.empty() && queue_.front().ready) {
        Held h = std::move(queue_.front());
        queue_.pop_front();
        h.release(h.record);
        released = true;
    }
    if (released && queue_.empty()) {
        Q_EMIT drained();
    }
}

// Releases every held record in order, giving those still waiting empty remarks. Their later
// callbacks find no matching serial and do nothing to them.
void TsunamiRemarksSequencer::flush() {
    while (!queue_.empty()) {
        Held h = std::move(queue_.front());
        queue_.pop_front();
        if (!h.ready) {
            complete(h.record, QString());
        }
        h.release(h.record);
        if (queue_.empty()) {
            Q_EMIT drained();
        }
    }
}

}  // namespace lumaris
