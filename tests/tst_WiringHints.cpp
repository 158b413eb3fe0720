// What the bytes and the port show of the wiring: a lone stray 00h or FFh in front of a
// frame, noise on an idle bus, breaks and framing errors the port counts; said in the
// verdicts of the tool's own requests and of the exchanges it hears, and never on a healthy
// bus.

#include "LinkSend.h"

#include "buslink/Link.h"
#include "monitor/BusFramer.h"
#include "monitor/ExchangeHistory.h"
#include "monitor/ReplySupervisor.h"
#include "monitor/WiringHint.h"
#include "serial/SimComPort.h"

#include <QtTest>

using monitor::BusExchange;
using monitor::BusFrame;
using monitor::BusFramer;
using monitor::ExchangeHistory;
using monitor::ReplySupervisor;
using monitor::Settlement;
using monitor::StrayBytes;

namespace {

constexpr qint64 Ms = 1'000'000;

// CRCs from an independent CRC-16/MODBUS computation.
const QByteArray Q03 = QByteArray::fromHex("010300000001840A");  // status register, slave 1
const QByteArray R03 = QByteArray::fromHex("0103020000B844");    // its reply
const QByteArray R03Bad = QByteArray::fromHex("0103020000B845"); // the CRC's high byte wrong
const QByteArray Q07 = QByteArray::fromHex("010741E2");          // status 07h, slave 1
const QByteArray R07 = QByteArray::fromHex("0107002230");

const QString Zero = QStringLiteral(
    "a stray 00h before the reply: a line without bias idles low; check the bias resistors");
QString ones(bool reply)
{
    return monitor::strayByteHint(0xFF, reply);
}

// The tool's own requests: a supervisor and the history of its verdicts, on a clock of our own.
struct Master
{
    ReplySupervisor supervisor;
    ExchangeHistory history;
    QList<Settlement> settled;
    qint64 now = 1000 * Ms;

    Master()
    {
        supervisor.setHandlers(
            [this](const Settlement& s) {
                settled << s;
                history.settle(s, QDateTime(), QStringLiteral("COM1"));
            },
            [this](const StrayBytes& s) { history.addStray(s); });
    }
    void query(const QByteArray& q)
    {
        now += 10 * Ms;
        supervisor.send(q, now);
    }
    void receive(const QByteArray& bytes, qint64 after = Ms)
    {
        now += after;
        supervisor.received(bytes, now);
    }
    void wait(qint64 ticks)
    {
        now += ticks;
        supervisor.poll(now);
    }
    QString verdict()
    {
        history.foldStray();
        return history.records().isEmpty() ? QString() : history.records().last().verdict;
    }
};

// A listener, one character a millisecond, 10 ms of silence end a frame.
struct Listen
{
    BusFramer framer;
    QList<BusFrame> frames;
    QList<BusExchange> exchanges;
    qint64 now = 1000 * Ms;

    Listen()
    {
        framer.setCharTime(Ms);
        framer.setSilenceGap(10 * Ms);
        framer.setReplyTimeout(100 * Ms);
        framer.setLocalTime([](qint64) { return QDateTime(); });
        framer.setHandlers([this](const BusFrame& f) { frames << f; },
                           [this](const BusExchange& e) { exchanges << e; });
    }
    // The bytes, their last one `after` from the last call; then silence.
    void hear(const QByteArray& bytes, qint64 after = 20 * Ms)
    {
        now += after;
        framer.received(bytes, now);
        now += 20 * Ms;
        framer.poll(now);
    }
    QStringList hints() const
    {
        QStringList out;
        for (const BusFrame& f : frames) {
            if (!f.hint.isEmpty())
                out << monitor::kindName(f.kind) + QStringLiteral(": ") + f.hint;
        }
        for (const BusExchange& e : exchanges) {
            if (!e.settlement.hint.isEmpty())
                out << QStringLiteral("exchange: ") + e.settlement.hint;
        }
        return out;
    }
};

} // namespace

class tst_WiringHints : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts();
    void strayByteBeforeTheReply_data();
    void strayByteBeforeTheReply();
    void idleNoiseInTheMastersLog_data();
    void idleNoiseInTheMastersLog();
    void noiseBeforeAnyRequest();
    void heardOnTheBus_data();
    void heardOnTheBus();
    void portErrorsThroughTheLink();
    void healthyBusGivesNoHint();
};

