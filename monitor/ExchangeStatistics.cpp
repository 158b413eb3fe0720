/*
 * Sorts settled exchange records into counters and response times, and turns those into rows, a
 * histogram, CSV and display text. add() classifies a record once and hands the same figures to
 * two tallies, the slave's and the line's, so the line's percentiles come from real times rather
 * than from the slaves' rows. Medians, percentiles and the suggested time-out are worked out only
 * when a row is asked for. The character time has to be set before add(), because the line time of
 * a reply is fixed as it is counted.
 */
#include "monitor/ExchangeStatistics.h"

#include "monitor/ExchangeCsv.h"
#include "monitor/ReplySupervisor.h"

#include <algorithm>
#include <cmath>

namespace monitor {

// statisticsOutcome() compares with this text, so a record counts as not sent only when its
// outcome carries exactly these words.
QString notSentOutcome()
{
    return QStringLiteral("Not sent");
}

// Matches by the outcome's text, not by a stored verdict; an outcome that equals none of the names
// below, an empty one included, ends as OtherFault.
StatisticsOutcome statisticsOutcome(const ExchangeRecord& r)
{
    if (r.outcome == verdictName(Verdict::Ok) || r.outcome == verdictName(Verdict::Broadcast))
        return StatisticsOutcome::Ok;
    if (r.outcome == verdictName(Verdict::NoReply))
        return StatisticsOutcome::NoReply;
    if (r.outcome == verdictName(Verdict::CrcError))
        return StatisticsOutcome::CrcError;
    if (r.outcome == verdictName(Verdict::Exception))
        return StatisticsOutcome::Exception;
    if (r.outcome == notSentOutcome())
        return StatisticsOutcome::NotSent;
    return StatisticsOutcome::OtherFault;
}

void ExchangeStatistics::add(const ExchangeRecord& r)
{
    const StatisticsOutcome outcome = statisticsOutcome(r);
    // Only a whole frame from the slave gives a response time worth a percentile: a CRC error
    // or a cut reply may be noise that happened to come at any time.
    std::optional<double> replyMs;
    // An OK record without a last-byte time, as a broadcast may be, counts as a request but adds
    // no response time.
    if ((outcome == StatisticsOutcome::Ok || outcome == StatisticsOutcome::Exception) &&
        r.lastByteMs)
        replyMs = r.lastByteMs;
    // The extra bytes behind the reply are left out, as they are not part of its line time. A
    // reply of 8 bytes at 1.0417 ms a character gives 8.3 ms; before setCharTimeMs() the result is
    // 0.
    const double lineMs = replyMs ? double(r.judgedReply().size()) * m_charMs : 0.0;
    // The subscript creates the slave's tally at its first record, so an empty query (-1) gets a
    // row of its own too.
    count(m_slaves[r.slave], r, outcome, replyMs, lineMs);
    count(m_line, r, outcome, replyMs, lineMs);

    const bool fault = outcome != StatisticsOutcome::Ok;
    // A faulty exchange is plotted at its last byte if one came, although that time stays out of
    // the percentiles.
    m_points.push_back({r.time, r.slave, fault ? r.lastByteMs : replyMs, fault});
    // Only the plot is capped. The tallies keep their times until reset(), so percentiles can
    // reach further back than the points.
    while (qsizetype(m_points.size()) > MaxPoints)
        m_points.pop_front();
    // Applies only when no reset() came first, since that sets a valid time itself.
    if (!m_since.isValid())
        m_since = r.time;
    ++m_generation;
}

// Static and given its tally, so that the slave's and the line's figures follow the same rules.
void ExchangeStatistics::count(Tally& t, const ExchangeRecord& r, StatisticsOutcome outcome,
                               std::optional<double> replyMs, double lineMs)
{
    StatisticsRow& c = t.counts;
    ++c.requests;
    // Each outcome raises exactly one counter, which keeps requests equal to the sum of the
    // others. A new outcome needs a case here.
    switch (outcome) {
    case StatisticsOutcome::Ok:
        ++c.ok;
        break;
    case StatisticsOutcome::NoReply:
        ++c.noReply;
        break;
    case StatisticsOutcome::CrcError:
        ++c.crcErrors;
        break;
    case StatisticsOutcome::Exception:
        ++c.exceptions;
        break;
    case StatisticsOutcome::OtherFault:
        ++c.otherFaults;
        break;
    case StatisticsOutcome::NotSent:
        ++c.notSent;
        break;
    }
    // A request that was not sent is a fault here as well. Newest means last added; the times are
    // not compared.
    if (outcome != StatisticsOutcome::Ok) {
        c.lastFaultTime = r.time;
        c.lastFault = r.verdict.isEmpty() ? r.outcome : r.verdict;
    }
    if (replyMs) {
        t.times.push_back(*replyMs);
        c.longestReplyLineMs = std::max(c.longestReplyLineMs, lineMs);
    }
}

// The character time stays, as it belongs to the line and not to the figures. The generation goes
// on growing instead of returning to 0, or a view could take the emptied figures for those it has
// drawn.
void ExchangeStatistics::reset()
{
    m_slaves.clear();
    m_line = {};
    m_points.clear();
    m_since = QDateTime::currentDateTime();
    ++m_generation;
}

QList<int> ExchangeStatistics::slaves() const
{
    QList<int> out;
    for (const auto& [slave, tally] : m_slaves)
        out << slave;
    return out;
}

StatisticsRow ExchangeStatistics::row(int slave) const
{
    // A lookup that creates nothing: asking for an unseen slave must not make it appear in
    // slaves() and rows().
    const auto it = m_slaves.find(slave);
    if (it == m_slaves.end()) {
        StatisticsRow empty;
        empty.slave = slave;
        return empty;
    }
    return summarise(it->second, slave);
}

QList<StatisticsRow> ExchangeStatistics::rows() const
{
    QList<StatisticsRow> out;
    for (const auto& [slave, tally] : m_slaves)
        out << summarise(tally, slave);
    out << line();
    return out;
}

namespace {

// The smallest value that at least p percent of the sorted values do not exceed.
double nearestRank(const std::vector<double>& sorted, double p)
{
    const auto n = sorted.size();
    // With 20 values the 95th percentile has rank 19, and the 99th has 19.8, rounded up to 20: the
    // longest time.
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(n)));
    // Ranks count from 1, indexes from 0. The list must not be empty; summarise() returns before
    // that can happen.
    return sorted[std::clamp<std::size_t>(rank, 1, n) - 1];
}

} // namespace

