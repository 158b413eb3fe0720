#include "serial/Turnaround.h"

#include <QCoreApplication>
#include <QTimer>

namespace serial {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("serial::Turnaround", text);
}

} // namespace

// The driver takes a frame within microseconds, or within a USB adapter's latency timer
// (16 ms by default on FTDI); up to then the first wait watches pass by pass, later it
// looks every 2 ms.
constexpr qint64 kFirstWaitWatch = 20 * Clock::Frequency / 1000;
constexpr qint64 kFirstWaitSlice = 2 * Clock::Frequency / 1000;

qint64 firstWaitLimitFor(qint64 charTicks)
{
    return 2 * Clock::Frequency + 2 * qMax<qint64>(charTicks, 0);
}

qint64 drainWaitLimitFor(qint64 frameLength, qint64 charTicks)
{
    return turnaroundBudget(frameLength, qMax<qint64>(charTicks, 0)) + firstWaitLimitFor(charTicks);
}

qint64 FrameSend::finish(SendOutcome outcome, const QString& error)
{
    m_result.outcome = outcome;
    m_result.error = error;
    // Left queued, what is still waiting would go out whenever the driver gets to it, after
    // the send has ended and, in modes 0 and 1, with RTS already at the receive level.
    // Dropped before RTS goes back.
    if (outcome == SendOutcome::FirstWaitTimedOut || outcome == SendOutcome::DrainTimedOut ||
        outcome == SendOutcome::Aborted) {
        m_result.discarded = m_port.OutBuffUsed();
        m_port.FlushOutBuffer();
    }
    if (m_rtsRaised) {
        m_rtsRaised = false;
        m_port.setRTS(m_settings.rtsIdleLevel);
        m_result.rtsReleasedAt = m_clock.now();
    }
    m_phase = Phase::Ended;
    return Ended;
}

QString FrameSend::portLostText() const
{
    const QString why = m_port.errorString();
    return why.isEmpty() ? tr("The port closed while the frame was being sent") : why;
}

qint64 FrameSend::lost()
{
    return finish(SendOutcome::PortLost, portLostText());
}

void FrameSend::abort()
{
    if (active())
        finish(SendOutcome::Aborted);
}

qint64 FrameSend::start(const QByteArray& frame, const TurnaroundSettings& settings,
                        const std::function<void(const QByteArray&)>& logQuery)
{
    abort();
    m_result = SendResult();
    m_settings = settings;
    // Behind a network serial server the server drives the line and its direction: no RTS
    // switching here, whatever the mode, and the send ends once the socket has the frame.
    const bool network = m_port.isNetwork();
    m_softwareRts = !network && (settings.rtsMode == 0 || settings.rtsMode == 1);
    // In modes 0 and 1 RTS is written back to the idle level however the send ends, a
    // refused one included.
    m_rtsRaised = m_softwareRts;
    m_phase = Phase::FirstWait;

    if (frame.isEmpty())
        return finish(SendOutcome::InvalidFrame, tr("The frame is empty"));
    // A closed port reports its whole OutSize as free, so this passes and the write below
    // reports the closed port.
    if (m_port.OutBuffFree() != m_port.OutSize())
        return finish(SendOutcome::OutputBusy);

    m_length = frame.size();
    m_budget = turnaroundBudget(m_length, settings.charTicks);
    if (logQuery)
        logQuery(frame);
    if (m_softwareRts)
        m_port.setRTS(settings.rtsSendLevel);
    if (!m_port.PutBlock(frame))
        return finish(SendOutcome::WriteFailed, m_port.errorString());
    m_waitStart = m_clock.now();
    if (network) {
        m_phase = Phase::Network;
        return poll();
    }
    // The frame's own line time from the moment it was queued: in the automatic mode, where
    // a USB adapter may report its queue empty before the adapter has sent it, the last
    // byte leaves no earlier than this.
    m_queuedEnd = m_waitStart + m_length * qMax<qint64>(settings.charTicks, 0);
    return poll();
}