// The texts a technician reads, as they stand.
void tst_WiringHints::texts()
{
    QCOMPARE(monitor::strayByteHint(0x00, true), Zero);
    QCOMPARE(monitor::strayByteHint(0x00, false),
             QStringLiteral("a stray 00h before the request: a line without bias idles low; "
                            "check the bias resistors"));
    QCOMPARE(ones(true), QStringLiteral("a stray FFh before the reply: a line without bias floats "
                                        "and the receiver takes a glitch for a character; check "
                                        "the bias resistors"));
    QCOMPARE(monitor::breakHint(),
             QStringLiteral("the port reports a break: the line was held low for longer than a "
                            "character; check the bias resistors and that A and B are not "
                            "swapped"));
    QCOMPARE(monitor::framingHint(1),
             QStringLiteral("the port reports a framing error: characters without their stop "
                            "bit; check the baud rate, the bias resistors and the termination"));
    QVERIFY(
        monitor::framingHint(3).startsWith(QStringLiteral("the port reports 3 framing errors:")));
    QCOMPARE(monitor::idleNoiseHint(),
             QStringLiteral("noise on the idle bus: bytes that form no frame while no request "
                            "waits; check the termination, the shield and the ground"));
}

// The bytes that came in the request's wait before its reply. Only one byte, 00h or FFh, is a
// stray of the line's bias; a longer run is garbage of another kind and gets no such hint
// (it goes, as before, to the request before as its extra bytes).
void tst_WiringHints::strayByteBeforeTheReply_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("ownChunk"); // the stray comes apart from the reply
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("hint");
    QTest::newRow("healthy") << QByteArray() << false << R03 << "OK" << QString();
    QTest::newRow("00h, one chunk") << QByteArray(1, '\0') << false << R03 << "OK" << Zero;
    QTest::newRow("FFh, own chunk") << QByteArray(1, '\xff') << true << R03 << "OK" << ones(true);
    QTest::newRow("00h before a faulty reply")
        << QByteArray(1, '\0') << false << R03Bad << "CRC error" << Zero;
    QTest::newRow("two 00h: not lone") << QByteArray(2, '\0') << false << R03 << "OK" << QString();
    QTest::newRow("garbage ending in 00h")
        << QByteArray::fromHex("3A00") << false << R03 << "OK" << QString();
    QTest::newRow("another byte") << QByteArray::fromHex("80") << false << R03 << "OK" << QString();
}

void tst_WiringHints::strayByteBeforeTheReply()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, ownChunk);
    QFETCH(QByteArray, reply);
    QFETCH(QString, outcome);
    QFETCH(QString, hint);
    Master m;
    m.query(Q07);
    m.receive(R07);
    m.query(Q03);
    if (ownChunk) {
        m.receive(before);
        m.receive(reply);
    } else {
        m.receive(before + reply);
    }
    m.wait(2000 * Ms);
    QCOMPARE(m.settled.size(), 2);
    const Settlement& s = m.settled.last();
    QCOMPARE(monitor::verdictName(s.verdict), outcome);
    QCOMPARE(s.hint, hint);
    const monitor::ExchangeRecord& r = m.history.records().last();
    QCOMPARE(r.hint, hint);
    QCOMPARE(r.verdict, monitor::withHint(s.text(), hint));
}

// Bytes that come while no request waits: after a silence and forming no frame, noise on an
// idle bus; right behind a reply, its tail; a late reply is a frame.
void tst_WiringHints::idleNoiseInTheMastersLog_data()
{
    QTest::addColumn<bool>("answered"); // the request got its reply
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<qint64>("delayMs"); // from the reply (or the time-out)
    QTest::addColumn<bool>("hint");
    const QByteArray noise = QByteArray::fromHex("123456");
    QTest::newRow("noise after a silence") << true << noise << qint64(200) << true;
    QTest::newRow("a lone 00h on the idle bus")
        << true << QByteArray(1, '\0') << qint64(200) << true;
    QTest::newRow("tail right behind the reply") << true << noise << qint64(0) << false;
    QTest::newRow("tail within the silence gap") << true << noise << qint64(5) << false;
    QTest::newRow("late reply") << false << R03 << qint64(500) << false;
    QTest::newRow("late faulty reply") << false << R03Bad.left(5) << qint64(500) << false;
    QTest::newRow("noise after a time-out") << false << noise << qint64(500) << true;
}

