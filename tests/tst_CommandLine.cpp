/*
 * Checks how the program reads its command line and what a run then does with it. The table-driven
 * slots call cli::parseCommandLine() in this process and compare the fields of the CommandLine it
 * returns; a refusal there is exit code 2 with the fault in the first line of err. Two slots start
 * the built program instead, for its real streams, exit codes and linked libraries. The last two
 * skip the parser, hand a port override or settings path straight to a TForm1, and read the
 * settings file back. Slots that change APPDATA or the current folder restore it before their
 * first check.
 */
#include "app/CommandLine.h"
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "PtyPeer.h"
#include "WindowFixture.h"

#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs a slot named X once per row of X_data(). A row's values must follow the addColumn()
// calls in order and in exact type, so a new column means a new value in every row of that table
// and a QFETCH in the slot.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parses_data()
    {
        // A row with exit code -1 leaves message empty, since parses() looks at the texts only for
        // codes 0 and 2. For code 2 the message is a fragment of the first error line, for code 0
        // a fragment of the output.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode"); // -1: the program goes on
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("fresh");
        QTest::addColumn<QString>("message"); // in the output or the error's first line

        QTest::newRow("nothing") << QStringList{} << -1 << "" << false << "";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "" << false
                                   << "Sorventa Modbus Over Serial) 1.4.0.0";
        QTest::newRow("-v") << QStringList{"-v"} << 0 << "" << false << "1.4.0.0";
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "" << false
                                << "--port <COMn|DEVICE|URL>";
        QTest::newRow("COM number") << QStringList{"--port", "COM3"} << -1 << "COM3" << false << "";
        // The number is normalised as well as accepted: com255 comes back as COM255, so later code
        // meets one spelling. 255 is also the highest number taken; COM0 and COM256 below are the
        // values just outside the range.
        QTest::newRow("any case") << QStringList{"--port=com255"} << -1 << "COM255" << false << "";
        QTest::newRow("device") << QStringList{"--port", "/dev/ttyUSB0"} << -1 << "/dev/ttyUSB0"
                                << false << "";
        // A network port stays a URL, never a file path beside the current folder.
        QTest::newRow("tcp URL") << QStringList{"--port", "tcp://127.0.0.1:4001"} << -1
                                 << "tcp://127.0.0.1:4001" << false << "";
        QTest::newRow("rfc2217 URL") << QStringList{"--port=rfc2217://[::1]:2217"} << -1
                                     << "rfc2217://[::1]:2217" << false << "";
        // A tcp URL needs its port number. The refusal repeats the URL as typed, which is the part
        // this row looks for; the reason after the colon is left open.
        QTest::newRow("URL without port") << QStringList{"--port", "tcp://printer"} << 2 << ""
                                          << false << "--port tcp://printer: ";
        QTest::newRow("fresh") << QStringList{"--fresh"} << -1 << "" << true << "";
        // Options meant for Qt must pass through without being reported as unknown. The word
        // offscreen is the harder case: it stands alone as the value of -platform and must not be
        // refused as an unexpected argument, the way extra is below.
        QTest::newRow("Qt's own options")
            << QStringList{"-platform", "offscreen", "-style=fusion"} << -1 << "" << false << "";
        QTest::newRow("COM0") << QStringList{"--port", "COM0"} << 2 << "" << false
                              << "--port wants COM1 to COM255";
        QTest::newRow("COM256") << QStringList{"--port", "COM256"} << 2 << "" << false
                                << "--port wants COM1 to COM255";
        // A device has to be given as a path. A bare ttyUSB0 is neither COMn, nor a path, nor a
        // URL, and is refused rather than completed to /dev/ttyUSB0.
        QTest::newRow("bare name")
            << QStringList{"--port", "ttyUSB0"} << 2 << "" << false << "not 'ttyUSB0'";
        QTest::newRow("no value") << QStringList{"--port"} << 2 << "" << false
                                  << "Missing value after '--port'";
        QTest::newRow("twice") << QStringList{"--port", "COM1", "--port", "COM2"} << 2 << ""
                               << false << "more than once";
        QTest::newRow("unknown option")
            << QStringList{"--baud", "9600"} << 2 << "" << false << "Unknown option 'baud'";
        QTest::newRow("argument") << QStringList{"extra"} << 2 << "" << false
                                  << "Unexpected argument 'extra'";
        // These two rows lean on the machine: /tmp must exist as a folder and /nonexistent must
        // not. The settings file itself may be missing, but the folder it is to go into may not.
        QTest::newRow("settings is a folder")
            << QStringList{"--settings", "/tmp"} << 2 << "" << false << "is a folder";
        QTest::newRow("settings folder missing") << QStringList{"--settings", "/nonexistent/x.ini"}
                                                 << 2 << "" << false << "does not exist";
    }

    void parses()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, port);
        QFETCH(bool, fresh);
        QFETCH(QString, message);
        // The first element is the program's own path, as in argv, and is not read as an argument.
        // It carries a folder here, while the error line checked below starts with the bare
        // program name.
        const cli::CommandLine c = cli::parseCommandLine(
            QStringList{QStringLiteral("/usr/bin/modbus-over-serial")} + args);
        // Folds two fields into one column: exitCode is compared only where exit is set. With
        // --port COM3 exit stays false and the result is -1; with --port COM0 it is true and the
        // result is 2.
        QCOMPARE(c.exit ? c.exitCode : -1, exitCode);
        QCOMPARE(c.port, port);
        QCOMPARE(c.fresh, fresh);
        // The two texts exclude each other: a refusal leaves out empty and an answer leaves err
        // empty, so a script that reads standard output never takes an error for the help or the
        // version.
        if (exitCode == 2) {
            // One line that names the program and the fault, then the usage.
            const QStringList lines = c.err.split(QLatin1Char('\n'));
            QVERIFY(lines.first().startsWith(QStringLiteral("modbus-over-serial: ")));
            QVERIFY2(lines.first().contains(message), qPrintable(lines.first()));
            QVERIFY(lines.value(1).startsWith(QStringLiteral("Usage: modbus-over-serial")));
            QVERIFY(c.out.isEmpty());
        } else if (exitCode == 0) {
            QVERIFY2(c.out.contains(message), qPrintable(c.out));
            QVERIFY(c.err.isEmpty());
        }
    }

    // The help names the settings file this run would use, wherever APPDATA puts it.
    void helpNamesTheSettingsFileInUse()
    {
        QTemporaryDir dir;
        const QByteArray was = qgetenv("APPDATA");
        // Set before the parse, because the help text is built during it. The old value goes back
        // right after, ahead of the checks: a failing QVERIFY leaves the slot at once and would
        // carry the temporary folder into the slots that follow.
        qputenv("APPDATA", dir.path().toLocal8Bit());
        const cli::CommandLine c =
            cli::parseCommandLine({QStringLiteral("x"), QStringLiteral("--help")});
        qputenv("APPDATA", was);
        // The help is wrapped to the terminal's width: read it without its line breaks.
        const QString help =
            QString(c.out).remove(QRegularExpression(QStringLiteral("\\s*\n\\s*")));
        // The line breaks were removed together with the blanks around them, so a path cut in two
        // by the wrapping is whole again. Words that were parted only by a break now run together,
        // which does not matter for a search for this path.
        const QString inUse =
            QDir::toNativeSeparators(dir.filePath(QStringLiteral("Sorventa/ModbusSerial.ini")));
        QVERIFY2(help.contains(inUse), qPrintable(c.out));
        QVERIFY2(!help.contains(QStringLiteral("~/.config")), qPrintable(c.out));
    }

    // The runs without a window: which mode, with what; and the options that do not go
    // together.
    void headlessModes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: parsed
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("runFile");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("stopOnFailure");

        // The enumerators are held as int because the columns are declared int, and a failed
        // comparison then prints plain numbers.
        const int window = int(cli::Mode::Window), checklist = int(cli::Mode::Checklist);
        const int text = int(headless::OutputFormat::Text), csv = int(headless::OutputFormat::Csv),
                  json = int(headless::OutputFormat::Json);
        QTest::newRow("window") << QStringList{} << "" << window << "" << QStringList{} << text
                                << false;
        QTest::newRow("run") << QStringList{"--run", "checks.txt"} << "" << checklist
                             << "checks.txt" << QStringList{} << text << false;
        // Mixes both spellings, --send STEP and --send=STEP, with another option between them. The
        // steps must come out in the order typed, B before A, because that is the order of the
        // checklist they form. The port itself is not compared in this table.
        QTest::newRow("send, in order")
            << QStringList{"--send", "B status03", "--port", "COM2", "--send=A crlf"} << ""
            << checklist << "" << QStringList{"B status03", "A crlf"} << text << false;
        QTest::newRow("csv, stop on failure")
            << QStringList{"--run", "c", "--format", "csv", "--stop-on-failure"} << "" << checklist
            << "c" << QStringList{} << csv << true;
        QTest::newRow("json") << QStringList{"--format=json", "--send", "A status03"} << ""
                              << checklist << "" << QStringList{"A status03"} << json << false;
        // In a row with an error text the columns after it are fillers: headlessModes() returns
        // once the error is checked. They still have to be there, as a row must fill each column.
        QTest::newRow("unknown format") << QStringList{"--send", "A status03", "--format", "xml"}
                                        << "--format wants text, csv, json or pcap, not 'xml'."
                                        << window << "" << QStringList{} << text << false;
        QTest::newRow("run and send") << QStringList{"--run", "c", "--send", "A status03"}
                                      << "--run and --send cannot be combined" << window << ""
                                      << QStringList{} << text << false;
        QTest::newRow("run twice")
            << QStringList{"--run", "a", "--run", "b"} << "--run is given more than once." << window
            << "" << QStringList{} << text << false;
        QTest::newRow("format without a run")
            << QStringList{"--format", "csv"}
            << "--format goes with --run, --send, --listen and --scan only." << window << ""
            << QStringList{} << text << false;
        QTest::newRow("stop without a run") << QStringList{"--stop-on-failure"}
                                            << "--stop-on-failure goes with --run and --send only."
                                            << window << "" << QStringList{} << text << false;
        QTest::newRow("fresh with a run")
            << QStringList{"--run", "c", "--fresh"} << "--fresh goes with the window only."
            << window << "" << QStringList{} << text << false;
        QTest::newRow("output folder missing")
            << QStringList{"--run", "c", "--output", "/nonexistent/r.csv"} << "does not exist"
            << window << "" << QStringList{} << text << false;
        QTest::newRow("output is a folder")
            << QStringList{"--run", "c", "--output", "/tmp"} << "is a folder" << window << ""
            << QStringList{} << text << false;
        // A capture is binary: it goes to a file, and a scan makes none.
        const int pcap = int(headless::OutputFormat::Pcap);
        // The output folder is checked while parsing, as the missing-folder row above shows, so
        // this row needs a /tmp that exists. The run file c is not looked for at this stage.
        QTest::newRow("capture of a run")
            << QStringList{"--run", "c", "--format", "pcap", "--output", "/tmp/run.pcap"} << ""
            << checklist << "c" << QStringList{} << pcap << false;
        QTest::newRow("capture without a file")
            << QStringList{"--send", "A status03", "--format", "pcap"}
            << "--format pcap needs --output FILE" << window << "" << QStringList{} << text
            << false;
        QTest::newRow("capture of a listen without a file")
            << QStringList{"--listen", "--format=pcap"} << "--format pcap needs --output FILE"
            << window << "" << QStringList{} << text << false;
        // This line lacks --output too, so the row also settles which refusal comes first: the
        // user hears that a scan makes no capture, not that a file name is missing, which would
        // send them the wrong way.
        QTest::newRow("capture of a scan")
            << QStringList{"--scan", "--format", "pcap"}
            << "--format pcap goes with --run, --send and --listen only." << window << ""
            << QStringList{} << text << false;
    }

    void headlessModes()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        QFETCH(int, mode);
        QFETCH(QString, runFile);
        QFETCH(QStringList, steps);
        QFETCH(int, format);
        QFETCH(bool, stopOnFailure);
        const cli::CommandLine c = cli::parseCommandLine(
            QStringList{QStringLiteral("/usr/bin/modbus-over-serial")} + args);
        if (!error.isEmpty()) {
            QCOMPARE(c.exitCode, 2);
            // Only the first line is searched, so a match in the usage text that follows cannot
            // pass for the right fault. The search is for a part of the line because the program's
            // name stands in front of the message.
            const QString first = c.err.section(QLatin1Char('\n'), 0, 0);
            QVERIFY2(first.contains(error), qPrintable(first));
            return;
        }
        QVERIFY2(!c.exit, qPrintable(c.err));
        QCOMPARE(int(c.mode), mode);
        QCOMPARE(c.runFile, runFile);
        QCOMPARE(c.sendSteps, steps);
        QCOMPARE(int(c.format), format);
        QCOMPARE(c.stopOnFailure, stopOnFailure);
    }

    // --listen: its own options, and what does not go with it.
    void listenMode_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: parsed
        QTest::addColumn<int>("format");
        QTest::addColumn<qint64>("durationMs"); // -1: none

        // The duration column is a qint64, hence the qint64(...) around each value in the rows: a
        // plain int literal would not match the column's type and Qt Test would stop on it.
        const int text = int(headless::OutputFormat::Text),
                  json = int(headless::OutputFormat::Json);
        QTest::newRow("listen") << QStringList{"--listen"} << "" << text << qint64(-1);
        // Seconds on the command line become whole milliseconds in the result: 2.5 gives 2500. The
        // next row takes the smallest value allowed, 0.001, which must give 1 and not be cut to 0.
        QTest::newRow("with everything")
            << QStringList{"--listen",   "--port", "COM3",     "--format",       "json",
                           "--duration", "2.5",    "--output", "/tmp/heard.json"}
            << "" << json << qint64(2500);
        QTest::newRow("a millisecond")
            << QStringList{"--listen", "--duration=0.001"} << "" << text << qint64(1);
        QTest::newRow("duration alone")
            << QStringList{"--duration", "5"} << "--duration goes with --listen only." << text
            << qint64(-1);
        QTest::newRow("with a run")
            << QStringList{"--listen", "--run", "c"}
            << "--listen cannot be combined with --run and --send." << text << qint64(-1);
        QTest::newRow("stop on failure")
            << QStringList{"--listen", "--stop-on-failure"}
            << "--stop-on-failure goes with --run and --send only." << text << qint64(-1);
        // Each value fails in its own way: 0 lies below the minimum, ten is no number, 1e9 is a
        // number but above the maximum, and nan compares with neither limit. -1 must be taken as
        // the value of --duration, not as an option of its own, so that the message can quote it.
        for (const char* bad : {"0", "-1", "ten", "1e9", "nan"})
            QTest::addRow("duration %s", bad)
                << QStringList{"--listen", "--duration", bad}
                << QStringLiteral("--duration wants a number of seconds from 0.001 to 2147483, "
                                  "not '%1'.")
                       .arg(QLatin1String(bad))
                << text << qint64(-1);
    }

    void listenMode()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        QFETCH(int, format);
        QFETCH(qint64, durationMs);
        const cli::CommandLine c = cli::parseCommandLine(
            QStringList{QStringLiteral("/usr/bin/modbus-over-serial")} + args);
        if (!error.isEmpty()) {
            QCOMPARE(c.exitCode, 2);
            const QString first = c.err.section(QLatin1Char('\n'), 0, 0);
            QVERIFY2(first.contains(error), qPrintable(first));
            return;
        }
        QVERIFY2(!c.exit, qPrintable(c.err));
        QCOMPARE(c.mode, cli::Mode::Listen);
        QCOMPARE(int(c.format), format);
        // An absent duration maps to -1, which no accepted value can be. A parser that filled in 0
        // for a missing --duration would therefore fail the first row.
        QCOMPARE(c.durationMs.value_or(-1), durationMs);
    }

    // --scan and its options: what a scan is asked to do, and the values it refuses.
    void scanOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: parsed
        QTest::addColumn<QString>("scan");  // "first-last rates parities request timeout"

        // The closing 0 means that --scan-timeout was not given. It cannot be confused with a
        // value from the user, as the option accepts 10 to 60000 only.
        QTest::newRow("defaults") << QStringList{"--scan"} << ""
                                  << "1-247 current current 03 0";
        QTest::newRow("everything") << QStringList{"--scan",         "--scan-addresses=15-20",
                                                   "--scan-baud",    "all",
                                                   "--scan-parity",  "all",
                                                   "--scan-request", "status07",
                                                   "--scan-timeout", "80",
                                                   "--format",       "csv"}
                                    << ""
                                    << "15-20 all all 07 80";
        // A single address is a range of one: 17 sets both the first and the last address to 17.
        QTest::newRow("one address") << QStringList{"--scan", "--scan-addresses", "17"} << ""
                                     << "17-17 current current 03 0";
        const QString range = QStringLiteral("--scan-addresses wants FROM-TO");
        // The cases around the range 1 to 247: a start below it, a start after the end, an end
        // above it, letters, a missing end, and an empty value. The empty one must be refused too
        // and not fall back to the default range.
        for (const char* bad : {"0-5", "20-10", "1-248", "a-b", "1-", ""})
            QTest::newRow(qPrintable(QStringLiteral("addresses '%1'").arg(QLatin1String(bad))))
                << QStringList{"--scan", "--scan-addresses", QLatin1String(bad)} << range << "";
        QTest::newRow("baud") << QStringList{"--scan", "--scan-baud", "some"}
                              << "--scan-baud wants current or all, not 'some'."
                              << "";
        QTest::newRow("parity") << QStringList{"--scan", "--scan-parity", "E"}
                                << "--scan-parity wants current or all, not 'E'."
                                << "";
        QTest::newRow("request") << QStringList{"--scan", "--scan-request", "status10"}
                                 << "--scan-request wants status03 or status07"
                                 << "";
        QTest::newRow("time-out") << QStringList{"--scan", "--scan-timeout", "5"}
                                  << "--scan-timeout wants a number of ms from 10 to 60000"
                                  << "";
        QTest::newRow("twice") << QStringList{"--scan", "--scan-baud", "all", "--scan-baud", "all"}
                               << "--scan-baud is given more than once."
                               << "";
        QTest::newRow("without --scan")
            << QStringList{"--scan-addresses", "1-5"} << "--scan-addresses goes with --scan only."
            << "";
        QTest::newRow("with --run") << QStringList{"--scan", "--run", "c"}
                                    << "--scan cannot be combined with --run and --send."
                                    << "";
        // /tmp/x would be a usable output file, so what is refused is the option beside --scan and
        // not its value.
        QTest::newRow("with --output") << QStringList{"--scan", "--output", "/tmp/x"}
                                       << "--output goes with --run, --send and --listen only."
                                       << "";
    }

    void scanOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        QFETCH(QString, scan);
        const cli::CommandLine c = cli::parseCommandLine(
            QStringList{QStringLiteral("/usr/bin/modbus-over-serial")} + args);
        if (!error.isEmpty()) {
            QCOMPARE(c.exitCode, 2);
            const QString first = c.err.section(QLatin1Char('\n'), 0, 0);
            QVERIFY2(first.contains(error), qPrintable(first));
            return;
        }
        QVERIFY2(!c.exit, qPrintable(c.err));
        QCOMPARE(int(c.mode), int(cli::Mode::Scan));
        const auto currentOrAll = [](bool all) {
            return all ? QStringLiteral("all") : QStringLiteral("current");
        };
        // Seven fields of the result are compared as one text. The numbers fill %1, %2 and %6, and
        // the call with three strings fills %3 to %5 at once. For the row "everything" that makes
        // 15-20, all, all, 07 and 80. One wrong field thus shows up beside the others in the
        // failure message.
        QCOMPARE(QStringLiteral("%1-%2 %3 %4 %5 %6")
                     .arg(c.scanFirst)
                     .arg(c.scanLast)
                     .arg(currentOrAll(c.scanAllRates), currentOrAll(c.scanAllParities),
                          c.scanStatus07 ? QStringLiteral("07") : QStringLiteral("03"))
                     .arg(c.scanTimeoutMs),
                 scan);
    }

    void outputPathIsMadeAbsolute()
    {
        QTemporaryDir dir;
        const QString before = QDir::currentPath();
        // The current folder is changed just for the parse and put back before the checks. A
        // result that was still relative would then differ from the expected path, so the parser
        // itself has to resolve r.json, at the time it runs.
        QDir::setCurrent(dir.path());
        const cli::CommandLine c = cli::parseCommandLine(
            {QStringLiteral("x"), QStringLiteral("--send"), QStringLiteral("A crlf"),
             QStringLiteral("--output"), QStringLiteral("r.json")});
        QDir::setCurrent(before);
        QVERIFY(!c.exit);
        QCOMPARE(c.output, QDir(dir.path()).absoluteFilePath(QStringLiteral("r.json")));
    }

    void helpListsExitCodes()
    {
        const cli::CommandLine c =
            cli::parseCommandLine({QStringLiteral("x"), QStringLiteral("--help")});
        // The texts are kept short because the help is wrapped to the terminal's width and a
        // longer phrase could be split by a line break. The text doubles as the failure message
        // and so names the entry that is gone from the help.
        for (const char* text :
             {"--run <FILE>", "--send <STEP>", "--format <text|csv|json|pcap>", "--output <FILE>",
              "-o mbrtu.udp.port:5020", "--stop-on-failure", "Exit codes", "130, 143", "--listen",
              "--duration <S>", "Exit codes of --listen", "the port was lost while listening",
              "--scan [--scan-addresses FROM-TO]", "--scan-baud <current|all>",
              "--scan-parity <current|all>", "Exit codes of --scan:", "nothing answered"})
            QVERIFY2(c.out.contains(QLatin1String(text)), text);
    }

    void settingsPathIsMadeAbsolute()
    {
        QTemporaryDir dir;
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir.path());
        // The settings path follows the same rule as the output path: it is fixed against the
        // folder the program was started in, so a later change of folder cannot move the file.
        const cli::CommandLine c = cli::parseCommandLine(
            {QStringLiteral("x"), QStringLiteral("--settings"), QStringLiteral("mine.ini")});
        QDir::setCurrent(before);
        QVERIFY(!c.exit);
        QCOMPARE(c.settings, QDir(dir.path()).absoluteFilePath(QStringLiteral("mine.ini")));
    }

    // The installed program, without any display.
    void programAnswersWithoutDisplay()
    {
        // Starts from the system's environment, so that the program still finds its libraries, and
        // takes out the variables that lead to a display or choose a Qt platform.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(MOS_PROGRAM), {QStringLiteral("--version")});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        // Compared whole and not by a fragment: a stray line on standard output would break
        // scripts that read the version.
        QCOMPARE(p.readAllStandardOutput(),
                 QByteArray("modbus-over-serial (Sorventa Modbus Over Serial) 1.4.0.0\n"));

        // The same QProcess is started again and keeps the environment without a display, so the
        // refusal of a bad argument is shown to need none either.
        p.start(QStringLiteral(MOS_PROGRAM), {QStringLiteral("--port"), QStringLiteral("COM0")});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 2);
        const QByteArray err = p.readAllStandardError();
        QVERIFY(err.startsWith("modbus-over-serial: --port wants"));
        QVERIFY(err.contains("\nUsage: "));
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    // The program the user starts loads neither Qt Gui nor Qt Widgets: a one-shot run starts
    // as fast as a Qt Core program, with no display. The window is a program of its own,
    // which it becomes; where that program is missing, it says so.
    void programWithoutTheWindowsLibraries()
    {
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"),
                      {QStringLiteral("-d"), QStringLiteral(MOS_PROGRAM)});
        // waitForFinished() also returns false when readelf could not be started at all. QSKIP
        // leaves the slot, so without readelf the second half is not run either.
        if (!readelf.waitForFinished(30000) || readelf.exitCode() != 0)
            QSKIP("readelf is not available");
        const QByteArray needed = readelf.readAllStandardOutput();
        // Qt Core is looked for first as a control: if readelf printed something else or nothing,
        // the two absences checked next would hold without meaning anything.
        QVERIFY2(needed.contains("libQt6Core"), needed.constData());
        QVERIFY2(!needed.contains("libQt6Gui") && !needed.contains("libQt6Widgets"),
                 needed.constData());

        // With the window's program installed, the lone copy could find and start it, and there
        // would be no error to check. The library check above has already been made by then.
        if (QFileInfo::exists(QStringLiteral(MOS_WINDOW_DIR "/modbus-over-serial-window")))
            QSKIP("the window's program is installed on this machine");
        QTemporaryDir dir;
        const QString alone = dir.filePath(QStringLiteral("modbus-over-serial"));
        // The copy goes into an empty folder, so no window program lies beside it. The platform
        // argument below keeps a window that did come up off the screen.
        QVERIFY(QFile::copy(QStringLiteral(MOS_PROGRAM), alone));
        QProcess p;
        p.start(alone, {QStringLiteral("-platform"), QStringLiteral("offscreen")});
        QVERIFY(p.waitForFinished(30000));
        const QByteArray err = p.readAllStandardError();
        // 1 marks a failure to start and differs from the 2 of a refused command line: the
        // arguments themselves were accepted.
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.startsWith("modbus-over-serial: the window cannot be started: ") &&
                     err.contains("modbus-over-serial-window"),
                 err.constData());
    }

    // --port COMn: this run opens that port; the file keeps its own until the operator
    // picks a port in the menu.
    void portNumberForThisRunOnly()
    {
        WindowFixture f;
        f.writeIni("[SERIAL]\nCom=1\nBaud=19200\n");
        // Of the two devices listed, /dev/ttyS0 is COM1, the file's port, and /dev/ttyS2 is COM3,
        // the one this run asks for. Both exist, so opening COM3 shows that the override wins over
        // the file and is not a fallback.
        TForm1Services s = f.services({"/dev/ttyS0", "/dev/ttyS2"}, true);
        s.portOverride = QStringLiteral("COM3");
        TForm1 w(s);
        QVERIFY(w.PortOpen);
        QCOMPARE(w.PortNumber(), quint8(3));
        QCOMPARE(w.ComPort1()->ComNumber(), 3);
        QVERIFY(f.messages.isEmpty());
        // The start-up save normalised the file but kept its port.
        QVERIFY(f.ini().contains("Com=1\n"));
        // The file was written without BYTEORDER, so finding it proves that the start-up save took
        // place. Without this check the line Com=1 could simply be the untouched original.
        QVERIFY(f.ini().contains("BYTEORDER=0"));
        // Changing the rate forces another save while the override is in force. The new rate must
        // reach the file and the port number must not.
        w.ui()->BaudItem->actions().at(7)->trigger();
        QVERIFY(f.ini().contains("Com=1\n"));
        QVERIFY(f.ini().contains("Baud=115200"));

        // The operator's own choice is saved.
        w.ui()->Comitem->actions().at(1)->trigger();
        // The second entry is COM3, the port already in use, so the number does not change. What
        // changes is its standing: chosen in the menu, it now replaces Com=1 in the file.
        QCOMPARE(w.PortNumber(), quint8(3));
        QVERIFY(f.ini().contains("Com=3\n"));
    }

    // --port DEVICE and --settings FILE: a pseudo-terminal the system does not list, and a
    // settings file outside the default folder, created at the start.
    void devicePathAndOwnSettingsFile()
    {
        // Declared ahead of the window and so destroyed after it: the pseudo-terminal and the
        // settings folder are still there while the window shuts down.
        PtyPeer peer;
        WindowFixture f;
        QTemporaryDir dir;
        const QString ini = dir.path() + QStringLiteral("/bench.ini");

        TForm1Services s = f.services({"/dev/ttyUSB0"});
        s.portOverride = peer.path();
        s.settingsPath = ini;
        TForm1 w(s);
        QVERIFY2(w.PortOpen, qPrintable(f.messages.join(QLatin1Char('|'))));
        QCOMPARE(w.ComPort1()->devicePath(), peer.path());
        // A device path outside the system's list gets a COM number for the run, here 113, so the
        // parts that work with numbers can handle it like a listed port.
        QCOMPARE(w.PortNumber(), quint8(113));
        // The menu offers it for this run.
        Q_EMIT w.ui()->Comitem->aboutToShow();
        // Read after aboutToShow was emitted by hand, since nobody opens the menu here. The
        // override is listed after the system's own port, with its path beside its number.
        QStringList items;
        for (QAction* a : w.ui()->Comitem->actions())
            items << a->text();
        QCOMPARE(items, (QStringList{"COM33  /dev/ttyUSB0", "COM113  " + peer.path()}));
        QVERIFY(items.last().endsWith(peer.path()));

        // The file named on the command line is the one written; the default one is not.
        QCOMPARE(w.SettingsPath, ini);
        const QByteArray written = readAll(ini);
        QVERIFY(written.contains("[SERIAL]"));
        // The file is new and had no port of its own. It records 0 and not 113, and gets no
        // [Ports] section, so the next start without --port knows nothing of this pseudo-terminal.
        QVERIFY(written.contains("Com=0\n"));
        QVERIFY(!written.contains("[Ports]"));
        QVERIFY(!QFile::exists(f.iniPath()));
    }
};

// The slots that build a TForm1 need a QApplication, which this macro creates in a test that uses
// Qt Widgets; a guiless main would not do.
QTEST_MAIN(tst_CommandLine)
#include "tst_CommandLine.moc"
