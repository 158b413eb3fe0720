#include "modbus/FrameRules.h"
#include "monitor/BusFramer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <chrono>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

using monitor::BusExchange;
using monitor::BusFrame;
using monitor::BusFramer;

namespace {

// Frames with CRCs from an independent CRC-16/MODBUS computation.
const char* const Q07 = "010741E2";                       // status 07h, slave 1
const char* const R07 = "0107002230";                     // its reply: status 00
const char* const R07Bad = "0107002231";                  // the same with the CRC's high byte wrong
const char* const Q03 = "010300000001840A";               // status register 03h, slave 1
const char* const R03 = "0103020000B844";                 // its reply
const char* const R03Two = "01030400000000FA33";          // a reply of two registers
const char* const Q06 = "010600000D0A0D5D";               // CR-LF, slave 1; the reply is the same
const char* const Q10 = "0110000000030548656C6C6F0066BD"; // print "Hello", padded
const char* const R10 = "011000000003"
                        "8008";
const char* const Busy10 = "019006CC02"; // print refused: slave device busy
const char* const Broadcast = "000600000D0A0C8C";
const char* const Q41 = "0241C0E0";   // function 41h, which has no length rule, slave 2
const char* const X41 = "02C1014050"; // exception 01: illegal function
const char* const R07Slave2 = "0207851393";

// The other public functions: request, then the slave's reply.
const char* const Q01 = "0101000000083DCC"; // read 8 coils
const char* const R01 = "01010105918B";
const char* const Q02 = "01020000000AF80D"; // read 10 discrete inputs
const char* const R02 = "010202AB038689";
const char* const Q04 = "010400000003B00B"; // read 3 input registers
const char* const R04 = "010406000000000001A153";
const char* const X04 = "018402C2C1"; // exception 02: illegal data address
const char* const Q04Slave2 = "020400000003B038";
const char* const R04Slave2 = "020406008500000000B9BD";
const char* const Q05 = "01050002FF002DFA";       // write coil 2 on; the reply is the same
const char* const Q0F = "010F0013000A02CD0172CB"; // write 10 coils
const char* const R0F = "010F0013000A2409";
const char* const Q10Two = "01100001000204000A01029230"; // write 2 registers
const char* const R10Two = "0110000100021008";
const char* const Q16 = "0116000400F2002567EE"; // mask write; the reply is the same
const char* const Q17 = "011700030006000E00030600FF00FF00FF4691"; // read 6, write 3 registers
const char* const R17 = "01170C00FE0ACD00010003000D00FF1D79";
const char* const Q2B = "012B0E01007077"; // read device identification
const char* const R2B = "012B0E01010000030008536F7276656E746101034D4F530207312E342E302E305084";
// A reply of 24 coils has the length of a request.
const char* const Q01Coils24 = "0101000000183C00";
const char* const R01Coils24 = "010103AABBCC6ECB";
// Data that looks like another frame: FF FF 00 is followed by its own CRC, 00 00; and the
// first 8 bytes of a print of "P" to slave 8 are its reply, which checks out.
const char* const Q41Slave1 = "0141C010";
const char* const R41Phantom = "0141FFFF00000020D1";
const char* const PrintP = "0810000000010150000000";
const char* const PrintPReply = "0810000000010150";

constexpr qint64 Ms = 1'000'000;

// One character is 1 ms, a frame ends after 10 ms of silence, a reply may take 100 ms.
struct Run
{
    BusFramer framer;
    QStringList events;
    QList<BusFrame> frames;
    QList<BusExchange> exchanges;

    Run()
    {
        framer.setCharTime(1 * Ms);
        framer.setSilenceGap(10 * Ms);
        framer.setReplyTimeout(100 * Ms);
        framer.setPort(QStringLiteral("COM3"));
        framer.setLocalTime(
            [](qint64 t) { return QDateTime::fromMSecsSinceEpoch(t / Ms, Qt::UTC); });
        framer.setHandlers(
            [this](const BusFrame& f) {
                frames << f;
                QString text = monitor::kindName(f.kind);
                if (f.kind != BusFrame::Kind::Noise && !f.crcOk)
                    text += u'!';
                events << text + u' ' + QString::fromLatin1(f.bytes.toHex().toUpper());
            },
            [this](const BusExchange& x) {
                exchanges << x;
                events << QStringLiteral("= %1: %2").arg(x.record.outcome, x.record.verdict);
            });
    }

