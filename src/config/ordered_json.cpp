/*
 * Implements OrderedJson, a JSON value held in a variant. A hand-written parser turns UTF-8 bytes
 * into a tree, dump writes the tree back with two-space indentation, and to_qjson/from_qjson
 * convert to and from Qt's JSON types. Parsing and writing both accept the non-standard NaN,
 * Infinity and -Infinity tokens, so such doubles survive a round trip. Integers stay apart from
 * doubles: the parser yields Int for numerals without a fraction or exponent that fit in 64 bits.
 * format_real always writes a dot, an exponent or a named token, so a double reads back as a
 * double.
 */
#include "config/ordered_json.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringDecoder>

#include <charconv>
#include <cmath>
#include <limits>

namespace lumaris {

QString OrderedJson::type_name() const {
    // Gives each Type a short lowercase name ("str", "list", "dict"); the return after the switch
    // only covers a value outside the enum.
    switch (type()) {
        case Type::Null:
            return QStringLiteral("null");
        case Type::Bool:
            return QStringLiteral("bool");
        case Type::Int:
            return QStringLiteral("int");
        case Type::Double:
            return QStringLiteral("float");
        case Type::String:
            return QStringLiteral("str");
        case Type::Array:
            return QStringLiteral("list");
        case Type::Object:
            return QStringLiteral("dict");
    }
    return QString();
}

// Converts instead of failing. A double is truncated toward zero (-2.7 gives -2), and NaN gives 0.
// Magnitudes from 9.2e18 up saturate at the qint64 limits, so the cast never overflows. A bool
// gives 0 or 1; strings, arrays, objects and null give 0.
qint64 OrderedJson::as_int() const {
    if (is_int()) {
        return std::get<qint64>(value_);
    }
    if (is_double()) {
        const double d = std::get<double>(value_);
        if (std::isnan(d)) {
            return 0;
        }
        if (d >= 9.2e18) {
            return std::numeric_limits<qint64>::max();
        }
        if (d <= -9.2e18) {
            return std::numeric_limits<qint64>::min();
        }
        return static_cast<qint64>(d);
    }
    if (is_bool()) {
        return as_bool() ? 1 : 0;
    }
    return 0;
}

// Int widens to double (exact only up to 2^53), bool gives 0.0 or 1.0, and every other type gives
// 0.0.
double OrderedJson::as_double() const {
    if (is_double()) {
        return std::get<double>(value_);
    }
    if (is_int()) {
        return static_cast<double>(std::get<qint64>(value_));
    }
    if (is_bool()) {
        return as_bool() ? 1.0 : 0.0;
    }
    return 0.0;
}

const OrderedJson::Array& OrderedJson::as_array() const {
    // A shared static empty container is returned for any other type, so callers can iterate a
    // value without checking its type; the reference stays valid for the life of the process.
    static const Array empty;
    return is_array() ? std::get<Array>(value_) : empty;
}

const OrderedJson::Object& OrderedJson::as_object() const {
    static const Object empty;
    return is_object() ? std::get<Object>(value_) : empty;
}

OrderedJson::Array& OrderedJson::array_ref() {
    // Unlike as_array, this replaces any non-array value, so calling it on a string discards the
    // string and leaves an empty array.
    if (!is_array()) {
        value_ = Array{};
    }
    return std::get<Array>(value_);
}

OrderedJson::Object& OrderedJson::object_ref() {
    if (!is_object()) {
        value_ = Object{};
    }
    return std::get<Object>(value_);
}

// Returns nullptr both for a missing key and for a value that is not an object, so callers need
// only one null check.
const OrderedJson* OrderedJson::find(const QString& key) const {
    return is_object() ? std::get<Object>(value_).find(key) : nullptr;
}

OrderedJson* OrderedJson::find(const QString& key) {
    return is_object() ? std::get<Object>(value_).find(key) : nullptr;
}

// ---------------------------------------------------------------- parsing

namespace {

// Recursive-descent parser over a QString it does not own, reading UTF-16 code units at pos_. Each
// production returns nullopt on failure, and the first failure's message and position are what run
// reports.
class Parser {
public:
    Parser(const QString& text, int max_depth) : s_(text), max_depth_(max_depth) {}

