/*
 * Implements the formatting-test helpers. Settings snapshots start from a default ConfigData and
 * read in only the sections that the override object contains; use_config then installs one as the
 * source behind current_config(). FakeTranslator records each request under a mutex before it
 * answers, so requests() can be read while translations run. Record tables are parsed from the
 * test data folder, and a malformed table stops the whole run with qFatal instead of failing a
 * single test.
 */
#include "pipeline/formatting_fixtures.h"

#include "config/config_sections.h"
#include "config/current_config.h"
#include "config/ordered_json.h"
#include "support/test_env.h"

#include <QDir>
#include <QJsonDocument>
#include <QMutexLocker>

#include <stdexcept>

namespace lumaris::test {

// Merges one section at a time, one level deep. With base {"GUI_CONFIG":{"a":1,"b":2}} and over
// {"GUI_CONFIG":{"b":3}}, the result is {"GUI_CONFIG":{"a":1,"b":3}}. A section found only in over
// is copied whole, and a non-object value in over leaves the base section unchanged.
QJsonObject merge_config(const QJsonObject& base, const QJsonObject& over) {
    QJsonObject result = base;
    for (auto it = over.begin(); it != over.end(); ++it) {
        QJsonObject section = result.value(it.key()).toObject();
        const QJsonObject add = it.value().toObject();
        for (auto f = add.begin(); f != add.end(); ++f) {
            section.insert(f.key(), f.value());
        }
        result.insert(it.key(), section);
    }
    return result;
}

std::shared_ptr<const ConfigData> make_config(const QJsonObject& overrides) {
    auto config = std::make_shared<ConfigData>();
    auto section = [&](const char* name) {
        return OrderedJson::from_qjson(overrides.value(QString::fromLatin1(name)).toObject());
    };
    // Sections missing from overrides keep their defaults. A section given as an empty object
    // still goes through read_section.
    if (overrides.contains(QStringLiteral("MESSAGE_CONFIG"))) {
        read_section(config->message_config, section("MESSAGE_CONFIG"),
                     QStringLiteral("MESSAGE_CONFIG"));
    }
    if (overrides.contains(QStringLiteral("TRANSLATION_CONFIG"))) {
        read_section(config->translation_config, section("TRANSLATION_CONFIG"),
                     QStringLiteral("TRANSLATION_CONFIG"));
    }
    if (overrides.contains(QStringLiteral("GUI_CONFIG"))) {
        read_section(config->gui_config, section("GUI_CONFIG"), QStringLiteral("GUI_CONFIG"));
    }
    return config;
}

void use_config(std::shared_ptr<const ConfigData> config) {
    // The lambda keeps its own shared_ptr, so the snapshot stays alive for as long as this source
    // is installed.
    set_current_config_source([config] { return config; });
}

QString FakeTranslator::translate(const QString& text) {
    {
        QMutexLocker lock(&mutex_);
        // The untrimmed text is recorded before any throw, so a request that fails still shows up
        // in requests().
        requests_ << text;
    }
    if (text.trimmed() == QLatin1String("__throw__")) {
        throw std::runtime_error("translation service unreachable");
    }
    // Both the lookup and the fallback use the trimmed text. So " hi " matches a table key "hi",
    // and an unknown " hi " comes back as "hi".
    return table_.value(text.trimmed(), text.trimmed());
}

QStringList FakeTranslator::requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
}

RecordTable load_record_table(const QString& file_name) {
    const QByteArray bytes = read_file(test_data_path(QStringLiteral("records/") + file_name));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // A parse error or a top-level array is fatal. A missing "defaults" or "cases" member only
    // yields an empty object or array.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qFatal("bad record table %s: %s", qPrintable(file_name), qPrintable(error.errorString()));
    }
    RecordTable table;
    table.defaults = doc.object().value(QStringLiteral("defaults")).toObject();
    table.cases = doc.object().value(QStringLiteral("cases")).toArray();
    return table;
}

QStringList record_table_files() {
    // Lists only regular files directly inside records, sorted by name. Subfolders such as frames
    // are not listed.
    return QDir(test_data_path(QStringLiteral("records")))
        .entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
}

QString place_name_fixture_dir() {
    return test_data_path(QStringLiteral("place_names"));
}

QString missing_place_name_dir() {
    return test_data_path(QStringLiteral("place_names/does-not-exist"));
}

}  // namespace lumaris::test