    // Polls as a caller's timer would, up to `t`.
    void runTo(qint64 t)
    {
        for (int guard = 0; guard < 1000; ++guard) {
            const auto due = framer.nextDeadline();
            if (!due || *due > t)
                return;
            framer.poll(*due);
        }
        QFAIL("nextDeadline() does not move on");
    }

    // "12.5 0107..." : arrival in ms, then the chunk's bytes; then the clock runs on 1 s.
    void feed(const QStringList& chunks)
    {
        qint64 last = 0;
        for (const QString& c : chunks) {
            const QStringList parts = c.split(u' ');
            last = qint64(parts.at(0).toDouble() * Ms);
            runTo(last);
            framer.received(QByteArray::fromHex(parts.at(1).toLatin1()), last);
        }
        runTo(last + 1000 * Ms);
    }
};

QString chunk(double ms, const QByteArray& hex)
{
    return QString::number(ms) + u' ' + QString::fromLatin1(hex);
}

#ifdef Q_OS_UNIX
qint64 steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
#endif

// The events with each verdict cut to its outcome: "= OK".
QStringList outcomesOnly(const QStringList& events)
{
    QStringList out;
    for (const QString& e : events)
        out << (e.startsWith(u'=') ? e.section(u':', 0, 0) : e);
    return out;
}

QByteArray cat(std::initializer_list<const char*> parts)
{
    QByteArray all;
    for (const char* p : parts)
        all += p;
    return all;
}

} // namespace