    std::optional<OrderedJson> run(QString* error) {
        skip_ws();
        std::optional<OrderedJson> v = value(0);
        if (v) {
            skip_ws();
            if (pos_ != s_.size()) {
                fail(QStringLiteral("Extra data"));
                v.reset();
            }
        }
        if (!v && error != nullptr) {
            *error = QStringLiteral("%1: line %2 column %3 (char %4)")
                         .arg(error_.isEmpty() ? QStringLiteral("Invalid JSON") : error_)
                         .arg(line_at(err_pos_))
                         .arg(column_at(err_pos_))
                         .arg(err_pos_);
        }
        return v;
    }

private:
    // Later calls are ignored, so the position stays where the first problem was found.
    void fail(const QString& msg) {
        if (error_.isEmpty()) {
            error_ = msg;
            err_pos_ = pos_;
        }
    }
    int line_at(qsizetype p) const {
        int line = 1;
        for (qsizetype i = 0; i < p && i < s_.size(); ++i) {
            if (s_[i] == QLatin1Char('\n')) {
                ++line;
            }
        }
        return line;
    }
    qsizetype column_at(qsizetype p) const {
        // Counts from the last newline before p, so the first character of a line is column 1.
        const qsizetype nl = p > 0 ? s_.lastIndexOf(QLatin1Char('\n'), p - 1) : -1;
        return p - nl;
    }
    void skip_ws() {
        while (pos_ < s_.size()) {
            const char16_t c = s_[pos_].unicode();
            // Only the four JSON whitespace characters are skipped; any other character, a form
            // feed included, ends the skip and is then reported as unexpected.
            if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }
    // A remainder shorter than the word simply does not match, so reading past the end is
    // impossible.
    bool starts_with(QStringView word) const { return QStringView(s_).mid(pos_).startsWith(word); }

    std::optional<OrderedJson> value(int depth) {
        // Every value counts toward the depth, scalars included: with max_depth 2, "[[1]]" parses
        // because 1 sits at depth 2, but "[[[1]]]" fails.
        if (depth > max_depth_) {
            fail(QStringLiteral("Nesting too deep"));
            return std::nullopt;
        }
        if (pos_ >= s_.size()) {
            fail(QStringLiteral("Expecting value"));
            return std::nullopt;
        }
        const char16_t c = s_[pos_].unicode();
        if (c == u'{') {
            return object(depth);
        }
        if (c == u'[') {
            return array(depth);
        }
        if (c == u'"') {
            std::optional<QString> str = string();
            if (!str) {
                return std::nullopt;
            }
            return OrderedJson(*str);
        }
        // Keywords are matched by prefix only, so "trueX" yields true and leaves X to fail later
        // as extra data or as a missing delimiter.
        if (starts_with(u"true")) {
            pos_ += 4;
            return OrderedJson(true);
        }
        if (starts_with(u"false")) {
            pos_ += 5;
            return OrderedJson(false);
        }
        if (starts_with(u"null")) {
            pos_ += 4;
            return OrderedJson();
        }
        // Accepted to mirror what format_real writes. "-Infinity" is tested before the numeric
        // branch, where a '-' followed by a letter would fail with Expecting value.
        if (starts_with(u"NaN")) {
            pos_ += 3;
            return OrderedJson(std::numeric_limits<double>::quiet_NaN());
        }
        if (starts_with(u"Infinity")) {
            pos_ += 8;
            return OrderedJson(std::numeric_limits<double>::infinity());
        }
        if (starts_with(u"-Infinity")) {
            pos_ += 9;
            return OrderedJson(-std::numeric_limits<double>::infinity());
        }
        if (c == u'-' || (c >= u'0' && c <= u'9')) {
            return number();
        }
        fail(QStringLiteral("Expecting value"));
        return std::nullopt;
    }

    bool is_digit(qsizetype p) const {
        return p < s_.size() && s_[p].unicode() >= u'0' && s_[p].unicode() <= u'9';
    }

    std::optional<OrderedJson> number() {
        const qsizetype start = pos_;
        if (s_[pos_] == QLatin1Char('-')) {
            ++pos_;
        }
        if (!is_digit(pos_)) {
            fail(QStringLiteral("Expecting value"));
            return std::nullopt;
        }
        // A leading zero ends the integer part: "012" yields 0 and leaves "12" to fail as extra
        // data or a missing delimiter.
        if (s_[pos_] == QLatin1Char('0')) {
            ++pos_;
        } else {
            while (is_digit(pos_)) {
                ++pos_;
            }
        }
        bool real = false;
        // A dot or exponent is consumed only when digits follow, so "1." and "1e" stop before the
        // dot or e, which the caller then rejects.
        if (pos_ < s_.size() && s_[pos_] == QLatin1Char('.') && is_digit(pos_ + 1)) {
            real = true;
            ++pos_;
            while (is_digit(pos_)) {
                ++pos_;
            }
        }
        if (pos_ < s_.size() && (s_[pos_] == QLatin1Char('e') || s_[pos_] == QLatin1Char('E'))) {
            qsizetype p = pos_ + 1;
            if (p < s_.size() && (s_[p] == QLatin1Char('+') || s_[p] == QLatin1Char('-'))) {
                ++p;
            }
            if (is_digit(p)) {
                real = true;
                pos_ = p;
                while (is_digit(pos_)) {
                    ++pos_;
                }
            }
        }
        // The consumed characters are ASCII digits, signs, dots and e, so the Latin-1 conversion
        // loses nothing.
        const QByteArray text = QStringView(s_).mid(start, pos_ - start).toLatin1();
        if (!real) {
            // With no fraction or exponent the numeral becomes an Int when it fits in qint64;
            // "99999999999999999999" overflows and is reparsed below as the double 1e20.
            qint64 i = 0;
            const auto res = std::from_chars(text.constData(), text.constData() + text.size(), i);
            if (res.ec == std::errc()) {
                return OrderedJson(i);
            }
            // Beyond 64 bits: keep the magnitude as a real.
        }
        double d = 0.0;
        const auto res = std::from_chars(text.constData(), text.constData() + text.size(), d);
        // A real too large for a double becomes an infinity with the numeral's sign, so "1e999"
        // gives Infinity and "-1e999" gives -Infinity.
        if (res.ec == std::errc::result_out_of_range) {
            d = text.startsWith('-') ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
        } else if (res.ec != std::errc()) {
            fail(QStringLiteral("Invalid number"));
            return std::nullopt;
        }
        return OrderedJson(d);
    }

    // Called with pos_ on the opening quote and returns with pos_ just past the closing one; raw
    // characters below 0x20 are rejected and must arrive escaped.
    std::optional<QString> string() {
        ++pos_;  // opening quote
        QString out;
        while (true) {
            if (pos_ >= s_.size()) {
                fail(QStringLiteral("Unterminated string starting at"));
                return std::nullopt;
            }
            const char16_t c = s_[pos_].unicode();
            if (c == u'"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) {
                fail(QStringLiteral("Invalid control character at"));
                return std::nullopt;
            }
            if (c != u'\\') {
                out.append(QChar(c));
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= s_.size()) {
                fail(QStringLiteral("Unterminated string starting at"));
                return std::nullopt;
            }
            const char16_t e = s_[pos_].unicode();
            ++pos_;
            switch (e) {
                case u'"':
                    out.append(QLatin1Char('"'));
                    break;
                case u'\\':
                    out.append(QLatin1Char('\\'));
                    break;
                case u'/':
                    out.append(QLatin1Char('/'));
                    break;
                case u'b':
                    out.append(QChar(u'\b'));
                    break;
                case u'f':
                    out.append(QChar(u'\f'));
                    break;
                case u'n':
                    out.append(QChar(u'\n'));
                    break;
                case u'r':
                    out.append(QChar(u'\r'));
                    break;
                case u't':
                    out.append(QChar(u'\t'));
                    break;
                case u'u': {
                    // Catches a string that ends inside the escape before fewer than four
                    // characters reach toUShort.
                    if (pos_ + 4 > s_.size()) {
                        fail(QStringLiteral("Invalid \\uXXXX escape"));
                        return std::nullopt;
                    }
                    bool ok = false;
                    const ushort code = QStringView(s_).mid(pos_, 4).toUShort(&ok, 16);
                    if (!ok) {
                        fail(QStringLiteral("Invalid \\uXXXX escape"));
                        return std::nullopt;
                    }
                    pos_ += 4;
                    // Each escape yields one UTF-16 code unit, so a surrogate pair written as two
                    // escapes is rebuilt unit by unit, and a lone surrogate is kept as given.
                    out.append(QChar(code));
                    break;
                }
                default:
                    fail(QStringLiteral("Invalid \\escape"));
                    return std::nullopt;
            }
        }
    }

    std::optional<OrderedJson> array(int depth) {
        ++pos_;
        OrderedJson::Array items;
        skip_ws();
        // The empty case is handled first because the loop demands a value after every comma, so
        // "[1,]" fails with Expecting value.
        if (pos_ < s_.size() && s_[pos_] == QLatin1Char(']')) {
            ++pos_;
            return OrderedJson(std::move(items));
        }
        while (true) {
            skip_ws();
            std::optional<OrderedJson> v = value(depth + 1);
            if (!v) {
                return std::nullopt;
            }
            items.push_back(std::move(*v));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == QLatin1Char(',')) {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == QLatin1Char(']')) {
                ++pos_;
                return OrderedJson(std::move(items));
            }
            fail(QStringLiteral("Expecting ',' delimiter"));
            return std::nullopt;
        }
    }

