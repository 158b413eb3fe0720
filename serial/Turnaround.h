#pragma once

#include "Clock.h"
#include "ComPort.h"

#include <QByteArray>
#include <QString>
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

// Sends one sealed frame with a single PutBlock and waits until it has left the line: in
// modes 0 and 1 holding RTS at the send level until the turnaround ends, in mode 2 (the
// port switches RTS) until the output has drained. The same two bounded waits apply in every
// mode; when one runs out, or the send is aborted, what is still queued is discarded so that
// nothing of the frame goes out after the send has ended. logQuery receives the frame before
// anything goes on the line. Every pass of the waits calls pump (in the application
// QCoreApplication::processEvents, so replies are read during the wait) and the waits end
// as soon as the rules allow, within one pass. Where nothing can end the wait for a while
// (bytes that cannot have left yet, a driver that has not started within 20 ms), idle,
// when given, is called in place of pump with the ticks that may pass: it processes events
// as they come and returns by then at the latest, without spinning. Only the last character
// time before the earliest release is watched pass by pass. In modes 0 and 1 RTS is back at
// the idle level however the call ends. aborted, when given, is asked after every pass.
// On a network port (ComPort::isNetwork) RTS is left alone in every mode, and the send ends
// once the socket has taken the frame.
[[nodiscard]] SendResult sendFrame(ComPort& port, const QByteArray& frame,
                                   const TurnaroundSettings& settings, Clock& clock,
                                   const std::function<void()>& pump,
                                   const std::function<void(const QByteArray&)>& logQuery,
                                   const std::function<bool()>& aborted = {},
                                   const std::function<void(qint64 ticks)>& idle = {});

// An idle for sendFrame in an application: processes events as they come, sleeping in the
// event loop in between, and returns once one has been handled or about ticks have passed.
// Timers run in milliseconds and may fire late under load, so it wakes a millisecond
// early and leaves anything under 2 ms to one plain QCoreApplication::processEvents().
void processEventsFor(qint64 ticks);

} // namespace serial
