#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace lumaris {

// A map that keeps insertion order; assigning an existing key keeps its place.
template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = typename std::vector<value_type>::iterator;

    bool contains(const K& key) const { return find(key) != nullptr; }
    const V* find(const K& key) const {
        for (const auto& [k, v] : items_) {
            if (k == key) {
                return &v;
            }
        }
        return nullptr;
    }
    V* find(const K& key) {
        for (auto& [k, v] : items_) {
            if (k == key) {
                return &v;
            }
        }
        return nullptr;
    }
    V value(const K& key, const V& fallback = V()) const {
        const V* v = find(key);
        return v != nullptr ? *v : fallback;
    }
    void set(const K& key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
        } else {
            items_.emplace_back(key, std::move(value));
        }
    }
    V& operator[](const K& key) {
        if (V* v = find(key)) {
            return *v;
        }
        items_.emplace_back(key, V());
        return items_.back().second;
    }
    bool remove(const K& key) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == key) {
                items_.erase(it);
                return true;
            }
        }
        return false;
    }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(items_.size());
        for (const auto& item : items_) {
            out.push_back(item.first);
        }
        return out;
    }
    void clear() { items_.clear(); }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    bool operator==(const OrderedMap& other) const = default;

private:
    std::vector<value_type> items_;
};

// JSON value that keeps the key order of objects and tells integers from reals, so a
// settings file can be read and written back in the order and form it had.
class OrderedJson {
public:
    enum class Type { Null, Bool, Int, Double, String, Array, Object };
    using Array = std::vector<OrderedJson>;
    using Object = OrderedMap<QString, OrderedJson>;

    OrderedJson() = default;
    OrderedJson(std::nullptr_t) {}
    OrderedJson(bool b) : value_(b) {}
    OrderedJson(int i) : value_(static_cast<qint64>(i)) {}
    OrderedJson(qint64 i) : value_(i) {}
    OrderedJson(double d) : value_(d) {}
    OrderedJson(const QString& s) : value_(s) {}
    OrderedJson(const char16_t* s) : value_(QString::fromUtf16(s)) {}
    OrderedJson(Array a) : value_(std::move(a)) {}
    OrderedJson(Object o) : value_(std::move(o)) {}

    static OrderedJson object() { return OrderedJson(Object{}); }

    Type type() const { return static_cast<Type>(value_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_int() const { return type() == Type::Int; }
    bool is_double() const { return type() == Type::Double; }
    bool is_number() const { return is_int() || is_double(); }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }
    QString type_name() const;

    bool as_bool() const { return is_bool() && std::get<bool>(value_); }
    qint64 as_int() const;
    double as_double() const;
    QString as_string() const { return is_string() ? std::get<QString>(value_) : QString(); }
    const Array& as_array() const;
    const Object& as_object() const;
    Array& array_ref();
    Object& object_ref();  // turns a non-object into an empty object first

    // Object helpers; lookups on a non-object find nothing.
    bool contains(const QString& key) const { return find(key) != nullptr; }
    const OrderedJson* find(const QString& key) const;
    OrderedJson* find(const QString& key);
    void set(const QString& key, OrderedJson value) { object_ref().set(key, std::move(value)); }
    bool remove(const QString& key) { return is_object() && object_ref().remove(key); }

    bool operator==(const OrderedJson& other) const = default;

    // Strict JSON as Python's reader takes it (NaN and Infinity allowed), nesting capped.
    static std::optional<OrderedJson> parse(const QByteArray& utf8, QString* error,
                                            int max_depth = 200);
    // Two-space indentation, non-ASCII as it is, reals always with a fraction or exponent.
    QByteArray dump() const;

    QJsonValue to_qjson() const;
    static OrderedJson from_qjson(const QJsonValue& value);

private:
    std::variant<std::monostate, bool, qint64, double, QString, Array, Object> value_;
};

// Python-style shortest text of a real number ("4.0", "0.35", "1e+20").
QByteArray format_real(double d);

}  // namespace lumaris
