// The finder on its own, over the link: the plan's arithmetic, the simulated printers found at
// a rate the tool did not start at, a parity found on the simulated line (a pseudo-terminal
// keeps no parity), Cancel, and the port's line put back.

#include "SimPrinters.h"

#include "buslink/Link.h"
#include "buslink/PrinterFinder.h"
#include "modbus/Crc16.h"
#include "serial/SimComPort.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using buslink::FinderFind;
using buslink::FinderPlan;
using buslink::Link;
using buslink::PrinterFinder;
using End = buslink::PrinterFinder::End;

namespace {

serial::LineSettings line9600(int com = 1)
{
    serial::LineSettings line;
    line.com = com;
    line.baud = 9600;
    return line;
}

// A link on the simulated line.
struct SimLink
{
    SimLink()
        : link({{}, {}, [this](const serial::PortMap&, QObject* parent) {
                    sim = new serial::SimComPort(clock, parent);
                    return sim;
                }})
    {
    }
    serial::SteadyClock clock;
    serial::SimComPort* sim = nullptr;
    Link link;
};

// Runs the plan to its end; the finds and how it ended.
End scanToEnd(PrinterFinder& finder, const FinderPlan& plan, int limitMs = 30000)
{
    QSignalSpy finished(&finder, &PrinterFinder::finished);
    if (!finder.start(plan))
        return End::SendFailed;
    if (!finished.wait(limitMs))
        return End::SendFailed;
    return finished.first().first().value<End>();
}

QByteArray sealed(QByteArray frame)
{
    const quint16 crc =
        modbus::crc16(reinterpret_cast<const quint8*>(frame.constData()), int(frame.size()));
    return frame.append(char(crc & 0xFF)).append(char(crc >> 8));
}

} // namespace

