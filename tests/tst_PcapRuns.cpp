// Captures made without a window (--format pcap), end to end against the simulated printers,
// read back by the tool's reader and by tshark; and a capture played again (printer-sim
// --replay) and heard by --listen.

#include "HeadlessEnvironment.h"
#include "SimBus.h"
#include "SimPrinters.h"
#include "TestFiles.h"
#include "Tshark.h"

#include "modbus/Crc16.h"
#include "monitor/PcapWriter.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using monitor::PcapDirection;
using monitor::PcapFrame;

namespace {

bool crcRight(const QByteArray& frame)
{
    return frame.size() >= 4 && modbus::crc16(reinterpret_cast<const quint8*>(frame.constData()),
                                              int(frame.size())) == 0;
}

// A frame of a capture as the simulator writes the frames it puts on the line.
QString simLineOf(const PcapFrame& f)
{
    if (f.direction == PcapDirection::Unknown)
        return simLine(QStringLiteral("noise"), -1, -1, f.bytes);
    return simLine(f.direction == PcapDirection::Request ? QStringLiteral("request")
                                                         : QStringLiteral("reply"),
                   quint8(f.bytes.at(0)), quint8(f.bytes.at(1)), f.bytes);
}

QStringList simLines(const QList<PcapFrame>& frames)
{
    QStringList out;
    for (const PcapFrame& f : frames)
        out << simLineOf(f);
    return out;
}

QList<PcapFrame> readCapture(const QString& path)
{
    QString error;
    const auto frames = monitor::readPcap(readAll(path), &error);
    if (!frames)
        qWarning("%s: %s", qPrintable(path), qPrintable(error));
    return frames.value_or(QList<PcapFrame>{});
}

// tshark reads the capture as the tool wrote it: the same frames, each from the master to
// the printer or back as the capture says, every frame of 5 bytes or more decoded as Modbus/RTU
// (a query or a response, its unit and function, the CRC Good where it is right), frames of
// unknown direction between the two 5020 ports.
void checkTshark(const QString& path, const QList<PcapFrame>& frames)
{
    if (tsharkProgram().isEmpty())
        QSKIP("tshark is not installed");
    QString error;
    const auto packets = tsharkRead(path, &error);
    QVERIFY2(packets, qPrintable(error));
    QCOMPARE(packets->size(), frames.size());
    for (int i = 0; i < frames.size(); ++i) {
        const PcapFrame& f = frames[i];
        const TsharkPacket& t = packets->at(i);
        const QByteArray where = "frame " + QByteArray::number(i + 1) + ": " + t.info.toUtf8();
        QVERIFY2(t.ipChecksumGood, where.constData());
        QCOMPARE(t.payload, f.bytes);
        if (f.direction == PcapDirection::Unknown) {
            QVERIFY2(t.sourcePort == 5020 && t.targetPort == 5020, where.constData());
            continue;
        }
        const bool request = f.direction == PcapDirection::Request;
        QVERIFY2(t.sourcePort == (request ? 1024 : 5020), where.constData());
        if (f.bytes.size() < 5)
            continue; // too short for Wireshark's Modbus/RTU (a 07h request)
        QVERIFY2(request ? t.query() : t.response(), where.constData());
        QCOMPARE(t.unit, int(quint8(f.bytes[0])));
        QCOMPARE(t.function, int(quint8(f.bytes[1]) & 0x7f));
        QVERIFY2(t.crcStatus == (crcRight(f.bytes) ? 1 : 0), where.constData());
    }
}

// A folder of the test's own: the line's link, a settings file that maps COM1 to it at
// 19200 baud, and a home for the program.
class Bench
{
public:
    Bench()
        : printers(path(QStringLiteral("bus")), {QStringLiteral("--baud"), QStringLiteral("19200")})
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("home/.config"));
        writeAll(ini(), "[SERIAL]\nCom=1\nBaud=19200\n[Ports]\nCOM1=" +
                            QFile::encodeName(path(QStringLiteral("bus"))) + "\n");
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString ini() const { return path(QStringLiteral("ModbusSerial.ini")); }

    void start(QProcess& p, const QStringList& args) const
    {
        p.setProcessEnvironment(headlessEnvironment(path(QStringLiteral("home"))));
        p.start(QStringLiteral(MOS_PROGRAM),
                QStringList{QStringLiteral("--settings"), ini()} + args);
    }

    // Listens until the simulator leaves the line (exit 4), into a capture.
    bool listen(const QString& capture, QByteArray* err)
    {
        QProcess p;
        start(p, {QStringLiteral("--listen"), QStringLiteral("--format"), QStringLiteral("pcap"),
                  QStringLiteral("--output"), capture});
        const bool done = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit;
        *err = p.readAllStandardError();
        return done && p.exitCode() == 4 && p.readAllStandardOutput().isEmpty();
    }

private:
    QTemporaryDir m_dir;

public:
    Printers printers;
};

} // namespace

