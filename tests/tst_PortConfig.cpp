/*
 * Checks the helpers that turn stored port settings into line parameters, label texts, character
 * times, device paths and failure diagnoses. Nearly all checks are pure computation: port lists
 * come from lambdas handed to PortMap, so the expected numbers do not depend on the ports of the
 * machine. The port numbering has one set of expectations for Windows and another for other
 * systems, chosen at compile time. Real open attempts are made only in the Windows build, on a
 * port expected to be absent and on a temporary file.
 */
#include "serial/LineTiming.h"
#include "serial/OpenFailure.h"
#include "serial/PortMap.h"

#include <QSerialPort>
#include <QTemporaryFile>
#include <QtTest>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

using namespace serial;

// QtTest runs each private slot as a test; a slot ending in _data fills the table whose rows the
// slot of the same name then fetches one by one.
class tst_PortConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The bits column counts one start bit, the data bits, a parity bit unless parity is N, and
    // the stop bits: E82 gives 1 + 8 + 1 + 2 = 12.
    void lineSettings_data()
    {
        QTest::addColumn<QByteArray>("in");  // parity, data bits, stop bits as stored
        QTest::addColumn<QByteArray>("out"); // after normalisation
        QTest::addColumn<int>("bits");
        QTest::newRow("8N1") << QByteArray("N81") << QByteArray("N81") << 10;
        QTest::newRow("7N1") << QByteArray("N71") << QByteArray("N71") << 9;
        QTest::newRow("8E2") << QByteArray("E82") << QByteArray("E82") << 12;
        QTest::newRow("7O1") << QByteArray("O71") << QByteArray("O71") << 10;
        // Each character is replaced on its own when it is not accepted: X becomes N, 5 becomes 8
        // and 0 becomes 2, so the frame is 1 + 8 + 2 = 11 bits.
        QTest::newRow("X 5 0 from an edited file") << QByteArray("X50") << QByteArray("N82") << 11;
        QTest::newRow("lower-case e is no parity") << QByteArray("e8x") << QByteArray("N82") << 11;
    }

    void lineSettings()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QFETCH(int, bits);
        const LineChars n = normalised({in[0], in[1], in[2]});
        // The array has no terminating zero, so the length 3 must be passed when it is made into a
        // QByteArray.
        const char got[] = {n.parity, n.dataBits, n.stopBits};
        QCOMPARE(QByteArray(got, 3), out);
        QCOMPARE(bitsPerChar(n), bits);
        QCOMPARE(speedLabelText(3, 9600, n), QStringLiteral("Com3: 9600 baud ,%1,%2,%3")
                                                 .arg(QLatin1Char(out[0]))
                                                 .arg(QLatin1Char(out[1]))
                                                 .arg(QLatin1Char(out[2])));
    }

    void labels()
    {
        QCOMPARE(speedLabelText(0, 14400, {'N', '8', '1'}),
                 QStringLiteral("Com0: 14400 baud ,N,8,1"));
        QCOMPARE(unavailableText(3), QStringLiteral("Com3: unavailable"));
    }

    // The expected value is frequency * bits / baud with the fraction dropped: 10,000,000 * 10 /
    // 9600 = 10416.67 gives 10416.
    void charTicks_data()
    {
        QTest::addColumn<qint64>("frequency");
        QTest::addColumn<int>("bits");
        QTest::addColumn<qint64>("baud");
        QTest::addColumn<qint64>("ticks");
        QTest::newRow("10 MHz, 9600 8N1")
            << qint64(10'000'000) << 10 << qint64(9600) << qint64(10416);
        QTest::newRow("3.58 MHz, 115200 8E1")
            << qint64(3'579'545) << 11 << qint64(115200) << qint64(341);
        // The product here is 10,000,000,000, which does not fit in 32 bits, so the calculation
        // has to be done in 64.
        QTest::newRow("ns ticks, 9600 8N1")
            << qint64(1'000'000'000) << 10 << qint64(9600) << qint64(1'041'666);
        // Zero is the answer for a rate that cannot be divided by or makes no sense; callers must
        // not take it for a real duration.
        QTest::newRow("zero rate is refused")
            << qint64(1'000'000'000) << 10 << qint64(0) << qint64(0);
        QTest::newRow("negative rate is refused")
            << qint64(1'000'000'000) << 10 << qint64(-9600) << qint64(0);
    }

    void charTicks()
    {
        QFETCH(qint64, frequency);
        QFETCH(int, bits);
        QFETCH(qint64, baud);
        QFETCH(qint64, ticks);
        // The qualification is needed: inside the class the plain name finds this slot and hides
        // the function.
        QCOMPARE(serial::charTicks(frequency, bits, baud), ticks);
    }

#ifndef Q_OS_WIN
    void portNumbers()
    {
        // The fixed blocks start at 1 for ttyS, 33 for ttyUSB, 65 for ttyACM and 97 for ttyAMA, so
        // ttyS2 is 3 and ttyACM31 is 96. Counting on from 33, ttyUSB40 would be 73, a number
        // belonging to ttyACM.
        const PortMap map([] {
            return QStringList{QStringLiteral("/dev/ttyS6"),    QStringLiteral("/dev/ttyS2"),
                               QStringLiteral("/dev/ttyUSB0"),  QStringLiteral("/dev/ttyACM31"),
                               QStringLiteral("/dev/ttyAMA15"), QStringLiteral("/dev/rfcomm0"),
                               QStringLiteral("/dev/ttyUSB40")};
        });
        QList<int> present;
        // The loop goes one past each end of 1 to 255, so a port wrongly offered at 0 or 256 would
        // show up in the list.
        for (int n = 0; n <= 256; ++n)
            if (map.PortAvailable(n))
                present << n;
        // ttyUSB40 lies outside its block and joins the free numbers like rfcomm0.
        QCOMPARE(present, (QList<int>{3, 7, 33, 96, 112, 113, 114}));
        QCOMPARE(map.devicePath(3), QStringLiteral("/dev/ttyS2"));
        QCOMPARE(map.devicePath(113), QStringLiteral("/dev/rfcomm0"));
        QCOMPARE(map.devicePath(114), QStringLiteral("/dev/ttyUSB40"));
        QVERIFY(map.devicePath(0).isEmpty());

        // The blocks read backwards: the device of each number, and none outside them.
        QCOMPARE(PortMap::blockDevice(1), QStringLiteral("/dev/ttyS0"));
        QCOMPARE(PortMap::blockDevice(40), QStringLiteral("/dev/ttyUSB7"));
        QCOMPARE(PortMap::blockDevice(112), QStringLiteral("/dev/ttyAMA15"));
        // Dropping the five characters of "/dev/" leaves the bare name blockNumber takes; every
        // fixed number must survive the round trip.
        for (int n = 1; n <= 112; ++n)
            QCOMPARE(PortMap::blockNumber(PortMap::blockDevice(n).mid(5)), n);
        // Numbers from 113 up are handed out per port list, so no device can be derived from the
        // number alone.
        for (int n : {0, 113, 255, 256})
            QVERIFY(PortMap::blockDevice(n).isEmpty());
    }
#else
    // Windows numbers its ports itself: \\.\COMn is COMn. A port whose name holds no number
    // the settings can keep (COM256, a virtual port's CNCA0) takes a free one from COM113.
    void portNumbers()
    {
        const PortMap map(PortMap::InfoProbe([] {
            return QList<PortInfo>{
                {QStringLiteral("\\\\.\\COM7"), QStringLiteral("FTDI"),
                 QStringLiteral("USB Serial Port"), QStringLiteral("A50285BI")},
                {QStringLiteral("\\\\.\\COM3"), {}, QStringLiteral("Communications Port"), {}},
                {QStringLiteral("\\\\.\\COM255"), {}, {}, {}},
                {QStringLiteral("\\\\.\\COM256"), {}, {}, {}},
                {QStringLiteral("\\\\.\\CNCA0"), {}, {}, {}}};
        }));
        QList<int> present;
        for (int n = 0; n <= 256; ++n)
            if (map.PortAvailable(n))
                present << n;
        QCOMPARE(present, (QList<int>{3, 7, 113, 114, 255}));
        QCOMPARE(map.devicePath(7), QStringLiteral("\\\\.\\COM7"));
        // COM256 comes first in the probe's list, yet CNCA0 gets the lower number: free numbers do
        // not follow the order of the list.
        QCOMPARE(map.devicePath(113), QStringLiteral("\\\\.\\CNCA0"));
        QCOMPARE(map.devicePath(114), QStringLiteral("\\\\.\\COM256"));
        // The menu names the adapter; the path would only repeat the port's name.
        QCOMPARE(map.itemText(7), QStringLiteral("COM7  FTDI USB Serial Port (A50285BI)"));
        QCOMPARE(map.itemText(3), QStringLiteral("COM3  Communications Port"));
        // The assigned number does not appear in the device's own name, so here the path is shown.
        QCOMPARE(map.itemText(113), QStringLiteral("COM113  \\\\.\\CNCA0"));

        QCOMPARE(PortMap::blockDevice(12), QStringLiteral("\\\\.\\COM12"));
        QCOMPARE(PortMap::blockNumber(QStringLiteral("com12")), 12);
        for (int n = 1; n <= 255; ++n)
            QCOMPARE(PortMap::blockNumber(PortMap::blockDevice(n).mid(4)), n);
        for (int n : {0, 256})
            QVERIFY(PortMap::blockDevice(n).isEmpty());
        QCOMPARE(PortMap::blockNumber(QStringLiteral("COM0")), 0);
        QCOMPARE(PortMap::blockNumber(QStringLiteral("COM256")), 0);
    }

    // What QSerialPort reports for a port that is not there, and for a file named as a port.
    void openFailures()
    {
        // This relies on the machine having no COM250.
        QSerialPort missing;
        missing.setPortName(QStringLiteral("\\\\.\\COM250"));
        QVERIFY(!missing.open(QIODevice::ReadWrite));
        QCOMPARE(diagnoseOpenFailure(missing.portName(), missing.errorString()).problem,
                 OpenProblem::Missing);

        // Opening creates the file and gives it its name; after close it stays on disk until the
        // object is destroyed, so the path exists but is no port.
        QTemporaryFile file;
        QVERIFY(file.open());
        file.close();
        const QString path = QDir::toNativeSeparators(file.fileName());
        QSerialPort notSerial;
        notSerial.setPortName(path);
        QVERIFY(!notSerial.open(QIODevice::ReadWrite));
        QCOMPARE(diagnoseOpenFailure(path, notSerial.errorString()).problem,
                 OpenProblem::NotSerial);

        // Another program holds the port: Windows cannot say which, and the text says so.
        const QString accessDenied = qt_error_string(ERROR_ACCESS_DENIED);
        const OpenDiagnosis held = diagnoseOpenFailure(QStringLiteral("\\\\.\\COM3"), accessDenied);
        QCOMPARE(held.problem, OpenProblem::Busy);
        QVERIFY(held.holdersUnnamed);
        QVERIFY(held.holders.isEmpty());
        const QString text = openFailureText(3, QStringLiteral("\\\\.\\COM3"), accessDenied, held);
        QVERIFY2(text.contains(QStringLiteral("Another program holds this port; the system cannot "
                                              "tell which. Close other serial tools")),
                 qPrintable(text));
    }
#endif

    void overridesWin()
    {
        // A plain file stands in for a device, since availability of an overridden number asks
        // only that its path exists.
        QTemporaryFile existing;
        QVERIFY(existing.open());
        PortMap map([] { return QStringList{QStringLiteral("/dev/ttyS0")}; });
        // Number 1 competes with the probed ttyS0, while 9 has nothing but its override.
        map.setOverrides({{1, existing.fileName()}, {9, QStringLiteral("/nonexistent/tty")}});
        QCOMPARE(map.devicePath(1), existing.fileName());
        QVERIFY(map.PortAvailable(1));
        QVERIFY(!map.PortAvailable(9)); // mapped, but nothing is there
        QVERIFY(!map.PortAvailable(256));
    }
};

// No application object is created, so tests added here must not need an event loop or widgets.
QTEST_APPLESS_MAIN(tst_PortConfig)
#include "tst_PortConfig.moc"
