#include "Turnaround.h"

#include <QCoreApplication>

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

qint64 firstWaitLimitFor(qint64 charTicks)
{
    return 2 * Clock::Frequency + 2 * qMax<qint64>(charTicks, 0);
}

SendResult sendFrame(ComPort& port, const QByteArray& frame, const TurnaroundSettings& settings,
                     Clock& clock, const std::function<void()>& pump,
                     const std::function<void(const QByteArray&)>& logQuery,
                     const std::function<bool()>& aborted)
{
    const bool softwareRts = settings.rtsMode == 0 || settings.rtsMode == 1;
    IdleRts idle(port, softwareRts, settings.rtsIdleLevel);
    SendResult result;

    auto finish = [&](SendOutcome outcome, const QString& error = {}) {
        result.outcome = outcome;
        result.error = error;
        if (idle.release())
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
    auto runPump = [&] {
        if (pump)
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
    if (!softwareRts) {
        result.lastByteOut = clock.now() + length * settings.charTicks;
        return finish(SendOutcome::Sent);
    }

    // First wait: until the driver has taken something out of the output buffer. Only then
    // does the budget start, so that a slow pickup cannot eat into it.
    const qint64 limit = settings.firstWaitLimit > 0 ? settings.firstWaitLimit
                                                     : firstWaitLimitFor(settings.charTicks);
    const qint64 firstWaitStart = clock.now();
    while (port.OutBuffUsed() == length) {
        if (clock.now() - firstWaitStart >= limit) {
            return finish(
                SendOutcome::FirstWaitTimedOut,
                tr("The serial driver did not start sending within %1 ms").arg(limit / 1'000'000));
        }
        runPump();
        if (const auto stop = interrupted())
            return finish(*stop, *stop == SendOutcome::PortLost ? portLostText() : QString());
    }

    // Second wait: one clock reading per pass serves as both TBusy (when a byte is still
    // waiting) and Now, the same value two back-to-back readings would give. TBusy starts
    // at T0; it cannot hold the release back, as the budget is at least three characters.
    const qint64 t0 = clock.now();
    qint64 tBusy = t0;
    for (;;) {
        runPump();
        if (const auto stop = interrupted())
            return finish(*stop, *stop == SendOutcome::PortLost ? portLostText() : QString());
        const bool busy = port.OutBuffUsed() >= 1;
        const qint64 now = clock.now();
        if (busy)
            tBusy = now;
        if (now - t0 >= budget && now - tBusy >= settings.charTicks)
            break;
    }
    result.firstWaitEnd = t0;
    result.lastBusy = tBusy;
    result.lastByteOut = tBusy;
    result.earliestRelease = qMax(t0 + budget, tBusy + settings.charTicks);
    return finish(SendOutcome::Sent);
}

} // namespace serial