class tst_BusFramer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Chunks as they arrive, and the frames and verdicts in the order they are handed out:
    // "request!" marks a frame whose CRC is wrong, "= " an exchange.
    void traffic_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QStringList>("events");

        QTest::newRow("clean query and reply")
            << QStringList{chunk(10, Q07), chunk(25, R07)}
            << QStringList{"request 010741E2", "= OK: reply in 15.0 ms", "reply 0107002230"};
        QTest::newRow("query and reply merged in one chunk")
            << QStringList{chunk(30, cat({Q07, R07}))}
            << QStringList{"request 010741E2", "= OK: reply in 5.0 ms", "reply 0107002230"};
        QTest::newRow("two exchanges merged, and a query with the end of the previous reply")
            << QStringList{chunk(20, cat({Q03, R03, Q07})), chunk(30, R07)}
            << QStringList{"request 010300000001840A", "= OK: reply in 7.0 ms",
                           "reply 0103020000B844",     "request 010741E2",
                           "= OK: reply in 10.0 ms",   "reply 0107002230"};
        QTest::newRow("CRC error, the reply ended by silence")
            << QStringList{chunk(10, Q07), chunk(20, R07Bad)}
            << QStringList{"request 010741E2",
                           "= CRC error: CRC error, received 22 31, computed 22 30",
                           "reply! 0107002231"};
        QTest::newRow("CRC error, the next query right behind it")
            << QStringList{chunk(10, Q07), chunk(25, cat({R07Bad, Q03}))}
            << QStringList{"request 010741E2",
                           "= CRC error: CRC error, received 22 31, computed 22 30",
                           "reply! 0107002231", "request 010300000001840A",
                           "= No reply: no reply within 100 ms"};
        QTest::newRow("noise before a frame, after a silence")
            << QStringList{chunk(2, "FF00"), chunk(30, Q07), chunk(40, R07)}
            << QStringList{"noise FF00", "request 010741E2", "= OK: reply in 10.0 ms",
                           "reply 0107002230"};
        QTest::newRow("noise before and between frames, all in one chunk")
            << QStringList{chunk(20, cat({"FF00", Q07, "AA", R07}))}
            << QStringList{"noise FF00", "request 010741E2", "noise AA", "= OK: reply in 6.0 ms",
                           "reply 0107002230"};
        QTest::newRow("noise with a function byte of its own before a frame")
            << QStringList{chunk(20, cat({"0703", Q03}))}
            << QStringList{"noise 0703", "request 010300000001840A",
                           "= No reply: no reply within 100 ms"};
        QTest::newRow("exception")
            << QStringList{chunk(30, Q10), chunk(40, Busy10)}
            << QStringList{"request 0110000000030548656C6C6F0066BD",
                           "= Exception: exception 06h: slave device busy", "reply 019006CC02"};
        QTest::newRow("print and its reply")
            << QStringList{chunk(30, Q10), chunk(45, R10)}
            << QStringList{"request 0110000000030548656C6C6F0066BD", "= OK: reply in 15.0 ms",
                           "reply 0110000000038008"};
        // The CRC of the bytes before the pad ends in 00, so the frame cut at the pad byte
        // (header, "BLL", CRC 00 A7) checks out as well.
        QTest::newRow("padded print whose pad ends a shorter sound frame")
            << QStringList{chunk(30, "01100000000203424C4C00A700"), chunk(45, "01100000000241C8")}
            << QStringList{"request 01100000000203424C4C00A700", "= OK: reply in 15.0 ms",
                           "reply 01100000000241C8"};
        QTest::newRow("broadcast, then a request")
            << QStringList{chunk(10, Broadcast), chunk(40, Q07), chunk(50, R07)}
            << QStringList{"= Broadcast: broadcast, no reply expected", "request 000600000D0A0C8C",
                           "request 010741E2", "= OK: reply in 10.0 ms", "reply 0107002230"};
        QTest::newRow("unknown function and its exception, apart")
            << QStringList{chunk(10, Q41), chunk(30, X41)}
            << QStringList{"request 0241C0E0", "= Exception: exception 01h: illegal function",
                           "reply 02C1014050"};
        QTest::newRow("unknown function and its exception, merged")
            << QStringList{chunk(10, cat({Q41, X41}))}
            << QStringList{"request 0241C0E0", "= Exception: exception 01h: illegal function",
                           "reply 02C1014050"};
        QTest::newRow("unknown function and its reply, merged")
            << QStringList{chunk(20, cat({Q41Slave1, R41Phantom}))}
            << QStringList{"request 0141C010", "= OK: reply in 9.0 ms", "reply 0141FFFF00000020D1"};
        QTest::newRow("unknown function whose reply holds a sound frame")
            << QStringList{chunk(10, Q41Slave1), chunk(30, R41Phantom)}
            << QStringList{"request 0141C010", "= OK: reply in 20.0 ms",
                           "reply 0141FFFF00000020D1"};
        QTest::newRow("unknown function after noise, to the silence")
            << QStringList{chunk(10, cat({"FF00", Q41}))}
            << QStringList{"noise FF00", "request 0241C0E0", "= No reply: no reply within 100 ms"};
        // Its first 8 bytes are its own reply, which checks out.
        QTest::newRow("print of P to slave 8")
            << QStringList{chunk(30, PrintP), chunk(45, PrintPReply)}
            << QStringList{"request 0810000000010150000000", "= OK: reply in 15.0 ms",
                           "reply 0810000000010150"};
        QTest::newRow("print of P to slave 8 and its reply, merged")
            << QStringList{chunk(30, cat({PrintP, PrintPReply}))}
            << QStringList{"request 0810000000010150000000", "= OK: reply in 8.0 ms",
                           "reply 0810000000010150"};
        QTest::newRow("no reply: the next request comes first")
            << QStringList{chunk(10, Q07), chunk(50, Q03), chunk(60, R03)}
            << QStringList{
                   "request 010741E2", "= No reply: no reply before the next request (33.0 ms)",
                   "request 010300000001840A", "= OK: reply in 10.0 ms", "reply 0103020000B844"};
        QTest::newRow("no reply: the time-out passes")
            << QStringList{chunk(10, Q07)}
            << QStringList{"request 010741E2", "= No reply: no reply within 100 ms"};
        QTest::newRow("reply after the time-out is shown, not judged again")
            << QStringList{chunk(10, Q07), chunk(150, R07)}
            << QStringList{"request 010741E2", "= No reply: no reply within 100 ms",
                           "reply 0107002230"};
        QTest::newRow("wrong length")
            << QStringList{chunk(10, Q03), chunk(30, R03Two)}
            << QStringList{"request 010300000001840A",
                           "= Unexpected length: unexpected length: expected 7 bytes, received 9",
                           "reply 01030400000000FA33"};
        QTest::newRow("another slave answers at once")
            << QStringList{chunk(10, Q07), chunk(16, R07Slave2)}
            << QStringList{"request 010741E2", "= Wrong slave: wrong slave: expected 1, received 2",
                           "reply 0207851393"};
        QTest::newRow("CR-LF: the reply is shaped as its request")
            << QStringList{chunk(10, Q06), chunk(30, Q06)}
            << QStringList{"request 010600000D0A0D5D", "= OK: reply in 20.0 ms",
                           "reply 010600000D0A0D5D"};
        QTest::newRow("CR-LF again after a time-out is a request")
            << QStringList{chunk(10, Q06), chunk(200, Q06)}
            << QStringList{"request 010600000D0A0D5D", "= No reply: no reply within 100 ms",
                           "request 010600000D0A0D5D", "= No reply: no reply within 100 ms"};
        QTest::newRow("the same status asked twice is two requests")
            << QStringList{chunk(10, Q03), chunk(40, Q03)}
            << QStringList{"request 010300000001840A",
                           "= No reply: no reply before the next request (23.0 ms)",
                           "request 010300000001840A", "= No reply: no reply within 100 ms"};
        QTest::newRow("a request with a wrong CRC")
            << QStringList{chunk(10, "010300000001840B")}
            << QStringList{"request! 010300000001840B", "= No reply: no reply within 100 ms"};
        QTest::newRow("reply cut short by silence")
            << QStringList{chunk(10, Q03), chunk(30, "01030200")}
            << QStringList{"request 010300000001840A",
                           "= Incomplete: incomplete reply: 4 of 7 bytes within 100 ms",
                           "reply! 01030200"};
        QTest::newRow("garbage alone")
            << QStringList{chunk(10, "55AA55AA55")} << QStringList{"noise 55AA55AA55"};
    }

    // Each public function of the serial line, its query and its reply back to back in one
    // chunk, then each alone after a silence, then byte by byte: framed by its length rules,
    // both ways.
    void functions_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("outcome");

        QTest::newRow("01h read coils") << QByteArray(Q01) << QByteArray(R01) << "OK";
        QTest::newRow("01h reply as long as a request")
            << QByteArray(Q01Coils24) << QByteArray(R01Coils24) << "OK";
        QTest::newRow("02h read discrete inputs") << QByteArray(Q02) << QByteArray(R02) << "OK";
        QTest::newRow("03h read holding registers") << QByteArray(Q03) << QByteArray(R03) << "OK";
        QTest::newRow("04h read input registers") << QByteArray(Q04) << QByteArray(R04) << "OK";
        QTest::newRow("04h refused") << QByteArray(Q04) << QByteArray(X04) << "Exception";
        QTest::newRow("05h write coil") << QByteArray(Q05) << QByteArray(Q05) << "OK";
        QTest::newRow("06h write register") << QByteArray(Q06) << QByteArray(Q06) << "OK";
        QTest::newRow("07h exception status") << QByteArray(Q07) << QByteArray(R07) << "OK";
        QTest::newRow("0Fh write coils") << QByteArray(Q0F) << QByteArray(R0F) << "OK";
        QTest::newRow("10h write registers") << QByteArray(Q10Two) << QByteArray(R10Two) << "OK";
        QTest::newRow("16h mask write") << QByteArray(Q16) << QByteArray(Q16) << "OK";
        QTest::newRow("17h read and write") << QByteArray(Q17) << QByteArray(R17) << "OK";
        QTest::newRow("2Bh read device identification")
            << QByteArray(Q2B) << QByteArray(R2B) << "OK";
    }

    void functions()
    {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, reply);
        QFETCH(QString, outcome);

        // Then byte by byte, one character time apart, the reply right behind its query.
        QStringList chunks{chunk(20, query + reply), chunk(400, query), chunk(420, reply)};
        const QByteArray bytes = QByteArray::fromHex(query + reply);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            chunks << chunk(800 + double(i), bytes.mid(i, 1).toHex());
        Run run;
        run.feed(chunks);
        const QStringList exchange{"request " + QString::fromLatin1(query), "= " + outcome,
                                   "reply " + QString::fromLatin1(reply)};
        QCOMPARE(outcomesOnly(run.events), exchange + exchange + exchange);
    }

    // A bus polled without a silence between the exchanges, every function in turn, twice
    // over: the same frames and verdicts as one by one. The frame of a function without a
    // length rule, in the middle, is held until the frames after it decide where it ends.
    void mixedRun()
    {
        const QList<const char*> exchanges = {
            Q01,    R01,       Q02,       R02,         Q03,        R03,       Q04,
            R04,    Q04Slave2, R04Slave2, Q05,         Q05,        Q06,       Q06,
            Q07,    R07,       Q41Slave1, R41Phantom,  Q0F,        R0F,       Q10Two,
            R10Two, Q16,       Q16,       Q17,         R17,        Q2B,       R2B,
            Q10,    R10,       PrintP,    PrintPReply, Q01Coils24, R01Coils24};
        QByteArray all;
        QStringList expected;
        for (int round = 0; round < 2; ++round) {
            for (qsizetype i = 0; i < exchanges.size(); i += 2) {
                all += exchanges[i];
                all += exchanges[i + 1];
                expected << QStringLiteral("request ") + exchanges[i] << QStringLiteral("= OK")
                         << QStringLiteral("reply ") + exchanges[i + 1];
            }
        }
        // In chunks of 7 bytes, 1 ms a byte.
        const QByteArray bytes = QByteArray::fromHex(all);
        QVERIFY(bytes.size() > 2 * modbus::MaxStandardFrame);
        QStringList chunks;
        for (qsizetype i = 0; i < bytes.size(); i += 7)
            chunks << chunk(10 + double(std::min(i + 7, bytes.size())),
                            bytes.mid(i, 7).toHex().toUpper());
        Run run;
        run.feed(chunks);
        QCOMPARE(outcomesOnly(run.events), expected);
    }

    void traffic()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QStringList, events);
        Run run;
        run.feed(chunks);
        QCOMPARE(run.events, events);
    }

    // Two exchanges and an unknown function with its exception, cut into chunks at every
    // place: the same frames and verdicts whatever the cuts.
    void splitAnywhere_data()
    {
        QTest::addColumn<QList<int>>("cuts");
        const int size = int(cat({Q03, R03, Q07, R07}).size() / 2);
        QList<int> everyByte;
        for (int i = 1; i < size; ++i) {
            QTest::addRow("cut after byte %d", i) << QList<int>{i};
            everyByte << i;
        }
        QTest::newRow("every byte its own chunk") << everyByte;
    }

    void splitAnywhere()
    {
        QFETCH(QList<int>, cuts);
        const QByteArray bytes = QByteArray::fromHex(cat({Q03, R03, Q07, R07}));
        Run run;
        // Longer than the 24 ms that the longest chunk spends on the line, as the silence gap
        // is longer than an adapter's latency.
        run.framer.setSilenceGap(30 * Ms);
        // One character per ms: each chunk arrives when its last byte has.
        QStringList chunks;
        int from = 0;
        for (int cut : cuts + QList<int>{int(bytes.size())}) {
            chunks << chunk(10 + cut, bytes.mid(from, cut - from).toHex());
            from = cut;
        }
        // An unknown function ends only at a silence, byte by byte as well.
        const QByteArray unknown = QByteArray::fromHex(Q41);
        for (int i = 0; i < unknown.size(); ++i)
            chunks << chunk(100 + i, unknown.mid(i, 1).toHex());
        chunks << chunk(170, X41);
        run.feed(chunks);
        QCOMPARE(run.events,
                 (QStringList{"request 010300000001840A", "= OK: reply in 7.0 ms",
                              "reply 0103020000B844", "request 010741E2", "= OK: reply in 5.0 ms",
                              "reply 0107002230", "request 0241C0E0",
                              "= Exception: exception 01h: illegal function", "reply 02C1014050"}));
    }

    // The bytes of a chunk are placed back in time one character apart, so a merged query and
    // reply keep their own instants and the silence before each frame is the idle line.
    void instantsAndSilences()
    {
        Run run;
        run.feed({chunk(10, Q07), chunk(40, cat({R07, Q03}))});
        QCOMPARE(run.frames.size(), 3);
        const BusFrame& query = run.frames.at(0);
        const BusFrame& reply = run.frames.at(1);
        const BusFrame& next = run.frames.at(2);
        QCOMPARE(query.start, 7 * Ms);
        QCOMPARE(query.end, 10 * Ms);
        QVERIFY(!query.silenceBefore);
        QCOMPARE(reply.start, 28 * Ms); // 13 bytes up to 40 ms
        QCOMPARE(reply.end, 32 * Ms);
        QCOMPARE(*reply.silenceBefore, 17 * Ms);
        QCOMPARE(next.start, 33 * Ms);
        QCOMPARE(*next.silenceBefore, 0);
        QCOMPARE(query.slave, 1);
        QCOMPARE(query.function, 7);
        QVERIFY(query.crcOk);
        QCOMPARE(reply.exchange, query.exchange);
        QCOMPARE(next.exchange, query.exchange + 1);

        // The record, as the reply supervision writes it.
        QCOMPARE(run.exchanges.size(), 2);
        const monitor::ExchangeRecord& r = run.exchanges.first().record;
        QCOMPARE(r.port, QStringLiteral("COM3"));
        QCOMPARE(r.time, QDateTime::fromMSecsSinceEpoch(10, Qt::UTC));
        QCOMPARE(r.query.toHex().toUpper(), QByteArray(Q07));
        QCOMPARE(r.reply.toHex().toUpper(), QByteArray(R07));
        QCOMPARE(*r.firstByteMs, 18.0);
        QCOMPARE(*r.lastByteMs, 22.0);
        QVERIFY(r.ok);
    }

