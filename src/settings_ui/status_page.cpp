/*
 * Builds the settings window's status tab: one card per source URL, each with a label, a status
 * text and a MinuteStrip of that source's recent minute blocks. refresh_status reads connection
 * states and health snapshots from the host and rebuilds the cards only when the set of URLs
 * changes. It then updates each card's text, records a block into the process-wide StatusHistory
 * and hands the strip its blocks. load and store do nothing, because the page only displays live
 * state.
 */
#include "base/logger.h"
#include "config/config.h"
#include "settings_ui/settings_pages.h"
#include "settings_ui/settings_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <exception>

namespace lumaris {

namespace {

// The last hour of one source: 60 small blocks, oldest on the left.
class MinuteStrip : public QWidget {
public:
    explicit MinuteStrip(QWidget* parent) : QWidget(parent) {
        setFixedHeight(14);
        // At least five pixels per block, so all kMaxBlocks cells stay visible.
        setMinimumWidth(StatusHistory::kMaxBlocks * 5);
    }
    void set_blocks(QList<MinuteBlock> blocks) {
        // The page refreshes far more often than a minute passes, so only a list that actually
        // changed triggers a repaint.
        if (blocks != blocks_) {
            blocks_ = std::move(blocks);
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int n = StatusHistory::kMaxBlocks;
        const double cell = static_cast<double>(width()) / n;
        // Blocks are right-aligned. With 45 blocks, first is 15, so cells 0 to 14 keep the
        // background colour and the newest block fills the last cell.
        const int first = n - static_cast<int>(blocks_.size());
        for (int i = 0; i < n; ++i) {
            QColor colour(QStringLiteral("#DDE2E6"));
            if (i >= first) {
                switch (blocks_[i - first]) {
                    case MinuteBlock::Green:
                        colour = QColor(QStringLiteral("#2ECC71"));
                        break;
                    case MinuteBlock::Red:
                        colour = QColor(QStringLiteral("#E74C3C"));
                        break;
                    case MinuteBlock::Empty:
                        break;
                }
            }
            // Each cell is drawn one pixel narrower than its slot to leave a gap, but never less
            // than one pixel. At width 300 the slot is 5.0 and the fill is 4.0 wide.
            p.fillRect(QRectF(i * cell, 0, std::max(1.0, cell - 1.0), height()), colour);
        }
    }

private:
    QList<MinuteBlock> blocks_;
};

}  // namespace

StatusPage::StatusPage(SettingsWindow& window, QWidget* parent)
    : SettingsPage(window, SettingsWindow::kStatus, parent) {
    QFrame* intro = add_card(QStringLiteral("数据源状态"));
    add_hint(intro, QStringLiteral("每 2 秒刷新；色块为最近 60 分钟，每分钟一格：绿色正常，"
                                   "红色超时、重连或断开，灰色未启用。"));
    empty_ = new QLabel(QStringLiteral("暂无可展示的数据源状态"), this);
    empty_->setObjectName(QStringLiteral("statusEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    content()->addWidget(empty_);
    cards_layout_ = new QVBoxLayout();
    cards_layout_->setSpacing(8);
    content()->addLayout(cards_layout_);
    content()->addStretch(1);
}

void StatusPage::load(const ConfigData&) {}

void StatusPage::store(ConfigData&) {}

QString StatusPage::card_status_text(const QString& url) const {
    const auto it = cards_.constFind(url);
    return it == cards_.constEnd() ? QString() : it->status->text();
}

void StatusPage::rebuild_cards(const QStringList& urls) {
    // Old frames are hidden at once, while deleteLater defers their destruction to the event loop.
    for (Card& card : cards_) {
        card.frame->deleteLater();
        card.frame->hide();
    }
    cards_.clear();
    for (const QString& url : urls) {
        Card card;
        card.frame = new QFrame(this);
        card.frame->setObjectName(QStringLiteral("settingsCard"));
        auto* layout = new QVBoxLayout(card.frame);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(4);
        auto* head = new QHBoxLayout();
        // The label is computed only when cards are built, so a config change that alters it
        // appears only after the set of URLs changes.
        card.title = new QLabel(status_card_label(url, window_.config()), card.frame);
        card.title->setObjectName(QStringLiteral("cardTitle"));
        card.title->setToolTip(url_for_log(url));
        card.status = new QLabel(card.frame);
        head->addWidget(card.title);
        head->addStretch(1);
        head->addWidget(card.status);
        layout->addLayout(head);
        card.strip = new MinuteStrip(card.frame);
        layout->addWidget(card.strip);
        cards_layout_->addWidget(card.frame);
        cards_.insert(url, card);
    }
}

void StatusPage::refresh_status() {
    try {
        const QMap<QString, QString> states = window_.host().get_data_source_status();
        const QMap<QString, HealthStatus> health = window_.host().get_data_source_health_snapshot();
        const QStringList urls = status_card_urls(states, health);
        // Cards stay while the set of sources stays.
        if (urls != QStringList(cards_.keys())) {
            rebuild_cards(urls);
        }
        empty_->setVisible(urls.isEmpty());
        StatusHistory& history = process_status_history();
        const QDateTime now = window_.now();
        for (const QString& url : urls) {
            const auto h = health.constFind(url);
            const bool has_health = h != health.constEnd();
            QString state = states.value(url);
            // The state map wins. The health snapshot's connection_state is used only when the map
            // has no state, or an empty one, for this URL.
            if (state.isEmpty() && has_health) {
                state = h->connection_state;
            }
            const bool timed_out = has_health && h->heartbeat_state == QLatin1String("timeout");
            // A URL with no health entry counts as enabled.
            const bool enabled = has_health ? h->enabled : true;
            const SourceStatusView view = source_status_view(state, timed_out);
            // The card already exists, because rebuild_cards ran whenever urls differed from the
            // card keys.
            Card& card = cards_[url];
            card.status->setText(QStringLiteral("状态：%1").arg(view.text));
            card.status->setStyleSheet(
                QStringLiteral("color: %1; font-weight: bold;").arg(view.colour));
            // A block is recorded on every refresh, but StatusHistory keeps only the first block
            // of each minute.
            history.record(url, minute_block(enabled, state, timed_out), now);
            static_cast<MinuteStrip*>(card.strip)->set_blocks(history.blocks(url));
        }
    } catch (const std::exception& e) {
        get_logger().debug(
            QStringLiteral("刷新数据源状态失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace lumaris
