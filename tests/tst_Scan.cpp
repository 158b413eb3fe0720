// --scan end to end: the built program, with no display, against the simulated printers at
// addresses 17 and 200, answering at 19200 baud only, while the settings file says 9600.

#include "FileSizeLimit.h"
#include "HeadlessEnvironment.h"
#include "SimPrinters.h"
#include "TestFiles.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// What one run leaves behind. exitCode stays -1 when the program does not end normally in time, a
// value that matches none of the codes 0 to 3 the tests expect.
struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A test's own surroundings: a temporary folder with the settings file, a home folder and the path
// of the simulated printers. Each test builds a new one, so no file carries over from one test to
// the next.
class Site
{
public:
    Site() : printers(path(QStringLiteral("printers")))
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("home/.config"));
        // COM1 leads to the path that the printers object was given. The bytes stay in settings so
        // that a test can check after a run that the file was not changed.
        settings = "[SERIAL]\nCom=1\nBaud=9600\n[Ports]\nCOM1=" +
                   QFile::encodeName(path(QStringLiteral("printers"))) + "\n";
        writeAll(ini(), settings);
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString ini() const { return path(QStringLiteral("ModbusSerial.ini")); }

    // Starts the program with the site's settings file and --scan, then the caller's arguments,
    // and waits for it to end. prepare is called after the environment is set and before the
    // start, the last moment at which output can be redirected or a limit put on the new process.
    Outcome run(const QStringList& args,
                const std::function<void(QProcess&)>& prepare = nullptr) const
    {
        QProcessEnvironment env = headlessEnvironment(path(QStringLiteral("home")));
        QProcess p;
        p.setProcessEnvironment(env);
        if (prepare)
            prepare(p);
        p.start(QStringLiteral(MOS_PROGRAM),
                QStringList{QStringLiteral("--settings"), ini(), QStringLiteral("--scan")} + args);
        Outcome o;
        // A run that hangs for 120 seconds, fails to start or crashes returns the untouched
        // Outcome, so the comparison of the exit code fails rather than the test waiting forever.
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
            return o;
        o.exitCode = p.exitCode();
        o.out = p.readAllStandardOutput();
        o.err = p.readAllStandardError();
        return o;
    }

private:
    // Must stay declared before printers: members are built in this order, and the constructor
    // calls path() for printers. Destruction runs the other way round, so the folder outlives
    // them.
    QTemporaryDir m_dir;

public:
    Printers printers;
    QByteArray settings;
};

QStringList simOptions()
{
    return {QStringLiteral("--slave-a"), QStringLiteral("17"),     QStringLiteral("--slave-b"),
            QStringLiteral("200"),       QStringLiteral("--baud"), QStringLiteral("19200")};
}

} // namespace

