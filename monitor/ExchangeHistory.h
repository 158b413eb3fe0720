#pragma once

#include "EchoFilter.h"
#include "ExchangeRecord.h"
#include "ReplySupervisor.h"

#include <QDateTime>
#include <QList>

#include <limits>

namespace monitor {

// How the settled requests have gone since the last reset.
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
// shows. Stray bytes that follow the newest record are kept with it (its reply, its count of
// extra bytes and, once folded, its verdict line). Instants are in nanoseconds.
class ExchangeHistory
{
public:
    // An hour of polling every 50 ms is 72,000 requests.
    static constexpr int MaxRecords = 100000;

    // How many records are kept (at least 1, at most MaxRecords): a run that reports each
    // record as it settles needs only the newest, to which later stray bytes are added.
    void setMaxRecords(int n) { m_maxRecords = n < 1 ? 1 : n > MaxRecords ? MaxRecords : n; }

    void countSent() { ++m_counts.sent; }
    // The settled request becomes the newest record; the oldest goes beyond MaxRecords. Stray
    // bytes not yet folded are folded first. echo: what the echo filter found for its query;
    // an echo that differs from the query makes the exchange a fault ("Echo differs")
    // whatever the reply behind it.
    const ExchangeRecord& settle(const Settlement& s, const QDateTime& time, const QString& port,
                                 const EchoFinding* echo = nullptr);
    // Counts stray bytes at once: those that follow the newest record join its reply (the
    // first ExchangeRecord::ExtraBytesKept of them) and count once as a fault; a late reply
    // is part of its no-reply fault. Their text waits for foldStray(): a stream read in small
    // chunks brings them far faster than anyone reads.
    void addStray(const StrayBytes& s);

    enum class Fold {
        Nothing,    // no stray bytes since the last fold
        IntoRecord, // the newest record's verdict line now ends with their text
        Alone,      // they follow no record: their text is in *aloneText
    };
    Fold foldStray(QString* aloneText = nullptr);

    const QList<ExchangeRecord>& records() const { return m_records; }
    const ReplyCounts& counts() const { return m_counts; }
    void resetCounts() { m_counts = {}; }
    // "first byte after 4.1 ms, last byte after 12.4 ms" for the newest record, rounded as
    // its verdict line; empty when no byte came.
    const QString& lastTimesText() const { return m_settledTimes; }

private:
    bool followsLast(const StrayBytes& s) const;

    QList<ExchangeRecord> m_records;
    int m_maxRecords = MaxRecords;
    ReplyCounts m_counts;
    quint64 m_lastSequence = 0; // the supervisor's sequence of m_records.last()
    QString m_settledVerdict;   // the newest record's verdict line before any stray bytes
    QString m_settledTimes;
    StrayBytes m_stray; // the latest stray bytes; not yet folded while m_strayPending
    bool m_strayPending = false;
};

// Local date-times of clock instants (steady clock, nanoseconds). Building a local date-time
// means a time-zone look-up, several microseconds where the zone comes from /etc/localtime;
// the offset is read once a minute and applied here.
class LocalTimes
{
public:
    QDateTime at(qint64 instant, qint64 now);

private:
    int m_offset = 0;
    qint64 m_read = std::numeric_limits<qint64>::min();
};

} // namespace monitor