// Bytes before the first request follow no frame: they are said as before, with no hint.
void tst_WiringHints::noiseBeforeAnyRequest()
{
    Master m;
    m.receive(QByteArray::fromHex("01020304"));
    QString alone;
    QCOMPARE(m.history.foldStray(&alone), ExchangeHistory::Fold::Alone);
    QCOMPARE(alone, QStringLiteral("4 bytes with no request pending: 01 02 03 04"));
    Listen l;
    l.hear(QByteArray::fromHex("5A3C"));
    QCOMPARE(l.hints(), QStringList());
}

void tst_WiringHints::idleNoiseInTheMastersLog()
{
    QFETCH(bool, answered);
    QFETCH(QByteArray, after);
    QFETCH(qint64, delayMs);
    QFETCH(bool, hint);
    Master m;
    m.query(Q03);
    if (answered) {
        if (delayMs == 0) {
            m.receive(R03 + after);
        } else {
            m.receive(R03);
            m.receive(after, delayMs * Ms);
        }
    } else {
        m.wait(1000 * Ms);
        QCOMPARE(m.settled.size(), 1);
        m.receive(after, delayMs * Ms);
    }
    const QString verdict = m.verdict();
    QCOMPARE(verdict.endsWith(QStringLiteral("; ") + monitor::idleNoiseHint()), hint);
    // The stray bytes are still said as before, the hint behind them.
    QVERIFY2(
        verdict.contains(answered ? QStringLiteral("extra byte") : QStringLiteral("came late")),
        qPrintable(verdict));
}

// A listener: a lone stray byte in front of a reply goes into the exchange's verdict, in front
// of a request onto the request's line; noise after a silence with no request waiting is said
// on the noise's line; what the port counted goes on the next frame.
void tst_WiringHints::heardOnTheBus_data()
{
    QTest::addColumn<QList<QByteArray>>("heard"); // runs of bytes, each after a silence
    QTest::addColumn<bool>("breakFirst");         // the port reports a break before the last run
    QTest::addColumn<QStringList>("hints");
    const QByteArray zero(1, '\0');
    const QByteArray ff(1, '\xff');
    const QString idle = QStringLiteral("noise: ") + monitor::idleNoiseHint();
    QTest::newRow("healthy") << QList<QByteArray>{Q03, R03, Q07, R07} << false << QStringList();
    QTest::newRow("00h right before the reply") << QList<QByteArray>{Q03, zero + R03} << false
                                                << QStringList{QStringLiteral("exchange: ") + Zero};
    QTest::newRow("FFh apart before the reply")
        << QList<QByteArray>{Q03, ff, R03} << false
        << QStringList{QStringLiteral("exchange: ") + ones(true)};
    QTest::newRow("00h before a request")
        << QList<QByteArray>{zero + Q03, R03} << false
        << QStringList{QStringLiteral("request: ") + monitor::strayByteHint(0, false)};
    // Two bytes are no stray of the bias; while the request waits, no idle noise either.
    QTest::newRow("two 00h before the reply")
        << QList<QByteArray>{Q03, QByteArray(2, '\0') + R03} << false << QStringList();
    QTest::newRow("noise on the idle bus")
        << QList<QByteArray>{Q03, R03, QByteArray::fromHex("5A3C"), Q07, R07} << false
        << QStringList{idle};
    QTest::newRow("break") << QList<QByteArray>{Q03, R03} << true
                           << QStringList{QStringLiteral("reply: ") + monitor::breakHint()};
}

void tst_WiringHints::heardOnTheBus()
{
    QFETCH(QList<QByteArray>, heard);
    QFETCH(bool, breakFirst);
    QFETCH(QStringList, hints);
    Listen l;
    for (qsizetype i = 0; i < heard.size(); ++i) {
        if (breakFirst && i == heard.size() - 1)
            l.framer.lineErrors(1, 0);
        l.hear(heard[i]);
    }
    l.now += 1000 * Ms;
    l.framer.poll(l.now);
    QCOMPARE(l.hints(), hints);
    // The hint goes into the record's verdict too.
    for (const BusExchange& e : l.exchanges)
        QCOMPARE(e.record.verdict, monitor::withHint(e.settlement.text(), e.settlement.hint));
}

