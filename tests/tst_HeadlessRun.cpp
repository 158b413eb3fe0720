// Runs without a window, end to end: the built program against the simulated printers on a
// pseudo-terminal, with no display, its exit code and its report read back as a script would.

#include "CsvRows.h"
#include "FileSizeLimit.h"
#include "HeadlessEnvironment.h"
#include "SimPrinters.h"
#include "TestFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A folder of the test's own: the printers' link, a settings file that maps COM1 to it, and
// a home and configuration folder for the program, so that nothing of the user's is read
// or written.
class Bench
{
public:
    // The printers answer at the settings file's rate only.
    Bench()
        : printers(path(QStringLiteral("printers")),
                   {QStringLiteral("--baud"), QStringLiteral("19200")})
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("home/.config"));
        // CR LF, a comment and no [MODBUS]: a run that wrote the file would change it.
        settings =
            QByteArray("; bench line\r\n[SERIAL]\r\nCom=1\r\nBaud=19200\r\n[Ports]\r\nCOM1=") +
            QFile::encodeName(path(QStringLiteral("printers"))) + "\r\n";
        writeAll(ini(), settings);
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString ini() const { return path(QStringLiteral("ModbusSerial.ini")); }

    QProcessEnvironment environment() const
    {
        return headlessEnvironment(path(QStringLiteral("home")));
    }

    void start(QProcess& p, const QStringList& args) const
    {
        p.setProcessEnvironment(environment());
        p.start(QStringLiteral(MOS_PROGRAM),
                QStringList{QStringLiteral("--settings"), ini()} + args);
    }

    Outcome run(const QStringList& args) const
    {
        QProcess p;
        start(p, args);
        Outcome o;
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
            return o;
        o.exitCode = p.exitCode();
        o.out = p.readAllStandardOutput();
        o.err = p.readAllStandardError();
        return o;
    }

    QString checklist(const QByteArray& text, const QString& name = QStringLiteral("checks.txt"))
    {
        const QString file = path(name);
        writeAll(file, text);
        return file;
    }

    // The settings file as it was written, and no file of the program's own anywhere.
    void untouched() const
    {
        QCOMPARE(readAll(ini()), settings);
        QVERIFY(!QFile::exists(path(QStringLiteral("Session.ini"))));
        const QStringList made = QDir(path(QStringLiteral("home/.config")))
                                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QVERIFY2(made.isEmpty(), qPrintable(made.join(u' ')));
    }

private:
    QTemporaryDir m_dir;

public:
    Printers printers;
    QByteArray settings;
};

// The lock file a serial port opened at path holds ("LCK.." and the path with its slashes as
// underscores, in the first lock folder that has it); empty when there is none.
QString lockFileOf(const QString& path)
{
    QString name = path;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* dir : {"/var/lock", "/run/lock", "/etc/locks", "/var/spool/locks",
                            "/var/spool/uucp", "/tmp", "/var/tmp"}) {
        const QString lock = QLatin1String(dir) + QStringLiteral("/LCK..") + name;
        if (QFile::exists(lock))
            return lock;
    }
    return {};
}

// The lines of a report (text or JSON) up to the statistics that end it.
QList<QByteArray> lines(const QByteArray& text, QList<QByteArray>* statistics = nullptr)
{
    QList<QByteArray> out = text.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    qsizetype from = out.size();
    while (from > 0 && out.at(from - 1).startsWith("{\"summary\":"))
        --from;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out.at(i).startsWith("Statistics per slave"))
            from = i;
    }
    if (statistics)
        *statistics = out.mid(from);
    return out.mid(0, from);
}

const QByteArray passingChecklist = R"(# Both printers, every kind of request.
user U "Label"
counter 41
A status03 expect ready
B status07
A print "\U \C"
B crlf
repeat 3 B status03 expect ready
raw 01 41 00 00 00 01 expect exception 01
raw 00 06 00 00 0D 0A

slave B 9
timeout 200
B status03 expect no-reply
)";

} // namespace

