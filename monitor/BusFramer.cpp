#include "BusFramer.h"

#include "FrameRules.h"

#include <algorithm>
#include <limits>

namespace monitor {

namespace {

using modbus::FrameLengths;
using modbus::FrameRole;

// An unknown function has no length of its own: such a frame is found only whole between two
// silences (or before a known frame), and RTU frames end at 256 bytes.
constexpr int MaxUnknownFrame = 256;
// Held bytes that frame nothing are let go as noise once there are this many, keeping the
// last frame's worth, so a line full of garbage costs neither time nor memory.
constexpr int MaxHeld = 2 * modbus::MaxFrameLength;

// The supervisor is told only whole frames, so its own silence rule must never cut a reply
// between its first byte and the rest.
constexpr qint64 NoSilence = std::numeric_limits<qint64>::max() / 4;

} // namespace

QString kindName(BusFrame::Kind kind)
{
    switch (kind) {
    case BusFrame::Kind::Request:
        return QStringLiteral("request");
    case BusFrame::Kind::Reply:
        return QStringLiteral("reply");
    case BusFrame::Kind::Noise:
        break;
    }
    return QStringLiteral("noise");
}

BusFramer::BusFramer()
{
    m_supervisor.setSilenceGap(NoSilence);
    m_supervisor.setHandlers(
        [this](const Settlement& s) {
            const QDateTime time =
                m_localTime ? m_localTime(s.queryEnd) : m_localTimes.at(s.queryEnd, m_now);
            m_outbox.post(BusExchange{s, exchangeRecord(s, time, m_port)});
        },
        nullptr);
}

void BusFramer::setHandlers(FrameHandler frame, ExchangeHandler exchange)
{
    m_frameHandler = std::move(frame);
    m_exchangeHandler = std::move(exchange);
}

void BusFramer::setCharTime(qint64 ticks)
{
    m_charTime = std::max<qint64>(0, ticks);
    setSilenceGap(m_gapGiven);
}

void BusFramer::setSilenceGap(qint64 ticks)
{
    m_gapGiven = ticks;
    // 3.5 characters, rounded up: 10 bits at 115200 baud -> 86,805 ns -> 303,818 ns.
    m_gap = std::max(ticks, (m_charTime * 7 + 1) / 2);
}

qint64 BusFramer::silenceGap() const
{
    return m_gap;
}

void BusFramer::setReplyTimeout(qint64 ticks)
{
    m_supervisor.setReplyTimeout(ticks);
}

void BusFramer::setLocalTime(std::function<QDateTime(qint64)> localTime)
{
    m_localTime = std::move(localTime);
}

void BusFramer::received(const QByteArray& chunk, qint64 at)
{
    if (chunk.isEmpty())
        return;
    m_now = std::max(m_now, at);
    append(chunk, at);
    dispatch();
}

void BusFramer::poll(qint64 now)
{
    m_now = std::max(m_now, now);
    if (!m_buffer.isEmpty() && now - m_lastByteAt >= m_gap)
        closeAll();
    pollSupervisor(now);
    dispatch();
}

void BusFramer::flush(qint64 now)
{
    m_now = std::max(m_now, now);
    closeAll();
    pollSupervisor(now);
    dispatch();
}

std::optional<qint64> BusFramer::nextDeadline() const
{
    // Held bytes may be a reply: the time-out waits until they are framed, at the silence.
    if (!m_buffer.isEmpty())
        return m_lastByteAt + m_gap;
    return m_supervisor.nextDeadline();
}

// A chunk arrives when its last byte has; the bytes before it crossed the line one character
// time apart, but never before the previous chunk.
void BusFramer::append(const QByteArray& chunk, qint64 at)
{
    const qsizetype n = chunk.size();
    if (m_anySeen)
        at = std::max(at, m_lastByteAt);
    qint64 previous = m_anySeen ? m_lastByteAt : std::numeric_limits<qint64>::min();
    const qint64 first = std::max(previous, at - (n - 1) * m_charTime);
    if (!m_buffer.isEmpty() && first - m_charTime - m_lastByteAt >= m_gap)
        closeAll();
    for (qsizetype k = 0; k < n; ++k) {
        const qint64 t = std::max(previous, at - (n - 1 - k) * m_charTime);
        m_buffer.append(chunk.at(k));
        m_times.push_back(t);
        m_lastByteAt = t;
        m_anySeen = true;
        previous = t;
        step();
    }
}

// Looks at the newest byte: enters the frame ends it makes known, and ends a frame there when
// one checks out.
void BusFramer::step()
{
    registerStarts();
    const qint64 end = m_head + m_buffer.size(); // one past the newest byte
    std::optional<qint64> start;
    while (!m_ends.empty() && m_ends.top().first <= end) {
        const auto [e, s] = m_ends.top();
        m_ends.pop();
        if (e < end || s < m_head)
            continue; // its end went by without a right CRC, or it was framed otherwise
        if ((!start || s < *start) && modbus::crcValid(data() + (s - m_head), int(e - s)))
            start = s;
    }

    const int size = int(m_buffer.size());
    if (start) {
        const qsizetype at = *start - m_head;
        if (at == 0) {
            emitFrame(0, size);
            drop(size);
            return;
        }
        // A frame of a known function still coming in at the head keeps its bytes: a frame
        // found inside it is taken for a coincidence of its data.
        const FrameLengths head = modbus::frameLengths(data(), size, FrameRole::Either);
        if (!head.partial && size >= head.max()) {
            resolve(0, at, true);
            emitFrame(at, size);
            drop(size);
            return;
        }
    }
    if (size >= MaxHeld) {
        const int keep = modbus::MaxFrameLength;
        resolve(0, size - keep, false);
        drop(size - keep);
    }
}

// A frame may start at any byte. Its lengths depend on its function (second byte), on the
// byte count of a 03h reply (third) and on the counts of a 10h request (fifth to seventh);
// each length is entered once, when the byte it depends on arrives.
void BusFramer::registerStarts()
{
    const qint64 newest = m_head + m_buffer.size() - 1;
    static constexpr int Needed[] = {2, 3, 7};
    for (int i = 0; i < 3; ++i) {
        const int available = Needed[i];
        const qint64 s = newest - (available - 1);
        if (s < m_head)
            continue;
        const quint8* p = data() + (s - m_head);
        const FrameLengths now = modbus::frameLengths(p, available, FrameRole::Either);
        const FrameLengths before =
            i == 0 ? FrameLengths{} : modbus::frameLengths(p, Needed[i - 1], FrameRole::Either);
        for (int k = 0; k < now.count; ++k) {
            const int length = now.at[k];
            if (length >= available && !before.contains(length))
                m_ends.emplace(s + length, s);
        }
    }
}

// Frames the held bytes [from, to) whole: the frames of a known function in them, noise or
// faulty frames between. `delimited`: `to` is a frame boundary (a silence, or a frame that
// follows), so a run up to it with a right CRC is a frame even of an unknown function.
void BusFramer::resolve(qsizetype from, qsizetype to, bool delimited)
{
    const quint8* d = data();
    qsizetype pos = from;
    while (pos < to) {
        if (delimited && to - pos <= modbus::MaxFrameLength &&
            modbus::crcValid(d + pos, int(to - pos))) {
            emitFrame(pos, to);
            return;
        }
        qsizetype foundAt = -1;
        qsizetype foundEnd = -1;
        for (qsizetype s = pos; s + 4 <= to && foundAt < 0; ++s) {
            const FrameLengths lengths =
                modbus::frameLengths(d + s, int(to - s), FrameRole::Either);
            for (int k = 0; k < lengths.count; ++k) {
                const int length = lengths.at[k];
                if (s + length <= to && modbus::crcValid(d + s, length)) {
                    foundAt = s;
                    foundEnd = s + length;
                    break;
                }
            }
            if (foundAt < 0 && delimited && s > pos && to - s <= MaxUnknownFrame &&
                modbus::crcValid(d + s, int(to - s))) {
                foundAt = s;
                foundEnd = to;
            }
        }
        if (foundAt < 0) {
            emitBad(pos, to);
            return;
        }
        if (foundAt > pos)
            emitBad(pos, foundAt);
        emitFrame(foundAt, foundEnd);
        pos = foundEnd;
    }
}

void BusFramer::drop(qsizetype count)
{
    m_buffer.remove(0, count);
    m_times.erase(m_times.begin(), m_times.begin() + count);
    m_head += count;
}

void BusFramer::closeAll()
{
    resolve(0, m_buffer.size(), true);
    drop(m_buffer.size());
    m_ends = {};
}

BusFrame BusFramer::makeFrame(qsizetype from, qsizetype to, BusFrame::Kind kind, bool crcOk)
{
    BusFrame f;
    f.kind = kind;
    f.bytes = m_buffer.mid(from, to - from);
    f.start = m_times[std::size_t(from)];
    f.end = m_times[std::size_t(to - 1)];
    if (m_prevEnd)
        f.silenceBefore = std::max<qint64>(0, f.start - m_charTime - *m_prevEnd);
    if (kind != BusFrame::Kind::Noise) {
        f.slave = quint8(f.bytes.at(0));
        f.function = f.bytes.size() >= 2 ? quint8(f.bytes.at(1)) : -1;
    }
    f.crcOk = crcOk;
    return f;
}

// A sound frame.
void BusFramer::emitFrame(qsizetype from, qsizetype to)
{
    BusFrame f = makeFrame(from, to, BusFrame::Kind::Request, true);
    const quint8* b = reinterpret_cast<const quint8*>(f.bytes.constData());
    const int length = int(f.bytes.size());
    const bool shapedAsRequest = modbus::requestShaped(b, length);
    bool isReply = false;
    if (m_awaiting) {
        const Awaiting& a = *m_awaiting;
        const bool exception = modbus::isExceptionOf(a.function, f.function);
        if (f.slave == a.slave && (f.function == a.function || exception)) {
            // A 06h reply is shaped as its request, unless the request has timed out: then it
            // is the next request. A second 03h request to the same printer is not a reply of
            // the length the first one asked for.
            isReply = exception || !shapedAsRequest ||
                      (length == a.replyLength && m_supervisor.pending());
        } else {
            // Another slave answering, or a reply that answers another function.
            isReply = !shapedAsRequest && f.silenceBefore.value_or(0) < m_gap;
        }
    }
    if (isReply)
        reply(f);
    else
        request(f);
}

// Bytes that checked out as no frame: a reply with a fault, a request with a wrong CRC, or
// noise.
void BusFramer::emitBad(qsizetype from, qsizetype to)
{
    const quint8* b = data() + from;
    const int length = int(to - from);
    if (m_awaiting && length >= 2 && b[0] == m_awaiting->slave &&
        (b[1] == m_awaiting->function || modbus::isExceptionOf(m_awaiting->function, b[1]))) {
        BusFrame f = makeFrame(from, to, BusFrame::Kind::Reply, false);
        reply(f);
        return;
    }
    if (modbus::requestShaped(b, length)) {
        BusFrame f = makeFrame(from, to, BusFrame::Kind::Request, false);
        request(f);
        return;
    }
    emitNoise(from, to);
}

void BusFramer::emitNoise(qsizetype from, qsizetype to)
{
    push(makeFrame(from, to, BusFrame::Kind::Noise, false));
}

void BusFramer::request(BusFrame& f)
{
    f.kind = BusFrame::Kind::Request;
    // The supervisor numbers its requests the same way, from 1.
    f.exchange = ++m_sequence;
    // From its first byte on, it cuts short the wait of the request before it.
    m_supervisor.requestSent(f.bytes, f.start);
    m_supervisor.lineClear(f.end);
    m_awaiting.reset();
    if (f.slave != 0) {
        m_awaiting =
            Awaiting{m_sequence, f.slave, f.function, modbus::expectedReplyLength(f.bytes)};
    }
    push(std::move(f));
}

void BusFramer::reply(BusFrame& f)
{
    f.kind = BusFrame::Kind::Reply;
    f.exchange = m_awaiting->sequence;
    m_awaiting.reset();
    // A reply after the time-out has been judged already ("no reply within ..."): it is shown,
    // not judged again.
    if (m_supervisor.pending()) {
        // Its first and last byte, for the response times.
        m_supervisor.received(f.bytes.left(1), f.start);
        if (f.bytes.size() > 1)
            m_supervisor.received(f.bytes.mid(1), f.end);
        // The frame is whole: a reply short of its length or with a wrong CRC is judged now,
        // not at the time-out.
        if (m_supervisor.pending()) {
            if (const auto deadline = m_supervisor.nextDeadline())
                m_supervisor.poll(*deadline);
        }
    }
    push(std::move(f));
}

void BusFramer::push(BusFrame&& f)
{
    m_prevEnd = f.end;
    m_outbox.post(std::move(f));
}

void BusFramer::pollSupervisor(qint64 now)
{
    // Bytes still held may be the reply: the time-out is not reached before the first of them.
    if (!m_times.empty())
        now = std::min(now, m_times.front());
    m_supervisor.poll(now);
}

void BusFramer::dispatch()
{
    m_outbox.dispatch([this](const Event& event) {
        if (const auto* frame = std::get_if<BusFrame>(&event)) {
            if (m_frameHandler)
                m_frameHandler(*frame);
        } else if (m_exchangeHandler) {
            m_exchangeHandler(std::get<BusExchange>(event));
        }
    });
}

} // namespace monitor
