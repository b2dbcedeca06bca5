#pragma once

// Shared helpers of the formatting tests: settings snapshots built from JSON overrides, a
// fake translation service, and the record tables under tests/data/records.

#include "config/config_data.h"
#include "pipeline/translation.h"
#include "record/event_record.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

namespace lumaris::test {

// Defaults of ConfigData with the sections of `overrides` applied, e.g.
// {"MESSAGE_CONFIG": {"force_single_line": false}, "TRANSLATION_CONFIG": {"enabled": true}}.
std::shared_ptr<const ConfigData> make_config(const QJsonObject& overrides = {});
// Makes `config` the snapshot that current_config() returns.
void use_config(std::shared_ptr<const ConfigData> config);
// Objects merged one level deep per section (the second wins).
QJsonObject merge_config(const QJsonObject& base, const QJsonObject& over);

// Answers from a table; texts it does not know come back trimmed (as the translation service does
// when no translation is available). Records every request. Throws for the text "__throw__".
class FakeTranslator : public Translator {
public:
    explicit FakeTranslator(QHash<QString, QString> table = {}) : table_(std::move(table)) {}
    QString translate(const QString& text) override;
    QStringList requests() const;

private:
    QHash<QString, QString> table_;
    mutable QMutex mutex_;
    QStringList requests_;
};

// One table file: {"defaults": {config overrides}, "cases": [ ... ]}.
struct RecordTable {
    QJsonObject defaults;
    QJsonArray cases;
};
RecordTable load_record_table(const QString& file_name);  // under tests/data/records
QStringList record_table_files();                         // every *.json there

// The folder of the place-name fixture files, and one that does not exist (no data).
QString place_name_fixture_dir();
QString missing_place_name_dir();

}  // namespace lumaris::test
