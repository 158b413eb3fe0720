#pragma once

#include "monitor/EchoFilter.h"
#include "monitor/ExchangeRecord.h"
#include "monitor/ReplySupervisor.h"

#include <QDateTime>
#include <QList>

#include <optional>

namespace monitor {

// How the requests sent since the last reset have gone: each settled request counts once, in
// one outcome counter (a broadcast, which needs no reply, as OK), so that "sent" is the sum of
// the outcome counters plus the request still waiting, if any.
struct ReplyCounts
{
    quint64 sent = 0, ok = 0, noReply = 0, crcErrors = 0, exceptions = 0, otherFaults = 0;
};

// A settled request as a record: its query end at local `time`, on `port` ("COM3 (...)"),
// with what the echo filter found, if anything.
ExchangeRecord exchangeRecord(const Settlement& s, const QDateTime& time, const QString& port,
                              const EchoFinding* echo = nullptr);

// The outcome of an exchange whose echo differed from its query.
QString echoDiffersOutcome();

// The supervisor's settlements as records, oldest first, with the counters the status bar
// shows. Stray bytes that follow the newest record are kept with it (an excerpt in its reply,
// their count and, once folded, its verdict line). Instants are in nanoseconds.
//
// The history keeps the newest records within two bounds: their number and the memory they
// hold (the record itself and the heap blocks of its texts and bytes, as allocated). A record
// of a status poll holds about 350 bytes, one of the largest frames and a fault about 1.5 KB:
// the memory bound lets the number bound rule for ordinary polling and keeps the worst case
// of long frames within MaxMemory.
class ExchangeHistory
{
public:
    // An hour of polling every 50 ms is 72,000 requests.
    static constexpr int MaxRecords = 100000;
    static constexpr qint64 MaxMemory = 64 * 1024 * 1024;

    // How many records are kept (at least 1, at most MaxRecords): a run that reports each
    // record as it settles needs only the newest, to which later stray bytes are added.
    void setMaxRecords(int n) { setCaps(qBound(1, n, int(MaxRecords)), m_maxMemory); }

    void countSent()
    {
        ++m_counts.sent;
        m_waitingCounted = true;
    }
    // The settled request becomes the newest record; the oldest go beyond the bounds. Stray
    // bytes not yet folded are folded first. echo: what the echo filter found for its query;
    // an echo that differs from the query makes the exchange a fault ("Echo differs")
    // whatever the reply behind it.
    const ExchangeRecord& settle(const Settlement& s, const QDateTime& time, const QString& port,
                                 const EchoFinding* echo = nullptr);
    // Counts stray bytes at once: those that follow the newest record join its reply (the
    // first ExchangeRecord::ExtraBytesKept of them) and its count of extra bytes; they are no
    // exchange of their own and add to no counter. Their text waits for foldStray(): a stream
    // read in small chunks brings them far faster than anyone reads.
    void addStray(const StrayBytes& s);

    enum class Fold {
        Nothing,    // no stray bytes since the last fold
        IntoRecord, // the newest record's verdict line now ends with their text
        Alone,      // they follow no record: their text is in *aloneText
    };
    Fold foldStray(QString* aloneText = nullptr);

    const QList<ExchangeRecord>& records() const { return m_records; }
    const ReplyCounts& counts() const { return m_counts; }
    // Zero; a request sent before and settled after is not counted.
    void resetCounts()
    {
        m_counts = {};
        m_waitingCounted = false;
    }
    // "first byte after 4.1 ms, last byte after 12.4 ms" for the newest record, rounded as
    // its verdict line; empty when no byte came.
    const QString& lastTimesText() const { return m_settledTimes; }

    // Bytes the records hold, as counted against the memory bound.
    qint64 memoryUsed() const { return m_memory; }
    // Other bounds than MaxRecords and MaxMemory, for tests and benchmarks; the newest record
    // always stays.
    void setCaps(int maxRecords, qint64 maxMemory);

private:
    bool followsLast(const StrayBytes& s) const;
    // Replaces the newest record's share of m_memory after it changed.
    void recount(qint64 before);
    void trim();

    QList<ExchangeRecord> m_records;
    int m_maxRecords = MaxRecords;
    qint64 m_maxMemory = MaxMemory;
    qint64 m_memory = 0;
    ReplyCounts m_counts;
    bool m_waitingCounted = false; // the request being supervised counts in m_counts.sent
    quint64 m_lastSequence = 0;    // the supervisor's sequence of m_records.last()
    QString m_settledVerdict;      // the newest record's verdict line before any stray bytes
    QString m_settledTimes;
    StrayBytes m_stray; // the latest stray bytes; not yet folded while m_strayPending
    bool m_strayPending = false;
};

// Local date-times of clock instants (steady clock, nanoseconds): the wall clock now, less the
// time since the instant, in the system's time zone as Qt reads it. The zone look-up costs a
// few microseconds per settled request, far below the time an exchange takes on the line.
class LocalTimes
{
public:
    QDateTime at(qint64 instant, qint64 now) const;
    // The same instant in microseconds since 1970 UTC, from the system clock's microseconds.
    static qint64 epochMicros(qint64 instant, qint64 now);
};

} // namespace monitor
