/*
 * Replays serial traffic with made-up arrival times through EchoFilter and checks how it divides
 * the bytes into the echo of the query and the printer's reply, and what it reports about the
 * adapter. The echo() table is played by run(), which feeds the steps to one filter and sums up
 * its outputs in an Outcome. The other two tests check the arrival times that held bytes keep and
 * the deadlines the filter gives its caller. Time enters only as an argument, so nothing here
 * waits on a real clock.
 */
#include "monitor/EchoFilter.h"

#include <QtTest>

using monitor::EchoFilter;
using monitor::EchoOutput;

namespace {

// Frames with CRCs from an independent CRC-16/MODBUS computation.
const char* const Q07 = "010741E2";
// Parts from Q07 at the third byte, 00 against 41, so two bytes alone cannot tell this reply from
// an echo.
const char* const R07 = "0107002230";
const char* const R07Status41 = "010741E200"; // status 41h: the reply begins with the query
const char* const Q03 = "010300000001840A";
const char* const R03 = "0103020000B844";
const char* const Q06 = "010600000D0A0D5D"; // CR-LF; its reply is the query itself
// The reply to this query is also the query itself, so an echo with one changed byte can be told
// from the reply that follows it.
const char* const Q06Value4142 = "01060000414239AB";

// Times are in nanoseconds, so one millisecond is a million of them.
constexpr qint64 Ms = 1'000'000;
// The query's last byte leaves the line at 10 ms; an echo may come until 30 ms.
constexpr qint64 LineEnd = 10 * Ms;

// Sums up the outputs of a whole run, so a row states the total result and not the call that
// delivered it.
struct Outcome
{
    QByteArray echo;
    QByteArray reply;
    // A list, so that a finding reported twice fails the comparison.
    QStringList findings;
    // One entry for each reply piece, in whole milliseconds.
    QList<qint64> replyInstants;

