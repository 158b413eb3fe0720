/*
 * Drives a ReplySupervisor with hand-made requests, reply chunks and instants, and checks the
 * verdict it settles for each request and what it reports of bytes that belong to no reply. A
 * request goes in through send(), or through requestSent() and then lineClear(); received() and
 * poll() move it on until the settlement handler is called. Time is passed in as an argument
 * throughout, so the supervisor tests run without waiting. Several tests wire the handlers to an
 * ExchangeHistory as well, to check that records, stray bytes and counters stay consistent with
 * the verdicts.
 */
#include "monitor/ExchangeHistory.h"
#include "monitor/ReplySupervisor.h"

#include <QTimeZone>
#include <QtTest>

#include <ctime>

using monitor::ExchangeHistory;
using monitor::ReplySupervisor;
using monitor::Settlement;
using monitor::StrayBytes;
using monitor::Verdict;

// Lets Verdict be a column of the test tables. The macro specialises a template of the global
// namespace, so it has to stand outside the anonymous one below.
Q_DECLARE_METATYPE(Verdict)

namespace {

// Requests and replies with CRCs from the worked examples and an independent CRC-16/MODBUS
// computation.
const QByteArray kStatus03 = QByteArray::fromHex("010300000001840A");
// Four bytes, with no address or quantity; the reply is one status byte in a frame of five.
const QByteArray kStatus07 = QByteArray::fromHex("010741E2");
const QByteArray kCrLf = QByteArray::fromHex("010600000D0A0D5D");
const QByteArray kRawPrint = QByteArray::fromHex("0110000000040748656C6C6F0D0A00D408");
const QByteArray kUnknown41 = QByteArray::fromHex("0141C010"); // raw frame, function 41h
// Three registers make a reply of 3 + 2 * 3 + 2 = 11 bytes: address, function and byte count, the
// data, the CRC.
const QByteArray kInputRegisters = QByteArray::fromHex("010400000003B00B"); // raw 04h, 3 registers
// Same request as kStatus03 but for two registers, so its reply is 3 + 2 * 2 + 2 = 9 bytes instead
// of 7.
const QByteArray kTwoRegisters = QByteArray::fromHex("010300000002C40B");
// The data of kCrLf sent to address 0, which in Modbus addresses every slave and gets no answer.
const QByteArray kBroadcast = QByteArray::fromHex("000600000D0A0C8C");

const QByteArray kReply03 = QByteArray::fromHex("0103020000B844");
const QByteArray kReply07 = QByteArray::fromHex("0107002230");
const QByteArray kReply10 = QByteArray::fromHex("011000000004C1CA");
// 83h is 03h with the exception bit 80h set, and 06h is the code. An exception has five bytes
// whatever length the normal reply would have.
const QByteArray kBusy = QByteArray::fromHex("018306C132");

// Instants and durations are counted in nanoseconds.
constexpr qint64 kMs = 1'000'000;
// Well above zero, so a test can also place an instant before it, as deadlines() does with kT0 - 8
// ms.
constexpr qint64 kT0 = 5'000 * kMs; // the query's last byte left the line

// A supervisor whose reports are collected in lists. The handlers capture this, so a Run must stay
// where it was constructed for as long as its supervisor is used.
struct Run
{
    ReplySupervisor sup;
    QList<Settlement> settled;
    QList<StrayBytes> strays;

    Run()
    {
        sup.setHandlers([this](const Settlement& s) { settled << s; },
                        [this](const StrayBytes& s) { strays << s; });
    }
};

// "12.5 0103..." : arrival in ms after the end of the query, then the bytes.
void feed(ReplySupervisor& sup, const QStringList& chunks)
{
    // Chunks have to be listed in order of arrival. No poll() happens between them, so a time-out
    // that passes between two chunks must be noticed by received() itself, from the instant it is
    // given.
    for (const QString& c : chunks) {
        const QStringList parts = c.split(u' ');
        sup.received(QByteArray::fromHex(parts.at(1).toLatin1()),
                     kT0 + qint64(parts.at(0).toDouble() * kMs));
    }
}

// Cuts a reply before each given offset and writes the parts in the form feed() reads. The cuts
// must ascend. A reply of 7 bytes cut at 2, with 3 ms and 2 ms, becomes a chunk of 2 bytes at 3 ms
// and one of 5 bytes at 5 ms.
QStringList splitAt(const QByteArray& reply, const QList<int>& cuts, double firstMs, double stepMs)
{
    QStringList chunks;
    int from = 0;
    double t = firstMs;
    // The size of the reply is added as a last cut so that the tail is sent too: n cuts make n + 1
    // chunks, the last of them n steps after the first.
    for (int cut : cuts + QList<int>{int(reply.size())}) {
        chunks << QStringLiteral("%1 %2").arg(t).arg(
            QString::fromLatin1(reply.mid(from, cut - from).toHex()));
        from = cut;
        t += stepMs;
    }
    return chunks;
}

} // namespace

