#pragma once

#include "service.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::feedsim {

// The bulletins the Kovra and WeJet services start with come from the project's test
// fixtures (tests/data), so that every kind of message the adapters read is served. Their
// remarks pages and logos are served over HTTP by the same services.

// A fixture file as JSON, with its remarks-page addresses moved to "${base}/tsunami/..."
// (expanded by the serving service). Null when unreadable.
QJsonValue load_fixture(const QString& relative_path, QString* error);

// HTTP paths of the remarks pages and logos.
QStringList fixture_http_paths();
// Their content; nothing for other paths.
std::optional<HttpReply> fixture_http_reply(const QString& path);

}  // namespace lumaris::feedsim
