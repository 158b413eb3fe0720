// The statistics of the exchanges: counters per slave and for the line, response times, the
// suggested time-out, the plot's points, the histogram and the CSV, against scripted mixes of
// outcomes and times.

#include "CsvRows.h"

#include "monitor/ExchangeStatistics.h"

#include <QtTest>

using monitor::ExchangeRecord;
using monitor::ExchangeStatistics;
using monitor::StatisticsRow;

namespace {

// One scripted exchange: slave, outcome, response time to the last byte (< 0: no byte came)
// and reply length in bytes.
struct Scripted
{
    int slave;
    const char* outcome;
    double ms;
    int replyBytes = 7;
};

QDateTime wall(int second)
{
    return QDateTime(QDate(2024, 5, 1), QTime(14, 3, 0), Qt::OffsetFromUTC, 5 * 3600 + 45 * 60)
        .addSecs(second);
}

ExchangeRecord record(const Scripted& s, int second)
{
    ExchangeRecord r;
    r.time = wall(second);
    r.slave = s.slave;
    r.outcome = QString::fromLatin1(s.outcome);
    r.verdict = r.outcome.toLower() + QStringLiteral(" #%1").arg(second);
    if (s.ms >= 0) {
        r.firstByteMs = s.ms / 2;
        r.lastByteMs = s.ms;
        r.reply = QByteArray(s.replyBytes, '\x01');
    }
    r.ok = r.outcome == QLatin1String("OK");
    return r;
}

void feed(ExchangeStatistics& stats, const QList<Scripted>& script)
{
    for (qsizetype i = 0; i < script.size(); ++i)
        stats.add(record(script.at(i), int(i)));
}

using Counts = std::array<quint64, 7>; // requests, ok, no reply, CRC, exception, other, not sent
using Times = std::array<double, 4>;   // min, median, 95th percentile, max; -1: none

Counts countsOf(const StatisticsRow& r)
{
    return {r.requests, r.ok, r.noReply, r.crcErrors, r.exceptions, r.otherFaults, r.notSent};
}

double orNone(const std::optional<double>& v)
{
    return v ? *v : -1;
}

} // namespace

Q_DECLARE_METATYPE(Scripted)
Q_DECLARE_METATYPE(Counts)
Q_DECLARE_METATYPE(Times)

class tst_ExchangeStatistics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mix_data();
    void mix();
    void suggestedTimeout_data();
    void suggestedTimeout();
    void pointsHistogramAndReset();
    void csv();
};

void tst_ExchangeStatistics::mix_data()
{
    QTest::addColumn<QList<Scripted>>("script");
    QTest::addColumn<int>("slave"); // the row checked; StatisticsRow::Line for the line
    QTest::addColumn<Counts>("counts");
    QTest::addColumn<Times>("times");
    QTest::addColumn<int>("lastFault"); // index in the script of the newest fault; -1: none

    // Two printers: 1 answers in 10, 30, 20, 40 ms with a CRC error and a time-out between,
    // 2 answers once with an exception after 5 ms, once not at all, and one request of it is
    // never sent.
    const QList<Scripted> twoPrinters{
        {1, "OK", 10},          {1, "CRC error", 900}, {2, "Exception", 5, 5},
        {1, "OK", 30},          {1, "No reply", -1},   {2, "Not sent", -1},
        {1, "OK", 20},          {2, "No reply", -1},   {1, "OK", 40},
        {1, "Broadcast", -1},   {1, "Port lost", 3},   {1, "Wrong slave", 12},
        {1, "Echo differs", 8},
    };
    QTest::newRow("slave 1") << twoPrinters << 1 << Counts{10, 5, 1, 1, 0, 3, 0}
                             << Times{10, 25, 40, 40} << 12;
    QTest::newRow("slave 2") << twoPrinters << 2 << Counts{3, 0, 1, 0, 1, 0, 1} << Times{5, 5, 5, 5}
                             << 7;
    // The exception's reply is a whole frame and counts among the line's times; the CRC error,
    // the lost port's bytes and the faulty frames do not.
    QTest::newRow("line") << twoPrinters << int(StatisticsRow::Line) << Counts{13, 5, 2, 1, 1, 3, 1}
                          << Times{5, 20, 40, 40} << 12;
    QTest::newRow("a slave never seen")
        << twoPrinters << 9 << Counts{} << Times{-1, -1, -1, -1} << -1;
    QTest::newRow("only faults") << QList<Scripted>{{3, "No reply", -1}, {3, "CRC error", 4}} << 3
                                 << Counts{2, 0, 1, 1, 0, 0, 0} << Times{-1, -1, -1, -1} << 1;
    // 95th percentile by nearest rank: of 1..20 ms the 19th value; median of an even count:
    // the mean of the middle two.
    QList<Scripted> twenty;
    for (int i = 20; i >= 1; --i)
        twenty.append({4, "OK", double(i)});
    QTest::newRow("twenty, descending")
        << twenty << 4 << Counts{20, 20, 0, 0, 0, 0, 0} << Times{1, 10.5, 19, 20} << -1;
}

