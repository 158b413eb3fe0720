#include "monitor/ReplyMonitor.h"

#include "monitor/BusFramer.h"

#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace monitor {

namespace {

constexpr qint64 kTicksPerMs = 1'000'000;
// The status bar is drawn at most this often: replies, and above all a stream read in small
// chunks, can come far faster than anyone reads, and each new text means a layout and a paint.
constexpr qint64 kStatusSpacingMs = 50;

QString slavePrefix(int slave)
{
    return QStringLiteral("Slave ") + QString::number(slave) + QStringLiteral(": ");
}

} // namespace

ReplyMonitor::ReplyMonitor(std::function<qint64()> clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_replyTimer(new QTimer(this)),
      m_statusTimer(new QTimer(this))
{
    m_replyTimer->setSingleShot(true);
    m_replyTimer->setTimerType(Qt::PreciseTimer);
    connect(m_replyTimer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock();
        if (m_beforeDeadline) {
            const auto due = m_supervisor.nextDeadline();
            if (due && now >= *due)
                m_beforeDeadline(now);
        }
        m_supervisor.poll(now);
        arm();
    });
    m_statusTimer->setSingleShot(true);
    connect(m_statusTimer, &QTimer::timeout, this, &ReplyMonitor::statusDue);
    m_supervisor.setHandlers([this](const Settlement& s) { onSettled(s); },
                             // Called for every chunk of a stream nobody asked for, so it
                             // only counts; the texts follow when the bar is drawn, or at
                             // once when a verdict or a request comes.
                             [this](const StrayBytes& s) {
                                 m_history.addStray(s);
                                 scheduleStatus();
                             });
}

void ReplyMonitor::query(const QByteArray& frame, const QString& port, qint64 timeout,
                         qint64 silenceGap)
{
    foldStray();
    m_supervisor.setReplyTimeout(timeout);
    m_supervisor.setSilenceGap(silenceGap);
    m_supervisor.requestSent(frame, m_clock());
    m_echoFinding.reset();
    m_queryPort = port;
    m_queryOnLine = true;
    const int slave = frame.isEmpty() ? -1 : quint8(frame.at(0));
    if (slave != 0) {
        // Its text is made when the bar is drawn: most requests are settled before that.
        setLine(QString(), Tone::Waiting);
        m_waitingFor = slave;
    }
    arm();
}

bool ReplyMonitor::sent(bool ok, qint64 lastByteOut)
{
    // A send refused before its frame was logged leaves an earlier request waiting.
    if (!m_queryOnLine)
        return false;
    m_queryOnLine = false;
    if (ok) {
        m_history.countSent();
        scheduleStatus();
        m_supervisor.lineClear(lastByteOut);
    } else {
        m_supervisor.abandon();
    }
    arm();
    return true;
}

void ReplyMonitor::received(const QByteArray& data)
{
    received(data, m_clock());
}

void ReplyMonitor::received(const QByteArray& data, qint64 at)
{
    m_supervisor.received(data, at);
    arm();
}

void ReplyMonitor::lineErrors(qint64 breaks, qint64 framing)
{
    m_supervisor.lineErrors(breaks, framing);
}

void ReplyMonitor::portLost()
{
    m_supervisor.portLost(m_clock());
    arm();
}

QString ReplyMonitor::listeningText(int com)
{
    return com > 0 ? tr("Listening on COM%1").arg(com) : tr("Listening: no port open");
}

void ReplyMonitor::heard(const BusExchange& exchange)
{
    foldStray();
    m_history.countSent();
    m_history.settle(exchange.settlement, exchange.record.time, exchange.record.port);
    m_verdictOfRecord = true;
    m_waitingFor.reset();
    scheduleStatus();
}

void ReplyMonitor::showListening(int com)
{
    m_queryOnLine = false;
    m_supervisor.abandon();
    // What the abandoned request had received is the bus's now, not a fault of ours.
    m_history.foldStray();
    setLine(listeningText(com), Tone::Waiting);
}

void ReplyMonitor::echoFound(const EchoFinding& finding)
{
    if (m_supervisor.pending())
        m_echoFinding = finding;
}

void ReplyMonitor::showNoPort()
{
    setLine(tr("No port open: choose one in Serie > Com port"), Tone::Fault);
}