class tst_PrinterFinder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<End>(); }

    void defaultTimeouts_data()
    {
        QTest::addColumn<qint64>("baud");
        QTest::addColumn<char>("parity");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("ms");
        // 03h: 8 + 7 bytes; 07h: 4 + 5 bytes; 10 bits a character, 11 with parity.
        QTest::newRow("03h 9600 8N1: 15.6 ms") << qint64(9600) << 'N' << 0 << 36;
        QTest::newRow("07h 9600 8N1: 9.4 ms") << qint64(9600) << 'N' << 1 << 30;
        QTest::newRow("03h 1200 8E1: 137.5 ms") << qint64(1200) << 'E' << 0 << 158;
        QTest::newRow("03h 115200 8N1: 1.3 ms") << qint64(115200) << 'N' << 0 << 22;
    }

    void defaultTimeouts()
    {
        QFETCH(qint64, baud);
        QFETCH(char, parity);
        QFETCH(int, request);
        QFETCH(int, ms);
        serial::LineSettings line = line9600();
        line.baud = baud;
        line.chars.parity = parity;
        QCOMPARE(buslink::defaultTryTimeoutMs(line, request ? buslink::RequestKind::Status07
                                                            : buslink::RequestKind::Status03),
                 ms);
    }

    void planOrder()
    {
        QCOMPARE(buslink::planRates(9600, false), QList<qint64>{9600});
        QCOMPARE(buslink::planRates(9600, true),
                 (QList<qint64>{9600, 1200, 2400, 4800, 19200, 38400, 57600, 115200}));
        // A rate the menu does not list is tried first, then the menu's.
        QCOMPARE(buslink::planRates(14400, true).size(), 9);
        QCOMPARE(buslink::planParities('E', true), (QList<char>{'E', 'N', 'O'}));
        QCOMPARE(buslink::planParities('O', false), QList<char>{'O'});

        FinderPlan plan;
        plan.firstAddress = 10;
        plan.lastAddress = 12;
        plan.rates = {9600, 19200};
        plan.parities = {'N', 'E'};
        QCOMPARE(plan.tries(), qint64(12));
        // Rate by rate, parity by parity, address by address.
        const buslink::FinderTry t = PrinterFinder::tryAt(plan, 7);
        QCOMPARE(t.baud, qint64(19200));
        QCOMPARE(t.parity, 'N');
        QCOMPARE(t.address, 11);
        QCOMPARE(PrinterFinder::tryAt(plan, 11).address, 12);
        QCOMPARE(PrinterFinder::tryAt(plan, 11).parity, 'E');
        // 9600 8N1: 36 ms, 8E1: 38 ms (17.2 ms), 19200 8N1: 28 ms, 8E1: 29 ms; 3 addresses.
        QCOMPARE(buslink::idealScanMs(plan, line9600()), qint64(3 * (36 + 38 + 28 + 29)));
        // On a real line each query takes its 8 characters first: 8.3, 9.2, 4.2 and 4.6 ms.
        QCOMPARE(buslink::lineScanMs(plan, line9600()), qint64(471));
        plan.timeoutMs = 50;
        QCOMPARE(buslink::idealScanMs(plan, line9600()), qint64(12 * 50));
        plan.lastAddress = 9;
        QCOMPARE(plan.tries(), qint64(0));
    }

    // The printers answer at 19200 baud only; the tool starts at 9600. Each is found at its
    // rate, with its status, and the port is back at 9600 when the scan ends.
    void findsThePrintersAtTheirRate_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<int>("printer");
        QTest::newRow("printer A at 17") << 16 << 18 << 17;
        QTest::newRow("printer B at 200") << 199 << 201 << 200;
    }

    void findsThePrintersAtTheirRate()
    {
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(int, printer);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("printers"));
        Printers printers(path);
        QVERIFY(printers.start({QStringLiteral("--slave-a"), QStringLiteral("17"),
                                QStringLiteral("--slave-b"), QStringLiteral("200"),
                                QStringLiteral("--baud"), QStringLiteral("19200"),
                                QStringLiteral("--status-a"), QStringLiteral("40")}));
        Link link({[] { return QStringList(); }});
        link.portMap().setOverrides({{1, path}});
        QVERIFY2(link.configure(line9600()), qPrintable(link.lastOpenFailure()));
        link.setReplyTimeout(700);

        PrinterFinder finder(link);
        FinderPlan plan;
        plan.firstAddress = first;
        plan.lastAddress = last;
        plan.rates = {9600, 19200};
        plan.parities = {'N'};
        // Generous: the simulator answers within a few ms, but a loaded machine may hold it.
        plan.timeoutMs = 200;
        QList<buslink::FinderTry> tries;
        connect(&finder, &PrinterFinder::trying, this,
                [&](const buslink::FinderTry& t) { tries << t; });
        QCOMPARE(scanToEnd(finder, plan), End::Done);

        QCOMPARE(tries.size(), 6);
        QCOMPARE(finder.triesDone(), qint64(6));
        QCOMPARE(finder.finds().size(), 1);
        const FinderFind& f = finder.finds().first();
        QCOMPARE(f.address, printer);
        QCOMPARE(f.line.baud, qint64(19200));
        QCOMPARE(f.line.chars.parity, 'N');
        QVERIFY(f.ok());
        QCOMPARE(f.record.reply.size(), 7);
        QCOMPARE(quint8(f.record.reply.at(4)), quint8(printer == 17 ? 0x40 : 0x00));
        QVERIFY(f.record.lastByteMs.has_value());
        // Back on the line it had, open, with its own time-out.
        QCOMPARE(link.line(), line9600());
        QVERIFY(link.isOpen());
        QCOMPARE(link.replyTimeout(), 700);
    }

    // A pseudo-terminal keeps no parity: the printer here answers only at even parity, and
    // garbage at odd, as a printer at another parity usually does.
    void findsTheParityOnTheSimulatedLine()
    {
        SimLink s;
        QVERIFY(s.link.configure(line9600()));
        s.sim->setFarEnd([&](const QByteArray& query) {
            if (quint8(query.at(0)) != 5)
                return;
            const qint64 at = s.sim->drainedAt() + 2'000'000;
            if (s.sim->parity() == serial::Parity::pEven)
                s.sim->injectReceivedAt(at, sealed(QByteArray::fromHex("0503020000")));
            else if (s.sim->parity() == serial::Parity::pOdd)
                s.sim->injectReceivedAt(at, QByteArray::fromHex("85F3FF0012"));
        });
        PrinterFinder finder(s.link);
        FinderPlan plan;
        plan.firstAddress = 4;
        plan.lastAddress = 6;
        plan.rates = {9600};
        plan.parities = buslink::planParities('N', true);
        plan.timeoutMs = 100;
        QCOMPARE(scanToEnd(finder, plan), End::Done);

        QCOMPARE(finder.finds().size(), 2);
        const FinderFind& even = finder.finds().at(0);
        QCOMPARE(even.address, 5);
        QCOMPARE(even.line.chars.parity, 'E');
        QVERIFY(even.ok());
        // Something answered at odd parity too: listed, with its verdict.
        const FinderFind& odd = finder.finds().at(1);
        QCOMPARE(odd.address, 5);
        QCOMPARE(odd.line.chars.parity, 'O');
        QVERIFY(!odd.ok());
        QVERIFY2(!odd.record.verdict.isEmpty(), qPrintable(odd.record.outcome));
        QCOMPARE(s.link.line().chars.parity, 'N');
        QCOMPARE(s.sim->parity(), serial::Parity::pNone);
    }

    // Cancel ends the scan once the try on the line has settled; nothing goes out after.
    void cancelMidScan()
    {
        SimLink s;
        QVERIFY(s.link.configure(line9600()));
        PrinterFinder finder(s.link);
        FinderPlan plan;
        plan.rates = buslink::planRates(9600, true);
        plan.parities = {'N'};
        plan.timeoutMs = 20;
        connect(&finder, &PrinterFinder::trying, this, [&](const buslink::FinderTry& t) {
            if (t.index == 3)
                finder.cancel();
        });
        QCOMPARE(scanToEnd(finder, plan), End::Cancelled);
        QCOMPARE(finder.triesDone(), qint64(4));
        const qsizetype writes = s.sim->writes().size();
        QCOMPARE(writes, 4);
        QTest::qWait(100);
        QCOMPARE(s.sim->writes().size(), writes);
        QVERIFY(!finder.running());
        QCOMPARE(s.link.line(), line9600());
    }

    // Ended early, the port is back on its line all the same; a used result keeps the line
    // the scan was on.
    void endsEarly_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<End>("end");
        QTest::newRow("port does not open at the next rate") << "open" << End::PortNotOpened;
        QTest::newRow("port lost") << "lost" << End::PortLost;
        QTest::newRow("a result used") << "keep" << End::Cancelled;
    }

    void endsEarly()
    {
        QFETCH(QString, how);
        QFETCH(End, end);
        SimLink s;
        QVERIFY(s.link.configure(line9600()));
        PrinterFinder finder(s.link);
        FinderPlan plan;
        plan.firstAddress = 1;
        plan.lastAddress = 2;
        plan.rates = {9600, 19200};
        plan.parities = {'N'};
        plan.timeoutMs = 20;
        connect(&finder, &PrinterFinder::trying, this, [&](const buslink::FinderTry& t) {
            if (t.index != 1)
                return;
            if (how == QLatin1String("open"))
                s.sim->setOpenError(QStringLiteral("Device or resource busy"));
            else if (how == QLatin1String("lost"))
                s.sim->lose(QStringLiteral("the device was disconnected"));
            else
                finder.keepLine(), finder.cancel();
        });
        if (how == QLatin1String("keep")) {
            // Cancelled on the second rate's first try.
            plan.lastAddress = 1;
        }
        QCOMPARE(scanToEnd(finder, plan), end);
        if (how == QLatin1String("open")) {
            QVERIFY2(finder.failure().contains(QLatin1String("busy")),
                     qPrintable(finder.failure()));
            s.sim->setOpenError({});
        }
        if (how == QLatin1String("keep")) {
            QCOMPARE(s.link.line().baud, qint64(19200));
        } else if (how == QLatin1String("open")) {
            // Back at 9600 as soon as the port opens again.
            QCOMPARE(s.link.line(), line9600());
        } else {
            QVERIFY(!s.link.isOpen());
        }
    }
};

QTEST_MAIN(tst_PrinterFinder)
#include "tst_PrinterFinder.moc"
