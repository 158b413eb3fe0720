#include "ExchangeHistory.h"

#include <algorithm>
#include <limits>

namespace monitor {

QString echoDiffersOutcome()
{
    return QStringLiteral("Echo differs");
}

ExchangeRecord exchangeRecord(const Settlement& s, const QDateTime& time, const QString& port,
                              const EchoFinding* echo)
{
    ExchangeRecord r;
    r.time = time;
    r.port = port;
    r.slave = s.slave;
    r.function = s.function;
    r.query = s.query;
    r.reply = s.reply;
    if (s.firstByte)
        r.firstByteMs = double(*s.firstByte) / 1e6;
    if (s.lastByte)
        r.lastByteMs = double(*s.lastByte) / 1e6;
    r.ok = s.ok();
    r.verdict = s.text();
    r.outcome = verdictName(s.verdict);
    if (echo) {
        // The finding first: it is what the operator has to act on, and the status bar cuts
        // a long line at its end.
        r.echo = echo->text();
        r.verdict = r.echo + QStringLiteral("; ") + r.verdict;
        if (echo->kind == EchoFinding::Kind::Differs) {
            // A collision or a faulty transceiver: the bus is at fault, whatever came next.
            r.ok = false;
            r.outcome = echoDiffersOutcome();
        }
    }
    return r;
}

const ExchangeRecord& ExchangeHistory::settle(const Settlement& s, const QDateTime& time,
                                              const QString& port, const EchoFinding* echo)
{
    foldStray();
    ExchangeRecord r = exchangeRecord(s, time, port, echo);
    m_settledVerdict = r.verdict;
    m_settledTimes = s.timesText();
    if (m_records.size() >= m_maxRecords)
        m_records.remove(0, m_records.size() - m_maxRecords + 1);
    m_records.append(std::move(r));
    m_lastSequence = s.sequence;

    if (m_records.last().outcome == echoDiffersOutcome()) {
        ++m_counts.otherFaults;
        return m_records.last();
    }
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
    m_stray = s;
    m_strayPending = true;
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

ExchangeHistory::Fold ExchangeHistory::foldStray(QString* aloneText)
{
    if (!m_strayPending)
        return Fold::Nothing;
    m_strayPending = false;
    if (!followsLast(m_stray)) {
        if (aloneText)
            *aloneText = m_stray.text();
        return Fold::Alone;
    }
    m_records.last().verdict = m_settledVerdict + QStringLiteral("; ") + m_stray.text();
    return Fold::IntoRecord;
}

QDateTime LocalTimes::at(qint64 instant, qint64 now)
{
    constexpr qint64 minute = 60'000'000'000;
    // The first call reads it too; now - m_read would overflow from the initial minimum.
    if (m_read == std::numeric_limits<qint64>::min() || now < m_read || now - m_read > minute) {
        m_offset = QDateTime::currentDateTime().offsetFromUtc();
        m_read = now;
    }
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch() - (now - instant) / 1'000'000;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, m_offset);
}

} // namespace monitor