    std::optional<OrderedJson> object(int depth) {
        ++pos_;
        OrderedJson::Object members;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == QLatin1Char('}')) {
            ++pos_;
            return OrderedJson(std::move(members));
        }
        while (true) {
            skip_ws();
            // Keys must be quoted strings, so a trailing comma before } fails here.
            if (pos_ >= s_.size() || s_[pos_] != QLatin1Char('"')) {
                fail(QStringLiteral("Expecting property name enclosed in double quotes"));
                return std::nullopt;
            }
            std::optional<QString> key = string();
            if (!key) {
                return std::nullopt;
            }
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != QLatin1Char(':')) {
                fail(QStringLiteral("Expecting ':' delimiter"));
                return std::nullopt;
            }
            ++pos_;
            skip_ws();
            std::optional<OrderedJson> v = value(depth + 1);
            if (!v) {
                return std::nullopt;
            }
            members.set(*key, std::move(*v));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == QLatin1Char(',')) {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == QLatin1Char('}')) {
                ++pos_;
                return OrderedJson(std::move(members));
            }
            fail(QStringLiteral("Expecting ',' delimiter"));
            return std::nullopt;
        }
    }

    // Refers to the caller's text, so it is valid only while the QString passed to the constructor
    // lives; parse keeps its decoded text alive across the whole run.
    const QString& s_;
    int max_depth_;
    qsizetype pos_ = 0;
    QString error_;
    qsizetype err_pos_ = 0;
};

}  // namespace

