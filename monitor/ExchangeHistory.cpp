#include "ExchangeHistory.h"

#include <algorithm>

namespace monitor {

const ExchangeRecord& ExchangeHistory::settle(const Settlement& s, const QDateTime& time,
                                              const QString& port)
{
    ExchangeRecord r;
    r.time = time;
    r.port = port;
    r.slave = s.slave;
    r.function = s.function;
    r.query = s.query;
    r.reply = s.reply;
    if (s.firstByte)
        r.firstByteMs = double(*s.firstByte) / double(m_ticksPerMs);
    if (s.lastByte)
        r.lastByteMs = double(*s.lastByte) / double(m_ticksPerMs);
    r.ok = s.ok();
    r.verdict = s.text();
    r.outcome = verdictName(s.verdict);
    m_settledVerdict = r.verdict;
    if (m_records.size() >= MaxRecords)
        m_records.remove(0, m_records.size() - MaxRecords + 1);
    m_records.append(std::move(r));
    m_lastSequence = s.sequence;

    switch (s.verdict) {
    case Verdict::Ok:
        ++m_counts.ok;
        break;
    case Verdict::NoReply:
        ++m_counts.noReply;
        break;
    case Verdict::CrcError:
        ++m_counts.crcErrors;
        break;
    case Verdict::Exception:
        ++m_counts.exceptions;
        break;
    case Verdict::Broadcast:
        break;
    default:
        ++m_counts.otherFaults;
        break;
    }
    return m_records.last();
}

bool ExchangeHistory::followsLast(const StrayBytes& s) const
{
    return s.after != StrayBytes::After::Nothing && s.sequence != 0 &&
           s.sequence == m_lastSequence && !m_records.isEmpty();
}

void ExchangeHistory::addStray(const StrayBytes& s)
{
    if (!followsLast(s))
        return;
    ExchangeRecord& r = m_records.last();
    if (r.extraBytes == 0 && s.after != StrayBytes::After::TimeOut)
        ++m_counts.otherFaults;
    r.extraBytes = s.total;
    const qint64 keptBefore =
        std::min<qint64>(s.total - s.bytes.size(), ExchangeRecord::ExtraBytesKept);
    const qint64 room = ExchangeRecord::ExtraBytesKept - keptBefore;
    if (room > 0)
        r.reply.append(s.bytes.left(room));
}

void ExchangeHistory::foldStray(const StrayBytes& s)
{
    if (followsLast(s))
        m_records.last().verdict = m_settledVerdict + QStringLiteral("; ") + s.text();
}

} // namespace monitor
