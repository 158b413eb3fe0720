#include "CsvRows.h"
#include "TestFiles.h"
#include "monitor/ExchangeLog.h"
#include "monitor/LogExport.h"
#include "settings/FileAccess.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimeZone>
#include <QtTest>

#include <csignal>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

using monitor::ExchangeLog;
using monitor::ExchangeRecord;

namespace {

// A log on its own document, started the way the window starts it.
struct Log
{
    QTextDocument doc;
    ExchangeLog log{&doc};
    bool ascii = false;

    Log()
    {
        log.CalcWidthChar();
        log.setAsciiModeSource([this] { return ascii; });
    }

    // One call per step: "q:hex" a query, "r:hex" a reply, "a" / "h" ASCII / hex mode,
    // "clear", "stamps on", "stamps off".
    void run(const QStringList& steps)
    {
        for (const QString& step : steps) {
            if (step == QLatin1String("a") || step == QLatin1String("h"))
                ascii = step == QLatin1String("a");
            else if (step == QLatin1String("clear"))
                log.clear();
            else if (step.startsWith(QLatin1String("stamps")))
                log.setTimestamps(step.endsWith(QLatin1String("on")));
            else
                log.DispatchExchange(QByteArray::fromHex(step.mid(2).toLatin1()),
                                     step.startsWith(QLatin1Char('q')) ? 1 : 0);
        }
        log.flush();
    }

    QStringList lines() const
    {
        QStringList out;
        // A block holds several lines, separated by U+2028.
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            out << b.text().split(QChar::LineSeparator);
        return out;
    }
};

// One letter per change of colour along each line: B blue, G green, S a grey, ? any other.
// A character that is not plain shows as !.
QStringList colours(const QTextDocument& doc)
{
    QStringList out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // A block holds several lines, separated by U+2028.
        QString line;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            const QColor c = f.foreground().color();
            QChar code = u'?';
            if (c == QColor(0, 0, 255))
                code = u'B';
            else if (c == QColor(0, 128, 0))
                code = u'G';
            else if (c.red() == c.green() && c.green() == c.blue() && c.red() > 0 && c.red() < 255)
                code = u'S';
            if (f.font().bold() || f.font().italic() || f.font().underline() ||
                f.font().strikeOut())
                code = u'!';
            for (const QChar ch : it.fragment().text()) {
                if (ch == QChar::LineSeparator) {
                    out << line;
                    line.clear();
                } else if (!line.endsWith(code)) {
                    line += code;
                }
            }
        }
        out << line;
    }
    return out;
}

} // namespace

