// The latency timer of USB serial adapters, read from a fake sysfs tree.

#include "TestFiles.h"

#include "serial/AdapterLatency.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

class tst_AdapterLatency : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The device (or a link to it) names its tty; the tree says the timer, or nothing.
    void readsTheTimer_data()
    {
        QTest::addColumn<QString>("device");   // in the test's dev folder
        QTest::addColumn<QByteArray>("timer"); // the attribute's content; empty: none
        QTest::addColumn<int>("ms");           // -1: nothing said
        QTest::newRow("FTDI default") << "ttyUSB0" << QByteArray("16\n") << 16;
        QTest::newRow("lowered") << "ttyUSB0" << QByteArray("1\n") << 1;
        QTest::newRow("through a link")
            << "by-id/usb-FTDI_FT232R-if00-port0" << QByteArray("16\n") << 16;
        QTest::newRow("no usb-serial entry") << "ttyACM0" << QByteArray() << -1;
        QTest::newRow("not a number") << "ttyUSB0" << QByteArray("fast\n") << -1;
    }

    void readsTheTimer()
    {
        QFETCH(QString, device);
        QFETCH(QByteArray, timer);
        QFETCH(int, ms);
        QTemporaryDir dir;
        QDir root(dir.path());
        root.mkpath(QStringLiteral("dev/by-id"));
        for (const char* tty : {"ttyUSB0", "ttyACM0"})
            writeAll(root.filePath(QStringLiteral("dev/") + QLatin1String(tty)), "");
        QVERIFY(QFile::link(root.filePath(QStringLiteral("dev/ttyUSB0")),
                            root.filePath(QStringLiteral("dev/by-id/usb-FTDI_FT232R-if00-port0"))));
        if (!timer.isEmpty()) {
            root.mkpath(QStringLiteral("sys/bus/usb-serial/devices/ttyUSB0"));
            writeAll(
                root.filePath(QStringLiteral("sys/bus/usb-serial/devices/ttyUSB0/latency_timer")),
                timer);
        }
        const auto read = serial::adapterLatencyMs(root.filePath(QStringLiteral("dev/") + device),
                                                   root.filePath(QStringLiteral("sys")));
#ifdef Q_OS_LINUX
        QCOMPARE(read.value_or(-1), ms);
#else
        Q_UNUSED(ms);
        QVERIFY(!read); // other systems say nothing
#endif
    }

    // The notes of an opening: the timer each time, the advice the first time for a device.
    void notesOnceForEachDevice()
    {
        QTemporaryDir dir;
        QDir root(dir.path());
        for (const char* tty : {"ttyUSB0", "ttyUSB1"}) {
            root.mkpath(QStringLiteral("bus/usb-serial/devices/") + QLatin1String(tty));
            writeAll(root.filePath(QStringLiteral("bus/usb-serial/devices/") + QLatin1String(tty) +
                                   QStringLiteral("/latency_timer")),
                     "16\n");
        }
        serial::AdapterLatencyNotes notes(dir.path());
        const auto first = notes.opened(QStringLiteral("/dev/ttyUSB0"));
#ifdef Q_OS_LINUX
        QCOMPARE(first.timer, QStringLiteral("USB adapter latency timer: 16 ms"));
        QVERIFY(!first.advice.isEmpty());
        const auto again = notes.opened(QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(again.timer, first.timer);
        QVERIFY(again.advice.isEmpty());
        QVERIFY(!notes.opened(QStringLiteral("/dev/ttyUSB1")).advice.isEmpty());
#else
        QVERIFY(first.timer.isEmpty() && first.advice.isEmpty());
#endif
        QVERIFY(notes.opened(QStringLiteral("/dev/ttyS0")).timer.isEmpty());
    }

    // No path of a device: nothing, and nothing read.
    void notADevice()
    {
        QVERIFY(!serial::adapterLatencyMs(QStringLiteral("tcp://10.0.0.5:4001")));
        QVERIFY(!serial::adapterLatencyMs(QStringLiteral("COM3")));
        QVERIFY(!serial::adapterLatencyMs(QString()));
    }

    // Above 2 ms the advice says the cost and the exact line that lowers it; at or below,
    // nothing.
    void advice()
    {
        const QString said = serial::latencyAdvice(QStringLiteral("/dev/ttyUSB3"), 16);
        QVERIFY2(said.contains(QStringLiteral("up to 16 ms late")), qPrintable(said));
        QVERIFY2(said.contains(
                     QStringLiteral("echo 1 > /sys/bus/usb-serial/devices/ttyUSB3/latency_timer")),
                 qPrintable(said));
        QVERIFY(said.contains(QStringLiteral("ATTR{latency_timer}=\"1\"")));
        QVERIFY(serial::latencyAdvice(QStringLiteral("/dev/ttyUSB3"), 2).isEmpty());
        QVERIFY(serial::latencyAdvice(QStringLiteral("/dev/ttyUSB3"), 1).isEmpty());
        QCOMPARE(serial::latencyText(16), QStringLiteral("USB adapter latency timer: 16 ms"));
    }
};

QTEST_GUILESS_MAIN(tst_AdapterLatency)
#include "tst_AdapterLatency.moc"