void ReplyMonitor::showNotSent(int slave, const QString& error)
{
    setLine(slavePrefix(slave) + tr("not sent") +
                (error.isEmpty() ? QString() : QStringLiteral(": ") + error),
            Tone::Fault);
}

void ReplyMonitor::resetCounts()
{
    m_history.resetCounts();
}

// One timer serves every request: a timer due no later than the deadline is left running
// (when it fires early, the poll finds nothing to settle and arms it anew), and a settled
// request leaves it running too. Restarting a timer for every request and stopping it at
// every verdict would cost more than the supervision of a reply itself.
void ReplyMonitor::arm()
{
    const auto deadline = m_supervisor.nextDeadline();
    if (!deadline || (m_replyTimer->isActive() && m_replyTimerFor <= *deadline))
        return;
    // Rounded up, so that the poll finds the deadline reached.
    const qint64 left = *deadline - m_clock();
    const qint64 ms = left <= 0 ? 0 : (left + kTicksPerMs - 1) / kTicksPerMs;
    m_replyTimer->start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    m_replyTimerFor = *deadline;
}

void ReplyMonitor::onSettled(const Settlement& s)
{
    const std::optional<EchoFinding> echo = std::exchange(m_echoFinding, std::nullopt);
    const ExchangeRecord& r = m_history.settle(s, m_localTimes.at(s.queryEnd, m_clock()),
                                               m_queryPort, echo ? &*echo : nullptr);
    // The line itself is written when the bar is drawn.
    m_verdictOfRecord = true;
    scheduleStatus();
    Q_EMIT exchangeFinished(r);
}

void ReplyMonitor::foldStray()
{
    QString alone;
    switch (m_history.foldStray(&alone)) {
    case ExchangeHistory::Fold::Nothing:
        return;
    case ExchangeHistory::Fold::Alone:
        setLine(alone, Tone::Fault);
        return;
    case ExchangeHistory::Fold::IntoRecord:
        // Bytes of the previous request that came while the next one waits (its late reply)
        // join its record; the line keeps saying what is awaited.
        if (!m_supervisor.pending())
            m_verdictOfRecord = true;
        scheduleStatus();
        return;
    }
}

void ReplyMonitor::setLine(const QString& text, Tone tone)
{
    m_verdictOfRecord = false;
    m_lineText = text;
    m_lineTone = tone;
    m_waitingFor.reset();
    scheduleStatus();
}

void ReplyMonitor::scheduleStatus()
{
    if (m_statusTimer->isActive())
        return;
    const qint64 sinceDrawn = (m_clock() - m_statusDrawnAt) / kTicksPerMs;
    m_statusTimer->start(
        int(std::clamp<qint64>(kStatusSpacingMs - sinceDrawn, 0, kStatusSpacingMs)));
}

ReplyMonitor::Status ReplyMonitor::status()
{
    foldStray();
    m_statusTimer->stop();
    m_statusDrawnAt = m_clock();
    Status st;
    // A request whose frame is still leaving (a slow or stalled line) is not counted as
    // sent yet, and no reply can be awaited before it has gone.
    if (m_waitingFor && !m_verdictOfRecord)
        m_lineText = slavePrefix(*m_waitingFor) +
                     (m_queryOnLine ? tr("waiting to be sent...") : tr("waiting for a reply..."));
    st.verdict = m_lineText;
    st.verdictTip = m_lineText;
    st.tone = m_lineTone;
    if (m_verdictOfRecord && !m_history.records().isEmpty()) {
        const ExchangeRecord& r = m_history.records().last();
        st.verdict = slavePrefix(r.slave) + r.verdict;
        st.verdictTip = st.verdict;
        if (!m_history.lastTimesText().isEmpty())
            st.verdictTip += u'\n' + m_history.lastTimesText();
        st.tone = r.ok && r.extraBytes == 0 && r.echo.isEmpty() && r.longWrite.isEmpty() &&
                          r.hint.isEmpty()
                      ? Tone::Ok
                      : Tone::Fault;
    }
    const ReplyCounts& c = m_history.counts();
    st.counters =
        tr("Sent %1 | OK %2 | No reply %3 | CRC errors %4 | Exceptions %5 | Other faults %6")
            .arg(c.sent)
            .arg(c.ok)
            .arg(c.noReply)
            .arg(c.crcErrors)
            .arg(c.exceptions)
            .arg(c.otherFaults);
    return st;
}

} // namespace monitor
