/*
 * Simulates a text-translation HTTP endpoint. Each request body is parsed as a form, its sign is
 * checked against the current app id and secret, a one-second request window is applied, and then
 * a dictionary answer or a chosen fault answer is built. configure loads the default dictionary,
 * command swaps credentials, dictionary, rate and fault at run time, and handle reads that state
 * on every request. Every request, refused or not, is logged and emitted as one JSON line.
 */
#include "translation_service.h"

#include "output.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#ifndef LUMARIS_FEEDSIM_DATA_DIR
#define LUMARIS_FEEDSIM_DATA_DIR ""
#endif

namespace lumaris::feedsim {

namespace {

const QString kPath = QStringLiteral("/api/trans/vip/translate");
// Dictionary files larger than 16 MiB are refused before they are read.
constexpr qint64 kMaxDictionaryBytes = 16 * 1024 * 1024;
// Size of the padding in the "huge" fault answer, making that body just over 1 MiB.
constexpr qint64 kHugeAnswerBytes = 1024 * 1024;

QByteArray json(const QJsonObject& obj) {
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

QByteArray error_answer(const QString& code, const QString& msg) {
    return json({{QStringLiteral("error_code"), code}, {QStringLiteral("error_msg"), msg}});
}

// Form values as a browser sends them: '+' is a blank, the rest percent-encoded.
QString form_value(const QByteArray& body, const QByteArray& name) {
    // The first pair with a matching name wins; a missing name yields an empty string.
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq >= 0 && pair.left(eq) == name) {
            QByteArray v = pair.mid(eq + 1);
            // The '+' is replaced before percent-decoding, so "a+b%2Bc" decodes to "a b+c" with
            // the encoded plus kept.
            v.replace('+', ' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(v));
        }
    }
    return {};
}

}  // namespace

TranslationService::TranslationService(QObject* parent)
    : HttpService(QStringLiteral("translation"), {kPath}, parent) {
    // Started here, so the "ms" in each report and the rate window count from construction.
    clock_.start();
}

bool TranslationService::configure(const ServiceOptions& options, QString* error) {
    // Sets the base options before the dictionary load decides the result.
    HttpService::configure(options, error);
    return load_dictionary(
        feedsim_share_dir(QStringLiteral(LUMARIS_FEEDSIM_DATA_DIR), QStringLiteral("data")) +
            QStringLiteral("/translation_dictionary.json"),
        error);
}

// On any failure the previous dictionary stays in place; it is replaced only once the whole file
// has been read.
bool TranslationService::load_dictionary(const QString& file, QString* error) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxDictionaryBytes) {
        *error = QStringLiteral("cannot read dictionary %1").arg(file);
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject()) {
        *error = QStringLiteral("dictionary %1 is not a JSON object").arg(file);
        return false;
    }
    const QJsonObject obj = doc.object();
    QHash<QString, QString> d;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // Values that are not strings become empty strings, which then answer their line with an
        // empty translation.
        d.insert(it.key(), it.value().toString());
    }
    dictionary_ = std::move(d);
    return true;
}

bool TranslationService::command(const QString& rest, QString* answer) {
    // Words are split on single blanks, so an app id or key cannot contain a blank; only the verb
    // is case-folded, and fault names must match exactly.
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = words.value(0).toLower();
    if (verb == QLatin1String("credentials") && words.size() == 3) {
        app_id_ = words.at(1);
        secret_ = words.at(2);
        *answer = QStringLiteral("credentials");
        return true;
    }
    if (verb == QLatin1String("dictionary") && words.size() == 2) {
        QString error;
        if (!load_dictionary(words.at(1), &error)) {
            *answer = QStringLiteral("dictionary ") + error;
            return false;
        }
        *answer = QStringLiteral("dictionary entries=%1").arg(dictionary_.size());
        return true;
    }
    if (verb == QLatin1String("rate") && words.size() == 2) {
        bool ok = false;
        const double r = words.at(1).toDouble(&ok);
        if (!ok || r < 0) {
            *answer = QStringLiteral("rate needs a number >= 0");
            return false;
        }
        rate_ = r;
        // The window is emptied so requests counted under the old rate do not count against the
        // new one.
        recent_.clear();
        *answer = QStringLiteral("rate %1").arg(r);
        return true;
    }
    static const QStringList kFaults = {
        QStringLiteral("none"),     QStringLiteral("error"), QStringLiteral("empty"),
        QStringLiteral("mistyped"), QStringLiteral("nodst"), QStringLiteral("huge"),
        QStringLiteral("notjson"),  QStringLiteral("cut"),   QStringLiteral("stall"),
        QStringLiteral("status"),   QStringLiteral("echo")};
    if (verb == QLatin1String("fault") && kFaults.contains(words.value(1))) {
        // "none" stores an empty fault, which handle treats as no fault.
        fault_ = words.value(1) == QLatin1String("none") ? QString() : words.value(1);
        // Empty when no third word is given; "error" then falls back to its default code and
        // "status" to 500.
        fault_arg_ = words.value(2);
        *answer =
            QStringLiteral("fault %1").arg(fault_.isEmpty() ? QStringLiteral("none") : fault_);
        return true;
    }
    *answer = QStringLiteral(
        "usage: translation credentials APPID KEY | dictionary FILE | rate N | fault "
        "none|error [CODE]|empty|mistyped|nodst|huge|notjson|cut|stall|status CODE|echo");
    return false;
}

