/*
 * Pairs each request sent on a Modbus RTU line with the bytes that come back, and turns the
 * outcome into a verdict with its times and texts. requestSent() opens the one pending request,
 * lineClear() starts its wait, and received() adds bytes until the reply is complete or a deadline
 * passes. settle() then judges what came; bytes that belong to no reply go through stray(). Both
 * only post events to m_outbox. The public entry points end with dispatch(), so the handlers run
 * once the state is consistent and may call back in.
 */
#include "monitor/ReplySupervisor.h"

#include "modbus/Crc16.h"
#include "modbus/FrameRules.h"
#include "monitor/WiringHint.h"

#include <algorithm>
#include <utility>

namespace monitor {

namespace {

quint8 byteAt(const QByteArray& bytes, qsizetype i)
{
    // char may be signed: without the cast a byte 83h would come out as -125 and match no slave or
    // function number.
    return quint8(bytes.at(i));
}

quint16 crcOf(const QByteArray& bytes, qsizetype length)
{
    return modbus::crc16(reinterpret_cast<const quint8*>(bytes.constData()), int(length));
}

// The frame (CRC included) is a sound answer to a request to `slave` of `function`: its normal
// reply, `expected` bytes long (-1: a length the request does not tell), or its exception.
bool answers(const quint8* frame, qsizetype length, int slave, int function, int expected)
{
    // The smallest frame is slave, function and two CRC bytes; the length test also guards the
    // reads of frame[0] and frame[1] below.
    if (length < 4 || slave < 0 || frame[0] != slave)
        return false;
    const bool shaped = modbus::isExceptionOf(function, frame[1])
                            ? length == modbus::ExceptionLength
                            : frame[1] == function && expected > 0 && length == expected;
    return shaped && modbus::crcValid(frame, int(length));
}

// Milliseconds with a tenth, rounded half up: 12,449,999 ns -> "12.4". In integers, as this
// runs for every reply.
QString millis(qint64 ticks)
{
    const bool negative = ticks < 0;
    // Half a tenth is added before the division: 12,450,000 ns gives 12,500,000 / 100,000 = 125,
    // shown as "12.5".
    const qint64 tenths = ((negative ? -ticks : ticks) + 50'000) / 100'000;
    QString text = QString::number(tenths / 10);
    text += u'.';
    text += QChar(u'0' + char16_t(tenths % 10));
    // The sign is dropped when the value rounds to zero, so -40,000 ns reads "0.0" and not "-0.0".
    return negative && tenths != 0 ? u'-' + text : text;
}

QString wholeMillis(qint64 ticks)
{
    // For configured times, which are mostly whole: 1,000,000,000 ns gives "1000", 1,500,000 ns
    // gives "1.5".
    return ticks % 1'000'000 == 0 ? QString::number(ticks / 1'000'000) : millis(ticks);
}

QString hexByte(int b)
{
    // Two digits at least: function 3 reads "03h", its exception reply "83h".
    return QString::number(b, 16).toUpper().rightJustified(2, u'0') + u'h';
}

QString bytesCount(qint64 n)
{
    return n == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(n);
}

// "85 79": upper-case hex bytes separated by blanks.
QString hexBytes(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

} // namespace

QString verdictName(Verdict v)
{
    switch (v) {
    case Verdict::Ok:
        return QStringLiteral("OK");
    case Verdict::NoReply:
        return QStringLiteral("No reply");
    case Verdict::Incomplete:
        return QStringLiteral("Incomplete");
    case Verdict::CrcError:
        return QStringLiteral("CRC error");
    case Verdict::WrongSlave:
        return QStringLiteral("Wrong slave");
    case Verdict::WrongFunction:
        return QStringLiteral("Wrong function");
    case Verdict::UnexpectedLength:
        return QStringLiteral("Unexpected length");
    case Verdict::Exception:
        return QStringLiteral("Exception");
    case Verdict::Broadcast:
        return QStringLiteral("Broadcast");
    case Verdict::PortLost:
        return QStringLiteral("Port lost");
    }
    // The switch has no default label, so that a compiler can warn when a new enumerator gets no
    // name here.
    return {};
}

QString exceptionName(quint8 code)
{
    switch (code) {
    case 0x01:
        return QStringLiteral("illegal function");
    case 0x02:
        return QStringLiteral("illegal data address");
    case 0x03:
        return QStringLiteral("illegal data value");
    case 0x04:
        return QStringLiteral("slave device failure");
    case 0x05:
        return QStringLiteral("acknowledge");
    case 0x06:
        return QStringLiteral("slave device busy");
    case 0x08:
        return QStringLiteral("memory parity error");
    case 0x0A:
        return QStringLiteral("gateway path unavailable");
    case 0x0B:
        return QStringLiteral("gateway target device failed to respond");
    default:
        return QStringLiteral("unknown");
    }
}

// The details of a fault are read from the reply as judged: its length, its first bytes, and
// its last two as the CRC.
QString Settlement::text() const
{
    const int received = int(reply.size());
    switch (verdict) {
    case Verdict::Ok:
        return QStringLiteral("reply in %1 ms").arg(millis(lastByte.value_or(0)));
    case Verdict::NoReply:
        if (endedByNextRequest)
            return QStringLiteral("no reply before the next request (%1 ms)")
                .arg(millis(*endedByNextRequest));
        return QStringLiteral("no reply within %1 ms").arg(wholeMillis(timeout));
    case Verdict::Incomplete: {
        QString text = expectedLength > 0
                           ? QStringLiteral("incomplete reply: %1 of %2 bytes")
                                 .arg(received)
                                 .arg(expectedLength)
                           : QStringLiteral("incomplete reply: %1").arg(bytesCount(received));
        if (endedByNextRequest)
            return text + QStringLiteral(" before the next request");
        return text + QStringLiteral(" within %1 ms").arg(wholeMillis(timeout));
    }
    case Verdict::CrcError: {
        // settle() gives this verdict only to four bytes or more, so the length passed here is at
        // least 2. The computed CRC is laid out low byte first, as on the line: 1234h is shown as
        // "34 12", directly comparable with the two bytes received.
        const quint16 crc = crcOf(reply, received - 2);
        const QByteArray computed = QByteArray().append(char(crc & 0xFF)).append(char(crc >> 8));
        return QStringLiteral("CRC error, received %1, computed %2")
            .arg(hexBytes(reply.right(2)), hexBytes(computed));
    }
    case Verdict::WrongSlave:
        return QStringLiteral("wrong slave: expected %1, received %2")
            .arg(slave)
            .arg(byteAt(reply, 0));
    case Verdict::WrongFunction:
        return QStringLiteral("wrong function: expected %1, received %2")
            .arg(hexByte(function), hexByte(byteAt(reply, 1)));
    case Verdict::UnexpectedLength:
        return QStringLiteral("unexpected length: expected %1 bytes, received %2")
            .arg(expectedLength)
            .arg(received);
    // settle() gives this verdict only to a frame of exactly 5 bytes, so the code at index 2 is
    // there to read.
    case Verdict::Exception:
        return QStringLiteral("exception %1: %2")
            .arg(hexByte(byteAt(reply, 2)), exceptionName(byteAt(reply, 2)));
    case Verdict::Broadcast:
        return QStringLiteral("broadcast, no reply expected");
    case Verdict::PortLost:
        if (received == 0)
            return QStringLiteral("port lost while waiting for the reply");
        if (expectedLength > 0)
            return QStringLiteral("port lost after %1 of %2 bytes of the reply")
                .arg(received)
                .arg(expectedLength);
        return QStringLiteral("port lost after %1 of the reply").arg(bytesCount(received));
    }
    return {};
}

QString Settlement::timesText() const
{
    // Both are unset when no reply byte was judged: a broadcast, a time-out without bytes, a port
    // lost before the first one.
    if (!firstByte || !lastByte)
        return {};
    return QStringLiteral("first byte after %1 ms, last byte after %2 ms")
        .arg(millis(*firstByte), millis(*lastByte));
}

QString StrayBytes::text() const
{
    QString bytesText = hexBytes(head);
    // head keeps only the beginning of a run while total goes on counting, so the dots tell that
    // bytes were left out.
    if (total > head.size())
        bytesText += QStringLiteral(" ...");
    switch (after) {
    case After::Reply:
        // In the plural text the inner arg() fills %1 with the count, which leaves %2 for the
        // bytes; in the singular text the bytes take %1.
        return (total == 1 ? QStringLiteral("1 extra byte: %1")
                           : QStringLiteral("%1 extra bytes: %2").arg(total))
            .arg(bytesText);
    case After::TimeOut:
        return QStringLiteral("%1 came late, %2 ms after the query: %3")
            .arg(bytesCount(total), millis(firstSinceQuery.value_or(0)), bytesText);
    case After::Broadcast:
        return QStringLiteral("%1 after the broadcast: %2").arg(bytesCount(total), bytesText);
    case After::Nothing:
        break;
    }
    return QStringLiteral("%1 with no request pending: %2").arg(bytesCount(total), bytesText);
}

// ---------------------------------------------------------------------------------------

void ReplySupervisor::setHandlers(SettledHandler settled, StrayHandler stray)
{
    // Either handler may be empty; dispatch() then drops the events meant for it.
    m_settled = std::move(settled);
    m_stray = std::move(stray);
}

void ReplySupervisor::requestSent(const QByteArray& frame, qint64 now)
{
    // A deadline that has already passed must settle the old request first, as a plain time-out.
    // Only a request still within its time is then recorded as ended by the next one.
    advance(now);
    if (m_pending.active)
        settle(now);
    Pending& p = m_pending;
    p.active = true;
    p.onLine = true;
    p.complete = false;
    p.sequence = ++m_sequence;
    p.query = frame;
    p.slave = frame.size() >= 1 ? byteAt(frame, 0) : -1;
    p.function = frame.size() >= 2 ? byteAt(frame, 1) : -1;
    p.broadcast = p.slave == 0;
    p.expectedForRequest = modbus::expectedReplyLength(frame);
    p.timeout = m_timeout;
    // Provisional until lineClear() gives the real instant; queryEnd() needs a value if the
    // request is settled before that.
    p.lineClearAt = now;
    p.reply.clear();
    p.chunks.clear();
    p.held.clear();
    p.eitherRequest = false;
    p.strayBefore.reset();
    // Hints and line errors gathered while nothing was pending are moved into this request, and
    // the stores emptied, so that they are reported once.
    p.hint = std::exchange(m_nextHint, QString());
    p.breaks = std::exchange(m_nextBreaks, 0);
    p.framing = std::exchange(m_nextFraming, 0);
    m_lastActivity = now;
    dispatch();
}

void ReplySupervisor::addHint(const QString& hint)
{
    // Without a pending request the hint is kept for the next one; a hint already contained in the
    // text is not added twice.
    QString& to = m_pending.active ? m_pending.hint : m_nextHint;
    if (hint.isEmpty() || to.contains(hint))
        return;
    to = withHint(to, hint);
}

void ReplySupervisor::lineErrors(qint64 breaks, qint64 framing)
{
    (m_pending.active ? m_pending.breaks : m_nextBreaks) += std::max<qint64>(0, breaks);
    (m_pending.active ? m_pending.framing : m_nextFraming) += std::max<qint64>(0, framing);
}

void ReplySupervisor::lineClear(qint64 instant)
{
    Pending& p = m_pending;
    if (!p.active || !p.onLine)
        return;
    p.onLine = false;
    p.lineClearAt = instant;
    // A broadcast has nothing to wait for once it is out, and a reply can be complete before the
    // sender reports the line clear. Both were held back until now because the end of the query
    // was not known.
    if (p.broadcast || p.complete)
        settle();
    dispatch();
}

void ReplySupervisor::abandon()
{
    Pending& p = m_pending;
    if (!p.active)
        return;
    p.active = false;
    // No verdict is posted. A new run keeps these bytes from being added to the run that follows
    // an earlier request.
    newStrayRun();
    if (!p.reply.isEmpty())
        stray(p.reply, p.chunks.back().second);
    for (const auto& [bytes, at] : p.held)
        stray(bytes, at);
    dispatch();
}

void ReplySupervisor::received(const QByteArray& chunk, qint64 at)
{
    if (chunk.isEmpty())
        return;
    // Comes before the bytes are assigned: a chunk that arrives at the deadline or later does not
    // join the reply but counts as stray.
    advance(at);
    // Noise between frames: bytes before the first request are not said to be on an idle bus.
    const bool afterSilence = m_lastActivity && at - *m_lastActivity >= m_silenceGap;
    // Set only after afterSilence was worked out from the old value; the other way round the gap
    // would always be zero.
    m_lastActivity = at;
    if (m_pending.active)
        take(chunk, at);
    else
        stray(chunk, at, afterSilence);
    dispatch();
}

void ReplySupervisor::portLost(qint64 now)
{
    advance(now);
    // A request whose frame is still leaving stays pending here; lineClear() or abandon() ends it.
    if (m_pending.active && !m_pending.onLine)
        settle(std::nullopt, true);
    dispatch();
}

void ReplySupervisor::poll(qint64 now)
{
    // Calling this too early does no harm, as the deadline is compared again; a timer may
    // therefore fire ahead of time.
    advance(now);
    dispatch();
}

std::optional<qint64> ReplySupervisor::nextDeadline() const
{
    const Pending& p = m_pending;
    // While the frame is on the line the time-out has not started, and a complete reply or a
    // broadcast waits for lineClear() alone.
    if (!p.active || p.onLine || p.complete || p.broadcast)
        return std::nullopt;
    // With the query ended at 10 ms, a time-out of 1000 ms and a silence gap of 5 ms, the deadline
    // is 1010 ms; once a chunk at 30 ms makes silence count, it becomes 35 ms.
    qint64 deadline = queryEnd() + p.timeout;
    if (silenceApplies())
        deadline = std::min(deadline, p.chunks.back().second + m_silenceGap);
    return deadline;
}

void ReplySupervisor::advance(qint64 now)
{
    const auto deadline = nextDeadline();
    if (deadline && now >= *deadline)
        settle();
}

int ReplySupervisor::expectedFromReply() const
{
    const Pending& p = m_pending;
    if (p.reply.size() < 2)
        return -1;
    const int function = byteAt(p.reply, 1);
    // Slave, function, exception code and two CRC bytes.
    if (modbus::isExceptionOf(p.function, function))
        return 5;
    if (function == p.function)
        return p.expectedForRequest;
    return -1;
}

qint64 ReplySupervisor::queryEnd() const
{
    const Pending& p = m_pending;
    qint64 end = p.lineClearAt;
    // A reply can be read before the sender reports its last byte out. Taking the earlier instant
    // keeps reply times from going negative: line clear at 10 ms and first chunk at 9 ms give a
    // first byte after 0.0 ms.
    if (!p.chunks.empty())
        end = std::min(end, p.chunks.front().second);
    return end;
}

bool ReplySupervisor::silenceApplies() const
{
    const Pending& p = m_pending;
    // Short of the smallest frame (slave, function, CRC) or of a known length only the
    // time-out ends the wait: the rest may still come. A first chunk of one byte does not
    // yet tell the function, but the request tells the length all the same. A reply that may
    // be the previous request's waits for the time-out, for this request's own.
    if (p.reply.size() < 4 || p.eitherRequest)
        return false;
    // With no length known, a pause is the only sign of the end. A reply that reached its known
    // length and is still pending failed the CRC test in sortReply(), and the pause ends it too.
    const int expected = expectedFromReply();
    return expected < 0 || p.reply.size() >= expected;
}

void ReplySupervisor::take(const QByteArray& chunk, qint64 at)
{
    Pending& p = m_pending;
    if (p.broadcast || p.complete) {
        // Only before lineClear(): afterwards both are settled at once.
        p.held.emplace_back(chunk, at);
        return;
    }
    qsizetype i = 0;
    while (i < chunk.size()) {
        // One byte at a time, so that the end of the reply is found inside a chunk: of 10 bytes
        // with a sound reply of 8 in front, the last 2 become rest.
        p.reply.append(chunk.at(i++));
        if (sortReply(at)) {
            p.complete = true;
            break;
        }
    }
    // The chunk's share of the reply: none when all of it went to the request before.
    if (p.reply.size() > (p.chunks.empty() ? 0 : p.chunks.back().first))
        p.chunks.emplace_back(int(p.reply.size()), at);
    if (!p.complete)
        return;
    const QByteArray rest = i < chunk.size() ? chunk.mid(i) : QByteArray();
    // The verdict waits for lineClear(), so the surplus is held and posted behind it.
    if (p.onLine) {
        if (!rest.isEmpty())
            p.held.emplace_back(rest, at);
        return;
    }
    // Must precede stray(): settle() opens the run that ties the surplus to this request.
    settle();
    if (!rest.isEmpty())
        stray(rest, at);
}

bool ReplySupervisor::sortReply(qint64 at)
{
    Pending& p = m_pending;
    const qsizetype size = p.reply.size();
    const auto* bytes = reinterpret_cast<const quint8*>(p.reply.constData());
    const Previous& before = m_previous;
    // The previous request, if it got no byte at all, may be answered late. Its reply is looked
    // for first, or it would be taken for a faulty reply to the present one.
    if (before.awaitsReply && !p.eitherRequest &&
        answers(bytes, size, before.slave, before.function, before.expectedLength)) {
        if (answers(bytes, size, p.slave, p.function, p.expectedForRequest)) {
            // Happens when the same query is repeated after a time-out. The frame is kept
            // undecided: if a second sound reply follows, the first goes to the previous request;
            // if none does, the time-out judges it as this request's own.
            p.eitherRequest = true;
            return false;
        }
        m_previous.awaitsReply = false;
        // The frame fits only the previous request, so it leaves as stray bytes and the wait for
        // this request's reply goes on.
        dropLeading(size, at);
        return false;
    }
    if (!p.eitherRequest) {
        const int expected = expectedFromReply();
        // The slave is not compared here: a sound frame of the right function and length from
        // another slave also ends the wait, and settle() names it.
        if (expected > 0 && size == expected && modbus::crcValid(bytes, int(size)))
            return true;
    }
    for (const int length : {p.expectedForRequest, modbus::ExceptionLength}) {
        // Tests whether the newest bytes alone are a sound answer. With one noise byte before an
        // 8-byte reply, size 9 matches at offset 1, and that one byte is dropped.
        if (length > 0 && size > length &&
            answers(bytes + size - length, length, p.slave, p.function, p.expectedForRequest)) {
            // What came before this reply: the late reply of the previous request that it
            // could not be told from, or bytes that went on after the previous reply.
            if (p.eitherRequest)
                m_previous.awaitsReply = false;
            else if (size - length == 1 && isStrayValue(bytes[0]))
                p.strayBefore = bytes[0];
            dropLeading(size - length, at);
            return true;
        }
    }
    // A cap for a stream that never forms an answer: the request is settled with what it has, and
    // later bytes are stray.
    return size >= MaxFrame;
}

// The first count bytes of the reply are the previous request's: they go out as stray bytes
// after it, from the arrival of the first of them.
void ReplySupervisor::dropLeading(qsizetype count, qint64 at)
{
    Pending& p = m_pending;
    const qint64 firstAt = p.chunks.empty() ? at : p.chunks.front().second;
    const QByteArray leading = p.reply.left(count);
    p.reply.remove(0, count);
    std::vector<std::pair<int, qint64>> kept;
    for (const auto& [sizeAfter, when] : p.chunks) {
        // Chunks hold the reply's size after each arrival, so they are renumbered: with 8 bytes
        // dropped, (5, t1) disappears and (12, t2) becomes (4, t2).
        if (sizeAfter > count)
            kept.emplace_back(sizeAfter - int(count), when);
    }
    p.chunks = std::move(kept);
    p.eitherRequest = false;
    stray(leading, firstAt);
}

void ReplySupervisor::settle(std::optional<qint64> nextRequestAt, bool portLost)
{
    Pending& p = m_pending;
    // Posted before it is filled in, which puts the verdict ahead of the stray bytes posted at the
    // end.
    Settlement& s = std::get<Settlement>(m_outbox.post(std::in_place_type<Settlement>));
    s.sequence = p.sequence;
    s.query = p.query;
    s.slave = p.slave;
    s.function = p.function;
    s.timeout = p.timeout;
    s.queryEnd = queryEnd();
    s.expectedLength = p.expectedForRequest;
    // Clamped, as the query's end may be later than the next request's instant.
    if (nextRequestAt)
        s.endedByNextRequest = std::max<qint64>(0, *nextRequestAt - s.queryEnd);

    QByteArray rest;
    qint64 restAt = 0;
    if (p.broadcast) {
        s.verdict = Verdict::Broadcast;
    } else if (p.reply.isEmpty()) {
        s.verdict = portLost ? Verdict::PortLost : Verdict::NoReply;
    } else {
        const QByteArray& r = p.reply;
        const int expected = expectedFromReply();
        if (expected > 0)
            s.expectedLength = expected;
        // A frame that does not check out over all its bytes is judged over the length
        // expected; what follows is stray.
        qsizetype length = r.size();
        bool valid = modbus::crcValid(r, length);
        // Example: 8 bytes expected, 10 received, CRC wrong over all 10. The first 8 are judged
        // and the last 2 become stray bytes, stamped with the last chunk's time.
        if (!valid && expected > 0 && length > expected) {
            length = expected;
            valid = modbus::crcValid(r, length);
        }
        const QByteArray frame = r.left(length);
        if (length < r.size()) {
            rest = r.mid(length);
            restAt = p.chunks.back().second;
        }
        qint64 lastAt = p.chunks.back().second;
        for (const auto& [sizeAfter, at] : p.chunks) {
            // The first chunk whose running size reaches the frame's length brought its last byte:
            // with (5, t1), (10, t2) and a length of 8 that is t2.
            if (sizeAfter >= length) {
                lastAt = at;
                break;
            }
        }
        s.reply = frame;
        s.firstByte = p.chunks.front().second - s.queryEnd;
        s.lastByte = lastAt - s.queryEnd;

        // A valid CRC means at least four bytes. Short of a whole frame, or of one that
        // checks out when the length is unknown, a reply cut by the port's loss says nothing
        // of the slave.
        if (portLost && !valid && !(expected > 0 && length >= expected)) {
            s.verdict = Verdict::PortLost;
        } else if (!valid) {
            // The verdicts go from the frame inwards: slave and function are believed only once
            // the CRC holds, and the length is compared last.
            s.verdict = length < 4 || (expected > 0 && length < expected) ? Verdict::Incomplete
                                                                          : Verdict::CrcError;
        } else if (byteAt(frame, 0) != p.slave) {
            s.verdict = Verdict::WrongSlave;
        } else if (modbus::isExceptionOf(p.function, byteAt(frame, 1))) {
            // expected is 5 here.
            s.verdict = length != 5 ? Verdict::UnexpectedLength : Verdict::Exception;
        } else if (byteAt(frame, 1) != p.function) {
            s.verdict = Verdict::WrongFunction;
        } else if (s.expectedLength > 0 && length != s.expectedLength) {
            s.verdict = Verdict::UnexpectedLength;
        } else {
            s.verdict = Verdict::Ok;
        }
    }

    // What the wiring showed: a lone stray byte in front of the reply (dropped in front of
    // a sound reply, or still at the front of one judged faulty), then the port's findings.
    std::optional<quint8> strayBefore = p.strayBefore;
    // A reply that may be the previous request's is not searched, and neither is a sound one.
    if (!strayBefore && !p.eitherRequest && s.verdict != Verdict::Ok)
        strayBefore = strayBeforeReply(p.reply, p.slave, p.function);
    if (strayBefore)
        s.hint = strayByteHint(*strayBefore, true);
    s.hint = withHint(s.hint, p.hint);
    if (p.breaks > 0)
        s.hint = withHint(s.hint, breakHint());
    if (p.framing > 0)
        s.hint = withHint(s.hint, framingHint(p.framing));

    // Bytes dropped from in front of the reply were posted to the old run; from here on stray
    // bytes count as following this request.
    newStrayRun();
    m_settledSlave = p.slave;
    m_settledFunction = p.function;
    m_strays.after = p.broadcast         ? StrayBytes::After::Broadcast
                     : p.reply.isEmpty() ? StrayBytes::After::TimeOut
                                         : StrayBytes::After::Reply;
    m_strays.sequence = p.sequence;
    m_lastQueryEnd = s.queryEnd;
    m_previous = {};
    // Only a request that got no bytes can still have a whole reply under way. One such request is
    // remembered, until the next settlement.
    if (!p.broadcast && p.reply.isEmpty())
        m_previous = {true, p.slave, p.function, p.expectedForRequest};
    p.active = false;

    if (!rest.isEmpty())
        stray(rest, restAt);
    for (const auto& [bytes, at] : p.held)
        stray(bytes, at);
    p.held.clear();
}

void ReplySupervisor::newStrayRun()
{
    m_strays = {};
    // The start value of the Modbus CRC. Run over a whole frame with its own CRC, low byte first,
    // it ends at 0, which stray() uses to recognise a frame.
    m_strayCrc = 0xFFFF;
    m_strayIdle = false;
    m_strayReplyShaped = false;
}

void ReplySupervisor::stray(const QByteArray& bytes, qint64 at, bool idleStart)
{
    StrayBytes& run = m_strays;
    // The first bytes decide for the whole run whether it began on an idle bus.
    if (run.total == 0)
        m_strayIdle = idleStart;
    // Whether the run is a frame is followed only while it may be noise on an idle bus.
    if (m_strayIdle) {
        for (const char b : bytes)
            modbus::step_CRC16(m_strayCrc, quint8(b));
    }
    run.total += bytes.size();
    if (run.head.size() < StrayKept)
        run.head.append(bytes.left(StrayKept - run.head.size()));
    if (!run.firstSinceQuery && run.after != StrayBytes::After::Nothing)
        run.firstSinceQuery = std::max<qint64>(0, at - m_lastQueryEnd);
    // Two bytes that look like the settled request's slave and function, or its exception, mark a
    // late reply rather than noise; the mark stays for the rest of the run.
    if (m_strayIdle && run.head.size() >= 2 && !m_strayReplyShaped) {
        const int function = byteAt(run.head, 1);
        m_strayReplyShaped =
            m_strays.sequence != 0 && byteAt(run.head, 0) == m_settledSlave &&
            (function == m_settledFunction || modbus::isExceptionOf(m_settledFunction, function));
    }
    // Worked out anew for each chunk, since a run taken for noise may turn out to be a whole frame
    // once its last bytes arrive.
    run.idleNoise = m_strayIdle && !m_strayReplyShaped && !(run.total >= 4 && m_strayCrc == 0);
    run.bytes = bytes;
    run.at = at;
    // Each event carries the run's totals so far, but bytes and at of the latest chunk only.
    m_outbox.post(run);
}

void ReplySupervisor::dispatch()
{
    // Handlers may call back in and add events; those are delivered here, in order.
    m_outbox.dispatch([this](const Event& event) {
        if (const auto* settled = std::get_if<Settlement>(&event)) {
            if (m_settled)
                m_settled(*settled);
        } else if (m_stray) {
            m_stray(std::get<StrayBytes>(event));
        }
    });
}

} // namespace monitor
