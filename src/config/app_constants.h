/*
 * Holds the version string and the fixed display texts as inline variables, so every file that
 * includes the header shares one object.
 */
#pragma once

#include <QString>
#include <QStringList>

namespace lumaris {

// Config compares this against the config_version stored in settings.json to decide on a backup
// and a write-back.
inline const QString APP_VERSION = QStringLiteral("2.8.6");

// Shown by the window's changelog popup and the settings window.
inline const QStringList CHANGELOG_TEXT = {
    QStringLiteral("版本 2.8.6"),
    QString(),
    QStringLiteral("1、修复Talvo Project API鉴权问题，适配新增的部分数据源；"),
    QStringLiteral("2、替换台风实况数据来源；"),
    QStringLiteral("3、移除whews数据源的部分数据的二次鉴权，并适配新增的部分数据；"),
    QStringLiteral("4、修复字幕黑屏问题；"),
    QStringLiteral("5、修复不同性能模式导致的数据缺失以及顺序错乱问题"),
};

// Each entry is one line of the usage declaration.
inline const QStringList APP_DECLARATION_TEXT = {
    QStringLiteral("本软件依托第三方接口获取数据，内容时效性、准确性不作保证"),
    QStringLiteral("所有参考内容仅作娱乐查阅使用，官方公告为最终标准！"),
    QStringLiteral("严禁盗用、转载及各类商业化牟利使用！"),
    QStringLiteral("本软件为免费开源软件，严禁任何形式的收费行为！"),
};

}  // namespace lumaris
