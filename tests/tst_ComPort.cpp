#include "PtyPeer.h"
#include "serial/PortMap.h"
#include "serial/QtComPort.h"

#include <QSignalSpy>
#include <QtTest>

#include <sys/resource.h>

using namespace serial;

static qint64 cpuMicros()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

class tst_ComPort : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void opensExchangesAndLosesAPty()
    {
        PtyPeer peer;
        QVERIFY(!peer.path().isEmpty());
        PortMap map([] { return QStringList{}; });
        map.setOverrides({{5, peer.path()}});
        QVERIFY(map.PortAvailable(5));

        QtComPort port(map);
        port.setComNumber(5);
        port.setBaud(9600);
        port.setDTR(true);
        port.setRTS(true); // kept, not applied: a pty has no RTS, and that is no error
        QVERIFY2(port.open(), qPrintable(port.errorString()));
        QVERIFY(port.isOpen());
        QCOMPARE(port.devicePath(), peer.path());
        // No modem lines on a pty: all of them read as off.
        QVERIFY(!port.CTS() && !port.DSR() && !port.RI() && !port.DCD());
        QCOMPARE(port.OutBuffFree(), qint64(port.OutSize()));

        QVERIFY(port.PutBlock(QByteArray("\x01\x07\x41\xE2", 4)));
        QCOMPARE(peer.readFor(100), QByteArray("\x01\x07\x41\xE2", 4));

        QSignalSpy avail(&port, &ComPort::TriggerAvail);
        peer.write(QByteArray("\x01\x07\x00", 3));
        QVERIFY(avail.wait(2000));
        char buf[16];
        QCOMPARE(port.GetBlock(buf, sizeof buf), qint64(3));

        // The far end goes away: the port closes itself and says so once.
        QSignalSpy lost(&port, &ComPort::PortLost);
        peer.close();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 3000);
        QVERIFY(!port.isOpen());
        // The read met the end of the file: the reason is the hang-up, named with the port
        // and its device, not a stale errno of some earlier call.
        const QString reason = lost.first().first().toString();
        QVERIFY2(reason.contains(QStringLiteral("disconnected or hung up")), qPrintable(reason));
        QVERIFY2(reason.contains(QStringLiteral("COM5")), qPrintable(reason));
        QVERIFY2(reason.contains(peer.path()), qPrintable(reason));
        QVERIFY2(!reason.contains(QStringLiteral("ioctl")), qPrintable(reason));

        // And costs no CPU afterwards (a spinning notifier would burn a whole core).
        const qint64 cpu0 = cpuMicros();
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(500);
        const qint64 cpu = cpuMicros() - cpu0;
        QVERIFY2(cpu < wall.nsecsElapsed() / 1000 / 2, qPrintable(QString::number(cpu)));
        QCOMPARE(lost.size(), 1);
    }

    // Nobody reads the far end: the pseudo-terminal fills up and the rest of a block stays
    // queued with us, until it is discarded.
    void discardsWhatTheLineDidNotTake()
    {
        PtyPeer peer;
        PortMap map([] { return QStringList{}; });
        map.setOverrides({{5, peer.path()}});
        QtComPort port(map);
        port.setComNumber(5);
        port.setBaud(115200);
        QVERIFY2(port.open(), qPrintable(port.errorString()));
        QVERIFY(port.PutBlock(QByteArray(1 << 20, 'x')));
        QTest::qWait(50);
        QVERIFY(port.OutBuffUsed() > 0);
        port.FlushOutBuffer();
        QCOMPARE(port.OutBuffUsed(), qint64(0));
        QVERIFY(port.isOpen());
        const QByteArray got = peer.readFor(200);
        QVERIFY(got.size() < (1 << 20));
    }

    void failsToOpenWithAReason()
    {
        PortMap map([] { return QStringList{}; });
        map.setOverrides({{4, QStringLiteral("/nonexistent/ttyX")}});
        QtComPort port(map);
        port.setComNumber(4);
        QVERIFY(!port.open());
        QVERIFY(!port.errorString().isEmpty());
        port.setComNumber(8); // nothing mapped at all
        QVERIFY(!port.open());
        QVERIFY(port.errorString().contains(QStringLiteral("COM8")));
        QVERIFY(!port.PutBlock("x"));
    }
};

QTEST_GUILESS_MAIN(tst_ComPort)
#include "tst_ComPort.moc"