void tst_ExchangeStatistics::mix()
{
    QFETCH(QList<Scripted>, script);
    QFETCH(int, slave);
    QFETCH(Counts, counts);
    QFETCH(Times, times);
    QFETCH(int, lastFault);

    ExchangeStatistics stats;
    feed(stats, script);
    const StatisticsRow r = slave == StatisticsRow::Line ? stats.line() : stats.row(slave);
    QCOMPARE(r.slave, slave);
    QCOMPARE(countsOf(r), counts);
    QCOMPARE(r.requests, r.ok + r.noReply + r.crcErrors + r.exceptions + r.otherFaults + r.notSent);
    QCOMPARE((Times{orNone(r.minMs), orNone(r.medianMs), orNone(r.p95Ms), orNone(r.maxMs)}), times);
    if (lastFault < 0) {
        QVERIFY(r.lastFault.isEmpty());
        QVERIFY(!r.lastFaultTime.isValid());
    } else {
        const ExchangeRecord fault = record(script.at(lastFault), lastFault);
        QCOMPARE(r.lastFault, fault.verdict);
        QCOMPARE(r.lastFaultTime, fault.time);
    }
    // The rows hold each slave seen, ascending, then the line's.
    const QList<StatisticsRow> rows = stats.rows();
    QCOMPARE(rows.size(), stats.slaves().size() + 1);
    QCOMPARE(rows.last().slave, int(StatisticsRow::Line));
    const QList<int> slaves = stats.slaves();
    QVERIFY(std::is_sorted(slaves.begin(), slaves.end()));
}

void tst_ExchangeStatistics::suggestedTimeout_data()
{
    QTest::addColumn<QList<Scripted>>("script");
    QTest::addColumn<double>("charMs");
    QTest::addColumn<int>("suggested"); // -1: none

    QList<Scripted> nineteen, twenty;
    for (int i = 1; i <= 20; ++i)
        (i < 20 ? nineteen : twenty).append({1, "OK", double(i)});
    twenty = nineteen + twenty;
    // 99th percentile 20 ms x 1.5 = 30 ms; a 7-byte reply at 9600 baud (1.0417 ms a character)
    // takes 7.3 ms on the line, + 20 ms = 27.3 ms: the percentile rules.
    QTest::newRow("19 replies: too few") << nineteen << 1.0417 << -1;
    QTest::newRow("20 replies: percentile rules") << twenty << 1.0417 << 30;
    // Faults bring no reply to count.
    QTest::newRow("19 replies and a time-out")
        << (nineteen + QList<Scripted>{{1, "No reply", -1}, {1, "CRC error", 5}}) << 1.0417 << -1;
    // An exception is a whole reply.
    QTest::newRow("19 replies and an exception")
        << (nineteen + QList<Scripted>{{1, "Exception", 2, 5}}) << 1.0417 << 29;
    // A 255-byte reply at 9600 baud takes 265.6 ms on the line: + 20 ms = 285.6 -> 286 ms,
    // above 1.5 x 20 ms.
    QList<Scripted> longReply = twenty;
    longReply[3].replyBytes = 255;
    QTest::newRow("long reply: line time rules") << longReply << 1.0417 << 286;
    // 2 ms at 115200 baud a slow printer's reply; 1.5 x 2 = 3 ms is below 20 ms + 7 bytes of
    // 0.0868 ms: 20.6 -> 21 ms.
    QList<Scripted> fast;
    for (int i = 0; i < 25; ++i)
        fast.append({1, "OK", 2.0});
    QTest::newRow("fast replies: the margin rules") << fast << 0.0868 << 21;
    // A whole ms stays as it is.
    QList<Scripted> whole;
    for (int i = 0; i < 20; ++i)
        whole.append({1, "OK", 40.0});
    QTest::newRow("whole ms") << whole << 0.0 << 60;
}

