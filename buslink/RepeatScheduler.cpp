#include "buslink/RepeatScheduler.h"

#include <algorithm>
#include <utility>

namespace buslink {

namespace {
constexpr int kMaxTimerMs = 60000; // the longest repeat interval
}

RepeatScheduler::Action RepeatScheduler::startTimer(int ms)
{
    m_timerRunning = true;
    return {Action::StartTimer, ms};
}

RepeatScheduler::Action RepeatScheduler::stop()
{
    m_timerRunning = false;
    m_queuedSince = -1;
    m_clickUnderway = false;
    const bool wasOn = m_state != State::Off;
    m_state = State::Off;
    return wasOn ? Action{Action::Stop} : Action{};
}

RepeatScheduler::Action RepeatScheduler::toggled(bool on, bool haveRequest, const Line& line,
                                                 qint64 now)
{
    m_timerRunning = false;
    if (!on) {
        m_state = State::Off;
        return {};
    }
    // Without a request to repeat yet, the next request sent starts the repeats.
    m_state = State::Armed;
    return haveRequest ? scheduleNext(line, now) : Action{};
}

RepeatScheduler::Action RepeatScheduler::sendEnded(bool ok, const Line& line, qint64 now)
{
    m_lastSend = ok ? LastSend::Ok : LastSend::Failed;
    if (ok)
        m_exchangeEnd = now;
    if (!std::exchange(m_clickUnderway, false))
        return {};
    return clicked(line, now);
}

RepeatScheduler::Action RepeatScheduler::clicked(const Line& line, qint64 now)
{
    if (line.sending && m_state != State::Off) {
        m_lastSend = LastSend::None;
        m_clickUnderway = true;
        return {};
    }
    const LastSend result = std::exchange(m_lastSend, LastSend::None);
    if (m_state == State::Off)
        return {};
    // Nothing sent (refused, no port) counts as a failed send.
    if (result != LastSend::Ok || !line.portOpen)
        return stop();
    return scheduleNext(line, now);
}

RepeatScheduler::Action RepeatScheduler::exchangeSettled(const Line& line, qint64 now)
{
    m_exchangeEnd = now;
    if (m_state == State::AwaitingVerdict)
        return scheduleNext(line, now);
    return {};
}

RepeatScheduler::Action RepeatScheduler::intervalChanged(int ms, const Line& line, qint64 now)
{
    m_interval = ms;
    if (m_state == State::Interval)
        return scheduleNext(line, now);
    return {};
}

RepeatScheduler::Action RepeatScheduler::scheduleNext(const Line& line, qint64 now)
{
    if (line.replyPending)
        return awaitVerdict(line);
    m_state = State::Interval;
    const qint64 elapsed = m_exchangeEnd >= 0 ? now - m_exchangeEnd : m_interval;
    return startTimer(int(std::clamp<qint64>(m_interval - elapsed, 0, m_interval)));
}

// The verdict is announced by exchangeSettled(); the timer only looks again should that
// never come.
RepeatScheduler::Action RepeatScheduler::awaitVerdict(const Line& line)
{
    m_state = State::AwaitingVerdict;
    return startTimer(std::max(0, line.replyTimeoutMs) + VerdictGraceMs);
}

RepeatScheduler::Action RepeatScheduler::timerDue(bool haveRequest, const Line& line, qint64 now)
{
    m_timerRunning = false;
    if (m_state == State::AwaitingVerdict) {
        // No verdict within the reply time-out and the grace.
        return line.replyPending ? awaitVerdict(line) : scheduleNext(line, now);
    }
    if (m_state != State::Interval)
        return {};
    if (!line.portOpen || !haveRequest)
        return stop();
    // A request the operator started meanwhile is still under way: its own end schedules
    // the next repeat.
    if (line.sending || line.replyPending)
        return awaitVerdict(line);
    // With automatic RTS a send may return before its frame has left; without a reply
    // awaited, a long frame at a low rate may still be leaving. The next one waits for it
    // rather than being refused (200 bytes at 9600 baud take 208 ms, more than the shortest
    // interval), but not for good: a line that stopped taking bytes ends the repeats.
    if (line.queuedBytes > 0) {
        if (m_queuedSince < 0)
            m_queuedSince = now;
        if (now - m_queuedSince > QueueStallMs)
            return stop();
        const qint64 ms =
            (line.queuedBytes * std::max<qint64>(line.charTicks, 0) + 999'999) / 1'000'000;
        return startTimer(int(std::clamp<qint64>(ms, 1, kMaxTimerMs)));
    }
    m_queuedSince = -1;
    return {Action::Send};
}

RepeatScheduler::Action RepeatScheduler::sendDone()
{
    // A click that reached no handler (its button was disabled) scheduled nothing; one whose
    // send is under way schedules at its end.
    if (m_state == State::Interval && !m_timerRunning && !m_clickUnderway)
        return stop();
    return {};
}

} // namespace buslink