    void add(const EchoOutput& out)
    {
        echo += out.echo;
        for (const auto& piece : out.reply) {
            reply += piece.bytes;
            replyInstants << piece.at / Ms;
        }
        if (out.finding)
            findings << out.finding->text();
    }
};

// "12 0107..." : a chunk and its arrival in ms; "poll 45": the caller's timer.
Outcome run(bool echoOn, const char* query, const QStringList& steps)
{
    EchoFilter filter;
    filter.setEchoOn(echoOn);
    Outcome o;
    // LineEnd is when the query's last byte leaves, yet steps may carry earlier times such as 5
    // ms, because an adapter can echo while the query is still going out.
    o.add(filter.sent(QByteArray::fromHex(query), LineEnd));
    for (const QString& step : steps) {
        const QStringList parts = step.split(u' ');
        if (parts.at(0) == QLatin1String("poll")) {
            o.add(filter.poll(parts.at(1).toLongLong() * Ms));
        } else {
            o.add(filter.received(QByteArray::fromHex(parts.at(1).toLatin1()),
                                  parts.at(0).toLongLong() * Ms));
        }
    }
    // Ten seconds lies beyond the deadlines in the table. This poll and the end of the reply wait
    // collect what the filter has not yet given out, so a row need not end with a poll of its own.
    o.add(filter.poll(10'000 * Ms));
    o.add(filter.replyWaitOver());
    return o;
}

// Builds one step for run(): at(25, "0107") gives "25 0107".
QString at(int ms, const QByteArray& hex)
{
    return QString::number(ms) + u' ' + QString::fromLatin1(hex);
}

} // namespace

class tst_EchoFilter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void echo_data()
    {
        QTest::addColumn<bool>("echoOn");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("echo");
        QTest::addColumn<QByteArray>("reply");
        // An empty text means that no finding may come.
        QTest::addColumn<QString>("finding");

        // Bytes are counted from 1: in 01 06 00 00 41 the value 41 is the fifth.
        const QString differs =
            QStringLiteral("echo differs from the query at byte 5: sent 41, received 43");
        const QString missing = QStringLiteral("no echo of the query came back");
        const QString unexpected = QStringLiteral(
            "The adapter echoes the query: tick Adapter > Adapter echoes what it sends");

        QTest::newRow("on: clean echo, then the reply")
            << true << QByteArray(Q07) << QStringList{at(10, Q07), at(25, R07)} << QByteArray(Q07)
            << QByteArray(R07) << QString();
        QTest::newRow("on: echo and reply in one read")
            << true << QByteArray(Q07) << QStringList{at(14, QByteArray(Q07) + R07)}
            << QByteArray(Q07) << QByteArray(R07) << QString();
        QTest::newRow("on: echo split across reads")
            << true << QByteArray(Q07)
            << QStringList{at(5, "0107"), at(9, "41"), at(12, "E2"), at(25, R07)} << QByteArray(Q07)
            << QByteArray(R07) << QString();
        // The read at 12 ms holds E2, the last byte of the echo, and 01, the first of the reply,
        // so the filter has to cut inside a read.
        QTest::newRow("on: the echo's end and the reply's start in one read")
            << true << QByteArray(Q07)
            << QStringList{at(8, "010741"), at(12, "E201"), at(25, "07002230")} << QByteArray(Q07)
            << QByteArray(R07) << QString();
        // The altered bytes still count as the echo. Passed on as the reply, they would stand in
        // front of the real one.
        QTest::newRow("on: echo that differs")
            << true << QByteArray(Q06Value4142)
            << QStringList{at(10, "010600004342"
                                  "39AB"),
                           at(25, Q06Value4142)}
            << QByteArray("01060000434239AB") << QByteArray(Q06Value4142) << differs;
        QTest::newRow("on: echo that differs, split across reads")
            << true << QByteArray(Q06Value4142)
            << QStringList{at(8, "0106000043"), at(11, "4239AB"), at(25, Q06Value4142)}
            << QByteArray("01060000434239AB") << QByteArray(Q06Value4142) << differs;
        QTest::newRow("on: no echo, the reply after the margin")
            << true << QByteArray(Q07) << QStringList{at(40, R07)} << QByteArray()
            << QByteArray(R07) << missing;
        // These bytes also differ from the query within the margin, at the third byte, but they
        // form a complete reply with its own CRC and must not be taken for a damaged echo.
        QTest::newRow("on: no echo, a quick reply within the margin")
            << true << QByteArray(Q03) << QStringList{at(15, R03)} << QByteArray()
            << QByteArray(R03) << missing;
        QTest::newRow("on: no echo and no reply")
            << true << QByteArray(Q07) << QStringList{"poll 31"} << QByteArray() << QByteArray()
            << missing;
        // A poll past the margin with nothing read must not yet report a missing echo, since the
        // bytes may only be waiting to be read.
        QTest::newRow("on: an echo read long after the margin (a busy machine) is the echo")
            << true << QByteArray(Q03) << QStringList{"poll 31", at(75, Q03), at(80, R03)}
            << QByteArray(Q03) << QByteArray(R03) << QString();
        // 01 03 fits both query and reply. The third byte, 02 where the query has 00, settles it,
        // and the two held bytes must then lead the reply.
        QTest::newRow("on: no echo, a late reply split after bytes that begin like the query")
            << true << QByteArray(Q03) << QStringList{at(60, "0103"), at(70, "020000B844")}
            << QByteArray() << QByteArray(R03) << missing;
        // The second half comes 20 ms after the first, as long as deadlinesAndNextQuery() shows
        // held bytes may wait.
        QTest::newRow("on: an echo slower than the margin is still the echo")
            << true << QByteArray(Q07) << QStringList{at(25, "0107"), at(45, "41E2"), at(60, R07)}
            << QByteArray(Q07) << QByteArray(R07) << QString();

        QTest::newRow("off: a plain reply") << false << QByteArray(Q07) << QStringList{at(25, R07)}
                                            << QByteArray() << QByteArray(R07) << QString();
        QTest::newRow("off: the adapter echoes")
            << false << QByteArray(Q07) << QStringList{at(12, Q07), at(25, R07)} << QByteArray(Q07)
            << QByteArray(R07) << unexpected;
        // With the setting off the echo is still cut away, so the reply stays usable while the
        // finding tells the operator what to tick.
        QTest::newRow("off: echo and reply in one read")
            << false << QByteArray(Q03) << QStringList{at(20, QByteArray(Q03) + R03)}
            << QByteArray(Q03) << QByteArray(R03) << unexpected;
        QTest::newRow("off: a reply that begins with the query is a reply")
            << false << QByteArray(Q07) << QStringList{at(25, R07Status41)} << QByteArray()
            << QByteArray(R07Status41) << QString();
        // After E2 at 24 ms the bytes equal the query exactly. Only the fifth byte shows that they
        // are a reply, so they must not be given out as an echo before it.
        QTest::newRow("off: the same, byte by byte")
            << false << QByteArray(Q07)
            << QStringList{at(21, "01"), at(22, "07"), at(23, "41"), at(24, "E2"), at(25, "00")}
            << QByteArray() << QByteArray(R07Status41) << QString();
        // The poll comes 20 ms after the read. With nothing following, bytes equal to the query
        // are the reply.
        QTest::newRow("off: a CR-LF reply is its query")
            << false << QByteArray(Q06) << QStringList{at(25, Q06), "poll 45"} << QByteArray()
            << QByteArray(Q06) << QString();
        // The same eight bytes come twice: the second copy makes the first one the echo.
        QTest::newRow("off: a CR-LF reply behind its echo")
            << false << QByteArray(Q06) << QStringList{at(12, Q06), at(25, Q06)} << QByteArray(Q06)
            << QByteArray(Q06) << unexpected;
    }

    void echo()
    {
        QFETCH(bool, echoOn);
        QFETCH(QByteArray, query);
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, echo);
        QFETCH(QByteArray, reply);
        QFETCH(QString, finding);

        const Outcome o = run(echoOn, query.constData(), steps);
        QCOMPARE(o.echo.toHex().toUpper(), echo);
        QCOMPARE(o.reply.toHex().toUpper(), reply);
        // Compares the whole list, so an extra finding fails as well as a missing one.
        QCOMPARE(o.findings, finding.isEmpty() ? QStringList() : QStringList{finding});
    }

