/*
 * Turns a JSON Lines scenario file into a list of timed actions, then replays it on the Qt event
 * loop. `load_scenario` skips blank and `#` lines, and logs and counts every line that is not an
 * object, has a bad delay, does not parse as an action, or fails the caller's target check.
 * `Player` can first wait for a client on a chosen endpoint. It then runs each line at a due time
 * that is the running sum of the scaled delays, measured on one `QElapsedTimer`. A single
 * single-shot timer serves both the pre-start poll and the wait for the next line. Actions go to
 * an `ActionRunner`, with the moment the replay began as the placeholder base.
 */
#include "scenario.h"

#include "output.h"
#include "placeholders.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace lumaris::feedsim {

namespace {

// Poll interval used both while waiting for a client before starting and while a `wait_client`
// line is waiting.
constexpr int kWaitPollMs = 50;

}  // namespace

std::optional<Scenario> load_scenario(const QString& path, const TargetCheck& check,
                                      QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return std::nullopt;
    }
    // The size is checked before `readAll`, so no more than `kMaxScenarioBytes` (64 MiB) is ever
    // read into memory.
    if (f.size() > kMaxScenarioBytes) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxScenarioBytes);
        return std::nullopt;
    }
    Scenario s;
    s.path = QFileInfo(path).absoluteFilePath();
    // Lines are split on `\n` only. `trimmed()` then removes any `\r`, so files with CRLF line
    // ends load the same way.
    const QList<QByteArray> lines = f.readAll().split('\n');
    const QString name = QFileInfo(path).fileName();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Line numbers are 1-based and count skipped lines too, so log messages match the file as
        // an editor shows it.
        const int line_no = static_cast<int>(i) + 1;
        const QByteArray text = lines.at(i).trimmed();
        if (text.isEmpty() || text.startsWith('#')) {
            continue;
        }
        auto skip = [&](const QString& why) {
            log_event(
                QStringLiteral("scenario %1:%2: %3; line skipped").arg(name).arg(line_no).arg(why));
            ++s.skipped;
        };
        QJsonParseError perr{};
        const QJsonDocument doc = QJsonDocument::fromJson(text, &perr);
        if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
            skip(perr.error != QJsonParseError::NoError
                     ? QStringLiteral("not JSON (%1 at offset %2)")
                           .arg(perr.errorString())
                           .arg(perr.offset)
                     : QStringLiteral("not a JSON object"));
            continue;
        }
        const QJsonObject obj = doc.object();
        ScenarioLine line;
        line.line_no = line_no;
        // `delay_ms` wins when both keys are present, and then `delay` is ignored. A line with
        // neither key has a delay of 0.
        const QString delay_key = obj.contains(QStringLiteral("delay_ms"))
                                      ? QStringLiteral("delay_ms")
                                      : QStringLiteral("delay");
        if (obj.contains(delay_key)) {
            const QJsonValue delay = obj.value(delay_key);
            // A non-number gives -1 and fails the range check. `isDouble` also rejects numeric
            // strings such as "500". Accepted values run from 0 to 86,400,000 ms, and fractions
            // are rounded, so 2.6 becomes 3.
            const double ms = delay.toDouble(-1);
            if (!delay.isDouble() || ms < 0 || ms > static_cast<double>(kMaxDelayMs)) {
                skip(QStringLiteral("%1 must be a number of milliseconds from 0 to %2")
                         .arg(delay_key)
                         .arg(kMaxDelayMs));
                continue;
            }
            line.delay_ms = std::llround(ms);
        }
        QString why;
        const std::optional<Action> action = action_from_json(obj, &why);
        if (!action) {
            skip(why);
            continue;
        }
        // The check comes from the caller and rejects lines whose endpoint no running service has.
        // Its reason is logged with the line number.
        if (!check(*action, &why)) {
            skip(why);
            continue;
        }
        // Unknown placeholders only cause a warning, and the line still plays with them left as
        // written.
        const QStringList unknown = unknown_placeholders(action->payload);
        if (!unknown.isEmpty()) {
            log_event(QStringLiteral("scenario %1:%2: unknown placeholder(s) %3 kept as written")
                          .arg(name)
                          .arg(line_no)
                          .arg(unknown.join(QStringLiteral(", "))));
        }
        line.action = *action;
        s.lines << line;
    }
    // A file whose lines were all skipped or commented out is an error, even though it could be
    // read.
    if (s.lines.isEmpty()) {
        *error = QStringLiteral("%1 has no playable line").arg(path);
        return std::nullopt;
    }
    return s;
}