// The port's seam: a simulated line reports framing errors while a request waits, and a break
// while the link listens.
void tst_WiringHints::portErrorsThroughTheLink()
{
    serial::SteadyClock clock;
    serial::SimComPort* port = nullptr;
    buslink::Link link({[] { return QStringList(); },
                        {},
                        [&](const serial::PortMap&, QObject* parent) {
                            port = new serial::SimComPort(clock, parent);
                            return port;
                        },
                        &clock});
    serial::LineSettings line;
    line.com = 1;
    line.baud = 115200;
    QVERIFY(link.configure(line));
    link.setReplyTimeout(500);
    QList<monitor::ExchangeRecord> settled;
    connect(&link, &buslink::Link::exchangeSettled, this,
            [&](const monitor::ExchangeRecord& r) { settled << r; });
    port->setFarEnd([&](const QByteArray&) {
        // Counted over two looks at the port: said once, with their sum.
        port->schedule(clock.now() + 5 * Ms, [&] {
            port->injectLineErrors(0, 2);
            port->injectLineErrors(0, 1, R03);
        });
    });
    QCOMPARE(sendToTheEnd(link, {buslink::RequestKind::Status03, QStringLiteral("1")}).status,
             buslink::SendStatus::Sent);
    QTRY_COMPARE(settled.size(), 1);
    QCOMPARE(settled[0].outcome, QStringLiteral("OK"));
    QVERIFY2(settled[0].verdict.startsWith(QStringLiteral("reply in ")) &&
                 settled[0].verdict.endsWith(QStringLiteral(" ms; ") + monitor::framingHint(3)),
             qPrintable(settled[0].verdict));

    // The next request, on a healthy line: nothing.
    port->setFarEnd([&](const QByteArray&) {
        port->schedule(clock.now() + 5 * Ms, [&] { port->injectReceived(R03); });
    });
    QCOMPARE(sendToTheEnd(link, {buslink::RequestKind::Status03, QStringLiteral("1")}).status,
             buslink::SendStatus::Sent);
    QTRY_COMPARE(settled.size(), 2);
    QVERIFY(settled[1].hint.isEmpty());

    QList<BusFrame> frames;
    connect(&link, &buslink::Link::frameHeard, this, [&](const BusFrame& f) { frames << f; });
    link.setListenOnly(true);
    port->injectLineErrors(1, 1);
    port->injectLineErrors(1, 1);
    port->injectReceived(Q03);
    QTRY_COMPARE(frames.size(), 1);
    QCOMPARE(frames[0].hint, monitor::withHint(monitor::breakHint(), monitor::framingHint(2)));
}

// 10,000 exchanges of a healthy bus, the replies in the chunks a USB adapter makes of them,
// the master's verdicts and a listener's: not one hint.
void tst_WiringHints::healthyBusGivesNoHint()
{
    Master m;
    Listen l;
    const QList<QPair<QByteArray, QByteArray>> exchanges{{Q03, R03}, {Q07, R07}};
    int hinted = 0;
    for (int i = 0; i < 10'000; ++i) {
        const auto& [query, reply] = exchanges[i % 2];
        m.query(query);
        const int split = 1 + i % (int(reply.size()) - 1);
        m.receive(reply.left(split), 3 * Ms);
        m.receive(reply.mid(split), 1 * Ms);
        // A poll now and then, as the master keeps a gap between its requests.
        m.wait(20 * Ms);
        if (!m.verdict().startsWith(QStringLiteral("reply in")) ||
            !m.history.records().last().hint.isEmpty() ||
            m.verdict().contains(QStringLiteral("; ")))
            ++hinted;

        l.now += 20 * Ms;
        l.framer.received(query, l.now);
        l.now += 5 * Ms;
        l.framer.received(reply.left(split), l.now);
        l.now += 2 * Ms;
        l.framer.received(reply.mid(split), l.now);
        l.now += 20 * Ms;
        l.framer.poll(l.now);
    }
    QCOMPARE(hinted, 0);
    QCOMPARE(m.settled.size(), 10'000);
    QCOMPARE(l.exchanges.size(), 10'000);
    QCOMPARE(l.frames.size(), 20'000);
    QCOMPARE(l.hints(), QStringList());
}

QTEST_GUILESS_MAIN(tst_WiringHints)
#include "tst_WiringHints.moc"
