#pragma once

// Provider frames arrive with small, known kinds of damage; the dispatch and the adapters
// that decode text themselves repair them the same way.

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace lumaris {

// Repairs the two kinds of damage seen in provider frames: raw control characters, and
// report numbers written with leading zeros ("updates": 016).
QString sanitize_json_text(const QString& text);

// Decodes a frame's text as the dispatch would (with the repair when needed): an object or
// an array, none for anything else.
std::optional<QJsonValue> decode_frame_json(const QByteArray& frame);

}  // namespace lumaris