// Speeds of zero or below fall back to 1.0, so the divisions in `step` never use a non-positive
// divisor. The single timer's timeout calls `step` once the replay is running and `begin` while it
// is still waiting to start.
Player::Player(int id, Scenario scenario, double speed, QString wait_target, ActionRunner* runner,
               QObject* parent)
    : QObject(parent),
      id_(id),
      scenario_(std::move(scenario)),
      speed_(speed > 0 ? speed : 1.0),
      wait_target_(std::move(wait_target)),
      runner_(runner) {
    timer_.setSingleShot(true);
    // A precise timer keeps short delays close to their millisecond values.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (running_) {
            step();
        } else {
            begin();
        }
    });
}

// With no wait target, or a client already present, play starts at once. Otherwise `begin` is
// polled every `kWaitPollMs`.
void Player::start() {
    if (wait_target_.isEmpty() || runner_->clients(wait_target_) > 0) {
        begin();
        return;
    }
    log_event(QStringLiteral("play %1: waiting for a client of %2").arg(id_).arg(wait_target_));
    timer_.start(kWaitPollMs);
}

// Each poll checks the client count again and re-arms the timer until one appears. `base_` is
// taken here, not at construction, so placeholder times count from the real start rather than from
// the wait.
void Player::begin() {
    if (!wait_target_.isEmpty() && runner_->clients(wait_target_) <= 0) {
        timer_.start(kWaitPollMs);
        return;
    }
    running_ = true;
    base_ = QDateTime::currentDateTimeUtc();
    clock_.start();
    log_event(QStringLiteral("play %1: started %2 (%3 line(s), speed %4)")
                  .arg(id_)
                  .arg(scenario_.path)
                  .arg(scenario_.lines.size())
                  .arg(speed_));
    Q_EMIT started(id_);
    step();
}

// Stopping only cancels the pending timer, so no further line runs. `finished` reports `stopped`
// as true, which tells the caller this was not a normal end.
void Player::stop() {
    timer_.stop();
    log_event(QStringLiteral("play %1: stopped").arg(id_));
    Q_EMIT finished(id_, true);
}

// Runs every line that is already due in one call and returns as soon as the next one lies ahead.
// Due times add up on `clock_`, so lateness does not carry over. For example, at speed 2, delays
// of 1000 and 500 ms give due times of 500 and 750 ms, even if the first line ran at 520 ms.
void Player::step() {
    while (index_ < scenario_.lines.size()) {
        const ScenarioLine& line = scenario_.lines.at(index_);
        // `step` comes back to the same line many times during timer waits and client polls.
        // `line_due_` makes sure its delay is added only once.
        if (!line_due_) {
            due_ms_ += std::llround(static_cast<double>(line.delay_ms) / speed_);
            line_due_ = true;
        }
        const qint64 now = clock_.elapsed();
        if (due_ms_ > now) {
            timer_.start(static_cast<int>(due_ms_ - now));
            return;
        }
        const Action& a = line.action;
        if (a.kind == ActionKind::WaitClient) {
            // The wait clock is started only on the first visit to a `wait_client` line, so
            // repeated polls measure from the beginning of the wait.
            if (!waiting_) {
                waiting_ = true;
                wait_clock_.start();
            }
            if (runner_->clients(a.target) < a.count) {
                // A timeout of 0 waits for ever. Otherwise, once the timeout passes, the line is
                // logged and the replay goes on without the client.
                if (a.timeout_ms == 0 || wait_clock_.elapsed() < a.timeout_ms) {
                    timer_.start(kWaitPollMs);
                    return;
                }
                log_event(QStringLiteral("play %1 line %2: no %3 client(s) of %4 within %5 ms, "
                                         "going on")
                              .arg(id_)
                              .arg(line.line_no)
                              .arg(a.count)
                              .arg(a.target)
                              .arg(a.timeout_ms));
            }
            waiting_ = false;
            due_ms_ = clock_.elapsed();  // later delays count from the end of the wait
        } else {
            QString result;
            // A failed action is logged with "(failed)" but does not stop the replay.
            const bool ok = runner_->perform(a, base_, &result);
            log_event(QStringLiteral("play %1 line %2: %3 %4%5")
                          .arg(id_)
                          .arg(line.line_no)
                          .arg(action_name(a.kind), result,
                               ok ? QString() : QStringLiteral(" (failed)")));
        }
        // Moving to the next line clears `line_due_`, so that line's delay is added on the next
        // pass.
        ++index_;
        line_due_ = false;
    }
    // Reached once every line has run. `finished` is emitted with `stopped` false.
    running_ = false;
    log_event(QStringLiteral("play %1: done").arg(id_));
    Q_EMIT finished(id_, false);
}

}  // namespace lumaris::feedsim
