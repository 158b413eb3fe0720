#pragma once

#include "serial/Clock.h"
#include "serial/ComPort.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace serial {

// How one send drives RTS and how long it waits. Times are Clock ticks (nanoseconds).
struct TurnaroundSettings
{
    // 0 and 1: we switch RTS around the frame; 2 (or anything else): the port's automatic
    // RTS does it and the send only waits, within the same bounds, for the frame to leave.
    quint8 rtsMode = 0;
    bool rtsIdleLevel = false;
    bool rtsSendLevel = true;
    // One character on the line, from the port's rate and framing.
    qint64 charTicks = 0;
};

// 2 s plus two character times. The driver takes the first byte within microseconds
// (UART) or a few milliseconds (a USB adapter's latency timer, 16 ms by default on FTDI),
// and the first character then needs one character time to leave; nothing we configure
// (no flow control) can hold it longer. 2 s is far beyond any such delay yet short
// enough for an operator to wait out; the character times keep the bound sound at very
// low rates read from a settings file (one character takes 10 s at 1 baud 8N1).
qint64 firstWaitLimitFor(qint64 charTicks);

// The frame's own line time (the turnaround budget) plus the same margin as the first wait.
// A line that takes longer has stopped: a pseudo-terminal nobody reads, a driver blocked by
// flow control, a stalled USB adapter.
qint64 drainWaitLimitFor(qint64 frameLength, qint64 charTicks);

enum class SendOutcome {
    Sent,              // the frame went out; in modes 0 and 1 the line has turned around
    InvalidFrame,      // empty frame: nothing logged or sent
    OutputBusy,        // an earlier frame is still queued: nothing logged or sent
    WriteFailed,       // the port refused the frame (error holds its text); query logged
    FirstWaitTimedOut, // the driver never started on the frame within the first-wait limit;
                       // the frame has been discarded
    DrainTimedOut,     // the line stopped taking the frame; what was left has been discarded
    PortLost,          // the port closed while we waited
    Aborted,           // the caller asked to stop (another port, the window closing); what
                       // was left has been discarded
};

struct SendResult
{
    SendOutcome outcome = SendOutcome::Sent;
    QString error;
    // Filled by a completed turnaround (modes 0 and 1), in clock ticks:
    qint64 firstWaitEnd = 0;    // T0: the driver had started on the frame
    qint64 earliestRelease = 0; // max(T0 + budget, lastByteOut + charTicks)
    // Clock reading just after RTS went back to the idle level; 0 when RTS was not written.
    qint64 rtsReleasedAt = 0;
    // FirstWaitTimedOut, DrainTimedOut, Aborted: bytes still waiting when they were discarded.
    qint64 discarded = 0;
    // When the frame's last byte left the line, for a sent frame: modes 0 and 1, the last
    // reading that still saw a byte waiting (T0 when none was seen, as on a pseudo-terminal,
    // which takes the whole frame at once); mode 2, the later of that reading and the clock
    // when the frame was queued plus its character times (8 bytes at 9600 8N1: 8.3 ms).
    qint64 lastByteOut = 0;
};

// Wait budget after the driver has started on a frame: the frame plus two characters.
// 8 bytes at 9600 8N1: 10 x 1,041,666 ns = 10.4 ms.
constexpr qint64 turnaroundBudget(qint64 frameLength, qint64 charTicks)
{
    return (frameLength + 2) * charTicks;
}

// One send as a state machine: it writes the sealed frame with a single PutBlock, then waits
// until the frame has left the line: in modes 0 and 1 holding RTS at the send level until the
// turnaround ends, in mode 2 (the port switches RTS) until the output has drained. The same
// two bounded waits apply in every mode: the first until the driver has started on the frame,
// the second until it has left; when one runs out, or the send is aborted, what is still
// queued is discarded so that nothing of the frame goes out after the send has ended. In
// modes 0 and 1 RTS is back at the idle level however the send ends. On a network port
// (ComPort::isNetwork) RTS is left alone in every mode, and the send ends once the socket has
// taken the frame.
//
// It never waits itself: start() and poll() each look at the line once and say how long
// nothing needs looking at, and whoever drives it (FrameSender in the application) decides
// how to spend that time. A result of Ended means the send is over and result() holds how.
class FrameSend
{
public:
    static constexpr qint64 Ended = -1;

