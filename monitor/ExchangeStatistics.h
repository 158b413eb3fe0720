#pragma once

#include "monitor/ExchangeRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace monitor {

// The outcome of a request that never went out ("Not sent").
QString notSentOutcome();

// The counter an exchange falls in, read from its outcome: a broadcast counts as OK; "Port
// lost", "Echo differs", "Wrong slave", "Incomplete" and the like as other faults.
enum class StatisticsOutcome { Ok, NoReply, CrcError, Exception, OtherFault, NotSent };
StatisticsOutcome statisticsOutcome(const ExchangeRecord& record);

// The figures of one slave address, or of the whole line.
struct StatisticsRow
{
    static constexpr int Line = -2; // slave of the whole line's row (-1: an empty query)
    int slave = Line;

    // requests = ok + noReply + crcErrors + exceptions + otherFaults + notSent
    quint64 requests = 0, ok = 0, noReply = 0, crcErrors = 0, exceptions = 0, otherFaults = 0,
            notSent = 0;

    // Response times (to the reply's last byte, in ms) of the replies: the sound ones and the
    // exceptions, whose frames are whole. The median of an even count is the mean of the two
    // middle values; a percentile is the smallest time that at least that share of the times
    // do not exceed (nearest rank).
    qsizetype replies = 0;
    std::optional<double> minMs, medianMs, p95Ms, p99Ms, maxMs;
    // What the longest reply took on the line, in ms (its bytes x the character time).
    double longestReplyLineMs = 0;
    // From SuggestMinReplies replies on: the larger of 1.5 x the 99th percentile and the line
    // time of the longest reply + 20 ms, rounded up to a whole ms.
    std::optional<int> suggestedTimeoutMs;

    // The newest fault: its time and its verdict line ("no reply within 1000 ms").
    QDateTime lastFaultTime;
    QString lastFault;
};

// One exchange on the plot of response times.
struct StatisticsPoint
{
    QDateTime time;
    int slave = -1;
    std::optional<double> ms; // to the reply's last byte; none when no byte came
    bool fault = false;
};

// The figures of a histogram of response times: count[i] holds the times in
// [fromMs + i x widthMs, fromMs + (i + 1) x widthMs), the last bin its upper end as well.
struct StatisticsHistogram
{
    double fromMs = 0;
    double widthMs = 0;
    std::vector<qsizetype> counts;
};

// Counts the exchanges since the last reset per slave address and for the whole line, and
// keeps the response times for their percentiles, the plot and the histogram. Knows nothing of
// ports or widgets: it is handed each exchange's record as it settles, whether the tool sent
// the request or heard it on the bus.
class ExchangeStatistics
{
public:
    static constexpr qsizetype SuggestMinReplies = 20;
    static constexpr double SuggestFactor = 1.5;
    static constexpr double SuggestMarginMs = 20.0;
    // The plot keeps the newest points: an hour of polling every 50 ms is 72,000.
    static constexpr qsizetype MaxPoints = 100000;

    // One character on the line in ms (10 bits at 9600 baud: 1.0417 ms), for the line time of
    // the replies counted from now on.
    void setCharTimeMs(double ms) { m_charMs = ms; }

    void add(const ExchangeRecord& record);
    void reset();

    // Slave addresses seen since the reset, in ascending order.
    QList<int> slaves() const;
    // The row of one slave (empty when none was seen) and of the whole line.
    StatisticsRow row(int slave) const;
    StatisticsRow line() const { return summarise(m_line, StatisticsRow::Line); }
    // One row per slave, then the line's.
    QList<StatisticsRow> rows() const;

    // The newest points, oldest first.
    const std::deque<StatisticsPoint>& points() const { return m_points; }
    // The response times of one slave (none: the whole line) in `bins` bins of equal width
    // from the shortest to the longest.
    StatisticsHistogram histogram(std::optional<int> slave, int bins) const;

    // When the figures were last reset (or first filled); invalid before anything came.
    QDateTime since() const { return m_since; }
    // Grows with every change, so that a view can tell whether to draw again.
    quint64 generation() const { return m_generation; }

private:
    struct Tally
    {
        StatisticsRow counts; // counters, longest reply and last fault
        std::vector<double> times;
    };
    static void count(Tally& tally, const ExchangeRecord& record, StatisticsOutcome outcome,
                      std::optional<double> replyMs, double lineMs);
    static StatisticsRow summarise(const Tally& tally, int slave);

    double m_charMs = 0;
    std::map<int, Tally> m_slaves;
    Tally m_line;
    std::deque<StatisticsPoint> m_points;
    QDateTime m_since;
    quint64 m_generation = 0;
};

// "Slave", "Requests", "OK", "No reply", "CRC errors", "Exceptions", "Other faults", "Not
// sent", "Min (ms)", "Median (ms)", "95th percentile (ms)", "Max (ms)", "Suggested time-out
// (ms)", "Last fault time", "Last fault".
QStringList statisticsCsvHeader();
// The slave column holds "line" for the whole line's row; times with a decimal point, empty
// where there is none; the last fault's time local ISO 8601 with its offset from UTC.
QStringList statisticsCsvFields(const StatisticsRow& row);
// RFC 4180, CRLF after every row: the header, then rows().
QByteArray statisticsCsv(const ExchangeStatistics& statistics);

// "1", "line"; "-" for an empty query's.
QString statisticsSlaveText(int slave);
// "12.4"; "-" for none.
QString statisticsMsText(const std::optional<double>& ms);
// A row as a person reads it, in the CSV's column order with the last fault's time and text
// in one column: counts, times to 0.1 ms, "-" where there is nothing ("1" or "line" for the
// slave).
QStringList statisticsTextFields(const StatisticsRow& row);
// The rule of the suggested time-out, in a sentence.
QString suggestedTimeoutRule();

} // namespace monitor