class tst_ReplySupervisor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One request, its chunks with their instants, and the time-out: the verdict, its line,
    // the response times and what is said of the bytes after it.
    void verdicts_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("firstMs"); // -1: none
        QTest::addColumn<double>("lastMs");
        // Reports of stray bytes are cumulative, so the last one describes the whole run of them.
        QTest::addColumn<QString>("stray"); // the text of the last stray report

        const QString none;
        QTest::newRow("03h OK in one chunk")
            << kStatus03 << QStringList{"12.4 0103020000B844"} << 1000 << Verdict::Ok
            << "reply in 12.4 ms" << 12.4 << 12.4 << none;
        // The time in the verdict line is that of the last byte, 9.5 ms, not of the first.
        QTest::newRow("07h OK in two chunks")
            << kStatus07 << QStringList{"4.1 0107", "9.5 002230"} << 1000 << Verdict::Ok
            << "reply in 9.5 ms" << 4.1 << 9.5 << none;
        QTest::newRow("06h echo") << kCrLf << QStringList{"6 010600000D0A0D5D"} << 1000
                                  << Verdict::Ok << "reply in 6.0 ms" << 6.0 << 6.0 << none;
        QTest::newRow("raw 10h, address and quantity")
            << kRawPrint << QStringList{"20 011000000004C1CA"} << 1000 << Verdict::Ok
            << "reply in 20.0 ms" << 20.0 << 20.0 << none;
        QTest::newRow("03h of two registers")
            << kTwoRegisters << QStringList{"8 010304000100022A32"} << 1000 << Verdict::Ok
            << "reply in 8.0 ms" << 8.0 << 8.0 << none;
        // The seven bytes the request calls for are judged by themselves and the two behind them
        // become strays; taken as one frame of nine bytes, the CRC would not fit.
        QTest::newRow("trailing noise in the same chunk")
            << kStatus03 << QStringList{"10 0103020000B84400FF"} << 1000 << Verdict::Ok
            << "reply in 10.0 ms" << 10.0 << 10.0 << "2 extra bytes: 00 FF";
        // AA and BBCC arrive in separate chunks after the verdict, yet the last report covers all
        // three bytes.
        QTest::newRow("extra bytes in later chunks")
            << kStatus07 << QStringList{"5 0107002230", "30 AA", "31 BBCC"} << 1000 << Verdict::Ok
            << "reply in 5.0 ms" << 5.0 << 5.0 << "3 extra bytes: AA BB CC";

        QTest::newRow("silence") << kStatus03 << QStringList{} << 1000 << Verdict::NoReply
                                 << "no reply within 1000 ms" << -1.0 << -1.0 << none;
        // The deadline passed 200 ms before the chunk came, so the request is settled as
        // unanswered first. The bytes are then reported as late, with their delay counted from the
        // end of the query.
        QTest::newRow("late reply after the time-out")
            << kStatus03 << QStringList{"1200 0103020000B844"} << 1000 << Verdict::NoReply
            << "no reply within 1000 ms" << -1.0 << -1.0
            << "7 bytes came late, 1200.0 ms after the query: 01 03 02 00 00 B8 44";
        // 49.9 ms is still inside the 50 ms, and the time-out runs from the end of the query: the
        // first chunk at 20 ms does not extend it.
        QTest::newRow("reply just inside a short time-out")
            << kStatus03 << QStringList{"20 010302", "49.9 0000B844"} << 50 << Verdict::Ok
            << "reply in 49.9 ms" << 20.0 << 49.9 << none;

        QTest::newRow("incomplete, 3 of 7")
            << kStatus03 << QStringList{"5 010302"} << 1000 << Verdict::Incomplete
            << "incomplete reply: 3 of 7 bytes within 1000 ms" << 5.0 << 5.0 << none;
        // Nothing shows how long a reply to 41h should be, so the line gives the count alone,
        // without the "of 7" of the row above.
        QTest::newRow("incomplete, one byte of an unknown length")
            << kUnknown41 << QStringList{"5 01"} << 1000 << Verdict::Incomplete
            << "incomplete reply: 1 byte within 1000 ms" << 5.0 << 5.0 << none;
        // The two bytes that came in time stay the reply; the three at 1500 ms are strays and do
        // not complete it afterwards.
        QTest::newRow("incomplete, the rest too late")
            << kStatus07 << QStringList{"5 0107", "1500 002230"} << 1000 << Verdict::Incomplete
            << "incomplete reply: 2 of 5 bytes within 1000 ms" << 5.0 << 5.0
            << "3 extra bytes: 00 22 30";

        // Silence ends no reply short of a frame (four bytes) or of the length the request
        // tells: what is missing may still come until the time-out.
        QTest::newRow("one byte, the rest after the silence gap")
            << kStatus03 << QStringList{"5 01", "305 0302008579E7"} << 2000 << Verdict::Ok
            << "reply in 305.0 ms" << 5.0 << 305.0 << none;
        QTest::newRow("unknown function, three bytes, the rest after the silence gap")
            << kUnknown41 << QStringList{"5 014101", "200 02031D5D"} << 1000 << Verdict::Ok
            << "reply in 200.0 ms" << 5.0 << 200.0 << none;

        // The data byte 85 came twice and pushed the last CRC byte out: the frame should end in 85
        // 79 E7 and ends in 85 85 79. Both CRCs are shown in the order of the wire, low byte
        // first.
        QTest::newRow("CRC error")
            << kStatus03 << QStringList{"7 01030200858579"} << 1000 << Verdict::CrcError
            << "CRC error, received 85 79, computed 79 E7" << 7.0 << 7.0 << none;
        QTest::newRow("CRC error, high byte 3 off")
            << kStatus03 << QStringList{"7 0103020000B847"} << 1000 << Verdict::CrcError
            << "CRC error, received B8 47, computed B8 44" << 7.0 << 7.0 << none;
        // Only the first five bytes are judged. The noise moves neither the CRC position nor the
        // time of the last byte, which stays 3.0 ms although 5A5A came at 4 ms.
        QTest::newRow("CRC error then noise: judged over the expected length")
            << kStatus07 << QStringList{"3 0107002231", "4 5A5A"} << 1000 << Verdict::CrcError
            << "CRC error, received 22 31, computed 22 30" << 3.0 << 3.0 << "2 extra bytes: 5A 5A";

        QTest::newRow("wrong slave")
            << kStatus03 << QStringList{"9 0203020000FC44"} << 1000 << Verdict::WrongSlave
            << "wrong slave: expected 1, received 2" << 9.0 << 9.0 << none;
        QTest::newRow("wrong function")
            << kStatus03 << QStringList{"9 0104020000B930"} << 1000 << Verdict::WrongFunction
            << "wrong function: expected 03h, received 04h" << 9.0 << 9.0 << none;
        // Nine bytes with a CRC that fits at the end are a whole frame of another length. They are
        // not cut to the expected seven, which would turn this into a CRC error plus two strays.
        QTest::newRow("unexpected length, longer")
            << kStatus03 << QStringList{"9 01030400000000FA33"} << 1000 << Verdict::UnexpectedLength
            << "unexpected length: expected 7 bytes, received 9" << 9.0 << 9.0 << none;
        // A raw frame of a public function: its reply's length follows from it as well.
        QTest::newRow("raw 04h, reply of its three registers")
            << kInputRegisters << QStringList{"11 010406000000000001A153"} << 1000 << Verdict::Ok
            << "reply in 11.0 ms" << 11.0 << 11.0 << none;
        // The same 7 bytes answer function 04h correctly in themselves, but three registers were
        // requested, so 11 are expected.
        QTest::newRow("raw 04h, reply of one register")
            << kInputRegisters << QStringList{"9 0104020000B930"} << 1000
            << Verdict::UnexpectedLength << "unexpected length: expected 11 bytes, received 7"
            << 9.0 << 9.0 << none;
        // The last two bytes are a valid CRC over the first four, which makes this a complete
        // frame of the wrong length rather than an incomplete reply of 6 out of 8.
        QTest::newRow("unexpected length, shorter")
            << kRawPrint << QStringList{"9 01100000001D"} << 1000 << Verdict::UnexpectedLength
            << "unexpected length: expected 8 bytes, received 6" << 9.0 << 9.0 << none;

        // Five bytes are enough here although a normal reply to 10h has eight, because 90h is 10h
        // with the exception bit set.
        QTest::newRow("exception 06h to a print")
            << kRawPrint << QStringList{"15 019006", "16 CC02"} << 1000 << Verdict::Exception
            << "exception 06h: slave device busy" << 15.0 << 16.0 << none;
        QTest::newRow("exception 01h")
            << kStatus03 << QStringList{"15 01830180F0"} << 1000 << Verdict::Exception
            << "exception 01h: illegal function" << 15.0 << 15.0 << none;
        // A code without a name still makes the verdict an exception; only its description becomes
        // "unknown".
        QTest::newRow("exception with an unknown code")
            << kStatus03 << QStringList{"15 01830700F2"} << 1000 << Verdict::Exception
            << "exception 07h: unknown" << 15.0 << 15.0 << none;
        // 90h is an exception, but to function 10h. It does not answer a 03h request, so the
        // function is reported and not the exception code.
        QTest::newRow("exception to another function")
            << kStatus03 << QStringList{"15 019006CC02"} << 1000 << Verdict::WrongFunction
            << "wrong function: expected 03h, received 90h" << 15.0 << 15.0 << none;

        // With no length to go by, the reply stays open after its last byte and is settled by
        // silence; here the final poll() of verdicts() finds the gap long past.
        QTest::newRow("unknown function, reply ends on silence")
            << kUnknown41 << QStringList{"5 014101", "20 02031D5D"} << 1000 << Verdict::Ok
            << "reply in 20.0 ms" << 5.0 << 20.0 << none;
        QTest::newRow("unknown function, bad CRC")
            << kUnknown41 << QStringList{"5 01410102031D5E"} << 1000 << Verdict::CrcError
            << "CRC error, received 1D 5E, computed 1D 5D" << 5.0 << 5.0 << none;

        // Settled with no bytes and therefore no times. Such a settlement counts as ok(), so
        // silence after a broadcast is no fault.
        QTest::newRow("slave 0 is a broadcast")
            << kBroadcast << QStringList{} << 1000 << Verdict::Broadcast
            << "broadcast, no reply expected" << -1.0 << -1.0 << none;
        QTest::newRow("bytes after a broadcast")
            << kBroadcast << QStringList{"8 0006"} << 1000 << Verdict::Broadcast
            << "broadcast, no reply expected" << -1.0 << -1.0
            << "2 bytes after the broadcast: 00 06";
    }

    void verdicts()
    {
        QFETCH(QByteArray, query);
        QFETCH(QStringList, chunks);
        QFETCH(int, timeoutMs);
        QFETCH(Verdict, verdict);
        QFETCH(QString, text);
        QFETCH(double, firstMs);
        QFETCH(double, lastMs);
        QFETCH(QString, stray);

        Run r;
        r.sup.setReplyTimeout(timeoutMs * kMs);
        r.sup.send(query, kT0);
        feed(r.sup, chunks);
        // A minute after the query every time-out and silence gap in the table has run out, so
        // whatever is still open is settled here.
        r.sup.poll(kT0 + 60'000 * kMs);

        QCOMPARE(r.settled.size(), 1);
        const Settlement& s = r.settled.first();
        QCOMPARE(s.verdict, verdict);
        QCOMPARE(s.text(), text);
        QCOMPARE(s.query, query);
        QCOMPARE(s.slave, int(quint8(query.at(0))));
        QCOMPARE(s.function, int(quint8(query.at(1))));
        QCOMPARE(s.queryEnd, kT0);
        QCOMPARE(s.ok(), verdict == Verdict::Ok || verdict == Verdict::Broadcast);
        if (firstMs < 0) {
            QVERIFY(!s.firstByte && !s.lastByte);
            QVERIFY(s.timesText().isEmpty());
        } else {
            // Both sides are rounded to tenths of a millisecond: 12.4 ms is 12,400,000 ns, which
            // gives 124 on either side. This absorbs the nanosecond that feed() may lose when it
            // truncates a product such as 49.9 * 1,000,000.
            QCOMPARE(qRound64(*s.firstByte / 1e5), qRound64(firstMs * 10));
            QCOMPARE(qRound64(*s.lastByte / 1e5), qRound64(lastMs * 10));
            QCOMPARE(s.timesText(), QStringLiteral("first byte after %1 ms, last byte after %2 ms")
                                        .arg(firstMs, 0, 'f', 1)
                                        .arg(lastMs, 0, 'f', 1));
        }
        if (stray.isEmpty())
            QVERIFY(r.strays.isEmpty());
        else
            QCOMPARE(r.strays.last().text(), stray);
        // Nothing may be left waiting: without a pending request there is no deadline either, and
        // a timer set from it can stop.
        QVERIFY(!r.sup.pending());
        QVERIFY(!r.sup.nextDeadline());
    }

    // A reply cut at every byte boundary, and one chunk per byte, ends as the whole reply.
    void splitAtEveryByte_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QList<int>>("cuts");
        QTest::addColumn<Verdict>("verdict");
        const struct
        {
            const char* name;
            QByteArray query;
            QByteArray reply;
            Verdict verdict;
        } cases[] = {
            {"03h", kStatus03, kReply03, Verdict::Ok},
            {"07h", kStatus07, kReply07, Verdict::Ok},
            {"10h", kRawPrint, kReply10, Verdict::Ok},
            {"busy", kStatus03, kBusy, Verdict::Exception},
        };
        // Each reply of n bytes gives n - 1 rows with a single cut and one row with all cuts. The
        // exception is among them because its end has to be found at five bytes, although the
        // request would normally bring seven.
        for (const auto& c : cases) {
            for (int k = 1; k < c.reply.size(); ++k)
                QTest::addRow("%s cut at %d", c.name, k)
                    << c.query << c.reply << QList<int>{k} << c.verdict;
            QList<int> every;
            for (int k = 1; k < c.reply.size(); ++k)
                every << k;
            QTest::addRow("%s byte by byte", c.name) << c.query << c.reply << every << c.verdict;
        }
    }

    void splitAtEveryByte()
    {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, reply);
        QFETCH(QList<int>, cuts);
        QFETCH(Verdict, verdict);
        Run r;
        r.sup.send(query, kT0);
        feed(r.sup, splitAt(reply, cuts, 3.0, 2.0));
        // Settled on the last byte, with no wait for silence or the time-out.
        QCOMPARE(r.settled.size(), 1);
        QCOMPARE(r.settled.first().verdict, verdict);
        QCOMPARE(r.settled.first().reply, reply);
        QCOMPARE(*r.settled.first().firstByte, 3 * kMs);
        // The supervisor gets one chunk more than there are cuts. Seven bytes sent one by one
        // arrive at 3, 5 and so on to 15 ms, which is 3 + 6 * 2.
        QCOMPARE(*r.settled.first().lastByte, 3 * kMs + cuts.size() * 2 * kMs);
        QVERIFY(r.strays.isEmpty());
    }

    void deadlines()
    {
        Run r;
        r.sup.setReplyTimeout(300 * kMs);
        r.sup.setSilenceGap(40 * kMs);
        QVERIFY(!r.sup.nextDeadline());
        // The two halves of a send are made separately here, to look at the state in which the
        // request is pending but its last byte has not left the line.
        r.sup.requestSent(kStatus03, kT0 - 8 * kMs);
        QVERIFY(r.sup.pending());
        QVERIFY(!r.sup.nextDeadline()); // still on the line: no time-out counts yet
        r.sup.lineClear(kT0);
        QCOMPARE(*r.sup.nextDeadline(), kT0 + 300 * kMs);
        // Short of the expected length only the time-out counts...
        r.sup.received(QByteArray::fromHex("010302"), kT0 + 10 * kMs);
        QCOMPARE(*r.sup.nextDeadline(), kT0 + 300 * kMs);
        // ... past it, without a valid CRC, silence ends the reply too.
        r.sup.received(QByteArray::fromHex("0000B845"), kT0 + 12 * kMs);
        // The last byte came at 12 ms and the gap is 40 ms, so silence falls due at 52 ms, ahead
        // of the time-out at 300 ms. The earlier of the two is the next deadline.
        QCOMPARE(*r.sup.nextDeadline(), kT0 + 52 * kMs);
        r.sup.poll(kT0 + 51 * kMs);
        QVERIFY(r.settled.isEmpty());
        // A deadline is inclusive: a poll at exactly 52 ms settles the request, one at 51 ms does
        // not.
        r.sup.poll(kT0 + 52 * kMs);
        QCOMPARE(r.settled.size(), 1);
        QCOMPARE(r.settled.first().verdict, Verdict::CrcError);
        QVERIFY(!r.sup.pending());

        // One byte is short of any frame: only the time-out ends the wait, and the verdict
        // names it.
        r.sup.send(kStatus03, kT0 + 1000 * kMs);
        r.sup.received(QByteArray::fromHex("01"), kT0 + 1005 * kMs);
        // With silence counted this would be 1045 ms; a single byte leaves the time-out at 1000 +
        // 300.
        QCOMPARE(*r.sup.nextDeadline(), kT0 + 1300 * kMs);
        r.sup.poll(kT0 + 1299 * kMs);
        QCOMPARE(r.settled.size(), 1);
        r.sup.poll(kT0 + 1300 * kMs);
        QCOMPARE(r.settled.size(), 2);
        QCOMPARE(r.settled.last().text(),
                 QStringLiteral("incomplete reply: 1 of 7 bytes within 300 ms"));
    }

    // The reply may come while the sender still waits for the line to turn around: it is
    // judged once the end of the query is known, and the end moves back to its first byte.
    void replyDuringTheTurnaround()
    {
        Run r;
        r.sup.requestSent(kStatus03, kT0);
        // The reply is complete and valid, with one byte more behind it, but without the end of
        // the query there is nothing to measure its times from.
        r.sup.received(kReply03 + QByteArray::fromHex("EE"), kT0 + 4 * kMs);
        QVERIFY(r.settled.isEmpty());
        QVERIFY(r.sup.pending());
        r.sup.lineClear(kT0 + 10 * kMs);
        QCOMPARE(r.settled.size(), 1);
        const Settlement& s = r.settled.first();
        QCOMPARE(s.verdict, Verdict::Ok);
        // lineClear() reports 10 ms but the first byte came at 4 ms. The earlier instant is taken,
        // since the first byte would otherwise lie 6 ms before the end of the query.
        QCOMPARE(s.queryEnd, kT0 + 4 * kMs);
        QCOMPARE(*s.firstByte, 0);
        QCOMPARE(r.strays.size(), 1);
        QCOMPARE(r.strays.first().text(), QStringLiteral("1 extra byte: EE"));
        QVERIFY(!r.sup.pending());
    }

    void nextRequestEndsThePreviousOne()
    {
        Run r;
        r.sup.send(kStatus03, kT0);
        // The first request has no reply and its time-out has not passed, so the text names the
        // next request and the 300 ms between the two instead of a time-out.
        r.sup.send(kStatus07, kT0 + 300 * kMs);
        QCOMPARE(r.settled.size(), 1);
        QCOMPARE(r.settled.first().verdict, Verdict::NoReply);
        QCOMPARE(r.settled.first().text(),
                 QStringLiteral("no reply before the next request (300.0 ms)"));
        // Bytes from here on belong to the new request.
        r.sup.received(kReply07, kT0 + 310 * kMs);
        QCOMPARE(r.settled.size(), 2);
        QCOMPARE(r.settled.last().verdict, Verdict::Ok);
        // Sequence numbers rise by one per request, including requests that got no reply.
        QCOMPARE(r.settled.last().sequence, r.settled.first().sequence + 1);

        // Part of a reply, then the next request: judged on what came.
        r.sup.send(kStatus03, kT0 + 400 * kMs);
        r.sup.received(QByteArray::fromHex("0103"), kT0 + 405 * kMs);
        r.sup.send(kStatus03, kT0 + 420 * kMs);
        QCOMPARE(r.settled.size(), 3);
        QCOMPARE(r.settled.last().text(),
                 QStringLiteral("incomplete reply: 2 of 7 bytes before the next request"));
    }

    // Requests one after another, with replies out of step: what each record says once the
    // history has folded the bytes that followed it. Events: "MS send HEX TIMEOUT" sends a
    // request whose last byte leaves at MS, "MS HEX" receives bytes at MS.
    void repliesOutOfStep_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("records"); // outcome: verdict line

        const QString status03 = QString::fromLatin1(kStatus03.toHex());
        const QString status07 = QString::fromLatin1(kStatus07.toHex());
        // One chunk holds two frames. The first seven bytes answer the earlier 03h request and go
        // to its record, with the delay counted from its own query; the other five answer the 07h
        // request, 1200 - 1000 = 200 ms after it.
        QTest::newRow("late 03h reply, then the 07h reply in the same chunk")
            << QStringList{"0 send " + status03 + " 1000", "1000 send " + status07 + " 1000",
                           "1200 0103020000B8440107002230"}
            << QStringList{"No reply: no reply within 1000 ms; 7 bytes came late, 1200.0 ms "
                           "after the query: 01 03 02 00 00 B8 44",
                           "OK: reply in 200.0 ms"};
        // The late frame is itself split. Its delay is that of its first chunk, 1200.0 ms, and not
        // 1201.
        QTest::newRow("late 03h reply, then the 07h reply")
            << QStringList{"0 send " + status03 + " 1000", "1000 send " + status07 + " 1000",
                           "1200 0103020000", "1201 B844", "1250 0107002230"}
            << QStringList{"No reply: no reply within 1000 ms; 7 bytes came late, 1200.0 ms "
                           "after the query: 01 03 02 00 00 B8 44",
                           "OK: reply in 250.0 ms"};
        // The late reply must not end the wait of the 07h request, which would make it a wrong
        // function; that request runs into its own time-out.
        QTest::newRow("late reply, and none to the next request")
            << QStringList{"0 send " + status03 + " 1000", "1000 send " + status07 + " 1000",
                           "1200 0103020000B844"}
            << QStringList{"No reply: no reply within 1000 ms; 7 bytes came late, 1200.0 ms "
                           "after the query: 01 03 02 00 00 B8 44",
                           "No reply: no reply within 1000 ms"};
        // Here the slave address tells the two apart, since both requests use function 03h. The
        // second reply is counted from its own query: 310 - 200 = 110 ms.
        QTest::newRow("late reply of another slave")
            << QStringList{"0 send " + status03 + " 200", "200 send 0203000000018439 1000",
                           "300 0103020000B844", "310 0203020000FC44"}
            << QStringList{"No reply: no reply within 200 ms; 7 bytes came late, 300.0 ms "
                           "after the query: 01 03 02 00 00 B8 44",
                           "OK: reply in 110.0 ms"};
        // Both requests are the same, so the first frame fits either of them. The second frame
        // decides: the one at 300 ms was late for the first request, and the one at 600 ms answers
        // the second after 400 ms.
        QTest::newRow("the same request again: the late reply, then its own")
            << QStringList{"0 send " + status03 + " 200", "200 send " + status03 + " 1000",
                           "300 0103020000B844", "600 0103020000B844"}
            << QStringList{"No reply: no reply within 200 ms; 7 bytes came late, 300.0 ms "
                           "after the query: 01 03 02 00 00 B8 44",
                           "OK: reply in 400.0 ms"};
        // The same frame at 300 ms with nothing behind it counts for the newer request, 300 - 200
        // = 100 ms, and the older one stays without a reply.
        QTest::newRow("the same request again, one reply")
            << QStringList{"0 send " + status03 + " 200", "200 send " + status03 + " 1000",
                           "300 0103020000B844"}
            << QStringList{"No reply: no reply within 200 ms", "OK: reply in 100.0 ms"};
        // Only another whole reply moves the first one to the older request; two bytes of noise
        // leave it where it is and are added as extra bytes.
        QTest::newRow("the same request again, one reply and noise")
            << QStringList{"0 send " + status03 + " 200", "200 send " + status03 + " 1000",
                           "300 0103020000B844", "400 00FF"}
            << QStringList{"No reply: no reply within 200 ms",
                           "OK: reply in 100.0 ms; 2 extra bytes: 00 FF"};
        // 00 FF come 2 ms after the second request went out but do not begin a reply to it. They
        // join the record of the first, and the second is still judged correctly, 12 - 6 = 6 ms
        // after its query.
        QTest::newRow("bytes behind a reply, after the next request went out")
            << QStringList{"0 send " + status07 + " 1000", "5 0107002230",
                           "6 send " + status07 + " 1000", "8 00FF", "12 0107002230"}
            << QStringList{"OK: reply in 5.0 ms; 2 extra bytes: 00 FF", "OK: reply in 6.0 ms"};
        // An exception is matched to the earlier request as well: 83h belongs to 03h, so it does
        // not become a wrong function for the 07h request.
        QTest::newRow("an exception late, then the reply")
            << QStringList{"0 send " + status03 + " 100", "100 send " + status07 + " 1000",
                           "150 01830180F0", "160 0107002230"}
            << QStringList{"No reply: no reply within 100 ms; 5 bytes came late, 150.0 ms "
                           "after the query: 01 83 01 80 F0",
                           "OK: reply in 60.0 ms"};
        // A reply to another request than the previous one is no late reply: judged as ever.
        QTest::newRow("a stranger's frame is not taken for a late reply")
            << QStringList{"0 send " + status03 + " 100", "100 send " + status07 + " 1000",
                           "150 0203020000FC44"}
            << QStringList{"No reply: no reply within 100 ms",
                           "Wrong slave: wrong slave: expected 1, received 2"};
    }

    void repliesOutOfStep()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, records);
        ReplySupervisor sup;
        ExchangeHistory history;
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        sup.setHandlers(
            [&](const Settlement& s) { history.settle(s, time, QStringLiteral("COM1")); },
            [&](const StrayBytes& s) { history.addStray(s); });
        for (const QString& e : events) {
            // A send event has four words and a receive event two, so the fourth is read only in
            // the send branch.
            const QStringList w = e.split(u' ');
            const qint64 at = kT0 + qint64(w.at(0).toDouble() * kMs);
            // Deadlines fall due in order, as the window's timer would find them.
            sup.poll(at);
            if (w.at(1) == QLatin1String("send")) {
                // Set after the poll above, so that a request falling due at this very instant has
                // been settled under its own time-out before the next one's is set.
                sup.setReplyTimeout(w.at(3).toLongLong() * kMs);
                sup.requestSent(QByteArray::fromHex(w.at(2).toLatin1()), at);
                history.countSent();
                sup.lineClear(at);
            } else {
                sup.received(QByteArray::fromHex(w.at(1).toLatin1()), at);
            }
        }
        sup.poll(kT0 + 60'000 * kMs);
        // The last run of strays has no request after it to close it, so it is folded into its
        // record by hand before the records are read.
        history.foldStray();
        QStringList got;
        for (const monitor::ExchangeRecord& r : history.records())
            got << r.outcome + QStringLiteral(": ") + r.verdict;
        QCOMPARE(got, records);
        // Bytes that were another request's join its record, not this one's reply.
        const monitor::ReplyCounts& c = history.counts();
        // Holds without a term for a waiting request because the poll a minute later has settled
        // them all.
        QCOMPARE(c.sent, c.ok + c.noReply + c.crcErrors + c.exceptions + c.otherFaults);
    }

    void strayBytesWithoutARequest()
    {
        Run r;
        r.sup.received(QByteArray::fromHex("00010203040506070809"), kT0);
        r.sup.received(QByteArray::fromHex("0A0B0C0D0E0F101112"), kT0 + kMs);
        QVERIFY(r.settled.isEmpty());
        // There is one report per chunk, and the second covers both: 10 + 9 = 19 bytes, of which
        // the text prints the first 16 and then dots.
        QCOMPARE(r.strays.size(), 2);
        QCOMPARE(r.strays.last().after, StrayBytes::After::Nothing);
        QCOMPARE(r.strays.last().total, 19);
        QCOMPARE(r.strays.last().text(),
                 QStringLiteral("19 bytes with no request pending: 00 01 02 03 04 05 06 07 08 09 "
                                "0A 0B 0C 0D 0E 0F ..."));
    }

    // A reply that never stops is cut at the longest RTU frame; the rest is stray and
    // only counted.
    void endlessReplyIsBounded()
    {
        Run r;
        // A function of unknown length, so no expected size stops the reply; the chunks come 1 ms
        // apart and poll() is never called, which leaves the frame limit to end it.
        r.sup.send(kUnknown41, kT0);
        QByteArray stream(4096, '\x55');
        for (int i = 0; i < 100; ++i)
            r.sup.received(stream, kT0 + i * kMs);
        QCOMPARE(r.settled.size(), 1);
        QCOMPARE(r.settled.first().reply.size(), ReplySupervisor::MaxFrame);
        // The total counts every byte past the frame, 409,600 less MaxFrame, while the head keeps
        // only the first StrayKept of them. Memory therefore stays constant however long the
        // stream runs.
        QCOMPARE(r.strays.last().total, 100 * 4096 - ReplySupervisor::MaxFrame);
        QCOMPARE(r.strays.last().head.size(), ReplySupervisor::StrayKept);
    }

    // abandon() drops the request silently: the handler is not called then, nor by a later poll().
    void abandonedRequestGetsNoVerdict()
    {
        Run r;
        r.sup.requestSent(kStatus03, kT0);
        r.sup.abandon();
        QVERIFY(!r.sup.pending());
        r.sup.poll(kT0 + 60'000 * kMs);
        QVERIFY(r.settled.isEmpty());
    }

    // The port goes away while a reply is awaited: the request settles at once, and once. No
    // byte can follow, so a reply already whole is judged; anything short of one is the
    // loss's, not the slave's, and counts among the other faults, not as "no reply".
    void portLostSettlesAtOnce_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<QString>("text");

        QTest::newRow("nothing came") << kStatus03 << QStringList{} << Verdict::PortLost
                                      << "port lost while waiting for the reply";
        QTest::newRow("part of the reply")
            << kStatus03 << QStringList{"5 010302"} << Verdict::PortLost
            << "port lost after 3 of 7 bytes of the reply";
        // Four bytes could be a frame, but the last two are no valid CRC over the first two, so
        // the reply counts as cut off.
        QTest::newRow("unknown length, cut")
            << kUnknown41 << QStringList{"5 01410203"} << Verdict::PortLost
            << "port lost after 4 bytes of the reply";
        // Before the loss only the silence gap kept this reply open. Its CRC fits, so it is judged
        // as a reply and the loss is not mentioned.
        QTest::newRow("unknown length, whole, awaiting its silence")
            << kUnknown41 << QStringList{"5 0141020310AD"} << Verdict::Ok << "reply in 5.0 ms";
        // All five bytes are there, so the fault is the reply's and stays a CRC error even though
        // the port is gone.
        QTest::newRow("whole length, wrong CRC")
            << kStatus07 << QStringList{"5 0107002231"} << Verdict::CrcError
            << "CRC error, received 22 31, computed 22 30";
    }
    void portLostSettlesAtOnce()
    {
        QFETCH(QByteArray, query);
        QFETCH(QStringList, chunks);
        QFETCH(Verdict, verdict);
        QFETCH(QString, text);

        Run r;
        ExchangeHistory history;
        r.sup.setHandlers(
            [&](const Settlement& s) {
                r.settled << s;
                history.settle(s, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC),
                               QStringLiteral("COM1"));
            },
            {});
        r.sup.send(query, kT0);
        history.countSent();
        feed(r.sup, chunks);
        // None of these replies may settle on arrival, or portLost() would have nothing left to
        // decide.
        QVERIFY(r.settled.isEmpty());
        r.sup.portLost(kT0 + 20 * kMs);
        QCOMPARE(r.settled.size(), 1);
        QCOMPARE(r.settled.first().verdict, verdict);
        QCOMPARE(r.settled.first().text(), text);
        // What came is kept with it.
        QByteArray came;
        for (const QString& chunk : chunks)
            came += QByteArray::fromHex(chunk.section(u' ', 1).toLatin1());
        QCOMPARE(r.settled.first().reply, came);
        QVERIFY(!r.sup.pending());
        r.sup.poll(kT0 + 60'000 * kMs);
        // The old deadline must be gone too: a poll long after it adds no second verdict.
        QCOMPARE(r.settled.size(), 1);

        const monitor::ReplyCounts& c = history.counts();
        QCOMPARE(c.sent, 1u);
        QCOMPARE(c.noReply, 0u);
        // Each row counts in exactly one counter, and only a lost port goes to the other faults
        // here; the CRC error has a counter of its own.
        QCOMPARE(c.otherFaults, verdict == Verdict::PortLost ? 1u : 0u);
        QCOMPARE(history.records().first().outcome, monitor::verdictName(verdict));
        if (verdict == Verdict::PortLost)
            QCOMPARE(monitor::verdictName(verdict), QStringLiteral("Port lost"));
    }

    // A request still going out is the send's: its end abandons it, without a verdict.
    void portLostDuringTheSend()
    {
        Run r;
        // Without lineClear() the frame is still on its way out, which is what separates this case
        // from portLostSettlesAtOnce().
        r.sup.requestSent(kStatus03, kT0);
        r.sup.portLost(kT0 + kMs);
        QVERIFY(r.settled.isEmpty());
        r.sup.abandon();
        r.sup.poll(kT0 + 60'000 * kMs);
        QVERIFY(r.settled.isEmpty());
    }

    // A handler that sends the next request from inside the verdict, as a repeat would.
    void handlerMaySendTheNextRequest()
    {
        ReplySupervisor sup;
        QList<Verdict> verdicts;
        // Counts the first send below. The handler stops at three requests, as otherwise each
        // settlement would start another one without end.
        int sent = 1;
        sup.setHandlers(
            [&](const Settlement& s) {
                verdicts << s.verdict;
                if (sent < 3) {
                    ++sent;
                    sup.send(kStatus07, kT0 + sent * 100 * kMs);
                }
            },
            {});
        sup.send(kStatus07, kT0);
        // The second copy came at 5 ms, while the request sent from the handler leaves at 200 ms.
        // It must not be taken as the reply to that one, so the request is still pending
        // afterwards.
        sup.received(kReply07 + kReply07, kT0 + 5 * kMs);
        QCOMPARE(verdicts, (QList<Verdict>{Verdict::Ok}));
        QVERIFY(sup.pending());
        // The second request times out; its handler sends the third, which waits anew.
        sup.poll(kT0 + 10'000 * kMs);
        QCOMPARE(verdicts, (QList<Verdict>{Verdict::Ok, Verdict::NoReply}));
        QVERIFY(sup.pending());
        sup.poll(kT0 + 10'000 * kMs);
        QCOMPARE(verdicts, (QList<Verdict>{Verdict::Ok, Verdict::NoReply, Verdict::NoReply}));
    }

    // Every settled request counts once, in one counter; bytes after it go into its verdict
    // line, not into another counter. At every step "sent" is the sum of the outcome counters
    // plus the request still waiting.
    void countersAddUp()
    {
        ReplySupervisor sup;
        ExchangeHistory history;
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        sup.setHandlers(
            [&](const Settlement& s) { history.settle(s, time, QStringLiteral("COM1")); },
            [&](const StrayBytes& s) { history.addStray(s); });
        qint64 now = kT0;
        // As the window's supervision does: the frame goes out, is counted, the line clears.
        auto send = [&](const QByteArray& frame) {
            sup.requestSent(frame, now);
            history.countSent();
            sup.lineClear(now);
        };
        // Advances the clock by ms from the previous step, then delivers the bytes, or only polls
        // when there are none.
        auto at = [&](qint64 ms, const char* hex) {
            now += ms * kMs;
            if (hex)
                sup.received(QByteArray::fromHex(hex), now);
            else
                sup.poll(now);
        };
        auto addsUp = [&] {
            const monitor::ReplyCounts& c = history.counts();
            // A request is counted as sent before it has an outcome, so the one still waiting has
            // to be added for the sum to hold.
            return c.sent == c.ok + c.noReply + c.crcErrors + c.exceptions + c.otherFaults +
                                 (sup.pending() ? 1 : 0);
        };
        // Failed steps are gathered by name and checked once at the end, so a run names all of
        // them and not just the first.
        QStringList steps;
        auto check = [&](const char* step) {
            // Strays are folded before the sum is taken, which shows that they change a verdict
            // line and no counter.
            history.foldStray();
            if (!addsUp())
                steps << QLatin1String(step);
        };

        send(kStatus07);
        check("07h sent");
        at(5, "0107002230");
        at(1, "AA");
        check("OK, then a stray byte");
        send(kStatus03);
        at(5, "01");
        // The time-out passes with one byte received: this is an incomplete reply and counts among
        // the other faults, not as "no reply".
        at(2000, nullptr);
        check("one byte, time-out");
        at(300, "0302008579E7");
        check("the rest, late");
        send(kStatus07);
        at(5, "018706C3F2");
        at(1, "00");
        check("exception and an extra byte");
        // Settled as soon as the line is clear, and counted as ok, although nothing can answer it.
        send(kBroadcast);
        check("broadcast");
        at(5, "0006");
        check("bytes after the broadcast");
        send(kStatus03);
        at(5000, nullptr);
        at(10, "0103020000B844");
        check("no reply, then late bytes");
        send(kStatus03);
        at(5, "010302");
        // Sent while the request before it has three of its seven bytes. That one settles as
        // incomplete, and the new one stays pending past the checks below.
        send(kStatus07);
        check("ended by the next request");
        QVERIFY2(steps.isEmpty(), qPrintable(steps.join(QStringLiteral(", "))));
        const monitor::ReplyCounts& c = history.counts();
        // Seven sent, six settled: ok is the first 07h and the broadcast, and the two other faults
        // are the incomplete replies. The seventh request is still waiting.
        QCOMPARE(c.sent, 7u);
        QCOMPARE(c.ok, 2u);
        QCOMPARE(c.noReply, 1u);
        QCOMPARE(c.exceptions, 1u);
        QCOMPARE(c.otherFaults, 2u);

        // The counters start again from zero; a request sent before the reset is not counted
        // when it settles after it.
        history.resetCounts();
        // This answers the seventh request, sent before the reset. It gets its record but no
        // count; otherwise ok would stand at 1 with nothing sent.
        at(5, "0107002230");
        QVERIFY(!sup.pending());
        // c refers to the live counters of the history and is no copy, so it shows the reset and
        // what follows.
        QCOMPARE(c.sent + c.ok + c.noReply + c.crcErrors + c.exceptions + c.otherFaults, 0u);
        send(kStatus07);
        at(5, "0107002230");
        QCOMPARE(c.sent, 1u);
        QCOMPARE(c.ok, 1u);
        // The reset touches the counters alone: the seven earlier requests keep their records and
        // the new one is the eighth.
        QCOMPARE(history.records().size(), 8);
        QCOMPARE(history.records().at(0).verdict,
                 QStringLiteral("reply in 5.0 ms; 1 extra byte: AA"));
        QCOMPARE(history.records().at(3).outcome, QStringLiteral("Broadcast"));
    }

    // An hour of polling and more: the oldest records go, the counters keep counting.
    void historyKeepsTheNewestRecords()
    {
        ExchangeHistory history;
        const int extra = 5;
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        for (int i = 0; i < ExchangeHistory::MaxRecords + extra; ++i) {
            Settlement s;
            s.sequence = quint64(i) + 1;
            // The running number serves as the query, so the records left at the end show which
            // ones were dropped.
            s.query = QByteArray::number(i);
            s.verdict = i % 2 ? Verdict::Ok : Verdict::NoReply;
            history.countSent();
            history.settle(s, time, QStringLiteral("COM1"));
        }
        QCOMPARE(history.records().size(), qsizetype(ExchangeHistory::MaxRecords));
        // With five records too many, numbers 0 to 4 are gone and 5 is the oldest left.
        QCOMPARE(history.records().first().query, QByteArray::number(extra));
        QCOMPARE(history.records().last().query,
                 QByteArray::number(ExchangeHistory::MaxRecords + extra - 1));
        QCOMPARE(history.counts().sent, quint64(ExchangeHistory::MaxRecords + extra));
        QCOMPARE(history.counts().ok + history.counts().noReply, history.counts().sent);
    }

#ifdef Q_OS_UNIX // the zone set through TZ, as POSIX reads it
    // Record times are local times in the system's zone, whatever its offset (Kathmandu is
    // 5 h 45 min ahead of UTC).
    void localTimesFollowTheZone_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("Asia/Kathmandu") << QByteArray("Asia/Kathmandu");
        QTest::newRow("Europe/Paris") << QByteArray("Europe/Paris");
        QTest::newRow("UTC") << QByteArray("UTC");
    }

    void localTimesFollowTheZone()
    {
        QFETCH(QByteArray, zone);
        // A local date-time reads the zone when it is looked at: the zone stays until the end.
        struct Zone
        {
            // Member initialisers run before the constructor body, so the old value is read before
            // TZ is overwritten.
            QByteArray was = qgetenv("TZ");
            // Kept apart from the value, because an unset TZ and an empty one both read as an
            // empty array but have to be restored differently.
            bool had = qEnvironmentVariableIsSet("TZ");
            explicit Zone(const QByteArray& z)
            {
                qputenv("TZ", z);
                // Makes the C library read TZ again; changing the variable alone may leave the
                // previous zone in use.
                tzset();
            }
            ~Zone()
            {
                if (had)
                    qputenv("TZ", was);
                else
                    qunsetenv("TZ");
                tzset();
            }
        } inZone(zone);
        monitor::LocalTimes times;
        // An arbitrary reading of a running clock. Only its distance to the other instant matters:
        // the record lies 2,000 ms before now.
        const qint64 now = 77 * 1'000'000'000LL;
        const QDateTime before = QDateTime::currentDateTime();
        const QDateTime t = times.at(now - 2'000 * kMs, now);
        const QDateTime after = QDateTime::currentDateTime();

        const QTimeZone expected(zone);
        QVERIFY(expected.isValid());
        QCOMPARE(t.offsetFromUtc(), expected.offsetFromUtc(t));
        // The wall clock moves on during the call, so the result is checked against readings taken
        // before and after it, both moved back by the same two seconds.
        QVERIFY(t >= before.addMSecs(-2'000) && t <= after.addMSecs(-2'000));
        // The wall-clock reading in that zone, as the CSV and the tooltip show it.
        const QTime wall = t.toTimeZone(expected).time();
        QCOMPARE(t.time().hour(), wall.hour());
        QCOMPARE(t.time().minute(), wall.minute());
    }
#endif

    // A flood of stray bytes after every reply: each record keeps a short excerpt of them and
    // their count, and the history stays within its memory bound, dropping its oldest records
    // rather than growing.
    void strayFloodsKeepTheHistorySmall()
    {
        ReplySupervisor sup;
        ExchangeHistory history;
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        sup.setHandlers(
            [&](const Settlement& s) { history.settle(s, time, QStringLiteral("COM1")); },
            [&](const StrayBytes& s) { history.addStray(s); });
        const QByteArray flood(4096, '\x55');
        qint64 now = kT0;
        for (int i = 0; i < 50; ++i) {
            sup.requestSent(kStatus03, now);
            history.countSent();
            sup.lineClear(now);
            // The clock moves inside the call: the reply arrives 1 ms after the query, which gives
            // the "reply in 1.0 ms" checked below, and each flood comes 1 ms later still.
            sup.received(kReply03, now += kMs);
            for (int k = 0; k < 4; ++k)
                sup.received(flood, now += kMs);
            // Closes this exchange's strays before the next request goes out, so that they stay
            // with their own record.
            history.foldStray();
            now += 100 * kMs;
        }
        QCOMPARE(history.records().size(), 50);
        for (const monitor::ExchangeRecord& r : history.records()) {
            // The count is exact, 4 * 4096 = 16,384, although the record stores only the first few
            // of those bytes behind the reply.
            QCOMPARE(r.extraBytes, 4 * 4096);
            QCOMPARE(r.reply, kReply03 + flood.left(monitor::ExchangeRecord::ExtraBytesKept));
            QVERIFY2(r.reply.size() <= kReply03.size() + 64, "more than a short excerpt kept");
            QVERIFY(r.verdict.startsWith(QStringLiteral("reply in 1.0 ms; 16384 extra bytes: 55")));
            QVERIFY2(r.verdict.size() < 120, qPrintable(r.verdict));
        }

        // A bound of a few records' worth: the oldest go, the newest stay whole.
        const qint64 perRecord = history.memoryUsed() / 50;
        // Lowering the bound trims the records already held at once, without waiting for the next
        // one to be added.
        history.setCaps(ExchangeHistory::MaxRecords, 10 * perRecord);
        QVERIFY(history.records().size() <= 10);
        QVERIFY(history.records().size() >= 8);
        QVERIFY(history.memoryUsed() <= 10 * perRecord);
        sup.requestSent(kStatus03, now);
        history.countSent();
        sup.lineClear(now);
        sup.received(kReply03, now += kMs);
        // Adding a record at the limit makes room by dropping old ones, and the newest is kept
        // complete.
        QVERIFY(history.memoryUsed() <= 10 * perRecord);
        QCOMPARE(history.records().last().reply, kReply03);
        // Dropped records stay counted: 50 rounds and this last exchange make 51.
        QCOMPARE(history.counts().sent, 51u);
        QCOMPARE(history.counts().ok, 51u);
    }

    void exceptionNames_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("01") << 0x01 << "illegal function";
        QTest::newRow("02") << 0x02 << "illegal data address";
        QTest::newRow("03") << 0x03 << "illegal data value";
        QTest::newRow("04") << 0x04 << "slave device failure";
        QTest::newRow("05") << 0x05 << "acknowledge";
        QTest::newRow("06") << 0x06 << "slave device busy";
        // Codes 07 and 09 lie between named ones and have no name here, and 00 and FF are the ends
        // of the range. All of them have to give "unknown" and not a neighbour's name.
        QTest::newRow("07") << 0x07 << "unknown";
        QTest::newRow("08") << 0x08 << "memory parity error";
        QTest::newRow("09") << 0x09 << "unknown";
        QTest::newRow("0A") << 0x0A << "gateway path unavailable";
        QTest::newRow("0B") << 0x0B << "gateway target device failed to respond";
        QTest::newRow("00") << 0x00 << "unknown";
        QTest::newRow("FF") << 0xFF << "unknown";
    }

    void exceptionNames()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        QCOMPARE(monitor::exceptionName(quint8(code)), name);
    }
};

// No application object is created and none is needed, because deadlines are driven by the
// instants passed in and not by an event loop. The .moc include that follows is required since the
// Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(tst_ReplySupervisor)
#include "tst_ReplySupervisor.moc"
