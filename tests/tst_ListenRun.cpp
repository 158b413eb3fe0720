// The program listening without a window (--listen), end to end: the built program, with no
// display, on the pseudo-terminal where the simulated printers' line controller polls them;
// its report, its exit code and its stop read back as a script would.

#include "CsvRows.h"
#include "FileSizeLimit.h"
#include "HeadlessEnvironment.h"
#include "SimBus.h"
#include "SimPrinters.h"
#include "TestFiles.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList repeated(const QStringList& round, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i)
        out += round;
    return out;
}

// A report read back: each frame as the simulator writes it, and the outcomes of the
// exchanges in the order they were reported.
struct Heard
{
    QStringList frames;
    QStringList outcomes;
    bool parsed = true;
    // The whole line's figures from the statistics that end a text or JSON report: requests,
    // OK, no reply, CRC errors.
    QList<int> lineFigures;
};

Heard parse(const QByteArray& report, const QString& format)
{
    Heard h;
    if (format == QLatin1String("csv")) {
        const CsvRows csv(report);
        h.parsed = csv.ok && !csv.rows.isEmpty() && csv.rows.first().value(0) == "Time";
        for (const QStringList& row : csv.rows.mid(1)) {
            if (row.size() != 11) {
                h.parsed = false;
                continue;
            }
            h.frames << simLine(row[2], row[3].toInt(), row[4].toInt(),
                                QByteArray::fromHex(row[5].toLatin1()));
            if (!row[8].isEmpty())
                h.outcomes << row[8];
        }
        return h;
    }
    bool statistics = false;
    for (const QByteArray& line : report.split('\n')) {
        if (line.isEmpty())
            continue;
        statistics = statistics || line.startsWith("Statistics per slave") ||
                     line.startsWith("{\"summary\":");
        if (statistics) {
            const QJsonObject o = QJsonDocument::fromJson(line).object()[u"summary"].toObject();
            const QStringList f = QString::fromUtf8(line).split(u' ', Qt::SkipEmptyParts);
            if (format == QLatin1String("json") && o[u"slave"].isNull())
                h.lineFigures = {o[u"requests"].toInt(), o[u"ok"].toInt(), o[u"noReply"].toInt(),
                                 o[u"crcErrors"].toInt()};
            else if (format == QLatin1String("text") && f.value(0) == QLatin1String("line"))
                h.lineFigures = {f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt()};
            continue;
        }
        if (format == QLatin1String("json")) {
            QJsonParseError error{};
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            h.parsed = h.parsed && error.error == QJsonParseError::NoError;
            h.frames << simLine(o[u"kind"].toString(), o[u"slave"].toInt(-1),
                                o[u"function"].toInt(-1),
                                QByteArray::fromHex(o[u"bytes"].toString().toLatin1()));
            if (!o[u"verdict"].isNull())
                h.outcomes << o[u"verdict"].toString();
            continue;
        }
        // "14:03:22.061  +3.6  reply  1  03h  01 03 02 00 00 b8 44  CRC right  OK  reply in ..."
        const QStringList f = QString::fromUtf8(line).split(QStringLiteral("  "));
        if (f.size() < 7) {
            h.parsed = false;
            continue;
        }
        h.frames << simLine(f[2], f[3].toInt(), f[4].chopped(1).toInt(nullptr, 16),
                            QByteArray::fromHex(f[5].toLatin1()));
        if (f.size() >= 9)
            h.outcomes << f[7];
    }
    return h;
}

// A folder of the test's own: the line's link, a settings file that maps COM1 to it, and a
// home for the program, so that nothing of the user's is read or written.
class Bench
{
public:
    Bench() : controller(path(QStringLiteral("bus")))
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("home/.config"));
        writeAll(ini(), "[SERIAL]\nCom=1\nBaud=9600\n[Ports]\nCOM1=" +
                            QFile::encodeName(path(QStringLiteral("bus"))) + "\n");
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString ini() const { return path(QStringLiteral("ModbusSerial.ini")); }

    void start(QProcess& p, const QStringList& args) const
    {
        QProcessEnvironment env = headlessEnvironment(path(QStringLiteral("home")));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(MOS_PROGRAM),
                QStringList{QStringLiteral("--settings"), ini(), QStringLiteral("--listen")} +
                    args);
    }

