#include "BusFramer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <chrono>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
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
const char* const Q2B = "022B40CF";   // function 2Bh, unknown here, slave 2
const char* const X2B = "02AB016EF0"; // exception 01: illegal function
const char* const R07Slave2 = "0207851393";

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
            << QStringList{chunk(10, Q2B), chunk(30, X2B)}
            << QStringList{"request 022B40CF", "= Exception: exception 01h: illegal function",
                           "reply 02AB016EF0"};
        QTest::newRow("unknown function and its exception, merged")
            << QStringList{chunk(10, cat({Q2B, X2B}))}
            << QStringList{"request 022B40CF", "= Exception: exception 01h: illegal function",
                           "reply 02AB016EF0"};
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
        const QByteArray unknown = QByteArray::fromHex(Q2B);
        for (int i = 0; i < unknown.size(); ++i)
            chunks << chunk(100 + i, unknown.mid(i, 1).toHex());
        chunks << chunk(170, X2B);
        run.feed(chunks);
        QCOMPARE(run.events,
                 (QStringList{"request 010300000001840A", "= OK: reply in 7.0 ms",
                              "reply 0103020000B844", "request 010741E2", "= OK: reply in 5.0 ms",
                              "reply 0107002230", "request 022B40CF",
                              "= Exception: exception 01h: illegal function", "reply 02AB016EF0"}));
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

#ifdef Q_OS_UNIX // the zone set through TZ, as POSIX reads it
    // Records carry the local time of their query: in a zone 5 h 45 min from UTC, taken as UTC
    // it would show.
    void recordsInLocalTime()
    {
        const QByteArray zone = qgetenv("TZ");
        qputenv("TZ", "Asia/Kathmandu");
        tzset();
        BusFramer framer;
        QList<BusExchange> exchanges;
        framer.setHandlers(nullptr, [&](const BusExchange& x) { exchanges << x; });
        const qint64 now = steadyNow();
        framer.received(QByteArray::fromHex(cat({Q07, R07})), now);
        const QDateTime expected = QDateTime::currentDateTimeUtc();
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
        QCOMPARE(exchanges.size(), 1);
        const QDateTime time = exchanges.first().record.time;
        QCOMPARE(time.offsetFromUtc(), 5 * 3600 + 45 * 60);
        QVERIFY(qAbs(time.msecsTo(expected)) < 1000);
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

        const QStringList ok(8, QStringLiteral("OK"));
        QStringList busy = ok;
        busy[0] = busy[4] = QStringLiteral("Exception");
        QTest::newRow("plain") << QStringList{} << ok;
        QTest::newRow("merged") << QStringList{"--merge"} << ok;
        QTest::newRow("replies split") << QStringList{"--split", "2", "--pause-ms", "1"} << ok;
        QTest::newRow("bad CRC") << QStringList{"--bad-crc"}
                                 << QStringList(8, QStringLiteral("CRC error"));
        QTest::newRow("silent") << QStringList{"--silent"}
                                << QStringList(8, QStringLiteral("No reply"));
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
        // A round of eight exchanges; the last is judged when the next round begins.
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