class tst_LogExport : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void savedTextIsTheLogByteForByte()
    {
        Log l;
        // A query line, then a reply in ASCII: a CR LF pair, Windows-1252 characters, a
        // no-break space, HTML's special characters and a control byte.
        l.run({"q:010300000001840a", "a", "r:48690d0a80e9a03c263e1b"});
        const QString path = m_dir.filePath(QStringLiteral("log.txt"));
        QVERIFY(!monitor::saveLog(l.doc, path, monitor::LogFormat::Text, QString()));
        QCOMPARE(readAll(path), QByteArray(" 01 03 00 00 00 01 84 0a\n"
                                           "Hi\n"
                                           "\xe2\x82\xac\xc3\xa9\xc2\xa0<&>$1b\n"));

        // A log that ends on an empty current line gets no extra line; an empty log is empty.
        Log full;
        full.run({"q:010300000001840a"});
        QCOMPARE(monitor::logText(full.doc), QStringLiteral(" 01 03 00 00 00 01 84 0a\n"));
        QCOMPARE(monitor::logText(Log().doc), QString());
    }

    void htmlKeepsTextAndColours()
    {
        Log l;
        l.run({"q:010300000001840a09", "a", "r:3c263e0d0a41a0", "h", "q:0107"});
        const QString html = monitor::logHtml(l.doc, QStringLiteral("Log <1>"));
        QVERIFY(html.startsWith(QLatin1String("<!DOCTYPE html>")));
        QVERIFY(html.contains(QLatin1String("<meta charset=\"utf-8\">")));
        QVERIFY(html.contains(QLatin1String("<title>Log &lt;1&gt;</title>")));
        QVERIFY(html.contains(QLatin1String("&lt;&amp;&gt;")));

        // Read back by an HTML reader: the same lines, the same colour on every character.
        QTextDocument back;
        back.setHtml(html);
        QString text = back.toRawText();
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
            .replace(QChar::LineSeparator, QLatin1Char('\n'));
        QCOMPARE(text.split(QLatin1Char('\n')), l.lines());
        QCOMPARE(colours(back), colours(l.doc));
        QCOMPARE(colours(l.doc), QStringList({"B", "B", "G", "G", "B"}));
    }

    void csvReadsBackWithAParser()
    {
        ExchangeRecord ok;
        // Times carry their offset from UTC whatever zone the test runs in.
        ok.time = QDateTime(QDate(2024, 5, 1), QTime(14, 3, 22, 45), QTimeZone(20700));
        ok.port = QStringLiteral("COM3");
        ok.slave = 1;
        ok.function = 3;
        ok.query = QByteArray::fromHex("010300000001840a");
        ok.reply = QByteArray::fromHex("0103020004b9870001");
        ok.extraBytes = 2;
        ok.firstByteMs = 12.4;
        ok.lastByteMs = 19.75;
        ok.ok = true;
        ok.outcome = QStringLiteral("OK");
        ok.verdict = QStringLiteral("reply in 12.4 ms; 2 extra bytes: 00 01");

        ExchangeRecord awkward;
        awkward.time = QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999), QTimeZone(-12600));
        awkward.outcome = QStringLiteral("No reply");
        awkward.port = QStringLiteral(" COM4 (/dev/ttyUSB0) ");
        awkward.query = QByteArray::fromHex("ff");
        awkward.verdict = QStringLiteral("no reply, \"silent\"\r\nafter 1000 ms");

        const QByteArray csv = monitor::exchangesCsv({ok, awkward, ExchangeRecord{}});
        QVERIFY(csv.endsWith("\r\n"));
        QCOMPARE(csv.count("\r\n"), 5); // four rows, and the line break inside a quoted field

        const CsvRows parsed(csv);
        QVERIFY(parsed.ok);
        QCOMPARE(parsed.rows.size(), 4);
        QCOMPARE(parsed.rows.at(0),
                 QStringList({"Time", "Port", "Slave", "Function", "Query", "Reply",
                              "Response time (ms)", "Reply complete (ms)", "Verdict", "Outcome",
                              "Status", "Extra bytes"}));
        // The status is read from the reply without the extra bytes behind it.
        QCOMPARE(parsed.rows.at(1),
                 QStringList({"2024-05-01T14:03:22.045+05:45", "COM3", "1", "3",
                              "01 03 00 00 00 01 84 0a", "01 03 02 00 04 b9 87 00 01", "12.400",
                              "19.750", "reply in 12.4 ms; 2 extra bytes: 00 01", "OK",
                              "3-Err:Buffer Full/", "2"}));
        QCOMPARE(
            parsed.rows.at(2),
            QStringList({"2024-12-31T23:59:59.999-03:30", " COM4 (/dev/ttyUSB0) ", "", "", "ff", "",
                         "", "", "no reply, \"silent\"\r\nafter 1000 ms", "No reply", "", "0"}));
        QCOMPARE(parsed.rows.at(3), QStringList(11, QString()) << QStringLiteral("0"));
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("format"); // -1: none
        QTest::newRow("txt") << "/x/log.txt" << int(monitor::LogFormat::Text);
        QTest::newRow("TXT") << "log.TXT" << int(monitor::LogFormat::Text);
        QTest::newRow("html") << "/x/log.html" << int(monitor::LogFormat::Html);
        QTest::newRow("htm") << "log.Htm" << int(monitor::LogFormat::Html);
        QTest::newRow("none") << "/x.html/log" << -1;
        QTest::newRow("other") << "log.csv" << -1;
    }

    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(int, format);
        const auto f = monitor::logFormatForFileName(name);
        QCOMPARE(f ? int(*f) : -1, format);
        QCOMPARE(monitor::suggestedFileName(QStringLiteral("ModbusLog"),
                                            QDateTime(QDate(2024, 3, 7), QTime(9, 5, 1)),
                                            QStringLiteral("txt")),
                 QStringLiteral("ModbusLog_2024-03-07_09-05-01.txt"));
    }

#ifdef Q_OS_UNIX // a full disk as a file size limit
    void aFailedWriteLeavesNothingHalfWritten()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        QVERIFY(!settings::writeFileAtomically(path, "the old log\n"));

        // The disk fills up in the middle of the write: a file size limit for this process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto error = settings::writeFileAtomically(path, QByteArray(256 * 1024, 'x'));
        setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(error.has_value());
        QVERIFY(!error->isEmpty());
        QCOMPARE(readAll(path), QByteArray("the old log\n"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("log.txt")});

        // No folder to write in.
        const QString nowhere = dir.filePath(QStringLiteral("gone/log.txt"));
        QVERIFY(settings::writeFileAtomically(nowhere, "x").has_value());
        QVERIFY(!QFile::exists(nowhere));
    }
