/*
 * Builds the About page of the settings window from three cards. The first holds the title, the
 * version from APP_VERSION and the declaration lines. The others list the supported data services
 * and the acknowledgements.
 */
#include "config/app_constants.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace lumaris {

namespace {

// Every text on the page wraps and can be selected with the mouse for copying. A style sheet is
// applied only when one is given.
QLabel* text_label(QWidget* parent, const QString& text, const QString& style = QString()) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!style.isEmpty()) {
        label->setStyleSheet(style);
    }
    return label;
}

}  // namespace

AboutPage::AboutPage(SettingsWindow& window, QWidget* parent)
    : SettingsPage(window, SettingsWindow::kAbout, parent) {
    QFrame* title_card = add_card(QString());
    card_layout(title_card)
        ->addWidget(text_label(title_card, QStringLiteral("Lumaris 地震信息字幕条"),
                               QStringLiteral("font-size: 20px; font-weight: bold;")));
    QLabel* version = text_label(title_card, QStringLiteral("版本 v%1").arg(APP_VERSION));
    version->setObjectName(QStringLiteral("aboutVersion"));
    card_layout(title_card)->addWidget(version);
    // The declaration lines are joined with newlines into one label shown in red.
    card_layout(title_card)
        ->addWidget(text_label(title_card, APP_DECLARATION_TEXT.join(QLatin1Char('\n')),
                               QStringLiteral("color: #B22222;")));

    QFrame* services = add_card(QStringLiteral("支持的数据服务"));
    card_layout(services)->addWidget(text_label(
        services,
        QStringLiteral("主数据源：Kovra、WeJet、Talvo Project（三选一）\n"
                       "辅助数据源：Wolfx、P2PQuake、EQSC、PancakesAPI\n"
                       "独立数据源：NowQuake CENC 烈度速报、Talvo 实时台风、自定义数据源\n"
                       "涵盖机构：中国地震台网中心、中国地震预警网及各省级地震局、中国气象局、"
                       "自然资源部海啸预警中心、台湾中央气象署、香港天文台、日本气象厅、"
                       "韩国气象厅、美国地质调查局、ShakeAlert、欧洲地中海地震中心、"
                       "德国地学研究中心等")));

    QFrame* thanks = add_card(QStringLiteral("致谢"));
    card_layout(thanks)->addWidget(text_label(
        thanks,
        QStringLiteral("感谢各数据服务的提供者与维护者，以及所有反馈问题、提出建议的用户。\n"
                       "地震信息以官方发布为准。")));
    // The trailing stretch keeps the cards packed at the top of the page.
    content()->addStretch(1);
}

}  // namespace lumaris