private:
    QTemporaryDir m_dir;

public:
    Printers controller;
};

} // namespace

class tst_ListenRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The controller makes a round of twelve requests (print, CR-LF, 03h, 07h, 04h, 01h to each
    // printer) and leaves: its end of the line closes,
    // which ends the run with exit 4 once everything heard has been written.
    void hearsTheBus_data()
    {
        QTest::addColumn<QStringList>("options"); // the simulator's, besides --master
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("outcomes");

        const QStringList ok = repeated({"OK"}, 12);
        QTest::newRow("plain, text") << QStringList{} << "text" << ok;
        QTest::newRow("merged, csv") << QStringList{"--merge"} << "csv" << ok;
        QTest::newRow("noise, json") << QStringList{"--noise"} << "json" << ok;
        QTest::newRow("bad CRC, text")
            << QStringList{"--bad-crc"} << "text" << repeated({"CRC error"}, 12);
        // The last request is still within its time-out when the controller leaves.
        QTest::newRow("silent, json")
            << QStringList{"--silent"} << "json" << repeated({"No reply"}, 11);
    }

    void hearsTheBus()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, format);
        QFETCH(QStringList, outcomes);

        Bench b;
        QVERIFY(b.controller.start(
            QStringList{"--master", "--master-interval", "40", "--quit-after", "12"} + options));
        QProcess p;
        b.start(p, {QStringLiteral("--format"), format});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(p.exitCode() == 4, err.constData());
        QVERIFY2(err.contains("The port was lost while listening"), err.constData());

        const SimTraffic sent = simTraffic(b.controller.printedToTheEnd());
        QVERIFY2(sent.received.isEmpty(), qPrintable(sent.received.join(u'\n')));
        const QByteArray report = p.readAllStandardOutput();
        const Heard heard = parse(report, format);
        QVERIFY2(heard.parsed, report.constData());
        QCOMPARE(heard.frames, sent.frames);
        QStringList got = heard.outcomes;
        if (format != QLatin1String("csv"))
            QCOMPARE(heard.lineFigures,
                     (QList<int>{int(got.size()), int(got.count(QStringLiteral("OK"))),
                                 int(got.count(QStringLiteral("No reply"))),
                                 int(got.count(QStringLiteral("CRC error")))}));
        if (QTest::currentDataTag() == QLatin1String("silent, json") && got.size() == 12)
            got.removeLast(); // judged too when the time-out passed before the controller left
        QCOMPARE(got, outcomes);
    }

    // SIGINT and --duration end the run cleanly: exit 0, every line written whole, the report
    // file (written as it grows) complete.
    void endsCleanly_data()
    {
        QTest::addColumn<bool>("interrupt");
        QTest::newRow("SIGINT") << true;
        QTest::newRow("--duration") << false;
    }

    void endsCleanly()
    {
        QFETCH(bool, interrupt);
        Bench b;
        QVERIFY(b.controller.start({"--master", "--master-interval", "20"}));
        const QString report = b.path(QStringLiteral("heard.csv"));
        QProcess p;
        const QString stats = b.path(QStringLiteral("stats.csv"));
        QStringList args{QStringLiteral("--format"), QStringLiteral("csv"),
                         QStringLiteral("--output"), report,
                         QStringLiteral("--stats"),  stats};
        if (!interrupt)
            args << QStringLiteral("--duration") << QStringLiteral("1.5");
        b.start(p, args);
        QVERIFY(p.waitForStarted(30000));
        if (interrupt) {
            // A few exchanges heard, then the signal.
            QTRY_VERIFY_WITH_TIMEOUT(readAll(report).count('\n') > 8, 60000);
            ::kill(pid_t(p.processId()), SIGINT);
        }
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QVERIFY(p.readAllStandardOutput().isEmpty());

        const QByteArray written = readAll(report);
        QVERIFY(written.endsWith("\r\n"));
        const Heard heard = parse(written, QStringLiteral("csv"));
        QVERIFY2(heard.parsed, written.constData());
        QVERIFY(heard.frames.size() >= 2);
        // What was heard is what the controller sent from its start, frame for frame.
        QTRY_VERIFY_WITH_TIMEOUT(
            simTraffic(b.controller.printed()).frames.size() >= heard.frames.size(), 30000);
        const SimTraffic sent = simTraffic(b.controller.printed());
        QCOMPARE(heard.frames, sent.frames.mid(0, heard.frames.size()));
        QVERIFY(sent.received.isEmpty());
        // The statistics of the same exchanges, in a file of their own, the line's last.
        const CsvRows figures(readAll(stats));
        QVERIFY(figures.ok);
        QVERIFY(figures.rows.size() >= 3);
        const QStringList line = figures.rows.last();
        QCOMPARE(line.value(0), QStringLiteral("line"));
        QCOMPARE(line.value(1).toInt(), heard.outcomes.size());
        QCOMPARE(line.value(2).toInt(), heard.outcomes.count(QStringLiteral("OK")));
    }

    void reportOnAFullDisk_data()
    {
        QTest::addColumn<int>("limit"); // bytes
        QTest::newRow("header too long") << 16;
        QTest::newRow("after a few lines") << 600;
    }

    // A report that stops fitting (a full disk): exit 2 and why. The earlier report stays
    // until a first piece is in; after that, the file ends with the last line written whole.
    void reportOnAFullDisk()
    {
        QFETCH(int, limit);
        Bench b;
        QVERIFY(b.controller.start({"--master", "--master-interval", "20"}));
        const QString report = b.path(QStringLiteral("heard.csv"));
        const QByteArray old = "the earlier report\r\n";
        writeAll(report, old);
        QProcess p;
        limitFileSize(p, rlim_t(limit));
        b.start(p, {QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--output"),
                    report, QStringLiteral("--duration"), QStringLiteral("60")});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(p.exitCode() == 2, err.constData());
        QVERIFY2(err.contains(": cannot write the report to " + QFile::encodeName(report) +
                              ": File too large; the file "),
                 err.constData());
        const QByteArray written = readAll(report);
        if (limit < 100) {
            QCOMPARE(written, old);
            QVERIFY2(err.contains("; the file is left as it was"), err.constData());
        } else {
            QVERIFY(written.size() <= limit);
            QVERIFY2(written.endsWith("\r\n"), written.constData());
            const Heard heard = parse(written, QStringLiteral("csv"));
            QVERIFY2(heard.parsed, written.constData());
            QVERIFY(!heard.frames.isEmpty());
            QVERIFY2(err.contains("; the file ends with the last line written whole"),
                     err.constData());
        }
        QCOMPARE(QDir(b.path(QStringLiteral(".")))
                     .entryList({QStringLiteral("heard*")}, QDir::AllEntries | QDir::Hidden),
                 QStringList{QStringLiteral("heard.csv")});
    }

    // A FIFO as the report: written line by line, and still a FIFO afterwards.
    void reportIntoAFifo()
    {
        Bench b;
        QVERIFY(b.controller.start({"--master", "--master-interval", "40"}));
        const QByteArray fifo = QFile::encodeName(b.path(QStringLiteral("heard")));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        QProcess p;
        b.start(p, {QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--output"),
                    QFile::decodeName(fifo), QStringLiteral("--duration"), QStringLiteral("1")});
        QVERIFY(p.waitForFinished(120000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QByteArray heard;
        char buf[4096];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
            heard.append(buf, n);
        ::close(reader);
        const Heard h = parse(heard, QStringLiteral("csv"));
        QVERIFY2(h.parsed && !h.frames.isEmpty(), heard.constData());
        struct stat st
        {
        };
        QCOMPARE(::lstat(fifo.constData(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
    }

    void portNotOpened_data()
    {
        QTest::addColumn<QByteArray>("settings"); // empty: COM1 on the line
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("missing device")
            << QByteArray() << QStringList{"--port", "/nonexistent/ttyUSB9"}
            << QByteArray("/nonexistent/ttyUSB9");
        QTest::newRow("no port in the settings") << QByteArray("[SERIAL]\nCom=0\n") << QStringList{}
                                                 << QByteArray("There is no port to listen on");
    }

    void portNotOpened()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, message);
        Bench b;
        if (!settings.isEmpty())
            writeAll(b.ini(), settings);
        QProcess p;
        b.start(p, args);
        QVERIFY(p.waitForFinished(60000));
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains(message), err.constData());
        QCOMPARE(p.exitCode(), 3);
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_ListenRun)
#include "tst_ListenRun.moc"
