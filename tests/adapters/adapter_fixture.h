/*
 * Supplies the provider adapter tests with JSON fixtures from the test data, a merge patch to vary
 * them, a configuration installed as the current config source, and checks on the records the
 * adapters return. A test typically keeps one TestConfig alive, builds its input with patched(),
 * passes it to an adapter and checks the result with check_record(). for_each_mutation() with
 * junk_values() feeds the same adapter many malformed copies of one valid input. TestConfig shares
 * its configuration under a mutex, handing readers snapshots that later changes do not alter.
 */
#pragma once

// Shared helpers of the provider adapter tests: fixtures with small patches, the test
// configuration, and record checks against expected keys.

#include "config/config_data.h"
#include "config/current_config.h"
#include "record/event_record.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QtTest>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace lumaris::test {

// An array document comes back as an array and anything else as an object, so a file that does not
// parse yields an empty object.
inline QJsonValue fixture(const QString& relative) {
    const QJsonDocument doc = QJsonDocument::fromJson(read_file(test_data_path(relative)));
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// JSON merge patch: objects merge recursively, null deletes a member, the text "__null__"
// writes a JSON null, anything else replaces.
inline QJsonObject merge_patch(QJsonObject target, const QJsonObject& patch) {
    // Patch members are applied one by one in key order, each on its own key of the target.
    for (auto it = patch.constBegin(); it != patch.constEnd(); ++it) {
        const QJsonValue v = it.value();
        // A patch null deletes, so writing a real null needs the "__null__" text. Example: target
        // {"a":1,"b":{"c":2}} and patch {"a":null,"b":{"d":3}} give {"b":{"c":2,"d":3}}.
        if (v.isNull()) {
            target.remove(it.key());
        } else if (v.isString() && v.toString() == QLatin1String("__null__")) {
            target.insert(it.key(), QJsonValue(QJsonValue::Null));
        } else if (v.isObject() && target.value(it.key()).isObject()) {
            target.insert(it.key(), merge_patch(target.value(it.key()).toObject(), v.toObject()));
        } else {
            target.insert(it.key(), v);
        }
    }
    return target;
}

// Builds one table row's input: the named fixture with the patch applied.
inline QJsonObject patched(const QString& fixture_name, const QByteArray& patch_json) {
    const QJsonObject base = fixture(fixture_name).toObject();
    // An empty patch returns the fixture unchanged.
    if (patch_json.isEmpty()) {
        return base;
    }
    QJsonParseError error{};
    const QJsonDocument patch = QJsonDocument::fromJson(patch_json, &error);
    if (error.error != QJsonParseError::NoError) {
        // A malformed patch aborts the whole run rather than failing one row; a patch that parses
        // to an array merges as an empty object and leaves the fixture as it is.
        qFatal("bad patch in test table: %s", patch_json.constData());
    }
    return merge_patch(base, patch.object());
}

// The configuration the adapters read: defaults, changed per test.
class TestConfig {
public:
    // The installed source hands out a snapshot taken under the lock, so a later reset() or
    // change() replaces config_ without altering a snapshot already returned.
    TestConfig() {
        reset();
        set_current_config_source([this] {
            std::lock_guard lock(mutex_);
            return std::shared_ptr<const ConfigData>(config_);
        });
    }
    // The source lambda captures this, so it is uninstalled before the object goes away.
    ~TestConfig() { set_current_config_source({}); }

    // The defaults are built outside the lock and only swapped in under it.
    void reset() {
        auto c = std::make_shared<ConfigData>();
        c->apply_default_source_table();
        std::lock_guard lock(mutex_);
        config_ = std::move(c);
    }
    // Changes a copy and installs it, as the settings window would.
    void change(const std::function<void(ConfigData&)>& edit) {
        // The edit runs on a fresh copy while the lock is held, and the copy then replaces the
        // shared pointer.
        std::lock_guard lock(mutex_);
        auto c = std::make_shared<ConfigData>(*config_);
        edit(*c);
        config_ = std::move(c);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<ConfigData> config_;
};

// Every member of `expected` equals the record's; every key of `absent` is missing.
inline void check_record(const std::optional<EventRecord>& record, const QByteArray& expected_json,
                         const QStringList& absent) {
    // An empty expectation means the adapter must return no record; a failure prints the record it
    // did return.
    if (expected_json.isEmpty()) {
        QVERIFY2(!record.has_value(),
                 record ? QJsonDocument(record->object()).toJson(QJsonDocument::Compact).constData()
                        : "");
        return;
    }
    QVERIFY(record.has_value());
    const QJsonObject expected = QJsonDocument::fromJson(expected_json).object();
    // An expectation that does not parse to a non-empty object fails the row itself, so a typo
    // cannot pass by checking nothing.
    QVERIFY2(!expected.isEmpty(), expected_json.constData());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const QJsonValue actual = record->value(it.key());
        // Each value is wrapped in a one-element array because a QJsonDocument holds only arrays
        // or objects; a mismatch reads like "depth: [5] != [10]".
        const QByteArray message =
            it.key().toUtf8() + ": " +
            QJsonDocument(QJsonArray{actual}).toJson(QJsonDocument::Compact) +
            " != " + QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact);
        QVERIFY2(actual == it.value(), message.constData());
    }
    for (const QString& key : absent) {
        QVERIFY2(!record->contains(key), qPrintable(QStringLiteral("unexpected key ") + key));
    }
}

// Every leaf of `value`, replaced in turn by each value of `junk`, one at a time.
inline void for_each_mutation(const QJsonValue& value, const QJsonArray& junk,
                              const std::function<void(const QJsonValue&)>& visit) {
    // For an object, each member is replaced by every junk value in turn, then each variant found
    // inside that member is put back into a copy of the object. {"a":1} with 11 junk values gives
    // 11 visits. Array elements are only recursed into, never replaced themselves, so [1,2] gives
    // no visits, and neither does a scalar at the top.
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
            const QString key = it.key();
            for (const QJsonValue& j : junk) {
                QJsonObject changed = o;
                changed.insert(key, j);
                visit(changed);
            }
            for_each_mutation(it.value(), junk, [&](const QJsonValue& inner) {
                QJsonObject changed = o;
                changed.insert(key, inner);
                visit(changed);
            });
        }
    } else if (value.isArray()) {
        const QJsonArray a = value.toArray();
        for (qsizetype i = 0; i < a.size(); ++i) {
            for_each_mutation(a.at(i), junk, [&](const QJsonValue& inner) {
                QJsonArray changed = a;
                changed.replace(i, inner);
                visit(changed);
            });
        }
    }
}

// Eleven values: null, a boolean, empty and non-numeric text, negatives, the extreme doubles, a
// number written as text beyond the double range, a mixed array and an object.
inline QJsonArray junk_values() {
    return QJsonArray{QJsonValue(QJsonValue::Null),
                      true,
                      QStringLiteral(""),
                      QStringLiteral("abc"),
                      -1,
                      -200,
                      1e308,
                      -1e308,
                      QStringLiteral("1e400"),
                      QJsonArray{1, QStringLiteral("x")},
                      QJsonObject{{QStringLiteral("x"), 1}}};
}

}  // namespace lumaris::test
