#pragma once

#include "ExchangeRecord.h"
#include "ReplySupervisor.h"

#include <QList>

namespace monitor {

// How the settled requests have gone since the last reset.
struct ReplyCounts
{
    quint64 sent = 0, ok = 0, noReply = 0, crcErrors = 0, exceptions = 0, otherFaults = 0;
};

// The supervisor's settlements as records, oldest first, with the counters the status bar
// shows. Stray bytes that follow the newest record are kept with it (its reply, its count of
// extra bytes and, once folded, its verdict line).
class ExchangeHistory
{
public:
    // An hour of polling every 50 ms is 72,000 requests.
    static constexpr int MaxRecords = 100000;

    // ticksPerMs: the clock of the instants handed to the supervisor.
    explicit ExchangeHistory(qint64 ticksPerMs = 1'000'000) : m_ticksPerMs(ticksPerMs) {}

    void countSent() { ++m_counts.sent; }
    // The settled request becomes the newest record; the oldest goes beyond MaxRecords.
    const ExchangeRecord& settle(const Settlement& s, const QDateTime& time, const QString& port);
    // Whether the stray bytes follow the newest record.
    bool followsLast(const StrayBytes& s) const;
    // Stray bytes that follow the newest record join its reply (the first
    // ExchangeRecord::ExtraBytesKept of them) and count once as a fault; a late reply is part
    // of its no-reply fault.
    void addStray(const StrayBytes& s);
    // The newest record's verdict line with the stray bytes' text behind it.
    void foldStray(const StrayBytes& s);

    const QList<ExchangeRecord>& records() const { return m_records; }
    const ReplyCounts& counts() const { return m_counts; }
    void resetCounts() { m_counts = {}; }

private:
    qint64 m_ticksPerMs;
    QList<ExchangeRecord> m_records;
    ReplyCounts m_counts;
    quint64 m_lastSequence = 0; // the supervisor's sequence of m_records.last()
    QString m_settledVerdict;   // the newest record's verdict before any stray bytes
};

} // namespace monitor