qint64 FrameSend::poll()
{
    switch (m_phase) {
    case Phase::Ended:
        return Ended;

    case Phase::Network: {
        // The socket normally takes the frame at once; it waits only while the system's
        // send buffer is full (a server that stopped reading).
        if (!m_port.isOpen())
            return lost();
        const qint64 limit = drainWaitLimitFor(m_length, m_settings.charTicks);
        const qint64 now = m_clock.now();
        if (m_port.OutBuffUsed() == 0) {
            m_result.lastByteOut = now + m_length * m_settings.charTicks;
            return finish(SendOutcome::Sent);
        }
        if (now - m_waitStart >= limit) {
            return finish(
                SendOutcome::DrainTimedOut,
                tr("The network did not take the frame within %1 ms").arg(limit / 1'000'000));
        }
        return kFirstWaitSlice;
    }

    case Phase::FirstWait: {
        // Until the driver has taken something out of the output buffer. Only then does the
        // budget start, so that a slow pickup cannot eat into it.
        if (!m_port.isOpen())
            return lost();
        if (m_port.OutBuffUsed() == m_length) {
            const qint64 limit = firstWaitLimitFor(m_settings.charTicks);
            const qint64 waited = m_clock.now() - m_waitStart;
            if (waited >= limit) {
                return finish(SendOutcome::FirstWaitTimedOut,
                              tr("The serial driver did not start sending within %1 ms")
                                  .arg(limit / 1'000'000));
            }
            return waited < kFirstWaitWatch ? 0 : qMin(kFirstWaitSlice, limit - waited);
        }
        // TBusy starts at T0; it cannot hold the release back, as the budget is at least
        // three characters.
        m_t0 = m_clock.now();
        m_tBusy = m_t0;
        m_phase = Phase::Drain;
        return 0;
    }

    case Phase::Drain:
        break;
    }

    // One clock reading serves as both TBusy (when a byte is still waiting) and Now, the
    // same value two back-to-back readings would give.
    if (!m_port.isOpen())
        return lost();
    const qint64 c = m_settings.charTicks;
    const qint64 drainLimit = drainWaitLimitFor(m_length, c);
    const qint64 used = m_port.OutBuffUsed();
    const qint64 now = m_clock.now();
    if (used >= 1)
        m_tBusy = now;
    // The automatic mode waits only for the line to drain: the port releases RTS.
    if (m_softwareRts ? now - m_t0 >= m_budget && now - m_tBusy >= c : used == 0) {
        m_result.firstWaitEnd = m_t0;
        if (!m_softwareRts) {
            m_result.lastByteOut = qMax(m_tBusy, m_queuedEnd);
        } else {
            m_result.lastByteOut = m_tBusy;
            m_result.earliestRelease = qMax(m_t0 + m_budget, m_tBusy + c);
        }
        return finish(SendOutcome::Sent);
    }
    if (now - m_t0 >= drainLimit) {
        // The line has stopped: what is still queued is dropped (finish).
        return finish(SendOutcome::DrainTimedOut,
                      tr("The line did not take the frame: %1 of its %2 bytes were still "
                         "waiting after %3 ms")
                          .arg(used)
                          .arg(m_length)
                          .arg(drainLimit / 1'000'000));
    }
    // No release before the budget has run out, nor, while bytes wait, before the last of
    // them has left: the one on the wire may end now, each further one takes a character.
    // The looks one character before that instant see the count drop.
    const qint64 release = qMax(m_t0 + m_budget, used >= 1 ? now + (used - 1) * c : m_tBusy + c);
    return qMax<qint64>(qMin(release - c, m_t0 + drainLimit) - now, 0);
}

FrameSender::FrameSender(ComPort& port, Clock& clock, QObject* parent)
    : QObject(parent), m_clock(clock), m_send(port, clock), m_wake(new QTimer(this))
{
    m_wake->setSingleShot(true);
    m_wake->setTimerType(Qt::PreciseTimer);
    connect(m_wake, &QTimer::timeout, this, &FrameSender::run);
}

bool FrameSender::start(const QByteArray& frame, const TurnaroundSettings& settings,
                        const std::function<void(const QByteArray&)>& logQuery)
{
    abort();
    const qint64 calm = m_send.start(frame, settings, logQuery);
    if (calm == FrameSend::Ended)
        return false;
    // The caller gets its stack back first: the looks start from the event loop.
    schedule(calm);
    return true;
}

// Timers run in whole milliseconds and may fire late under load: the wake comes a millisecond
// early, and anything under 2 ms is left to the looks of the next run.
void FrameSender::schedule(qint64 calm)
{
    constexpr qint64 ms = Clock::Frequency / 1000;
    m_wake->start(calm >= 2 * ms ? int(qMin<qint64>(calm / ms - 1, 1000)) : 0);
}

void FrameSender::run()
{
    constexpr qint64 ms = Clock::Frequency / 1000;
    const qint64 sliceEnd = m_clock.now() + kSpinSlice;
    for (;;) {
        const qint64 calm = m_send.poll();
        if (calm == FrameSend::Ended) {
            m_wake->stop();
            Q_EMIT finished(m_send.result());
            return;
        }
        if (calm >= 2 * ms || m_clock.now() >= sliceEnd) {
            schedule(calm);
            return;
        }
    }
}

void FrameSender::abort()
{
    if (!busy())
        return;
    m_wake->stop();
    m_send.abort();
    Q_EMIT finished(m_send.result());
}

void FrameSender::check()
{
    if (!busy())
        return;
    const qint64 calm = m_send.poll();
    if (calm != FrameSend::Ended) {
        schedule(calm);
        return;
    }
    m_wake->stop();
    Q_EMIT finished(m_send.result());
}

} // namespace serial