StatisticsRow ExchangeStatistics::summarise(const Tally& t, int slave)
{
    StatisticsRow row = t.counts;
    row.slave = slave;
    row.replies = qsizetype(t.times.size());
    // Without a reply the times stay unset, which the text shows as "-" and the CSV as an empty
    // field.
    if (t.times.empty())
        return row;
    // A copy is sorted, since the tally is const and goes on collecting in order of arrival.
    std::vector<double> sorted = t.times;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    row.minMs = sorted.front();
    row.maxMs = sorted.back();
    // Of 5 values this is sorted[2]; of 4, the mean of sorted[1] and sorted[2].
    row.medianMs = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    row.p95Ms = nearestRank(sorted, 95);
    row.p99Ms = nearestRank(sorted, 99);
    if (row.replies >= SuggestMinReplies) {
        // A 99th percentile of 40 ms and a longest reply of 30 ms give max(60, 50) = 60 ms; 12 ms
        // and 8 ms give max(18, 28) = 28 ms, so the margin decides for quick replies.
        const double ms =
            std::max(*row.p99Ms * SuggestFactor, row.longestReplyLineMs + SuggestMarginMs);
        // Rounded up, but a time that is a whole ms already (up to the double's noise) stays.
        row.suggestedTimeoutMs = int(std::ceil(ms - 1e-9));
    }
    return row;
}

StatisticsHistogram ExchangeStatistics::histogram(std::optional<int> slave, int bins) const
{
    StatisticsHistogram h;
    const Tally* t = &m_line;
    if (slave) {
        const auto it = m_slaves.find(*slave);
        if (it == m_slaves.end())
            return h;
        t = &it->second;
    }
    // An unseen slave, no times or no bins give a histogram without counts, which a caller has to
    // expect.
    if (t->times.empty() || bins < 1)
        return h;
    const auto [lo, hi] = std::minmax_element(t->times.begin(), t->times.end());
    h.fromMs = *lo;
    // All alike: one bin a ms wide holds them.
    h.widthMs = *hi > *lo ? (*hi - *lo) / bins : 1.0;
    h.counts.assign(std::size_t(bins), 0);
    for (double ms : t->times) {
        // Times from 10 to 30 ms in 4 bins are 5 ms wide each: 22 ms falls in bin 2, while 30 ms
        // works out as 4 and is clamped to bin 3.
        const auto i = qsizetype((ms - h.fromMs) / h.widthMs);
        ++h.counts[std::size_t(std::clamp<qsizetype>(i, 0, bins - 1))];
    }
    return h;
}

