#include "monitor/EchoFilter.h"

#include "modbus/FrameRules.h"

#include <algorithm>

namespace monitor {

namespace {

QString hexByte(quint8 b)
{
    return QString::number(b, 16).toUpper().rightJustified(2, u'0');
}

} // namespace

QString EchoFinding::text() const
{
    switch (kind) {
    case Kind::Differs:
        return QStringLiteral("echo differs from the query at byte %1: sent %2, received %3")
            .arg(byte)
            .arg(hexByte(sent), hexByte(received));
    case Kind::Missing:
        return QStringLiteral("no echo of the query came back");
    case Kind::Unexpected:
        break;
    }
    return QStringLiteral(
        "The adapter echoes the query: tick Adapter > Adapter echoes what it sends");
}

QByteArray EchoOutput::replyBytes() const
{
    QByteArray bytes;
    for (const Piece& p : reply)
        bytes += p.bytes;
    return bytes;
}

EchoOutput EchoFilter::sent(const QByteArray& query, qint64 lineEnd)
{
    EchoOutput out;
    // Bytes still undecided belong to the previous query: handed on, as they came.
    release(out, 0);
    m_query = query;
    m_lineEnd = lineEnd;
    m_state = query.isEmpty() ? State::PassThrough : State::Deciding;
    m_echoSeen = 0;
    m_reported = false;
    return out;
}

EchoOutput EchoFilter::received(const QByteArray& chunk, qint64 at)
{
    EchoOutput out;
    if (chunk.isEmpty())
        return out;
    // What the clock decided before this chunk came is decided first, on the bytes before it.
    const auto due = deadline();
    if (due && at > *due) {
        if (m_state == State::Deciding)
            decide(out, true);
        else if (m_state == State::EchoTail)
            m_state = State::PassThrough;
    }
    take(out, chunk, at);
    return out;
}

EchoOutput EchoFilter::poll(qint64 now)
{
    EchoOutput out;
    const auto due = deadline();
    if (due && now >= *due) {
        if (m_state == State::Deciding)
            decide(out, true);
        else if (m_state == State::EchoTail)
            m_state = State::PassThrough;
    }
    return out;
}

EchoOutput EchoFilter::replyWaitOver()
{
    EchoOutput out;
    if (m_state == State::Deciding)
        decide(out, true);
    // Bytes from now on belong to no request of this filter's: handed on as they come.
    m_state = State::PassThrough;
    return out;
}

std::optional<qint64> EchoFilter::nextDeadline() const
{
    return deadline();
}

std::optional<qint64> EchoFilter::deadline() const
{
    switch (m_state) {
    case State::Deciding:
        // Nothing held: nothing to decide by the clock. Echo on, the first bytes are judged
        // by their content whenever they come; the end of the wait says none came.
        if (m_held.empty())
            return std::nullopt;
        if (m_on)
            return std::max(m_lineEnd, m_held.back().at) + m_margin;
        return m_held.back().at + m_margin;
    case State::EchoTail:
        return m_lineEnd + m_margin;
    case State::PassThrough:
    case State::LateEcho:
        break;
    }
    return std::nullopt;
}

void EchoFilter::take(EchoOutput& out, const QByteArray& chunk, qint64 at)
{
    switch (m_state) {
    case State::PassThrough:
        out.reply.push_back({chunk, at});
        return;
    case State::Deciding:
        m_held.push_back({chunk, at});
        decide(out, false);
        return;
    case State::EchoTail: {
        const qsizetype n = std::min<qsizetype>(m_echoSeen, chunk.size());
        out.echo += chunk.left(n);
        m_echoSeen -= n;
        if (m_echoSeen == 0)
            m_state = State::PassThrough;
        if (n < chunk.size())
            out.reply.push_back({chunk.mid(n), at});
        return;
    }
    case State::LateEcho: {
        // The echo goes on as long as it repeats the query; what departs from it is the reply.
        qsizetype i = 0;
        while (i < chunk.size() && m_echoSeen < m_query.size() &&
               chunk.at(i) == m_query.at(m_echoSeen)) {
            ++i;
            ++m_echoSeen;
        }
        out.echo += chunk.left(i);
        if (m_echoSeen == m_query.size()) {
            m_state = State::PassThrough;
        } else if (i < chunk.size()) {
            if (!m_reported) {
                out.finding = EchoFinding{EchoFinding::Kind::Differs, int(m_echoSeen) + 1,
                                          quint8(m_query.at(m_echoSeen)), quint8(chunk.at(i))};
                m_reported = true;
            }
            m_state = State::PassThrough;
        }
        if (i < chunk.size())
            out.reply.push_back({chunk.mid(i), at});
        return;
    }
    }
}

void EchoFilter::decide(EchoOutput& out, bool timeUp)
{
    if (m_on)
        decideOn(out, timeUp);
    else
        decideOff(out, timeUp);
}

void EchoFilter::decideOn(EchoOutput& out, bool timeUp)
{
    const QByteArray held = heldBytes();
    const qsizetype common = std::min(held.size(), m_query.size());
    qsizetype k = 0;
    while (k < common && held.at(k) == m_query.at(k))
        ++k;

    if (k == common) { // all that came repeats the query
        if (held.size() >= m_query.size()) {
            release(out, m_query.size());
            m_state = State::PassThrough;
        } else if (timeUp) {
            if (held.isEmpty()) {
                if (!m_reported)
                    out.finding = EchoFinding{EchoFinding::Kind::Missing};
                m_reported = true;
                m_state = State::PassThrough;
            } else {
                // Slower than the margin, but still the query's bytes.
                m_echoSeen = held.size();
                release(out, held.size());
                m_state = State::LateEcho;
            }
        }
        return;
    }

    if (beginsWithReply(held)) {
        // No echo: the addressed slave's answer came at once.
        if (!m_reported)
            out.finding = EchoFinding{EchoFinding::Kind::Missing};
        m_reported = true;
        release(out, 0);
        m_state = State::PassThrough;
        return;
    }
    if (!timeUp && couldBecomeReply(held))
        return;
    if (!m_reported)
        out.finding = EchoFinding{EchoFinding::Kind::Differs, int(k) + 1, quint8(m_query.at(k)),
                                  quint8(held.at(k))};
    m_reported = true;
    // A garbled echo is still as long as the query.
    release(out, common);
    if (held.size() < m_query.size() && !timeUp) {
        m_echoSeen = m_query.size() - held.size();
        m_state = State::EchoTail;
    } else {
        m_state = State::PassThrough;
    }
}

void EchoFilter::decideOff(EchoOutput& out, bool timeUp)
{
    const QByteArray held = heldBytes();
    const qsizetype common = std::min(held.size(), m_query.size());
    const bool copySoFar = held.left(common) == m_query.left(common);
    if (!copySoFar || beginsWithReply(held, true)) {
        release(out, 0);
        m_state = State::PassThrough;
        return;
    }
    if (held.size() < m_query.size()) {
        if (timeUp) {
            release(out, 0);
            m_state = State::PassThrough;
        }
        return;
    }
    if (held.size() == m_query.size()) {
        // A 06h reply is its query; a 07h reply may begin with its query (status 41h of
        // slave 1 answers 01 07 41 E2 00 to 01 07 41 E2). What follows tells.
        const bool mayBeReply = beginsWithReply(held) || longestReply() > held.size();
        if (mayBeReply && !timeUp)
            return;
        if (beginsWithReply(held)) {
            release(out, 0);
            m_state = State::PassThrough;
            return;
        }
    }
    if (!m_reported)
        out.finding = EchoFinding{EchoFinding::Kind::Unexpected};
    m_reported = true;
    release(out, m_query.size());
    m_state = State::PassThrough;
}

QByteArray EchoFilter::heldBytes() const
{
    QByteArray bytes;
    for (const auto& p : m_held)
        bytes += p.bytes;
    return bytes;
}

// The first `echoBytes` held bytes are the echo; the others go on as reply, each with the
// instant of its chunk.
void EchoFilter::release(EchoOutput& out, qsizetype echoBytes)
{
    for (const auto& p : m_held) {
        const qsizetype n = std::min(echoBytes, p.bytes.size());
        out.echo += p.bytes.left(n);
        echoBytes -= n;
        if (n < p.bytes.size())
            out.reply.push_back({p.bytes.mid(n), p.at});
    }
    m_held.clear();
}

// The bytes begin with a sound reply from the slave the query addressed: its function (or an
// exception), a length that follows from the query or from the reply's own byte count, and a
// right CRC. `otherThanQuery`: a reply that is the query itself does not count.
bool EchoFilter::beginsWithReply(const QByteArray& bytes, bool otherThanQuery) const
{
    if (bytes.size() < 4 || m_query.size() < 2 || bytes.at(0) != m_query.at(0))
        return false;
    const int function = quint8(m_query.at(1));
    const int answered = quint8(bytes.at(1));
    if (answered != function && !modbus::isExceptionOf(function, answered))
        return false;
    const auto* b = reinterpret_cast<const quint8*>(bytes.constData());
    modbus::FrameLengths lengths =
        modbus::frameLengths(b, int(bytes.size()), modbus::FrameRole::Reply);
    if (answered == function)
        lengths.add(modbus::expectedReplyLength(m_query));
    for (int k = 0; k < lengths.count; ++k) {
        const int length = lengths.at[k];
        if (length <= bytes.size() && modbus::crcValid(b, length) &&
            !(otherThanQuery && bytes.left(length) == m_query))
            return true;
    }
    return false;
}

bool EchoFilter::couldBecomeReply(const QByteArray& bytes) const
{
    if (bytes.isEmpty())
        return true;
    if (bytes.at(0) != m_query.at(0))
        return false;
    if (bytes.size() >= 2) {
        const int function = quint8(m_query.at(1));
        const int answered = quint8(bytes.at(1));
        if (answered != function && !modbus::isExceptionOf(function, answered))
            return false;
    }
    const auto* b = reinterpret_cast<const quint8*>(bytes.constData());
    const modbus::FrameLengths lengths =
        modbus::frameLengths(b, int(bytes.size()), modbus::FrameRole::Reply);
    return lengths.partial || bytes.size() < std::max(lengths.max(), longestReply());
}

// The longest normal reply or exception the query can get.
int EchoFilter::longestReply() const
{
    return std::max(modbus::expectedReplyLength(m_query), modbus::ExceptionLength);
}

} // namespace monitor