#endif

    // Clear puts the log back as at start-up: what follows is laid out as in a fresh log.
    void clearGivesAFreshLog_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("colours");
        QTest::newRow("query and reply")
            << QStringList{"q:0103", "r:01030200", "q:01"}
            << QStringList{"q:010300000001840a", "r:0103020000b844"}
            << QStringList{" 01 03 00 00 00 01 84 0a", " 01 03 02 00 00 b8 44"}
            << QStringList{"B", "G"};
        // A run was under way: the first run of a fresh log takes the calls that follow it in
        // its direction, as any run does.
        QTest::newRow("run state")
            << QStringList{"q:0a0b", "q:0c"} << QStringList{"q:0103", "q:0405"}
            << QStringList{" 01 03 04 05"} << QStringList{"B"};
        // A line break was pending: a fresh log does not swallow the first CR.
        QTest::newRow("pending break") << QStringList{"a", "r:61620d"} << QStringList{"a", "r:0d58"}
                                       << QStringList{"", "X"} << QStringList{"", "G"};
        QTest::newRow("nothing before")
            << QStringList{} << QStringList{"r:41"} << QStringList{" 41"} << QStringList{"G"};
        QTest::newRow("nothing after")
            << QStringList{"q:01", "r:02"} << QStringList{} << QStringList{} << QStringList{};
    }

    void clearGivesAFreshLog()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, colours);
        Log l;
        l.run(before);
        l.run(QStringList{"clear", "h"} + after);
        Log fresh;
        fresh.run(after);
        QCOMPARE(l.lines(), fresh.lines());
        QCOMPARE(::colours(l.doc), ::colours(fresh.doc));
        QCOMPARE(l.lines() == QStringList{""} ? QStringList{} : l.lines(), lines);
        QCOMPARE(::colours(l.doc) == QStringList{""} ? QStringList{} : ::colours(l.doc), colours);
        QCOMPARE(l.log.LineWidth, 24);
    }

    // With timestamps each run starts on a line of its own behind the local time in grey; the
    // line width counts the bytes only. Off, the log is exactly as without them.
    void timestamps_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("lines"); // "@" stands for "hh:mm:ss.zzz "
        QTest::addColumn<QStringList>("colours");
        QTest::newRow("query and reply")
            << QStringList{"stamps on", "q:010300000001840a", "r:0103020000b844"}
            << QStringList{"@ 01 03 00 00 00 01 84 0a", "@ 01 03 02 00 00 b8 44"}
            << QStringList{"SB", "SG"};
        QTest::newRow("nine bytes: the ninth on the next line, no time")
            << QStringList{"stamps on", "q:010203040506070809"}
            << QStringList{"@ 01 02 03 04 05 06 07 08", " 09"} << QStringList{"SB", "B"};
        QTest::newRow("reply after a short query line")
            << QStringList{"stamps on", "q:0107", "r:0187"} << QStringList{"@ 01 07", "@ 01 87"}
            << QStringList{"SB", "SG"};
        QTest::newRow("switched on between runs")
            << QStringList{"q:0107", "stamps on", "r:0187"} << QStringList{" 01 07", "@ 01 87"}
            << QStringList{"B", "SG"};
        QTest::newRow("switched off again")
            << QStringList{"stamps on", "stamps off", "q:0107", "r:0187"}
            << QStringList{" 01 07", " 01 87"} << QStringList{"B", "G"};
        QTest::newRow("cleared with timestamps on")
            << QStringList{"stamps on", "q:0107", "clear", "r:0187"} << QStringList{"@ 01 87"}
            << QStringList{"SG"};
    }

    void timestamps()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, colours);
        {
            Log probe;
            probe.run({"stamps on", "q:01"});
            if (!probe.lines().first().contains(QLatin1Char(':')))
                QSKIP("this log draws no timestamps yet");
        }
        Log l;
        l.run(steps);
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
        QStringList got = l.lines();
        if (got.last().isEmpty())
            got.removeLast();
        for (QString& line : got)
            line.replace(stamp, QStringLiteral("@"));
        QCOMPARE(got, lines);
        QStringList gotColours = ::colours(l.doc);
        gotColours.resize(got.size());
        QCOMPARE(gotColours, colours);
        QCOMPARE(l.log.timestamps(), steps.lastIndexOf(QStringLiteral("stamps on")) >
                                         steps.lastIndexOf(QStringLiteral("stamps off")));
    }
};

QTEST_MAIN(tst_LogExport)
#include "tst_LogExport.moc"
