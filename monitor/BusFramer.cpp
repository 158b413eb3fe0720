#include "monitor/BusFramer.h"

#include "modbus/FrameRules.h"
#include "monitor/WiringHint.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace monitor {

namespace {

using modbus::FrameLengths;
using modbus::FrameRole;

// A frame of an unknown function may hold, in its data, a frame found further on: the bytes are
// held until a frame that follows it decides, or for twice the longest frame of the standard.
constexpr int HoldUnknown = 2 * modbus::MaxStandardFrame;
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

void BusFramer::lineErrors(qint64 breaks, qint64 framing)
{
    m_portBreaks += std::max<qint64>(0, breaks);
    m_portFraming += std::max<qint64>(0, framing);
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

// Looks at the newest byte: enters the frame ends it makes known, notes the frames that check
// out there, and frames what the held bytes now decide.
void BusFramer::step()
{
    registerStarts();
    const qint64 end = m_head + m_buffer.size(); // one past the newest byte
    bool foundNow = false;
    while (!m_ends.empty() && m_ends.top().first <= end) {
        const auto [e, s] = m_ends.top();
        m_ends.pop();
        if (e < end || s < m_head)
            continue; // its end went by unchecked, or it was framed otherwise
        if (modbus::crcValid(data() + (s - m_head), int(e - s))) {
            m_found.emplace_back(s, e);
            foundNow = true;
        }
    }
    if (foundNow || end >= m_decideAt)
        decide();

    // A line full of garbage: what lies a frame's length behind the newest byte goes.
    const int size = int(m_buffer.size());
    if (size >= MaxHeld) {
        drop(resolve(size, false, size - modbus::MaxFrameLength));
        decide();
    }
}

// A frame may start at any byte. Its lengths depend on its function (second byte) and, for
// some functions, on counts further on (a read's byte count, a write's quantity and byte
// count, a device identification's objects); each length is entered once, when the last byte
// it depends on arrives.
void BusFramer::registerStarts()
{
    const qint64 end = m_head + m_buffer.size();
    if (end - 2 >= m_head)
        enterLengths(end - 2, 2, 0);
    while (!m_rechecks.empty() && std::get<0>(m_rechecks.top()) <= end) {
        const auto [at, s, before] = m_rechecks.top();
        m_rechecks.pop();
        if (s >= m_head)
            enterLengths(s, int(at - s), before);
    }
}

// The lengths of a frame starting at `s` that `available` bytes tell and `before` did not.
void BusFramer::enterLengths(qint64 s, int available, int before)
{
    const quint8* p = data() + (s - m_head);
    const FrameLengths now = modbus::frameLengths(p, available, FrameRole::Either);
    const FrameLengths known =
        before > 0 ? modbus::frameLengths(p, before, FrameRole::Either) : FrameLengths{};
    for (int k = 0; k < now.count; ++k) {
        const int length = now.at[k];
        if (length >= available && !known.contains(length))
            m_ends.emplace(s + length, s);
    }
    if (now.partial)
        m_rechecks.emplace(s + now.needed, s, available);
}

// The bytes at the head come from the slave the waiting request addressed, with its function
// or its exception.
bool BusFramer::answersAwaiting() const
{
    if (!m_awaiting || m_buffer.size() < 2)
        return false;
    const int function = data()[1];
    return data()[0] == m_awaiting->slave &&
           (function == m_awaiting->function ||
            modbus::isExceptionOf(m_awaiting->function, function));
}

bool BusFramer::found(qint64 start, qint64 end) const
{
    return std::find(m_found.begin(), m_found.end(), std::pair{start, end}) != m_found.end();
}

// Frames at the head what the bytes held so far decide:
// - a frame of a known function ends at the length of the reading that keeps requests and
//   replies alternating (the reply to the request waiting, else a request), when it checks
//   out; else at the longest of its lengths that checks out, once no longer one can (a
//   longer frame that checks out holds the shorter one in its data); when none does, its
//   bytes run up to the next frame found, and are a frame if their CRC is right, else a
//   faulty frame or noise;
// - a frame of an unknown function ends at a silence or right before a frame that follows
//   it, where its CRC is right. A frame found further on may lie in its data: until one
//   that follows checks it out, the bytes are held, up to the silence or twice the longest
//   frame of the standard;
// - bytes that cannot begin a frame (function 00h or 80h) are noise up to the next frame.
void BusFramer::decide()
{
    // Until told otherwise below, only a frame found changes what the held bytes decide.
    m_decideAt = std::numeric_limits<qint64>::max();
    if (m_buffer.size() < 2)
        m_decideAt = m_head + 2;
    while (m_buffer.size() >= 2) {
        const int size = int(m_buffer.size());
        const FrameLengths rules = modbus::frameLengths(data(), size, FrameRole::Either);
        const bool unknown = rules.none() && modbus::isFunctionCode(data()[1]);
        if (!rules.none()) {
            const auto checksOut = [this](int l) { return found(m_head, m_head + l); };
            // The reading that keeps requests and replies alternating comes first: the reply to
            // the request waiting, else a request.
            const FrameLengths paired = modbus::frameLengths(
                data(), size, answersAwaiting() ? FrameRole::Reply : FrameRole::Request);
            int length = paired.decide(data(), size, false, checksOut);
            if (length == 0)
                length = rules.decide(data(), size, false, checksOut);
            if (length < 0) {
                m_decideAt = m_head + std::min(paired.decidesAt(size), rules.decidesAt(size));
                return;
            }
            if (length > 0) {
                emitFrame(0, length);
                drop(length);
                continue;
            }
        }
        // The next frame found: the held bytes before it are framed whole.
        qint64 next = -1;
        for (const auto& [s, e] : m_found) {
            if (s > m_head && (next < 0 || s < next))
                next = s;
        }
        if (next < 0)
            return;
        if (unknown) {
            qint64 ends = -1;
            for (std::size_t k = m_foundChecked; k < m_found.size(); ++k) {
                const qint64 s = m_found[k].first;
                if (s > ends && s > m_head && s - m_head <= modbus::MaxStandardFrame &&
                    modbus::crcValid(data(), int(s - m_head)))
                    ends = s;
            }
            m_foundChecked = m_found.size();
            if (ends > 0) {
                emitFrame(0, ends - m_head);
                drop(ends - m_head);
                continue;
            }
            if (size < HoldUnknown) {
                m_decideAt = m_head + HoldUnknown;
                return;
            }
            // The frame at the head has had all the room it may take: the bytes are framed
            // as far as what follows them no longer changes the reading.
            drop(resolve(size, false, size - modbus::MaxStandardFrame));
            continue;
        }
        drop(resolve(next - m_head, true, next - m_head));
    }
}

// Frames the held bytes [0, to) by the rules of decide(), and hands out the frames that end by
// `upTo` (the first whatever its end) and the faulty bytes before `upTo`; returns how many
// bytes went out.
// `delimited`: `to` is a frame boundary (a silence, or a frame that follows), so a frame may end
// there whatever its function. Where the bytes could be read in more than one way, the
// reading is built from the end: a position starts a frame when a frame that checks out runs
// from it to `to` or to another such position.
qsizetype BusFramer::resolve(qsizetype to, bool delimited, qsizetype upTo)
{
    const int n = int(to);
    if (n <= 0)
        return 0;
    const quint8* d = data();
    // The length of the frame that starts at each position; 0: none. The positions that start
    // one, the nearest last.
    std::vector<int> frameAt(std::size_t(n), 0);
    std::vector<int> starts;
    for (int i = n - 4; i >= 0; --i) {
        const quint8* p = d + i;
        const int available = n - i;
        const int next = starts.empty() ? n : starts.back();
        const FrameLengths rules = modbus::frameLengths(p, available, FrameRole::Either);
        int length = 0;
        if (!rules.none()) {
            length =
                rules.decide(p, available, true, [p](int l) { return modbus::crcValid(p, l); });
            const int upToNext = next - i;
            if (length == 0 && (next < n || delimited) && upToNext <= modbus::MaxStandardFrame &&
                modbus::crcValid(p, upToNext))
                length = upToNext;
        } else if (modbus::isFunctionCode(p[1])) {
            // The longest run that checks out and ends where a frame starts, or at the end.
            if (delimited && available <= modbus::MaxStandardFrame &&
                modbus::crcValid(p, available)) {
                length = available;
            } else {
                for (auto s = starts.rbegin();
                     s != starts.rend() && *s - i <= modbus::MaxStandardFrame; ++s) {
                    if (modbus::crcValid(p, *s - i))
                        length = *s - i;
                }
            }
        }
        frameAt[std::size_t(i)] = length;
        if (length > 0)
            starts.push_back(i);
    }

    // Bytes that frame nothing go only as far as `upTo`: those after it may yet begin a frame.
    int pos = 0;
    while (pos < n && pos < upTo) {
        const int length = frameAt[std::size_t(pos)];
        int end = pos + length;
        if (length > 0) {
            if (pos > 0 && end > upTo)
                break;
            emitFrame(pos, end);
        } else {
            while (++end < n && end < upTo && frameAt[std::size_t(end)] == 0) {
            }
            emitBad(pos, end);
        }
        pos = end;
    }
    return pos;
}

void BusFramer::drop(qsizetype count)
{
    m_buffer.remove(0, count);
    m_times.erase(m_times.begin(), m_times.begin() + count);
    m_head += count;
    std::erase_if(m_found, [this](const auto& f) { return f.first < m_head; });
    m_foundChecked = 0;
    m_decideAt = 0;
}

void BusFramer::closeAll()
{
    drop(resolve(m_buffer.size(), true, m_buffer.size()));
    m_ends = {};
    m_rechecks = {};
    m_found.clear();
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
    if (m_lastStray)
        f.hint = strayByteHint(*m_lastStray, false);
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
    if (m_lastStray) {
        const QString hint = strayByteHint(*m_lastStray, true);
        if (m_supervisor.pending())
            m_supervisor.addHint(hint);
        else
            f.hint = hint;
    }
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
    const bool noise = f.kind == BusFrame::Kind::Noise;
    const bool lone = noise && f.bytes.size() == 1 && isStrayValue(quint8(f.bytes.at(0)));
    if (noise && !lone && !m_supervisor.pending() && f.silenceBefore && *f.silenceBefore >= m_gap)
        f.hint = idleNoiseHint();
    if (std::exchange(m_portBreaks, 0) > 0)
        f.hint = withHint(f.hint, breakHint());
    if (const qint64 framing = std::exchange(m_portFraming, 0); framing > 0)
        f.hint = withHint(f.hint, framingHint(framing));
    m_lastStray = lone ? std::optional<quint8>(quint8(f.bytes.at(0))) : std::nullopt;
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