    FrameSend(ComPort& port, Clock& clock) : m_port(port), m_clock(clock) {}
    FrameSend(const FrameSend&) = delete;
    FrameSend& operator=(const FrameSend&) = delete;

    // Begins a send: an empty frame or an output still busy with an earlier one are refused
    // with nothing logged or written; otherwise logQuery receives the frame before anything
    // goes on the line, RTS goes to the send level and the frame is written. Then the first
    // look, as poll().
    qint64 start(const QByteArray& frame, const TurnaroundSettings& settings,
                 const std::function<void(const QByteArray&)>& logQuery = {});
    // Looks at the port and the clock once: the send ends when the rules allow, when a bound
    // has run out or when the port has closed. Otherwise returns the ticks during which
    // nothing can end the send but an outside event (a pickup that cannot have come yet,
    // bytes that cannot have left yet); 0 asks to look again at once, as the release comes
    // within the next character.
    qint64 poll();
    // Ends a send in progress now (Aborted): what is left is discarded, RTS rests.
    void abort();
    bool active() const { return m_phase != Phase::Ended; }
    const SendResult& result() const { return m_result; }

private:
    enum class Phase { Ended, FirstWait, Drain, Network };

    qint64 finish(SendOutcome outcome, const QString& error = {});
    // The port closed under the send (PortLost with the port's reason).
    qint64 lost();
    QString portLostText() const;

    ComPort& m_port;
    Clock& m_clock;
    Phase m_phase = Phase::Ended;
    TurnaroundSettings m_settings;
    SendResult m_result;
    bool m_softwareRts = false;
    bool m_rtsRaised = false;
    qint64 m_length = 0;
    qint64 m_budget = 0;
    qint64 m_queuedEnd = 0; // mode 2: the frame's own line time from the moment it was queued
    qint64 m_waitStart = 0; // first wait, or the network's wait
    qint64 m_t0 = 0;        // the driver had started on the frame
    qint64 m_tBusy = 0;     // the last reading that saw a byte waiting
};

// Drives a FrameSend from the event loop, without a loop of its own: a precise timer covers the
// time nothing needs looking at, and the last instants before the release are watched by
// looking again and again, without returning to the event loop, for at most a few
// milliseconds at a time (kSpinSlice): timers fire in whole milliseconds, a character takes 87
// us at 115200 baud, and RTS must fall within microseconds of the frame's end. Between two
// such slices the event loop runs once, so a long watch (a slow line, a stalled driver in its
// first 20 ms) never holds it for longer than a slice.
class FrameSender : public QObject
{
    Q_OBJECT

public:
    // The longest the event loop is held by one run of looks, in clock ticks.
    static constexpr qint64 kSpinSlice = 3 * Clock::Frequency / 1000;

    FrameSender(ComPort& port, Clock& clock, QObject* parent = nullptr);

    // Starts a send (FrameSend::start). False when it ended at once (refused, or the write
    // failed): result() says how, and finished is not emitted. Otherwise finished reports the
    // end, always from the event loop or from check() and abort(), never from inside start().
    bool start(const QByteArray& frame, const TurnaroundSettings& settings,
               const std::function<void(const QByteArray&)>& logQuery = {});
    bool busy() const { return m_send.active(); }
    // Ends a send in progress now (Aborted, finished emitted before it returns).
    void abort();
    // Looks at the port now, so that a send the port has closed under ends at once.
    void check();
    const SendResult& result() const { return m_send.result(); }

Q_SIGNALS:
    void finished(const serial::SendResult& result);

private:
    void run();
    void schedule(qint64 calm);

    Clock& m_clock;
    FrameSend m_send;
    QTimer* m_wake = nullptr;
};

} // namespace serial
