/*
 * Keeps settled requests as a bounded list of records and tallies their outcomes. settle() appends
 * the newest record; addStray() then adds late bytes to it at once, while their text waits until
 * foldStray() joins it to the verdict line. The sequence number of the last settlement decides
 * whether stray bytes belong to the newest record. m_memory has to follow each change to a
 * record's texts or bytes, since trim() relies on it to drop the oldest.
 */
#include "monitor/ExchangeHistory.h"

#include "modbus/Requests.h"
#include "monitor/WiringHint.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace monitor {

namespace {

// A heap block's bookkeeping: Qt's array header and the allocator's own, on 64-bit Linux.
constexpr qint64 kBlockOverhead = 48;

qint64 heapBytes(const QByteArray& a)
{
    // Capacity, not size, is what the heap holds: a capacity of 100 counts as 148, and one of 0
    // has no block to count.
    return a.capacity() > 0 ? a.capacity() + kBlockOverhead : 0;
}

qint64 heapBytes(const QString& s)
{
    return s.capacity() > 0 ? 2 * s.capacity() + kBlockOverhead : 0;
}

// What a record holds: itself, in the list, and its blocks. A block shared with other
// records (the port's text) counts for each, so that the figure is an upper bound.
qint64 footprint(const ExchangeRecord& r)
{
    // A text or byte field added to ExchangeRecord has to join this sum, or the memory bound
    // undercounts.
    return qint64(sizeof(ExchangeRecord)) + heapBytes(r.port) + heapBytes(r.query) +
           heapBytes(r.reply) + heapBytes(r.verdict) + heapBytes(r.outcome) + heapBytes(r.echo) +
           heapBytes(r.longWrite) + heapBytes(r.hint);
}

} // namespace

void ExchangeHistory::setCaps(int maxRecords, qint64 maxMemory)
{
    m_maxRecords = qMax(1, maxRecords);
    m_maxMemory = maxMemory;
    trim();
}

void ExchangeHistory::trim()
{
    // The last record stays even when it alone exceeds the memory bound, so callers may use last()
    // after trimming.
    while (m_records.size() > 1 && (m_records.size() > m_maxRecords || m_memory > m_maxMemory)) {
        m_memory -= footprint(m_records.first());
        m_records.removeFirst();
    }
}

// `before` is the newest record's footprint taken ahead of the change; taken afterwards, the
// difference would be lost from m_memory.
void ExchangeHistory::recount(qint64 before)
{
    m_memory += footprint(m_records.last()) - before;
    trim();
}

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
    // Nanoseconds to milliseconds: 4,100,000 becomes 4.1. With no byte received the field stays
    // unset.
    if (s.firstByte)
        r.firstByteMs = double(*s.firstByte) / 1e6;
    if (s.lastByte)
        r.lastByteMs = double(*s.lastByte) / 1e6;
    r.ok = s.ok();
    r.hint = s.hint;
    r.verdict = withHint(s.text(), s.hint);
    // Joining texts can leave spare capacity, which footprint() would count against the memory
    // bound.
    r.verdict.squeeze();
    r.outcome = verdictName(s.verdict);
    // The request's own fault comes before what became of it.
    r.longWrite = modbus::longWriteText(s.query);
    if (!r.longWrite.isEmpty())
        r.verdict = r.longWrite + QStringLiteral("; ") + r.verdict;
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
    // Has to run before the new record is added: pending bytes are matched against m_lastSequence
    // and joined to m_settledVerdict, both of which are overwritten below.
    foldStray();
    ExchangeRecord r = exchangeRecord(s, time, port, echo);
    m_settledVerdict = r.verdict;
    m_settledTimes = s.timesText();
    // Measured before the move, which leaves r without its texts.
    m_memory += footprint(r);
    m_records.append(std::move(r));
    trim();
    m_lastSequence = s.sequence;

    // Clearing the flag here makes a request count once; one sent before resetCounts() finds it
    // already clear and adds to no counter.
    if (std::exchange(m_waitingCounted, false)) {
        // Tested ahead of the verdict, which may be Ok for the reply behind a differing echo.
        if (m_records.last().outcome == echoDiffersOutcome()) {
            ++m_counts.otherFaults;
            return m_records.last();
        }
        switch (s.verdict) {
        case Verdict::Ok:
        case Verdict::Broadcast:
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
        default:
            ++m_counts.otherFaults;
            break;
        }
    }
    return m_records.last();
}

bool ExchangeHistory::followsLast(const StrayBytes& s) const
{
    // Sequence 0 is ruled out because m_lastSequence is 0 until something settles.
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
    r.extraBytes = s.total;
    // The total includes this chunk: with a total of 10 and 4 new bytes, 6 came earlier. Were the
    // limit 8, there would be room for 2 of the 4.
    const qint64 keptBefore =
        std::min<qint64>(s.total - s.bytes.size(), ExchangeRecord::ExtraBytesKept);
    const qint64 room = ExchangeRecord::ExtraBytesKept - keptBefore;
    if (room > 0) {
        const qint64 before = footprint(r);
        r.reply.append(s.bytes.left(room));
        r.reply.squeeze();
        recount(before);
    }
}

ExchangeHistory::Fold ExchangeHistory::foldStray(QString* aloneText)
{
    if (!m_strayPending)
        return Fold::Nothing;
    m_strayPending = false;
    const QString text = withHint(m_stray.text(), m_stray.idleNoise ? idleNoiseHint() : QString());
    if (!followsLast(m_stray)) {
        if (aloneText)
            *aloneText = text;
        return Fold::Alone;
    }
    ExchangeRecord& r = m_records.last();
    const qint64 before = footprint(r);
    // Rebuilt from the verdict as settled, so a later fold replaces the earlier stray text instead
    // of adding a second one.
    r.verdict = m_settledVerdict + QStringLiteral("; ") + text;
    r.verdict.squeeze();
    recount(before);
    return Fold::IntoRecord;
}

QDateTime LocalTimes::at(qint64 instant, qint64 now) const
{
    // Both instants must come from the same clock, as only their difference is used. Division
    // drops the fraction: 2,500,000 ns ago becomes 2 ms before the present wall-clock time.
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch() - (now - instant) / 1'000'000;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
}

qint64 LocalTimes::epochMicros(qint64 instant, qint64 now)
{
    const qint64 wall = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return wall - (now - instant) / 1000;
}

} // namespace monitor