void tst_ExchangeStatistics::suggestedTimeout()
{
    QFETCH(QList<Scripted>, script);
    QFETCH(double, charMs);
    QFETCH(int, suggested);

    ExchangeStatistics stats;
    stats.setCharTimeMs(charMs);
    feed(stats, script);
    // A second slave's few replies make no suggestion of theirs, and leave the first's alone.
    stats.add(record({2, "OK", 500.0}, 100));
    QCOMPARE(stats.row(1).suggestedTimeoutMs.value_or(-1), suggested);
    QVERIFY(!stats.row(2).suggestedTimeoutMs);
    QVERIFY(stats.line().suggestedTimeoutMs.has_value() == (stats.line().replies >= 20));
}

void tst_ExchangeStatistics::pointsHistogramAndReset()
{
    ExchangeStatistics stats;
    feed(stats, {{1, "OK", 10},
                 {1, "No reply", -1},
                 {2, "OK", 20},
                 {1, "CRC error", 15},
                 {1, "OK", 30},
                 {1, "OK", 12}});
    const auto& p = stats.points();
    QCOMPARE(p.size(), std::size_t(6));
    // A fault is marked and keeps the time its bytes took, if any.
    QCOMPARE(p[0].fault, false);
    QCOMPARE(p[0].ms.value_or(-1), 10.0);
    QCOMPARE(p[1].fault, true);
    QVERIFY(!p[1].ms);
    QCOMPARE(p[3].fault, true);
    QCOMPARE(p[3].ms.value_or(-1), 15.0);
    QCOMPARE(p[2].slave, 2);
    QCOMPARE(p[5].time, wall(5));

    // Slave 1: 10, 12, 30 ms in two bins of 10 ms from 10 ms; the longest in the last bin.
    const monitor::StatisticsHistogram h1 = stats.histogram(1, 2);
    QCOMPARE(h1.fromMs, 10.0);
    QCOMPARE(h1.widthMs, 10.0);
    QCOMPARE(h1.counts, (std::vector<qsizetype>{2, 1}));
    const monitor::StatisticsHistogram line = stats.histogram(std::nullopt, 4);
    QCOMPARE(line.counts, (std::vector<qsizetype>{2, 0, 1, 1}));
    QVERIFY(stats.histogram(7, 4).counts.empty());
    // All alike: one bin holds them.
    ExchangeStatistics same;
    feed(same, {{1, "OK", 5}, {1, "OK", 5}});
    QCOMPARE(same.histogram(1, 3).counts, (std::vector<qsizetype>{2, 0, 0}));

    const quint64 before = stats.generation();
    stats.reset();
    QVERIFY(stats.generation() > before);
    QVERIFY(stats.points().empty());
    QVERIFY(stats.slaves().isEmpty());
    QCOMPARE(stats.line().requests, quint64(0));
    QVERIFY(!stats.line().maxMs);
    QVERIFY(stats.since().isValid());
    stats.add(record({1, "OK", 7}, 9));
    QCOMPARE(stats.row(1).requests, quint64(1));
    QCOMPARE(stats.row(1).minMs.value_or(-1), 7.0);
}

void tst_ExchangeStatistics::csv()
{
    ExchangeStatistics stats;
    feed(stats, {{1, "OK", 10.26}, {12, "No reply", -1}, {1, "OK", 12}});
    const CsvRows csv(monitor::statisticsCsv(stats));
    QVERIFY(csv.ok);
    QCOMPARE(csv.rows.size(), 4);
    QCOMPARE(csv.rows.at(0), monitor::statisticsCsvHeader());
    QCOMPARE(csv.rows.at(0).size(), 15);
    QCOMPARE(csv.rows.at(1), (QStringList{"1", "2", "2", "0", "0", "0", "0", "0", "10.3", "11.1",
                                          "12.0", "12.0", "", "", ""}));
    QCOMPARE(csv.rows.at(2).mid(0, 8), (QStringList{"12", "1", "0", "1", "0", "0", "0", "0"}));
    QCOMPARE(csv.rows.at(2).mid(8, 5), QStringList(5, QString()));
    // The fault's time in local ISO 8601 with its offset, whatever the machine's zone.
    QCOMPARE(QDateTime::fromString(csv.rows.at(2).at(13), Qt::ISODateWithMs), wall(1));
    QCOMPARE(csv.rows.at(2).at(14), QStringLiteral("no reply #1"));
    QCOMPARE(csv.rows.at(3).first(), QStringLiteral("line"));
    QCOMPARE(csv.rows.at(3).at(1), QStringLiteral("3"));
}

QTEST_APPLESS_MAIN(tst_ExchangeStatistics)
#include "tst_ExchangeStatistics.moc"