#ifdef Q_OS_UNIX // the zone set through TZ, as POSIX reads it; Wine maps it its own way
    // Records carry the local time of their query, in the zone the process runs in: in a zone
    // whose offset is not a whole hour (the suite runs in Asia/Kathmandu), a time taken as UTC
    // or off by an hour would show.
    void recordsInLocalTime()
    {
        BusFramer framer;
        QList<BusExchange> exchanges;
        framer.setHandlers(nullptr, [&](const BusExchange& x) { exchanges << x; });
        framer.received(QByteArray::fromHex(cat({Q07, R07})), steadyNow());
        const QDateTime now = QDateTime::currentDateTime();
        QCOMPARE(exchanges.size(), 1);
        const QDateTime time = exchanges.first().record.time;
        QCOMPARE(time.offsetFromUtc(), now.offsetFromUtc());
        QVERIFY(qAbs(time.msecsTo(now)) < 1000);
    }
#endif

    // The silence that ends a frame is never shorter than 3.5 characters.
    void silenceGapFloor()
    {
        BusFramer framer;
        framer.setSilenceGap(0);
        framer.setCharTime(1'041'666); // 10 bits at 9600 baud
        QCOMPARE(framer.silenceGap(), qint64(3'645'831));
        framer.setSilenceGap(50 * Ms);
        QCOMPARE(framer.silenceGap(), 50 * Ms);
    }

    // A line full of garbage is let go as noise as it comes: nothing piles up, and the first
    // frame after it is found.
    void endlessGarbage()
    {
        Run run;
        QByteArray garbage(100'000, Qt::Uninitialized);
        for (int i = 0; i < garbage.size(); ++i)
            garbage[i] = char(0x55 ^ (i * 13));
        // 1 ms per byte with no silence: only the held-bytes limit lets the noise go.
        qint64 t = 0;
        for (int i = 0; i < garbage.size(); i += 1000) {
            t += 1000 * Ms;
            run.framer.received(garbage.mid(i, 1000), t);
            QVERIFY(run.framer.heldBytes() < 4096);
        }
        run.framer.received(QByteArray::fromHex(cat({Q07, R07})), t + 9 * Ms);
        run.runTo(t + 2000 * Ms);
        qint64 noise = 0;
        for (const BusFrame& f : run.frames)
            noise += f.kind == BusFrame::Kind::Noise ? f.bytes.size() : 0;
        QVERIFY(noise > 90'000);
        const qsizetype request = run.events.indexOf(QStringLiteral("request 010741E2"));
        QVERIFY(request >= 0);
        QCOMPARE(run.events.mid(request + 1, 2),
                 (QStringList{"= OK: reply in 5.0 ms", "reply 0107002230"}));
    }

#ifdef Q_OS_UNIX
    // The simulated line controller on a pseudo-terminal, read as a listener reads it: what
    // the simulator says it put on the line is what the framer makes of it.
    void lineController_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("outcomes");

        // A round of twelve: print, CR-LF, 03h, 07h, 04h and 01h to each printer.
        const QStringList ok(12, QStringLiteral("OK"));
        QStringList busy = ok;
        busy[0] = busy[6] = QStringLiteral("Exception");
        QTest::newRow("plain") << QStringList{} << ok;
        QTest::newRow("merged") << QStringList{"--merge"} << ok;
        QTest::newRow("replies split") << QStringList{"--split", "2", "--pause-ms", "1"} << ok;
        QTest::newRow("bad CRC") << QStringList{"--bad-crc"}
                                 << QStringList(12, QStringLiteral("CRC error"));
        QTest::newRow("silent") << QStringList{"--silent"}
                                << QStringList(12, QStringLiteral("No reply"));
        QTest::newRow("busy") << QStringList{"--busy"} << busy;
        QTest::newRow("noise, merged") << QStringList{"--noise", "--merge"} << ok;
    }

    void lineController()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, outcomes);
        if (qEnvironmentVariableIsEmpty("MOS_SIM"))
            QSKIP("MOS_SIM does not name the printer-sim binary");

        QProcess sim;
        sim.start(qEnvironmentVariable("MOS_SIM"),
                  QStringList{"--master", "--master-interval", "10"} + options);
        QVERIFY(sim.waitForStarted(5000));
        while (!sim.canReadLine())
            QVERIFY(sim.waitForReadyRead(5000));
        const QByteArray path = sim.readLine().trimmed();
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);

        Run run;
        run.framer.setCharTime(1'145'833); // 11 bits at 9600 baud
        // Well above what a loaded machine may hold a process back.
        run.framer.setSilenceGap(200 * Ms);
        // A round of exchanges; the last is judged when the next round begins.
        QElapsedTimer timer;
        timer.start();
        while (run.exchanges.size() < outcomes.size() && !timer.hasExpired(30'000)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0)
                    run.framer.received(QByteArray(buf, int(n)), steadyNow());
            }
            run.runTo(steadyNow());
        }
        ::close(fd);
        sim.terminate();
        QVERIFY(sim.waitForFinished(5000));

        // The simulator's own account, "request 1 07 01 07 41 E2", of which the framer has seen
        // the beginning.
        QStringList sent;
        for (const QString& line : QString::fromLatin1(sim.readAllStandardOutput()).split(u'\n')) {
            const QString kind = line.section(u' ', 0, 0);
            if (kind == u"request" || kind == u"reply" || kind == u"noise")
                sent << kind + u' ' + line.section(u' ', 3).remove(u' ');
        }
        QStringList seen;
        for (const BusFrame& f : run.frames)
            seen << monitor::kindName(f.kind) + u' ' +
                        QString::fromLatin1(f.bytes.toHex().toUpper());
        QVERIFY(seen.size() >= 2 * outcomes.size() - outcomes.count(QStringLiteral("No reply")));
        QCOMPARE(seen, sent.mid(0, seen.size()));
        QStringList judged;
        for (const BusExchange& x : run.exchanges.mid(0, outcomes.size()))
            judged << x.record.outcome;
        QCOMPARE(judged, outcomes);
    }
#endif
};

QTEST_APPLESS_MAIN(tst_BusFramer)
#include "tst_BusFramer.moc"