class tst_HeadlessRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void passingChecklist_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("toFile");
        QTest::newRow("text") << "text" << false;
        QTest::newRow("csv") << "csv" << true;
        QTest::newRow("json") << "json" << false;
    }

    // Every step met: exit 0, a report that parses, the message printed, the settings file
    // and the user's folders as they were.
    void passingChecklist()
    {
        QFETCH(QString, format);
        QFETCH(bool, toFile);
        Bench b;
        QVERIFY(b.printers.start());
        const QString file = b.checklist(::passingChecklist);
        QStringList args{QStringLiteral("--run"), file, QStringLiteral("--format"), format};
        const QString report = b.path(QStringLiteral("report.out"));
        if (toFile)
            args << QStringLiteral("--output") << report;
        const QString statsFile = b.path(QStringLiteral("stats.csv"));
        args << QStringLiteral("--stats") << statsFile;
        const Outcome o = b.run(args);
        QVERIFY2(o.exitCode == 0, o.err.constData());
        const QByteArray text = toFile ? readAll(report) : o.out;
        if (toFile)
            QVERIFY(o.out.isEmpty());

        // Steps: each repetition counts; the lines they came from.
        const QList<int> stepLines{4, 5, 6, 7, 8, 8, 8, 9, 10, 14};
        const QStringList requests{"A status03",
                                   "B status07",
                                   "A print \"\\U \\C\"",
                                   "B crlf",
                                   "B status03",
                                   "B status03",
                                   "B status03",
                                   "raw 01 41 00 00 00 01",
                                   "raw 00 06 00 00 0D 0A",
                                   "B status03"};
        if (format == QLatin1String("text")) {
            QList<QByteArray> l = lines(text);
            QCOMPARE(l.size(), 12);
            // The port, its device and the line settings head the report.
            QCOMPARE(l.takeFirst(), QStringLiteral("COM1 (%1), 19200 8N1")
                                        .arg(b.path(QStringLiteral("printers")))
                                        .toUtf8());
            for (int i = 0; i < 10; ++i) {
                QVERIFY2(l[i].startsWith(
                             QStringLiteral("%1  %2  ").arg(i + 1).arg(requests[i]).toUtf8()),
                         l[i].constData());
                QVERIFY2(!l[i].contains("NOT MET"), l[i].constData());
            }
            QVERIFY(l[0].contains("  OK  reply in "));
            QVERIFY(l[0].endsWith("  Status is OK"));
            QVERIFY(l[7].contains("  Exception  "));
            QVERIFY(l[9].contains("  No reply  "));
            QCOMPARE(l[10], QByteArray("10 steps: 10 met, 0 not met"));
        } else if (format == QLatin1String("csv")) {
            const CsvRows csv(text);
            QVERIFY(csv.ok);
            QCOMPARE(csv.rows.size(), 11);
            QCOMPARE(csv.rows[0],
                     (QStringList{"Time", "Port", "Slave", "Function", "Query", "Reply",
                                  "Response time (ms)", "Reply complete (ms)", "Verdict", "Outcome",
                                  "Status", "Extra bytes", "Step", "Line", "Expectation met"}));
            for (int i = 1; i <= 10; ++i) {
                const QStringList& row = csv.rows[i];
                QCOMPARE(row.size(), 15);
                QCOMPARE(row[11], QStringLiteral("0"));
                QCOMPARE(row[12], QString::number(i));
                QCOMPARE(row[13], QString::number(stepLines[i - 1]));
                QCOMPARE(row[14], QStringLiteral("yes"));
                QVERIFY(row[1].startsWith(QStringLiteral("COM1 (")));
                // Local time with its offset, whatever the zone (+05:45 in Kathmandu).
                const QDateTime time = QDateTime::fromString(row[0], Qt::ISODateWithMs);
                QVERIFY2(time.isValid() && row[0].size() == 29, qPrintable(row[0]));
                QCOMPARE(time.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
            }
            QCOMPARE(csv.rows[1][9], QStringLiteral("OK"));
            QCOMPARE(csv.rows[1][10], QStringLiteral("Status is OK"));
            QCOMPARE(csv.rows[8][9], QStringLiteral("Exception"));
            QCOMPARE(csv.rows[10][9], QStringLiteral("No reply"));
            // Status 03h to slave 1: the CRC as any Modbus master computes it.
            QCOMPARE(csv.rows[1][4], QStringLiteral("01 03 00 00 00 01 84 0a"));
            QCOMPARE(csv.rows[1][5], QStringLiteral("01 03 02 00 00 b8 44"));
            QCOMPARE(csv.rows[9][2], QStringLiteral("0"));
            QCOMPARE(csv.rows[10][2], QStringLiteral("9"));
            QVERIFY(csv.rows[10][5].isEmpty());
        } else {
            const QList<QByteArray> l = lines(text);
            QCOMPARE(l.size(), 10);
            for (int i = 0; i < 10; ++i) {
                QJsonParseError error{};
                const QJsonDocument doc = QJsonDocument::fromJson(l[i], &error);
                QVERIFY2(doc.isObject(), qPrintable(error.errorString()));
                const QJsonObject o = doc.object();
                QCOMPARE(o.value(QStringLiteral("step")).toInt(), i + 1);
                QCOMPARE(o.value(QStringLiteral("line")).toInt(), stepLines[i]);
                QCOMPARE(o.value(QStringLiteral("request")).toString(), requests[i]);
                QCOMPARE(o.value(QStringLiteral("met")).toBool(), true);
                const QDateTime time = QDateTime::fromString(
                    o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
                QVERIFY(time.isValid());
                QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 600);
                // Local time: the zone's offset, whatever it is (+05:45 in Kathmandu).
                QCOMPARE(time.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
            }
            const QJsonObject first = QJsonDocument::fromJson(l[0]).object();
            QCOMPARE(first.value(QStringLiteral("verdict")).toString(), QStringLiteral("OK"));
            QCOMPARE(first.value(QStringLiteral("slave")).toInt(), 1);
            QCOMPARE(first.value(QStringLiteral("function")).toInt(), 3);
            QCOMPARE(first.value(QStringLiteral("statusText")).toString(),
                     QStringLiteral("Status is OK"));
            QCOMPARE(first.value(QStringLiteral("expected")).toString(), QStringLiteral("ready"));
            QVERIFY(first.value(QStringLiteral("firstByteMs")).isDouble());
            const QJsonObject exception = QJsonDocument::fromJson(l[7]).object();
            QCOMPARE(exception.value(QStringLiteral("verdict")).toString(),
                     QStringLiteral("Exception"));
            QCOMPARE(exception.value(QStringLiteral("expected")).toString(),
                     QStringLiteral("exception 01"));
            const QJsonObject broadcast = QJsonDocument::fromJson(l[8]).object();
            QCOMPARE(broadcast.value(QStringLiteral("expected")).toString(),
                     QStringLiteral("no-reply"));
            const QJsonObject last = QJsonDocument::fromJson(l[9]).object();
            QCOMPARE(last.value(QStringLiteral("verdict")).toString(), QStringLiteral("No reply"));
            QVERIFY(last.value(QStringLiteral("firstByteMs")).isNull());
        }

        // The statistics per slave end the report (text, JSON) and go to --stats (CSV): slave
        // 0 the broadcast, 1 two replies and an exception, 2 five replies, 9 none.
        const QList<QStringList> counts{{"0", "1", "1", "0", "0", "0", "0", "0"},
                                        {"1", "3", "2", "0", "0", "1", "0", "0"},
                                        {"2", "5", "5", "0", "0", "0", "0", "0"},
                                        {"9", "1", "0", "1", "0", "0", "0", "0"},
                                        {"line", "10", "8", "1", "0", "1", "0", "0"}};
        const CsvRows stats(readAll(statsFile));
        QVERIFY(stats.ok);
        QCOMPARE(stats.rows.size(), 6);
        QCOMPARE(stats.rows[0].value(12), QStringLiteral("Suggested time-out (ms)"));
        for (int i = 0; i < counts.size(); ++i)
            QCOMPARE(stats.rows[i + 1].mid(0, 8), counts[i]);
        QCOMPARE(stats.rows[4].value(14), QStringLiteral("no reply within 200 ms"));
        // A pseudo-terminal may answer within 0.05 ms: 0.0.
        bool isNumber = false;
        const double median = stats.rows[3].value(9).toDouble(&isNumber);
        QVERIFY2(isNumber && median >= 0 && median < 200, qPrintable(stats.rows[3].join(u'|')));
        QList<QByteArray> table;
        lines(text, &table);
        if (format == QLatin1String("text")) {
            QCOMPARE(table.size(), 2 + counts.size() + 1); // title, header, rows, the rule
            QVERIFY(table[1].startsWith("Slave  Requests  OK  No reply  CRC errors"));
            for (int i = 0; i < counts.size(); ++i)
                QCOMPARE(QString::fromUtf8(table[i + 2])
                             .split(QLatin1Char(' '), Qt::SkipEmptyParts)
                             .mid(0, 8),
                         counts[i]);
            QVERIFY(table.last().startsWith("Suggested time-out, from 20 replies"));
        } else if (format == QLatin1String("json")) {
            QCOMPARE(table.size(), counts.size());
            for (int i = 0; i < counts.size(); ++i) {
                const QJsonObject o =
                    QJsonDocument::fromJson(table[i]).object().value(u"summary").toObject();
                const QJsonValue slave = o.value(u"slave");
                QCOMPARE(slave.isNull() ? QStringLiteral("line") : QString::number(slave.toInt()),
                         counts[i][0]);
                QCOMPARE(QString::number(o.value(u"requests").toInt()), counts[i][1]);
                QCOMPARE(QString::number(o.value(u"noReply").toInt()), counts[i][3]);
                QCOMPARE(QString::number(o.value(u"exceptions").toInt()), counts[i][5]);
            }
            const QJsonObject two =
                QJsonDocument::fromJson(table[2]).object().value(u"summary").toObject();
            QCOMPARE(two.value(u"medianMs").toDouble(), stats.rows[3].value(9).toDouble());
            QVERIFY(two.value(u"suggestedTimeoutMs").isNull());
        } else {
            QVERIFY(table.isEmpty());
        }

        // The message as the window would have compiled it: \U and the counter after 41.
        QTRY_VERIFY_WITH_TIMEOUT(b.printers.printed().contains("[Printer A] Label 42"), 10000);
        b.untouched();
    }

    // --stats never replaces a file the run reads, nor its own report, and wants a folder that
    // exists: exit 2, nothing sent, nothing written.
    void statisticsFileRefused()
    {
        Bench b;
        QVERIFY(b.printers.start());
        const QString file = b.checklist("A status03\n");
        const QString report = b.path(QStringLiteral("report.txt"));
        for (const QString& stats :
             {b.ini(), file, report, b.path(QStringLiteral("no/such.csv"))}) {
            const Outcome o = b.run({QStringLiteral("--run"), file, QStringLiteral("--output"),
                                     report, QStringLiteral("--stats"), stats});
            QCOMPARE(o.exitCode, 2);
            QVERIFY2(o.err.contains("--stats"), o.err.constData());
            QCOMPARE(readAll(file), QByteArray("A status03\n"));
            QVERIFY(!QFile::exists(report));
        }
        b.untouched();
    }

    // A one-shot request from the command line, by --port, without a settings file.
    void oneShotOnTheCommandLine()
    {
        Bench b;
        // Without a settings file the line runs at 9600 baud.
        QVERIFY(b.printers.start({QStringLiteral("--baud"), QStringLiteral("9600")}));
        QFile::remove(b.ini());
        const Outcome o =
            b.run({QStringLiteral("--port"), b.path(QStringLiteral("printers")),
                   QStringLiteral("--send"), QStringLiteral("B status03 expect ready")});
        QVERIFY2(o.exitCode == 0, o.err.constData());
        const QList<QByteArray> l = lines(o.out);
        QCOMPARE(l.size(), 3);
        // The device given has a COM number of its own for the run.
        QVERIFY2(l[0].startsWith("COM") &&
                     l[0].endsWith(" (" + QFile::encodeName(b.path(QStringLiteral("printers"))) +
                                   "), 9600 8N1"),
                 l[0].constData());
        QVERIFY(l[1].startsWith("1  B status03  OK  "));
        QVERIFY(!QFile::exists(b.ini()));
    }

    // The printers served over TCP, raw bytes as a network serial server's raw mode carries
    // them: the program reaches them at tcp://HOST:PORT, with neither a pseudo-terminal nor
    // ser2net.
    void oneShotOverTcp()
    {
        Bench b;
        QProcess sim;
        sim.start(qEnvironmentVariable("MOS_SIM"), {QStringLiteral("--tcp"), QStringLiteral("0")});
        QVERIFY(sim.waitForStarted(5000));
        while (!sim.canReadLine())
            QVERIFY(sim.waitForReadyRead(5000));
        const QString url = QString::fromLatin1(sim.readLine().trimmed());
        QVERIFY2(url.startsWith(QStringLiteral("tcp://127.0.0.1:")), qPrintable(url));
        QFile::remove(b.ini());
        const Outcome o = b.run({QStringLiteral("--port"), url, QStringLiteral("--send"),
                                 QStringLiteral("A status03 expect ready"),
                                 QStringLiteral("--send"), QStringLiteral("B print \"over tcp\"")});
        QVERIFY2(o.exitCode == 0, o.err.constData());
        const QList<QByteArray> l = lines(o.out);
        QCOMPARE(l.size(), 4);
        QVERIFY2(l[0].contains("(" + url.toLatin1() + ")"), l[0].constData());
        QVERIFY2(l[1].startsWith("1  A status03  OK  "), l[1].constData());
        QVERIFY2(l[2].startsWith("2  B print \"over tcp\"  OK  "), l[2].constData());
        QCOMPARE(l[3], QByteArray("2 steps: 2 met, 0 not met"));
        sim.terminate();
        QVERIFY(sim.waitForFinished(5000));
        QVERIFY(sim.readAllStandardOutput().contains("[Printer B] over tcp\n"));
    }

    void unmetExpectations_data()
    {
        QTest::addColumn<QStringList>("simulator");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("stopOnFailure");
        QTest::addColumn<int>("reported");
        QTest::addColumn<QByteArray>("unmet"); // the line of the first unmet step

        QTest::newRow("silent printers")
            << QStringList{"--silent"}
            << QStringList{"timeout 200", "A status03", "B crlf expect no-reply"} << false << 2
            << QByteArray("1  A status03  No reply  no reply within 200 ms  NOT MET: expected ok "
                          "(line 2)");
        QTest::newRow("busy printer")
            << QStringList{"--busy"} << QStringList{"A status03", "B print \"label\"", "B crlf"}
            << false << 3 << QByteArray("2  B print \"label\"  Exception  ");
        QTest::newRow("stop on failure")
            << QStringList{"--busy"} << QStringList{"B print \"label\"", "A status03", "A status07"}
            << true << 1 << QByteArray("1  B print \"label\"  Exception  ");
    }

    // A printer that does not answer, or refuses: exit 1, and the step is named.
    void unmetExpectations()
    {
        QFETCH(QStringList, simulator);
        QFETCH(QStringList, steps);
        QFETCH(bool, stopOnFailure);
        QFETCH(int, reported);
        QFETCH(QByteArray, unmet);
        Bench b;
        QVERIFY(b.printers.start(simulator));
        QStringList args;
        for (const QString& s : steps)
            args << QStringLiteral("--send") << s;
        if (stopOnFailure)
            args << QStringLiteral("--stop-on-failure");
        const Outcome o = b.run(args);
        QCOMPARE(o.exitCode, 1);
        const QList<QByteArray> l = lines(o.out);
        QCOMPARE(l.size(), reported + 2); // the port, the steps, the summary
        const auto it = std::find_if(l.begin(), l.end(),
                                     [](const QByteArray& s) { return s.contains("NOT MET"); });
        QVERIFY2(it != l.end(), o.out.constData());
        QVERIFY2(it->startsWith(unmet), it->constData());
        QVERIFY(l.last().endsWith(" not met"));
        QVERIFY(!l.last().endsWith(" 0 not met"));
        b.untouched();
    }

    // Each step is judged as the window judges it: bytes behind a reply, a late reply that
    // comes while the next request waits, a print longer than one Modbus write. The report's
    // lines (after the port's, in text) match the patterns, one a step.
    void judgedAsTheWindowDoes_data()
    {
        QTest::addColumn<QStringList>("simulator");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("patterns");

        const QString extra = QStringLiteral("OK  reply in [0-9.]+ ms; 2 extra bytes: 00 FF  "
                                             "Status is OK");
        const QString late = QStringLiteral(
            "^1  A status03  No reply  no reply within 200 ms; 7 bytes came late, [0-9.]+ ms "
            "after the query: 01 03 02 00 00 B8 44$");
        QTest::newRow("bytes behind the reply")
            << QStringList{"--trailing", "00FF"}
            << QStringList{"A status03", "A status07 expect any"} << "text" << 1
            << QStringList{"^1  A status03  " + extra + "  NOT MET: expected ok \\(line 1\\)$",
                           "^2  A status07  " + extra + "$"};
        // They come after the next request went out, in front of its reply.
        QTest::newRow("bytes behind the reply, written apart")
            << QStringList{"--trailing", "00FF", "--split", "7", "--pause-ms", "30"}
            << QStringList{"A status03", "A status03 expect any"} << "text" << 1
            << QStringList{"^1  A status03  " + extra + "  NOT MET: expected ok \\(line 1\\)$",
                           "^2  A status03  " + extra + "$"};
        QTest::newRow("late reply, then another request")
            << QStringList{"--delay-ms", "400"}
            << QStringList{"timeout 200", "A status03 expect no-reply", "timeout 1000",
                           "A status07"}
            << "text" << 0
            << QStringList{late, "^2  A status07  OK  reply in [0-9.]+ ms  Status is OK$"};
        // Which of the two replies is which shows only when the second comes: the first was
        // the late one, the step's own came 400 ms after its query.
        QTest::newRow("late reply, then the same request")
            << QStringList{"--delay-ms", "400"}
            << QStringList{"timeout 200", "A status03 expect no-reply", "timeout 1000",
                           "A status03"}
            << "text" << 0
            << QStringList{late, "^2  A status03  OK  reply in ([3-9][0-9]{2}|[0-9]{4,})\\.[0-9] "
                                 "ms  Status is OK$"};
        QTest::newRow("late reply, as JSON")
            << QStringList{"--delay-ms", "400"}
            << QStringList{"timeout 200", "A status03 expect no-reply", "timeout 1000",
                           "A status07"}
            << "json"
            << 0
            // JSON keeps its keys in alphabetical order: each is looked for on its own.
            << QStringList{"^(?=.*\"reply\":\"01 03 02 00 00 b8 44\")(?=.*\"extraBytes\":7,)"
                           "(?=.*\"verdict\":\"No reply\")(?=.*\"verdictText\":\"no reply "
                           "within 200 ms; 7 bytes came late, [0-9.]+ ms after the query: 01 03 "
                           "02 00 00 B8 44\")(?=.*\"met\":true)",
                           "^(?=.*\"reply\":\"01 07 00 22 30\")(?=.*\"extraBytes\":0,)"
                           "(?=.*\"verdict\":\"OK\")(?=.*\"met\":true)"};
        const QString message(1000, u'x');
        const QString wraps = QStringLiteral("message of 1000 bytes: register and byte counts "
                                             "wrap; one Modbus write holds at most 246 bytes");
        QTest::newRow("long print")
            << QStringList{}
            << QStringList{"A print \"" + message + "\"",
                           "A print \"" + message + "\" allow-long expect ok"}
            << "text" << 1
            << QStringList{"^1  A print \"x{1000}\"  OK  " + wraps +
                               "; reply in [0-9.]+ ms  NOT MET: expected ok \\(line 1\\)$",
                           "^2  A print \"x{1000}\"  OK  " + wraps + "; reply in [0-9.]+ ms$"};
    }

    void judgedAsTheWindowDoes()
    {
        QFETCH(QStringList, simulator);
        QFETCH(QStringList, steps);
        QFETCH(QString, format);
        QFETCH(int, exitCode);
        QFETCH(QStringList, patterns);
        Bench b;
        QVERIFY(b.printers.start(simulator));
        QStringList args{QStringLiteral("--format"), format};
        for (const QString& step : steps)
            args << QStringLiteral("--send") << step;
        const Outcome o = b.run(args);
        QVERIFY2(o.exitCode == exitCode, (o.out + o.err).constData());
        QList<QByteArray> l = lines(o.out);
        if (format == QLatin1String("text")) {
            QVERIFY(l.first().startsWith("COM1 ("));
            l.removeFirst();
            l.removeLast(); // the summary
        }
        QCOMPARE(l.size(), patterns.size());
        for (int i = 0; i < patterns.size(); ++i) {
            const QRegularExpression re(patterns[i]);
            QVERIFY2(re.isValid(), qPrintable(re.errorString()));
            QVERIFY2(re.match(QString::fromUtf8(l[i])).hasMatch(), l[i].constData());
        }
    }

    // Nothing behind COM1: exit 3 with the window's diagnosis, and an empty report.
    void portCannotBeOpened()
    {
        Bench b; // printers not started: the link does not exist
        const QString report = b.path(QStringLiteral("report.csv"));
        const Outcome o = b.run({QStringLiteral("--send"), QStringLiteral("A status03"),
                                 QStringLiteral("--format"), QStringLiteral("csv"),
                                 QStringLiteral("--output"), report});
        QCOMPARE(o.exitCode, 3);
        QVERIFY2(o.err.contains("Port Error") &&
                     o.err.contains(QFile::encodeName(b.path(QStringLiteral("printers")))),
                 o.err.constData());
        QVERIFY2(o.err.contains("No such file or directory"), o.err.constData());
        // Worded for the command line: the port as the rest names it, --port rather than the
        // window's menu, and nothing from Qt.
        QVERIFY2(o.err.contains("COM1 Port Error") && o.err.contains("--port") &&
                     !o.err.contains("Com1") && !o.err.contains("menu") &&
                     !o.err.contains("not open"),
                 o.err.constData());
        const CsvRows csv(readAll(report));
        QVERIFY(csv.ok);
        QCOMPARE(csv.rows.size(), 1); // the header: no step was made
        b.untouched();
    }

    // The far end goes away in the middle of the run: exit 4, the steps before it reported.
    // The simulator closes its end right after its third reply, which may be lost with it.
    void farEndCloses()
    {
        Bench b;
        QVERIFY(b.printers.start({QStringLiteral("--quit-after"), QStringLiteral("3")}));
        const Outcome o = b.run({QStringLiteral("--send"), QStringLiteral("timeout 500"),
                                 QStringLiteral("--send"), QStringLiteral("repeat 50 A status03")});
        QCOMPARE(o.exitCode, 4);
        QVERIFY2(o.err.contains("lost"), o.err.constData());
        const QList<QByteArray> l = lines(o.out);
        QVERIFY2(l.size() >= 4, o.out.constData());
        for (int i = 1; i < 3; ++i)
            QVERIFY2(l[i].contains("  OK  "), l[i].constData());
        QVERIFY(l.last().contains(" steps: "));
        QVERIFY(!l.last().startsWith("50 steps"));
    }

    void stopSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("SIGINT") << int(SIGINT) << 130;
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    }

    // A stop signal mid-run: the step on the line ends, the report is complete, the port is
    // closed (the next run opens it and is answered).
    void stopSignal()
    {
        QFETCH(int, signal);
        QFETCH(int, exitCode);
        Bench b;
        QVERIFY(b.printers.start());
        QProcess p;
        b.start(p, {QStringLiteral("--send"), QStringLiteral("repeat 1000000 A status03")});
        QVERIFY(p.waitForStarted(30000));
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (out.count('\n') < 4 && t.elapsed() < 60000 && p.state() == QProcess::Running) {
            p.waitForReadyRead(1000);
            out += p.readAllStandardOutput();
        }
        QVERIFY2(out.count('\n') >= 4, p.readAllStandardError().constData());
        // The serial port's lock file, there while the port is open, if the system has a
        // lock folder the run may write in.
        const QString lock = lockFileOf(b.path(QStringLiteral("printers")));
        QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), exitCode);
        out += p.readAllStandardOutput();
        QVERIFY(out.endsWith('\n'));
        const QList<QByteArray> l = lines(out);
        const qsizetype steps = l.size() - 2;
        for (qsizetype i = 1; i <= steps; ++i)
            QVERIFY2(l[i].startsWith(QByteArray::number(i) + "  A status03  OK  "),
                     l[i].constData());
        QCOMPARE(l.last(), QStringLiteral("%1 steps: %1 met, 0 not met").arg(steps).toUtf8());
        // The reason counts the step that was on the line, which the report holds too.
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains("Stopped by SIG"), err.constData());
        QVERIFY2(err.contains(QStringLiteral(" after %1 of 1000000 steps.").arg(steps).toUtf8()),
                 err.constData());
        // Closed, not merely dropped with the process: the lock file went with the port.
        if (!lock.isEmpty())
            QVERIFY2(!QFile::exists(lock), qPrintable(lock));

        const Outcome next = b.run({QStringLiteral("--send"), QStringLiteral("A status03")});
        QVERIFY2(next.exitCode == 0, next.err.constData());
        b.untouched();
    }

    // A checklist that does not parse: exit 2, file:line:column, and nothing sent.
    void badChecklist()
    {
        Bench b;
        QVERIFY(b.printers.start());
        const QString file =
            b.checklist("A print \"hello\"\n# then the status\nB stat03 expect ready\n");
        const Outcome o = b.run({QStringLiteral("--run"), file});
        QCOMPARE(o.exitCode, 2);
        QCOMPARE(o.err, (file + QStringLiteral(":3:3: unknown request 'stat03'; expected print, "
                                               "crlf, status03 or status07\n"))
                            .toUtf8());
        QVERIFY(o.out.isEmpty());
        // The simulator prints every text it is sent.
        QTest::qWait(300);
        QVERIFY(!b.printers.printed().contains("hello"));

        const Outcome missing = b.run({QStringLiteral("--run"), b.path(QStringLiteral("none"))});
        QCOMPARE(missing.exitCode, 2);
        QVERIFY(missing.err.contains("none: cannot read the checklist"));

        // The report must not replace what the run reads.
        const Outcome overSettings =
            b.run({QStringLiteral("--send"), QStringLiteral("A print \"hello\""),
                   QStringLiteral("--output"), b.ini()});
        QCOMPARE(overSettings.exitCode, 2);
        QVERIFY(!b.printers.printed().contains("hello"));
        b.untouched();
    }

    // Standard output that takes nothing (a full disk): the run ends, says why, exit 2.
    void reportCannotBeWritten()
    {
        Bench b;
        QVERIFY(b.printers.start());
        QProcess p;
        p.setStandardOutputFile(QStringLiteral("/dev/full"));
        b.start(p, {QStringLiteral("--send"), QStringLiteral("repeat 3 A status03")});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains("The report could not be written. No space left on device"),
                 err.constData());
        b.untouched();
    }

    // A report that does not fit (a full disk): the earlier report stays whole, the run says
    // why and exits 2.
    void reportOnAFullDisk()
    {
        Bench b;
        QVERIFY(b.printers.start());
        const QString report = b.path(QStringLiteral("report.txt"));
        writeAll(report, "the earlier report\n");
        QProcess p;
        // A few lines of the report; the port's lock file (under 200 bytes) still fits.
        limitFileSize(p, 256);
        b.start(p, {QStringLiteral("--send"), QStringLiteral("repeat 20 A status03"),
                    QStringLiteral("--output"), report});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(p.exitCode() == 2, err.constData());
        QCOMPARE(readAll(report), QByteArray("the earlier report\n"));
        QVERIFY2(err.endsWith(": cannot write the report to " + QFile::encodeName(report) +
                              ": File too large; the file is left as it was\n"),
                 err.constData());
        QCOMPARE(err.count('\n'), 1);
        QCOMPARE(QDir(b.path(QStringLiteral(".")))
                     .entryList({QStringLiteral("report*")}, QDir::AllEntries | QDir::Hidden),
                 QStringList{QStringLiteral("report.txt")});
        b.untouched();
    }

    void outputThatIsNotARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("device") << "device";
        QTest::newRow("standard output") << "stdout";
    }

    // --output onto a FIFO, a device or standard output writes through it, and it stays what
    // it was: a rename would put a regular file in the place of /dev/null.
    void outputThatIsNotARegularFile()
    {
        QFETCH(QString, kind);
        Bench b;
        QVERIFY(b.printers.start());
        QString output = b.path(QStringLiteral("out"));
        const QByteArray native = QFile::encodeName(output);
        int reader = -1;
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
            reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
            QVERIFY(reader >= 0);
        } else if (kind == QLatin1String("device")) {
            if (::geteuid() != 0)
                QSKIP("only root makes device nodes");
            QCOMPARE(::mknod(native.constData(), S_IFCHR | 0666, makedev(1, 3)), 0); // /dev/null
        } else if (::geteuid() == 0) {
            // What /dev/stdout is, in a folder of the test's own: as root, a program that
            // renamed over it would replace the system's.
            QCOMPARE(::symlink("/proc/self/fd/1", native.constData()), 0);
        } else {
            output = QStringLiteral("/dev/stdout");
        }
        struct stat before
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(output).constData(), &before), 0);

        const Outcome o = b.run({QStringLiteral("--send"), QStringLiteral("A status03"),
                                 QStringLiteral("--output"), output});

        QVERIFY2(o.exitCode == 0, o.err.constData());
        struct stat after
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(output).constData(), &after), 0);
        QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        QCOMPARE(after.st_ino, before.st_ino);
        QByteArray report = o.out;
        if (reader >= 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
                report.append(buf, n);
            ::close(reader);
        }
        if (kind != QLatin1String("device"))
            // Behind the line naming the port and its settings.
            QVERIFY2(report.startsWith("COM1 (") && report.contains("\n1  A status03  OK  "),
                     report.constData());
        QCOMPARE(QDir(b.path(QStringLiteral(".")))
                     .entryList({QStringLiteral("out*")},
                                QDir::AllEntries | QDir::System | QDir::Hidden),
                 kind == QLatin1String("stdout") && ::geteuid() != 0
                     ? QStringList()
                     : QStringList{QStringLiteral("out")});
        b.untouched();
    }

    // While standard error is a terminal, a progress line there, rewritten in place; the
    // report on standard output stays plain.
    void progressOnTerminal()
    {
        Bench b;
        QVERIFY(b.printers.start());
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        const QByteArray slavePath = ::ptsname(master);
        QProcess p;
        p.setChildProcessModifier([slavePath] {
            const int fd = ::open(slavePath.constData(), O_RDWR | O_NOCTTY);
            if (fd >= 0)
                ::dup2(fd, STDERR_FILENO);
        });
        b.start(p, {QStringLiteral("--send"), QStringLiteral("repeat 5 A status03")});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 0);
        QByteArray terminal;
        char buf[4096];
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            terminal.append(buf, n);
        ::close(master);
        QVERIFY2(terminal.contains("\rstep 0 of 5: 0 met, 0 not met"), terminal.constData());
        // The line is cleared at the end.
        QVERIFY2(terminal.endsWith("\r\x1b[K"), terminal.constData());
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY(!out.contains('\r') && !out.contains('\x1b'));
        QCOMPARE(lines(out).size(), 7);
    }
};

QTEST_GUILESS_MAIN(tst_HeadlessRun)
#include "tst_HeadlessRun.moc"