    // Held bytes keep the instant their read came: the response times stay those of the line.
    void heldBytesKeepTheirInstants()
    {
        const Outcome on = run(true, Q07, {at(8, "010741"), at(12, "E201"), at(25, "07002230")});
        // The 01 that came with the echo's last byte keeps 12 ms, though the rest of the reply
        // came at 25 ms.
        QCOMPARE(on.replyInstants, (QList<qint64>{12, 25}));
        const Outcome off = run(false, Q06, {at(21, "0106"), at(25, "00000D0A0D5D"), "poll 45"});
        // Both pieces are held until it is clear that they are no echo, yet they carry 21 and 25
        // ms and not the 45 ms of the poll.
        QCOMPARE(off.replyInstants, (QList<qint64>{21, 25}));
    }

    // While it waits, the filter says when to look again; a new query hands on what it held.
    void deadlinesAndNextQuery()
    {
        EchoFilter filter;
        filter.setEchoOn(true);
        filter.sent(QByteArray::fromHex(Q07), LineEnd);
        // Nothing held, nothing to decide by the clock.
        QVERIFY(!filter.nextDeadline());
        filter.received(QByteArray::fromHex("01"), 5 * Ms);
        // 20 ms after this read would be 25 ms, which is before the end of the margin, so 30 ms
        // stands.
        QCOMPARE(filter.nextDeadline(), std::optional<qint64>(30 * Ms));
        filter.received(QByteArray::fromHex("07"), 12 * Ms);
        // 12 + 20 = 32 ms is now later than the margin's end, so the deadline moves with the
        // latest read.
        QCOMPARE(filter.nextDeadline(), std::optional<qint64>(32 * Ms));
        QVERIFY(filter.holding());
        // 01 07 never grew into a full echo, so the next query hands it back as reply bytes and no
        // byte is lost.
        const EchoOutput out = filter.sent(QByteArray::fromHex(Q03), 50 * Ms);
        QVERIFY(out.echo.isEmpty());
        QCOMPARE(out.replyBytes().toHex().toUpper(), QByteArray("0107"));
        QVERIFY(!filter.holding());

        filter.setEchoOn(false);
        filter.sent(QByteArray::fromHex(Q07), LineEnd);
        QVERIFY(!filter.nextDeadline());
        filter.received(QByteArray::fromHex("0107"), 12 * Ms);
        // The 20 ms after the latest read hold with the setting off too.
        QCOMPARE(filter.nextDeadline(), std::optional<qint64>(32 * Ms));
    }
};

// No application object is needed, as no event loop or timer takes part.
QTEST_APPLESS_MAIN(tst_EchoFilter)
#include "tst_EchoFilter.moc"
