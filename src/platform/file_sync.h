#pragma once

class QFile;
class QString;

namespace lumaris::platform {

// Pushes a written file's data to the disk before it replaces another file.
bool sync_file_to_disk(QFile& file);

// Atomically replaces `to` by `from` (same directory). False with *error on failure.
bool replace_file(const QString& from, const QString& to, QString* error);

}  // namespace lumaris::platform