std::optional<OrderedJson> OrderedJson::parse(const QByteArray& utf8, QString* error,
                                              int max_depth) {
    QByteArray bytes = utf8;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);  // editors on Windows like to add a BOM
    }
    // The whole buffer is decoded at once; any invalid UTF-8 sequence sets hasError, and the parse
    // then fails before the parser runs.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        if (error != nullptr) {
            *error = QStringLiteral("'utf-8' codec can't decode the file: invalid UTF-8");
        }
        return std::nullopt;
    }
    return Parser(text, max_depth).run(error);
}

// ---------------------------------------------------------------- writing

QByteArray format_real(double d) {
    // Writes a double in the shortest digits that read back to the same value, always with a dot,
    // an exponent or a named token, so the parser returns a double and never an Int.
    if (std::isnan(d)) {
        return QByteArrayLiteral("NaN");
    }
    if (std::isinf(d)) {
        return d > 0 ? QByteArrayLiteral("Infinity") : QByteArrayLiteral("-Infinity");
    }
    char buf[64];
    // to_chars without a precision gives the shortest round-trip digits, for example 123.0 as
    // "1.23e+02".
    const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    // "-d.ddde+XX": split sign, digits and exponent.
    std::string s = sci;
    std::string sign;
    if (!s.empty() && s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    const int exp = std::stoi(s.substr(epos + 1));
    std::string digits;
    for (char c : mant) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    // Trailing zeros are trimmed but one digit always remains, so zero stays "0".
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    // decpt is the count of digits before the decimal point: 123.0 has digits "123" and decpt 3,
    // and 0.05 has digits "5" and decpt -1.
    const int decpt = exp + 1;
    const int nd = static_cast<int>(digits.size());
    std::string out;
    // Exponent form is used below 1e-4 or from 1e16 up: 0.00001 gives "1e-05" and 1e16 gives
    // "1e+16", with the exponent padded to at least two digits.
    if (decpt <= -4 || decpt > 16) {
        out = digits.substr(0, 1);
        if (nd > 1) {
            out += "." + digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += ebuf;
    } else if (decpt <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (decpt >= nd) {
        out = digits + std::string(static_cast<std::size_t>(decpt - nd), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
              digits.substr(static_cast<std::size_t>(decpt));
    }
    return QByteArray::fromStdString(sign + out);
}

namespace {

void dump_string(const QString& s, QByteArray& out) {
    out.append('"');
    QString escaped;
    escaped.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        switch (c) {
            case u'"':
                escaped += QLatin1String("\\\"");
                break;
            case u'\\':
                escaped += QLatin1String("\\\\");
                break;
            case u'\n':
                escaped += QLatin1String("\\n");
                break;
            case u'\r':
                escaped += QLatin1String("\\r");
                break;
            case u'\t':
                escaped += QLatin1String("\\t");
                break;
            case u'\b':
                escaped += QLatin1String("\\b");
                break;
            case u'\f':
                escaped += QLatin1String("\\f");
                break;
            default: {
                const bool lone_surrogate =
                    (QChar::isHighSurrogate(c) &&
                     !(i + 1 < s.size() && s[i + 1].isLowSurrogate())) ||
                    (QChar::isLowSurrogate(c) && !(i > 0 && s[i - 1].isHighSurrogate()));
                if (c < 0x20 || lone_surrogate) {
                    escaped +=
                        QStringLiteral("\\u%1").arg(static_cast<int>(c), 4, 16, QLatin1Char('0'));
                } else {
                    escaped.append(QChar(c));
                }
            }
        }
    }
    out.append(escaped.toUtf8());
    out.append('"');
}

// Pretty-prints with two spaces per level, ",\n" between items and ": " after keys, keeping empty
// containers as [] or {}. {"a":[1]} becomes five lines indented 0, 2, 4, 2 and 0 spaces, and no
// trailing newline is added.
void dump_value(const OrderedJson& v, QByteArray& out, int level) {
    const QByteArray pad((level + 1) * 2, ' ');
    const QByteArray pad_close(level * 2, ' ');
    switch (v.type()) {
        case OrderedJson::Type::Null:
            out.append("null");
            break;
        case OrderedJson::Type::Bool:
            out.append(v.as_bool() ? "true" : "false");
            break;
        case OrderedJson::Type::Int:
            // Ints are written as plain digits, which the parser reads back as Int.
            out.append(QByteArray::number(v.as_int()));
            break;
        case OrderedJson::Type::Double:
            out.append(format_real(v.as_double()));
            break;
        case OrderedJson::Type::String:
            dump_string(v.as_string(), out);
            break;
        case OrderedJson::Type::Array: {
            const auto& a = v.as_array();
            if (a.empty()) {
                out.append("[]");
                break;
            }
            out.append("[\n");
            for (std::size_t i = 0; i < a.size(); ++i) {
                out.append(pad);
                dump_value(a[i], out, level + 1);
                out.append(i + 1 < a.size() ? ",\n" : "\n");
            }
            out.append(pad_close).append(']');
            break;
        }
        case OrderedJson::Type::Object: {
            const auto& o = v.as_object();
            if (o.empty()) {
                out.append("{}");
                break;
            }
            out.append("{\n");
            std::size_t i = 0;
            for (const auto& [key, value] : o) {
                out.append(pad);
                dump_string(key, out);
                out.append(": ");
                dump_value(value, out, level + 1);
                out.append(++i < o.size() ? ",\n" : "\n");
            }
            out.append(pad_close).append('}');
            break;
        }
    }
}

}  // namespace

QByteArray OrderedJson::dump() const {
    QByteArray out;
    dump_value(*this, out, 0);
    return out;
}

// QJsonObject keeps its keys sorted, so object member order is lost in this direction.
QJsonValue OrderedJson::to_qjson() const {
    switch (type()) {
        case Type::Null:
            return QJsonValue(QJsonValue::Null);
        case Type::Bool:
            return QJsonValue(as_bool());
        case Type::Int:
            return QJsonValue(as_int());
        case Type::Double:
            return QJsonValue(as_double());
        case Type::String:
            return QJsonValue(as_string());
        case Type::Array: {
            QJsonArray a;
            for (const auto& item : as_array()) {
                a.append(item.to_qjson());
            }
            return a;
        }
        case Type::Object: {
            QJsonObject o;
            for (const auto& [k, item] : as_object()) {
                o.insert(k, item.to_qjson());
            }
            return o;
        }
    }
    return QJsonValue();
}

OrderedJson OrderedJson::from_qjson(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return OrderedJson(value.toBool());
        case QJsonValue::Double: {
            const double d = value.toDouble();
            // Integral doubles below 9e15 in magnitude become Int, staying under 2^53 where
            // doubles are exact: 3.0 gives Int 3, while 2.5 and 1e16 stay Double.
            if (std::trunc(d) == d && std::abs(d) < 9e15) {
                return OrderedJson(static_cast<qint64>(d));
            }
            return OrderedJson(d);
        }
        case QJsonValue::String:
            return OrderedJson(value.toString());
        case QJsonValue::Array: {
            Array a;
            for (const QJsonValue& item : value.toArray()) {
                a.push_back(from_qjson(item));
            }
            return OrderedJson(std::move(a));
        }
        case QJsonValue::Object: {
            Object o;
            // Members are added in QJsonObject iteration order, which is sorted by key.
            const QJsonObject obj = value.toObject();
            for (auto it = obj.begin(); it != obj.end(); ++it) {
                o.set(it.key(), from_qjson(it.value()));
            }
            return OrderedJson(std::move(o));
        }
        // Null, Undefined and any other type all become a JSON null.
        default:
            return OrderedJson();
    }
}

}  // namespace lumaris