class tst_Scan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every rate of the menu: both printers found at 19200, one line each, exit 0; the
    // settings file is only read.
    void findsBothPrinters()
    {
        Site site;
        QVERIFY(site.printers.start(simOptions()));
        // Two addresses at every rate make the 16 tries of the summary, so the menu has eight
        // rates. Address 17 answers at one of them and address 18 at none.
        const Outcome text = site.run({QStringLiteral("--scan-addresses"), QStringLiteral("17-18"),
                                       QStringLiteral("--scan-baud"), QStringLiteral("all"),
                                       QStringLiteral("--scan-timeout"), QStringLiteral("200")});
        QCOMPARE(text.exitCode, 0);
        // Trimming drops the last line end, which would otherwise give split() an empty third
        // element.
        const QList<QByteArray> lines = text.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("address 17  19200 8N1  OK  reply in "), lines[0].constData());
        QVERIFY2(lines[0].endsWith("  Status is OK"), lines[0].constData());
        QCOMPARE(lines[1], QByteArray("1 found in 16 tries"));
        QCOMPARE(readAll(site.ini()), site.settings);

        const Outcome json = site.run(
            {QStringLiteral("--scan-addresses"), QStringLiteral("199-200"),
             QStringLiteral("--scan-baud"), QStringLiteral("all"), QStringLiteral("--scan-timeout"),
             QStringLiteral("200"), QStringLiteral("--format"), QStringLiteral("json")});
        QCOMPARE(json.exitCode, 0);
        // In JSON the summary is absent from standard output: one object per find, one find here.
        const QList<QByteArray> objects = json.out.trimmed().split('\n');
        QCOMPARE(objects.size(), 1);
        const QJsonObject o = QJsonDocument::fromJson(objects[0]).object();
        QCOMPARE(o.value(QStringLiteral("address")).toInt(), 200);
        QCOMPARE(o.value(QStringLiteral("baud")).toInt(), 19200);
        QCOMPARE(o.value(QStringLiteral("framing")).toString(), QStringLiteral("8N1"));
        QCOMPARE(o.value(QStringLiteral("verdict")).toString(), QStringLiteral("OK"));
        // A Modbus RTU request: c8 is address 200, 03 reads holding registers, then register 0, a
        // count of 1, and the two CRC bytes.
        QCOMPARE(o.value(QStringLiteral("query")).toString(),
                 QStringLiteral("c8 03 00 00 00 01 95 93"));
        QCOMPARE(o.value(QStringLiteral("find")).toInt(), 1);
    }

    // At the settings file's rate nobody answers: exit 1 and the summary alone.
    void nothingAnswers()
    {
        Site site;
        QVERIFY(site.printers.start(simOptions()));
        // Without --scan-baud the scan uses the file's 9600 alone, so two addresses make two
        // tries. Address 17 exists but listens at 19200.
        const Outcome o = site.run({QStringLiteral("--scan-addresses"), QStringLiteral("16-17"),
                                    QStringLiteral("--scan-timeout"), QStringLiteral("50")});
        QCOMPARE(o.exitCode, 1);
        QCOMPARE(o.out, QByteArray("nothing answered in 2 tries\n"));
        // CSV: the header row alone.
        const Outcome csv = site.run({QStringLiteral("--scan-addresses"), QStringLiteral("16"),
                                      QStringLiteral("--scan-timeout"), QStringLiteral("50"),
                                      QStringLiteral("--format"), QStringLiteral("csv")});
        QCOMPARE(csv.exitCode, 1);
        // A row of data after the header would end in its own values, so the second check also
        // shows that there is none.
        QVERIFY2(csv.out.startsWith("Time,Port,Slave,") &&
                     csv.out.endsWith(",Find,Baud,Framing\r\n"),
                 csv.out.constData());
    }

    // Standard output into a file that stops growing (a full disk): exit 2, and why.
    void reportOnAFullDisk()
    {
        Site site;
        QVERIFY(site.printers.start(simOptions()));
        const QString out = site.path(QStringLiteral("found.txt"));
        const Outcome o = site.run({QStringLiteral("--scan-addresses"), QStringLiteral("17"),
                                    QStringLiteral("--scan-baud"), QStringLiteral("all"),
                                    QStringLiteral("--scan-timeout"), QStringLiteral("200"),
                                    QStringLiteral("--format"), QStringLiteral("json")},
                                   [&out](QProcess& p) {
                                       // With standard output in a file, Outcome::out stays empty
                                       // and the test reads the file itself.
                                       p.setStandardOutputFile(out);
                                       // Less than the find's line (over 300 bytes), more
                                       // than the port's lock file (under 200).
                                       limitFileSize(p, 256);
                                   });
        QVERIFY2(o.exitCode == 2, o.err.constData());
        QVERIFY2(o.err.contains("The report could not be written. File too large"),
                 o.err.constData());
        // The part of the line that fitted stays in the file, right up to the limit.
        QCOMPARE(readAll(out).size(), 256);
    }

    void portNotOpened()
    {
        Site site;
        // The printers are not started here, and --port names a path in the temporary folder where
        // nothing was made.
        const Outcome o =
            site.run({QStringLiteral("--port"), site.path(QStringLiteral("nothing"))});
        QCOMPARE(o.exitCode, 3);
        QVERIFY(o.out.isEmpty());
        // Worded for the command line: the port as the rest names it, --port rather than the
        // window's menu, and nothing from Qt.
        QVERIFY2(o.err.contains("COM113 Port Error") &&
                     o.err.contains("name another port with --port") && !o.err.contains("Com113") &&
                     !o.err.contains("menu") && !o.err.contains("not open"),
                 o.err.constData());
    }
};

QTEST_MAIN(tst_Scan)
#include "tst_Scan.moc"