QByteArray TranslationService::answer_json(const QString& q, const QString& from,
                                           const QString& to) const {
    QJsonArray results;
    // Splitting keeps empty parts, so an empty q still gives one entry, answered "译:" unless the
    // dictionary has an empty key.
    for (const QString& line : q.split(QLatin1Char('\n'))) {
        // Lookup uses the trimmed line, but src and the fallback keep the line as sent.
        const QString dst = dictionary_.value(line.trimmed(), QStringLiteral("译:") + line);
        results.append(QJsonObject{{QStringLiteral("src"), line}, {QStringLiteral("dst"), dst}});
    }
    return json({{QStringLiteral("from"), from},
                 {QStringLiteral("to"), to},
                 {QStringLiteral("trans_result"), results}});
}

HttpService::Response TranslationService::handle(const Request& request) {
    Response r;
    const QString q = form_value(request.body, "q");
    const QString from = form_value(request.body, "from");
    const QString to = form_value(request.body, "to");
    const QString appid = form_value(request.body, "appid");
    const QString salt = form_value(request.body, "salt");
    const QString sign = form_value(request.body, "sign");
    // The expected sign is the lowercase hex MD5 of appid, q, salt and secret joined in that
    // order, so a sign in uppercase hex does not match.
    const QString expected = QString::fromLatin1(
        QCryptographicHash::hash((appid + q + salt + secret_).toUtf8(), QCryptographicHash::Md5)
            .toHex());
    const bool sign_ok = request.method == "POST" && appid == app_id_ && sign == expected;

    const qint64 now = clock_.elapsed();
    bool over_rate = false;
    // Every request is counted, including refused ones and ones over the limit. With rate 2 and
    // requests at 0, 300, 600 and 1000 ms, the third and fourth are over: at 1000 only the 0 ms
    // entry has aged out, leaving 300 and 600.
    if (rate_ > 0) {
        // Entries exactly 1000 ms old are dropped, so the window covers the last 999 ms.
        while (!recent_.isEmpty() && recent_.first() <= now - 1000) {
            recent_.removeFirst();
        }
        over_rate = recent_.size() + 1 > rate_;
        recent_.append(now);
    }

    QString outcome = QStringLiteral("ok");
    // Checks go method, then sign, then rate; a fault is only served to a request that passed all
    // three.
    if (request.method != "POST") {
        r.status = 405;
        r.body = error_answer(QStringLiteral("405"), QStringLiteral("POST only"));
        outcome = QStringLiteral("405");
    } else if (!sign_ok) {
        r.body = error_answer(QStringLiteral("54001"), QStringLiteral("Invalid Sign"));
        outcome = QStringLiteral("54001");
    } else if (over_rate) {
        r.body = error_answer(QStringLiteral("54003"), QStringLiteral("Invalid Access Limit"));
        outcome = QStringLiteral("54003");
    } else if (fault_.isEmpty() || fault_ == QLatin1String("cut") ||
               fault_ == QLatin1String("stall")) {
        r.body = answer_json(q, from, to);
        if (fault_ == QLatin1String("cut")) {
            // The body is the correct answer but delivery breaks at half its size, e.g. after 40
            // of 80 bytes.
            r.cut_after = r.body.size() / 2;
        } else if (fault_ == QLatin1String("stall")) {
            r.stall_after = r.body.size() / 2;
        }
        // The report names the cut or stall fault instead of "ok".
        outcome = fault_.isEmpty() ? outcome : fault_;
    } else {
        outcome = fault_;
        if (fault_ == QLatin1String("error")) {
            // Without a code argument the simulated error uses 52001.
            const QString code = fault_arg_.isEmpty() ? QStringLiteral("52001") : fault_arg_;
            r.body = error_answer(code, QStringLiteral("simulated error"));
        } else if (fault_ == QLatin1String("empty")) {
            r.body = json({{QStringLiteral("trans_result"), QJsonArray()}});
        } else if (fault_ == QLatin1String("mistyped")) {
            // trans_result is a string here instead of an array of objects.
            r.body = json({{QStringLiteral("trans_result"), QStringLiteral("东京湾")}});
        } else if (fault_ == QLatin1String("nodst")) {
            // The one entry has src but no dst.
            r.body = json({{QStringLiteral("trans_result"),
                            QJsonArray{QJsonObject{{QStringLiteral("src"), q}}}}});
        } else if (fault_ == QLatin1String("huge")) {
            const QByteArray pad(kHugeAnswerBytes, 'x');
            r.body = "{\"trans_result\":[{\"src\":\"x\",\"dst\":\"" + pad + "\"}]}";
        } else if (fault_ == QLatin1String("notjson")) {
            r.content_type = "text/html";
            r.body = "<html><body>502 Bad Gateway</body></html>";
        } else if (fault_ == QLatin1String("status")) {
            // Only codes of 400 and above are used; "status 302" or a non-number gives 500.
            r.status = fault_arg_.toInt() >= 400 ? fault_arg_.toInt() : 500;
            r.body = error_answer(QString::number(r.status), QStringLiteral("status"));
        } else if (fault_ == QLatin1String("echo")) {
            r.body = json({{QStringLiteral("trans_result"),
                            QJsonArray{QJsonObject{{QStringLiteral("src"), q},
                                                   {QStringLiteral("dst"), q}}}}});
        }
    }
    // Keys sort alphabetically: the text comes last, so a long one cut in the event line
    // leaves the rest readable.
    const QJsonObject report{
        {QStringLiteral("text"), q},         {QStringLiteral("from"), from},
        {QStringLiteral("target"), to},      {QStringLiteral("sign_ok"), sign_ok},
        {QStringLiteral("answer"), outcome}, {QStringLiteral("ms"), now}};
    const QString line = QString::fromUtf8(json(report));
    // printable is applied to the logged copy only; the emitted line is passed on unchanged.
    log_event(QStringLiteral("%1: request %2").arg(endpoint(kPath), printable(line)));
    Q_EMIT text_received(endpoint(kPath), line);
    return r;
}

}  // namespace lumaris::feedsim