QStringList statisticsCsvHeader()
{
    return {QStringLiteral("Slave"),
            QStringLiteral("Requests"),
            QStringLiteral("OK"),
            QStringLiteral("No reply"),
            QStringLiteral("CRC errors"),
            QStringLiteral("Exceptions"),
            QStringLiteral("Other faults"),
            QStringLiteral("Not sent"),
            QStringLiteral("Min (ms)"),
            QStringLiteral("Median (ms)"),
            QStringLiteral("95th percentile (ms)"),
            QStringLiteral("Max (ms)"),
            QStringLiteral("Suggested time-out (ms)"),
            QStringLiteral("Last fault time"),
            QStringLiteral("Last fault")};
}

namespace {

QString csvMs(const std::optional<double>& ms)
{
    return ms ? QString::number(*ms, 'f', 1) : QString();
}

} // namespace

// The fields must keep the order and number of statisticsCsvHeader(). QString::number ignores the
// locale, so the decimal sign is always a point.
QStringList statisticsCsvFields(const StatisticsRow& r)
{
    return {statisticsSlaveText(r.slave),
            QString::number(r.requests),
            QString::number(r.ok),
            QString::number(r.noReply),
            QString::number(r.crcErrors),
            QString::number(r.exceptions),
            QString::number(r.otherFaults),
            QString::number(r.notSent),
            csvMs(r.minMs),
            csvMs(r.medianMs),
            csvMs(r.p95Ms),
            csvMs(r.maxMs),
            r.suggestedTimeoutMs ? QString::number(*r.suggestedTimeoutMs) : QString(),
            isoTimeWithOffset(r.lastFaultTime),
            r.lastFault};
}

QByteArray statisticsCsv(const ExchangeStatistics& statistics)
{
    QString out = csvRow(statisticsCsvHeader());
    for (const StatisticsRow& r : statistics.rows())
        out += csvRow(statisticsCsvFields(r));
    return out.toUtf8();
}

QString statisticsSlaveText(int slave)
{
    // Tested first, because Line is negative too and would otherwise read "-".
    if (slave == StatisticsRow::Line)
        return QStringLiteral("line");
    return slave < 0 ? QStringLiteral("-") : QString::number(slave);
}

QString statisticsMsText(const std::optional<double>& ms)
{
    return ms ? QString::number(*ms, 'f', 1) : QStringLiteral("-");
}

QStringList statisticsTextFields(const StatisticsRow& r)
{
    // An empty fault text stands for no fault at all; its time is then not looked at.
    const QString fault = r.lastFault.isEmpty()
                              ? QStringLiteral("-")
                              : r.lastFaultTime.toString(QStringLiteral("HH:mm:ss.zzz")) +
                                    QStringLiteral("  ") + r.lastFault;
    return {statisticsSlaveText(r.slave),
            QString::number(r.requests),
            QString::number(r.ok),
            QString::number(r.noReply),
            QString::number(r.crcErrors),
            QString::number(r.exceptions),
            QString::number(r.otherFaults),
            QString::number(r.notSent),
            statisticsMsText(r.minMs),
            statisticsMsText(r.medianMs),
            statisticsMsText(r.p95Ms),
            statisticsMsText(r.maxMs),
            r.suggestedTimeoutMs ? QString::number(*r.suggestedTimeoutMs) : QStringLiteral("-"),
            fault};
}

QString suggestedTimeoutRule()
{
    // Only the number of replies is filled in. The factor and the margin are written out in the
    // sentence, so a change of SuggestFactor or SuggestMarginMs has to be made here too.
    return QStringLiteral("Suggested time-out, from %1 replies of a slave on: the larger of "
                          "1.5 x the 99th percentile of its response times and the line time of "
                          "its longest reply + 20 ms.")
        .arg(ExchangeStatistics::SuggestMinReplies);
}

} // namespace monitor
