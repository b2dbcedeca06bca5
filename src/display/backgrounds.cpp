/*
 * Turns a caption background reference into a readable local file path, or empty when there is
 * none. A reference with the builtin prefix is reduced to a bare file name and checked by
 * is_safe_builtin_name. It is then joined to the shipped folder, and the cleaned result must still
 * lie inside that folder and be a file. Any other reference is tried first as a path as given,
 * then as a file name inside the per-user backgrounds folder. Display names come from the
 * BUILTIN_BACKGROUNDS table, matched on the file name.
 */
#include "display/backgrounds.h"

#include "base/logger.h"
#include "base/paths.h"

#include <QDir>
#include <QFileInfo>

namespace lumaris {

namespace {

// A built-in name is a bare file name: nothing that could reach outside the shipped folder
// (parent steps, separators of either system, drive letters or alternate streams).
bool is_safe_builtin_name(const QString& name) {
    // Empty and "." contain none of the characters rejected below, yet joined to the folder they
    // would name the folder itself, so they are turned away here.
    if (name.isEmpty() || name == QLatin1String(".")) {
        return false;
    }
    return !name.contains(QLatin1String("..")) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':')) &&
           !name.contains(QChar(u'\0'));
}

}  // namespace

bool is_builtin_background(const QString& raw) {
    // Trimmed first, so "  builtin:soft_clouds.jpg" still counts as built-in.
    return raw.trimmed().startsWith(BUILTIN_BACKGROUND_PREFIX);
}

QString builtin_id_from_path(const QString& raw) {
    const QString value = raw.trimmed();
    if (!value.startsWith(BUILTIN_BACKGROUND_PREFIX)) {
        return {};
    }
    // The text after the prefix is trimmed again: "builtin: soft_clouds.jpg " gives
    // "soft_clouds.jpg".
    return value.mid(BUILTIN_BACKGROUND_PREFIX.size()).trimmed();
}

QString make_builtin_path(const QString& file_name) {
    return BUILTIN_BACKGROUND_PREFIX + file_name;
}

QString builtin_display_name(const QString& raw) {
    const QString id = builtin_id_from_path(raw);
    for (const BuiltinBackground& bg : BUILTIN_BACKGROUNDS) {
        if (id == bg.file) {
            return bg.label.toString();
        }
    }
    // A built-in name missing from the table is shown as it is, so "builtin:mine.jpg" shows
    // "mine.jpg". Input without the prefix gives an empty id and gets the generic label.
    return id.isEmpty() ? QStringLiteral("内置背景") : id;
}

QString builtin_backgrounds_dir() {
    return get_resource_path(QStringLiteral("media/backgrounds"));
}

QString user_backgrounds_dir() {
    const QString base = user_data_dir();
    // Without a user data folder there is no per-user folder, and the empty result makes
    // resolve_background_image_file skip that lookup.
    if (base.isEmpty()) {
        return {};
    }
    return QDir(base).filePath(QStringLiteral("backgrounds"));
}

QString resolve_background_image_file(const QString& raw) {
    const QString value = raw.trimmed();
    if (value.isEmpty()) {
        return {};
    }
    if (is_builtin_background(value)) {
        const QString name = builtin_id_from_path(value);
        if (!is_safe_builtin_name(name)) {
            get_logger().warning(QStringLiteral("内置背景名称无效，已忽略: %1").arg(name));
            return {};
        }
        // Both sides are cleaned so the prefix test compares like with like. The trailing '/'
        // keeps a sibling folder whose name merely starts the same way, such as "backgrounds2",
        // from passing.
        const QString dir = QDir::cleanPath(builtin_backgrounds_dir());
        const QString candidate = QDir::cleanPath(QDir(dir).filePath(name));
        if (!candidate.startsWith(dir + QLatin1Char('/'))) {
            return {};
        }
        return QFileInfo(candidate).isFile() ? candidate : QString();
    }
    // A relative value is resolved by QFileInfo against the current working directory before the
    // per-user folder is tried.
    if (QFileInfo(value).isFile()) {
        return value;
    }
    const QString user_dir = user_backgrounds_dir();
    if (!user_dir.isEmpty()) {
        const QString candidate = QDir(user_dir).filePath(value);
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return {};
}

}  // namespace lumaris
