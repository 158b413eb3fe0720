#pragma once

#include <QtGlobal>

namespace buslink {

// "Repeat last request" as a state machine without timers or widgets: each event in, one
// action out, which the owner carries out (start its single timer, send the last request
// again, or stop and untick the item). Times are milliseconds of a monotonic clock.
//
// One request at a time: the next one is sent an interval after the previous exchange has
// ended, that is after its verdict (reply complete, fault or time-out) when a reply is
// awaited, otherwise after its frame has left. So the period is the exchange plus the
// interval; at 50 ms and 9600 baud (a status query takes 8.3 ms on the line, its reply
// 7.3 ms) the line is busy less than a third of the time.
class RepeatScheduler
{
public:
    enum class State { Off, Armed, Interval, AwaitingVerdict };

    struct Action
    {
        enum Kind { None, StartTimer, Send, Stop };
        Kind kind = None;
        int ms = 0; // StartTimer: after how long
        bool operator==(const Action&) const = default;
    };

    // What the line is doing at the moment of an event.
    struct Line
    {
        bool portOpen = false;
        bool sending = false;
        bool replyPending = false;
        qint64 queuedBytes = 0; // still waiting to leave the port
        qint64 charTicks = 0;   // one character, ns
        int replyTimeoutMs = 1000;
    };

    // While a reply is awaited the next repeat waits for its verdict; should that never come,
    // the wait is looked at again this long after the reply time-out.
    static constexpr int VerdictGraceMs = 1000;
    // Bytes that stay queued this long after the interval ended mean a line that stopped
    // taking them: the repeats stop rather than wait for good.
    static constexpr int QueueStallMs = 3000;

    State state() const { return m_state; }
    int interval() const { return m_interval; }
    void setInterval(int ms) { m_interval = ms; }

    // The menu item was ticked or unticked; haveRequest: a request was sent before.
    Action toggled(bool on, bool haveRequest, const Line& line, qint64 now);
    // A send ended (ok: its frame left); only a send that went out starts the interval. The
    // end of a send its click left under way is that click's result (see clicked()).
    Action sendEnded(bool ok, const Line& line, qint64 now);
    // A request button's handler has run: the click's result is the send that ended during
    // it, if any (none: refused before sending, which counts as failed), or, while the send
    // it started is still under way (line.sending), that send's end.
    Action clicked(const Line& line, qint64 now);
    // The supervision settled the exchange.
    Action exchangeSettled(const Line& line, qint64 now);
    // The timer started by the last StartTimer fired.
    Action timerDue(bool haveRequest, const Line& line, qint64 now);
    // The Send action was carried out; the click it made may have reached no handler.
    Action sendDone();
    // The interval changed: a shorter one takes effect on the wait in progress.
    Action intervalChanged(int ms, const Line& line, qint64 now);
    // The port was lost or the window closes.
    Action stop();

private:
    enum class LastSend { None, Ok, Failed };
    Action scheduleNext(const Line& line, qint64 now);
    Action awaitVerdict(const Line& line);
    Action startTimer(int ms);

    State m_state = State::Off;
    int m_interval = 1000;
    LastSend m_lastSend = LastSend::None;
    qint64 m_exchangeEnd = -1; // when the last exchange ended; -1: none yet
    qint64 m_queuedSince = -1; // bytes have been waiting to leave since then
    bool m_timerRunning = false;
    bool m_clickUnderway = false; // a click's send has not ended yet
};

} // namespace buslink
