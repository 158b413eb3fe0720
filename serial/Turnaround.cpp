#include "Turnaround.h"

#include <QCoreApplication>
#include <QTimer>

#include <optional>

namespace serial {

namespace {

// Puts RTS back at the idle level when the send ends, also when a pumped event handler
// throws; release() does it early so that the caller can note the time.
class IdleRts
{
public:
    IdleRts(ComPort& port, bool active, bool idleLevel)
        : m_port(port), m_active(active), m_idleLevel(idleLevel)
    {
    }
    ~IdleRts() { release(); }
    IdleRts(const IdleRts&) = delete;
    IdleRts& operator=(const IdleRts&) = delete;

    bool release()
    {
        if (!m_active)
            return false;
        m_active = false;
        m_port.setRTS(m_idleLevel);
        return true;
    }

private:
    ComPort& m_port;
    bool m_active;
    bool m_idleLevel;
};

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

SendResult sendFrame(ComPort& port, const QByteArray& frame, const TurnaroundSettings& settings,
                     Clock& clock, const std::function<void()>& pump,
                     const std::function<void(const QByteArray&)>& logQuery,
                     const std::function<bool()>& aborted,
                     const std::function<void(qint64 ticks)>& idle)
{
    // Behind a network serial server the server drives the line and its direction: no RTS
    // switching here, whatever the mode, and the send ends once the socket has the frame.
    const bool network = port.isNetwork();
    const bool softwareRts = !network && (settings.rtsMode == 0 || settings.rtsMode == 1);
    IdleRts rtsGuard(port, softwareRts, settings.rtsIdleLevel);
    SendResult result;

    auto finish = [&](SendOutcome outcome, const QString& error = {}) {
        result.outcome = outcome;
        result.error = error;
        // Left queued, what is still waiting would go out whenever the driver gets to it,
        // after the send has ended and, in modes 0 and 1, with RTS already at the receive
        // level. Dropped before RTS goes back.
        if (outcome == SendOutcome::FirstWaitTimedOut || outcome == SendOutcome::DrainTimedOut ||
            outcome == SendOutcome::Aborted) {
            result.discarded = port.OutBuffUsed();
            port.FlushOutBuffer();
        }
        if (rtsGuard.release())
            result.rtsReleasedAt = clock.now();
        return result;
    };
    // Asked after every pump: the event handlers it ran may have lost the port or
    // started closing the window.
    auto interrupted = [&]() -> std::optional<SendOutcome> {
        if (!port.isOpen())
            return SendOutcome::PortLost;
        if (aborted && aborted())
            return SendOutcome::Aborted;
        return std::nullopt;
    };
    auto portLostText = [&] {
        const QString why = port.errorString();
        return why.isEmpty() ? tr("The port closed while the frame was being sent") : why;
    };
    // One pass of a wait: events are processed either way; calm is how long nothing needs
    // watching.
    auto pass = [&](qint64 calm) {
        if (idle && calm > 0)
            idle(calm);
        else if (pump)
            pump();
    };

    if (frame.isEmpty())
        return finish(SendOutcome::InvalidFrame, tr("The frame is empty"));
    // A closed port reports its whole OutSize as free, so this passes and the write below
    // reports the closed port.
    if (port.OutBuffFree() != port.OutSize())
        return finish(SendOutcome::OutputBusy);

    const qint64 length = frame.size();
    const qint64 budget = turnaroundBudget(length, settings.charTicks);

    if (logQuery)
        logQuery(frame);
    if (softwareRts)
        port.setRTS(settings.rtsSendLevel);
    if (!port.PutBlock(frame))
        return finish(SendOutcome::WriteFailed, port.errorString());
    if (network) {
        // The socket normally takes the frame at once; it waits only while the system's
        // send buffer is full (a server that stopped reading).
        const qint64 start = clock.now();
        const qint64 limit = drainWaitLimitFor(length, settings.charTicks);
        while (network && port.OutBuffUsed() > 0) {
            if (clock.now() - start >= limit) {
                result.discarded = port.OutBuffUsed();
                return finish(
                    SendOutcome::DrainTimedOut,
                    tr("The network did not take the frame within %1 ms").arg(limit / 1'000'000));
            }
            pass(kFirstWaitSlice);
            if (const auto stop = interrupted())
                return finish(*stop, *stop == SendOutcome::PortLost ? portLostText() : QString());
        }
        result.lastByteOut = clock.now() + length * settings.charTicks;
        return finish(SendOutcome::Sent);
    }
    // The frame's own line time from the moment it was queued: in the automatic mode, where
    // a USB adapter may report its queue empty before the adapter has sent it, the last
    // byte leaves no earlier than this.
    const qint64 queuedEnd = clock.now() + length * qMax<qint64>(settings.charTicks, 0);

    // First wait: until the driver has taken something out of the output buffer. Only then
    // does the budget start, so that a slow pickup cannot eat into it.
    const qint64 limit = firstWaitLimitFor(settings.charTicks);
    const qint64 firstWaitStart = clock.now();
    while (port.OutBuffUsed() == length) {
        const qint64 waited = clock.now() - firstWaitStart;
        if (waited >= limit) {
            return finish(
                SendOutcome::FirstWaitTimedOut,
                tr("The serial driver did not start sending within %1 ms").arg(limit / 1'000'000));
        }
        pass(waited < kFirstWaitWatch ? 0 : qMin(kFirstWaitSlice, limit - waited));
        if (const auto stop = interrupted())
            return finish(*stop, *stop == SendOutcome::PortLost ? portLostText() : QString());
    }

    // Second wait: one clock reading per pass serves as both TBusy (when a byte is still
    // waiting) and Now, the same value two back-to-back readings would give. TBusy starts
    // at T0; it cannot hold the release back, as the budget is at least three characters.
    const qint64 c = settings.charTicks;
    const qint64 drainLimit = drainWaitLimitFor(length, c);
    const qint64 t0 = clock.now();
    qint64 tBusy = t0;
    qint64 calm = 0;
    for (;;) {
        pass(calm);
        if (const auto stop = interrupted())
            return finish(*stop, *stop == SendOutcome::PortLost ? portLostText() : QString());
        const qint64 used = port.OutBuffUsed();
        const qint64 now = clock.now();
        if (used >= 1)
            tBusy = now;
        // The automatic mode waits only for the line to drain: the port releases RTS.
        if (softwareRts ? now - t0 >= budget && now - tBusy >= c : used == 0)
            break;
        if (now - t0 >= drainLimit) {
            // The line has stopped: what is still queued is dropped (finish).
            return finish(SendOutcome::DrainTimedOut,
                          tr("The line did not take the frame: %1 of its %2 bytes were still "
                             "waiting after %3 ms")
                              .arg(used)
                              .arg(length)
                              .arg(drainLimit / 1'000'000));
        }
        // No release before the budget has run out, nor, while bytes wait, before the last
        // of them has left: the one on the wire may end now, each further one takes a
        // character. The passes one character before that instant see the count drop.
        const qint64 release = qMax(t0 + budget, used >= 1 ? now + (used - 1) * c : tBusy + c);
        calm = qMin(release - c, t0 + drainLimit) - now;
    }
    result.firstWaitEnd = t0;
    if (!softwareRts) {
        result.lastByteOut = qMax(tBusy, queuedEnd);
        return finish(SendOutcome::Sent);
    }
    result.lastByteOut = tBusy;
    result.earliestRelease = qMax(t0 + budget, tBusy + settings.charTicks);
    return finish(SendOutcome::Sent);
}

void processEventsFor(qint64 ticks)
{
    constexpr qint64 ms = Clock::Frequency / 1000;
    if (ticks < 2 * ms) {
        QCoreApplication::processEvents();
        return;
    }
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(int(qMin<qint64>(ticks / ms - 1, 1000)));
    // Returns after the first batch of events, the timer's at the latest.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace serial