class tst_PcapRuns : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // --send with every kind of request: each query and its reply in the capture, in order,
    // the reply after its query; nothing on standard output.
    void runCapture()
    {
        Bench b;
        QVERIFY(b.printers.start());
        const QString capture = b.path(QStringLiteral("run.pcap"));
        QProcess p;
        b.start(p, {QStringLiteral("--send"), QStringLiteral("A status03"),
                    QStringLiteral("--send"), QStringLiteral("B status07"),
                    QStringLiteral("--send"), QStringLiteral("A print \"Hi\""),
                    QStringLiteral("--send"), QStringLiteral("B crlf"), QStringLiteral("--send"),
                    QStringLiteral("raw 01 04 00 00 00 03"), QStringLiteral("--send"),
                    QStringLiteral("raw 01 41 00 00 00 01 expect exception 01"),
                    QStringLiteral("--format"), QStringLiteral("pcap"), QStringLiteral("--output"),
                    capture});
        QVERIFY(p.waitForFinished(120000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QVERIFY(p.readAllStandardOutput().isEmpty());

        const QList<PcapFrame> frames = readCapture(capture);
        QCOMPARE(frames.size(), 12);
        const QList<int> functions{0x03, 0x07, 0x10, 0x06, 0x04, 0x41};
        for (int i = 0; i < 6; ++i) {
            const PcapFrame& q = frames[2 * i];
            const PcapFrame& r = frames[2 * i + 1];
            QCOMPARE(q.direction, PcapDirection::Request);
            QCOMPARE(r.direction, PcapDirection::Reply);
            QCOMPARE(int(quint8(q.bytes[1])), functions[i]);
            QCOMPARE(int(quint8(r.bytes[1]) & 0x7f), functions[i]);
            QVERIFY(crcRight(q.bytes) && crcRight(r.bytes));
            // Stamped in order: a capture never goes back in time.
            QVERIFY(r.timeUs >= q.timeUs);
            if (i < 5)
                QVERIFY(frames[2 * i + 2].timeUs >= r.timeUs);
        }
        QCOMPARE(quint8(frames[11].bytes[1]), quint8(0xc1)); // the exception
        checkTshark(capture, frames);
    }

    // --listen of the line controller's rounds with noise: the capture holds every frame it
    // put on the line, noise included, in order and with its direction. Played again by
    // printer-sim --replay (the requests and the noise; the printers answer), a second
    // --listen hears the same frames.
    void listenThenReplay_data()
    {
        QTest::addColumn<QString>("speed");
        QTest::newRow("recorded timing") << "1";
        QTest::newRow("twice as fast") << "2";
    }

    void listenThenReplay()
    {
        QFETCH(QString, speed);
        Bench b;
        QVERIFY(b.printers.start({QStringLiteral("--master"), QStringLiteral("--master-interval"),
                                  QStringLiteral("40"), QStringLiteral("--quit-after"),
                                  QStringLiteral("12"), QStringLiteral("--noise")}));
        const QString heard = b.path(QStringLiteral("heard.pcap"));
        QByteArray err;
        QVERIFY2(b.listen(heard, &err), err.constData());
        const SimTraffic sent = simTraffic(b.printers.printedToTheEnd());
        const QList<PcapFrame> frames = readCapture(heard);
        QCOMPARE(simLines(frames), sent.frames);
        QCOMPARE(sent.frames.size(), 36); // 12 exchanges, each with noise behind it
        checkTshark(heard, frames);

        QVERIFY(b.printers.start(
            {QStringLiteral("--replay"), heard, QStringLiteral("--speed"), speed}));
        const QString again = b.path(QStringLiteral("again.pcap"));
        QVERIFY2(b.listen(again, &err), err.constData());
        // What the simulator printed before comes first.
        const QStringList replayed =
            simTraffic(b.printers.printedToTheEnd()).frames.mid(sent.frames.size());
        const QList<PcapFrame> heardAgain = readCapture(again);
        QCOMPARE(replayed, sent.frames);
        QCOMPARE(simLines(heardAgain), simLines(frames));
        // Not faster than asked: the first frame to the last takes the recorded span divided by
        // the speed, within a tenth (both spans are the instants at which the listener read the
        // bytes, which a loaded machine puts off).
        const qint64 span = frames.last().timeUs - frames.first().timeUs;
        const qint64 spanAgain = heardAgain.last().timeUs - heardAgain.first().timeUs;
        QVERIFY2(
            spanAgain >= qint64(0.9 * double(span) / speed.toDouble()),
            qPrintable(QStringLiteral("%1 us replayed, %2 us recorded").arg(spanAgain).arg(span)));
    }

    // What --replay cannot play is refused with why, before the line is made.
    void replayRefuses_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("not a capture") << QByteArray("hello") << "too short for a pcap file";
        QByteArray replies = monitor::pcapFileHeader();
        replies +=
            monitor::pcapRecords({0, PcapDirection::Reply, QByteArray::fromHex("0103020000b844")});
        QTest::newRow("replies only")
            << replies << "no request and no frame of unknown direction to play";
    }

    void replayRefuses()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("c.pcap"));
        writeAll(file, content);
        QProcess sim;
        sim.start(qEnvironmentVariable("MOS_SIM"), {QStringLiteral("--replay"), file});
        QVERIFY(sim.waitForFinished(30000));
        QCOMPARE(sim.exitCode(), 1);
        QVERIFY(sim.readAllStandardOutput().isEmpty());
        const QByteArray err = sim.readAllStandardError();
        QVERIFY2(
            err.contains(QStringLiteral("printer-sim: --replay %1: %2").arg(file, error).toUtf8()),
            err.constData());
    }
};

QTEST_GUILESS_MAIN(tst_PcapRuns)
#include "tst_PcapRuns.moc"
