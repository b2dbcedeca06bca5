#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringView>

#include <array>

namespace lumaris {

// Caption backgrounds: "builtin:<file>" names a picture shipped in media/backgrounds/;
// anything else is an absolute path or a file name in the per-user backgrounds folder.
inline constexpr QLatin1String BUILTIN_BACKGROUND_PREFIX{"builtin:"};

struct BuiltinBackground {
    QLatin1String file;
    QStringView label;
};

inline constexpr std::array<BuiltinBackground, 7> BUILTIN_BACKGROUNDS = {{
    {QLatin1String("city_night_bokeh.jpg"), u"夜市灯火"},
    {QLatin1String("blue_street_bokeh.jpg"), u"街灯虚影"},
    {QLatin1String("warm_fairy_lights.jpg"), u"暖金灯串"},
    {QLatin1String("green_nature_bokeh.jpg"), u"林间光斑"},
    {QLatin1String("blue_marble.jpg"), u"蓝白石纹"},
    {QLatin1String("soft_clouds.jpg"), u"云海远景"},
    {QLatin1String("warm_light_flare.jpg"), u"胶片暖光"},
}};

bool is_builtin_background(const QString& raw);
// The file name after the prefix, trimmed; empty for anything else.
QString builtin_id_from_path(const QString& raw);
QString make_builtin_path(const QString& file_name);
// The label of a built-in picture, else its file name, else "内置背景".
QString builtin_display_name(const QString& raw);

// Folder of the shipped pictures and the per-user folder of uploaded ones.
QString builtin_backgrounds_dir();
QString user_backgrounds_dir();

// A readable local file for a background reference, or empty (no picture). A built-in name
// never leaves the shipped folder.
QString resolve_background_image_file(const QString& raw);

}  // namespace lumaris
