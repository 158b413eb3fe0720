#include "monitor/ExchangeLog.h"
#include "monitor/ExchangeLogView.h"

#include <QClipboard>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

using monitor::ExchangeLog;
using monitor::ExchangeLogView;

namespace {

// A log on its own document, started up the way the window does it (line width 24, hex mode).
struct Log
{
    QTextDocument doc;
    mutable ExchangeLog log{&doc};
    bool ascii = false;

    Log()
    {
        log.CalcWidthChar();
        log.setAsciiModeSource([this] { return ascii; });
    }
    void query(const char* hex) { log.DispatchExchange(QByteArray::fromHex(hex), 1); }
    void reply(const char* hex) { log.DispatchExchange(QByteArray::fromHex(hex), 0); }
    void reply(const QByteArray& bytes) { log.DispatchExchange(bytes, 0); }

    // Readers of the document bring it up to date first. Lines are separated by block ends
    // or by U+2028 inside a block. toPlainText() would turn both into '\n', and also the
    // no-break space A0h into a blank.
    QString text() const
    {
        log.flush();
        QString raw = doc.toRawText();
        raw.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
        return raw;
    }
    QStringList lines() const { return text().split(u'\n'); }

    // The number of the line a log position falls in.
    int lineNumberAt(int position) const { return int(text().left(position).count(u'\n')); }
    QString lineAt(int position) const { return lines().at(lineNumberAt(position)); }
    bool startsLine(int position) const
    {
        return position == 0 || text().at(position - 1) == u'\n';
    }

    // One letter per change of colour along each line: B blue, G green, T grey (the time),
    // ? any other colour, ! a character that is not plain. "B" is a line that is blue
    // throughout.
    QStringList colours() const
    {
        log.flush();
        QStringList out;
        QString line;
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat f = it.fragment().charFormat();
                const QColor c = f.foreground().color();
                QChar code = c == QColor(0, 0, 255)       ? u'B'
                             : c == QColor(0, 128, 0)     ? u'G'
                             : c == QColor(128, 128, 128) ? u'T'
                                                          : u'?';
                if (f.font().bold() || f.font().italic() || f.font().underline() ||
                    f.font().strikeOut())
                    code = u'!';
                for (const QChar ch : it.fragment().text()) {
                    if (ch == QChar::LineSeparator) {
                        out << std::exchange(line, QString());
                    } else if (!line.endsWith(code)) {
                        line += code;
                    }
                }
            }
            out << std::exchange(line, QString());
        }
        return out;
    }
};

const char* const frame8 = "010300000001840a";
const QString frame8Line = QStringLiteral(" 01 03 00 00 00 01 84 0a");

} // namespace

class tst_ExchangeLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void queryThenReply();
    void ninthByteWraps();
    void asciiBytes_data();
    void asciiBytes();
    void responseStartAfterQueryLine_data();
    void responseStartAfterQueryLine();
    void unansweredQueriesShareOneRun();
    void asciiModeIsReadForEveryByte();
    void analyserFollowsResponseRuns();
    void lineCapDropsOldestLines();
    void documentCatchesUpWhenTheLoopTurns();
    void lineTheOperatorEditedIsMeasuredAgain();
    void timestamps_data();
    void timestamps();
    void clearStartsAfresh_data();
    void clearStartsAfresh();
    void viewFollowsTheEnd_data();
    void viewFollowsTheEnd();
    void copyMeetsTheWholeLog();
    void heardFrames_data();
    void heardFrames();
    void heardReplyIsAnalysed();
    void strayByteHintInTheAnalysis_data();
    void strayByteHintInTheAnalysis();
    void strayByteHintOnTheBus();
    void hintNotesAreNotRepeated();
};

void tst_ExchangeLog::queryThenReply()
{
    Log l;
    l.query(frame8);
    QCOMPARE(l.lines(), QStringList({frame8Line, ""}));
    QCOMPARE(l.colours(), QStringList({"B", ""}));
    // The first call leaves LogMark at 0, so the reply begins a run whatever its direction.
    QCOMPARE(l.log.LogMark, 0);
    QVERIFY(!l.log.LineBreakPending);

    l.reply("0103020000b844");
    QCOMPARE(l.lines(), QStringList({frame8Line, " 01 03 02 00 00 b8 44"}));
    QCOMPARE(l.colours(), QStringList({"B", "G"}));
    QCOMPARE(l.log.LogMark, 25);
    QCOMPARE(l.log.LastDirection, quint8(0));
}

void tst_ExchangeLog::ninthByteWraps()
{
    Log l;
    l.query("010203040506070809");
    QCOMPARE(l.lines(), QStringList({" 01 02 03 04 05 06 07 08", " 09"}));
}

void tst_ExchangeLog::asciiBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");

    const auto hex = [](const char* s) { return QByteArray::fromHex(s); };

    QTest::newRow("text, CR LF, escape") << hex("4869 0d0a 1b") << QStringList{"Hi", "$1b"};
    QTest::newRow("CR CR: one break") << hex("41 0d0d") << QStringList{"A", ""};
    QTest::newRow("CR CR CR: two breaks") << hex("41 0d0d0d") << QStringList{"A", "", ""};
    QTest::newRow("CR CR LF: two breaks") << hex("41 0d0d0a") << QStringList{"A", "", ""};
    QTest::newRow("LF CR: one break") << hex("41 0a0d 42") << QStringList{"A", "B"};
    QTest::newRow("backspace looks like b") << hex("08 62") << QStringList{"bb"};
    QTest::newRow("tab and form feed") << hex("09 0c") << QStringList{"tf"};
    QTest::newRow("other controls") << hex("00 07 0b 0e 1f") << QStringList{"$00$07$0b$0e$1f"};
    QTest::newRow("7F and high Latin-1")
        << hex("7f a0 e9 ff") << QStringList{QStringLiteral("\u007f\u00a0\u00e9\u00ff")};
    QTest::newRow("80-9F as Windows-1252")
        << hex("80 81 85 8d 8f 90 92 9d 9f")
        << QStringList{QStringLiteral("\u20ac\u0081\u2026\u008d\u008f\u0090\u2019\u009d\u0178")};
    QTest::newRow("$ group split at the line end")
        << QByteArray(22, 'A') + hex("1b") << QStringList{QString(22, u'A') + "$1", "b"};
    // Ending a full line does not count as a break, so the CR still breaks: an empty line.
    QTest::newRow("CR after a full line")
        << QByteArray(24, 'A') + hex("0d") << QStringList{QString(24, u'A'), "", ""};
}

void tst_ExchangeLog::asciiBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);

    Log l;
    l.ascii = true;
    l.reply(bytes);
    QCOMPARE(l.lines(), lines);
    for (const QString& c : l.colours())
        QVERIFY(c.isEmpty() || c == "G");
}

void tst_ExchangeLog::responseStartAfterQueryLine_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("lines");

    const auto hex = [](const char* s) { return QByteArray::fromHex(s); };
    // The second call starts a run and feeds the short query line: the reply's leading
    // break directly follows that break and is swallowed.
    QTest::newRow("CR after feed") << hex("010203") << hex("0d41") << QStringList{" 01 02 03", "A"};
    QTest::newRow("LF after feed") << hex("010203") << hex("0a41") << QStringList{" 01 02 03", "A"};
    // A full query line is ended without a pending break, so the reply's CR is drawn.
    QTest::newRow("CR after full line")
        << hex(frame8) << hex("0d41") << QStringList{frame8Line, "", "A"};
}

void tst_ExchangeLog::responseStartAfterQueryLine()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, lines);

    Log l;
    l.log.DispatchExchange(query, 1);
    l.ascii = true;
    l.reply(reply);
    QCOMPARE(l.lines(), lines);
    QCOMPARE(l.colours().first(), QStringLiteral("B"));
    QCOMPARE(l.colours().last(), QStringLiteral("G"));
}

void tst_ExchangeLog::unansweredQueriesShareOneRun()
{
    Log l;
    l.query("010203");
    l.query("0405"); // the first run, begun at 0, goes on like any other
    QCOMPARE(l.log.LogMark, 0);
    l.query("06");
    QCOMPARE(l.lines(), QStringList({" 01 02 03 04 05 06"}));
    QCOMPARE(l.colours(), QStringList({"B"}));
    QCOMPARE(l.log.LogMark, 0);
}

void tst_ExchangeLog::asciiModeIsReadForEveryByte()
{
    Log l;
    l.query(frame8);
    l.reply("4869");
    l.ascii = true;
    l.reply("4869");
    QCOMPARE(l.lines(), QStringList({frame8Line, " 48 69Hi"}));
    QCOMPARE(l.colours(), QStringList({"B", "G"}));

    int reads = 0;
    l.log.setAsciiModeSource([&reads] { return ++reads % 2 == 0; });
    l.reply("41414141");
    QCOMPARE(l.lines(), QStringList({frame8Line, " 48 69Hi 41A 41A"}));
    QCOMPARE(reads, 4);
}

void tst_ExchangeLog::analyserFollowsResponseRuns()
{
    Log l;
    QSignalSpy appended(&l.log, &ExchangeLog::appended);
    QSignalSpy analysed(&l.log, &ExchangeLog::analysisChanged);

    l.query("0107");
    QCOMPARE(analysed.count(), 0);

    l.reply("0283");
    QCOMPARE(l.log.analyser().AnalyseText, QStringLiteral("Slave:2 - Command:3 Error:"));
    l.reply("063132"); // the same run: the analyser carries on
    QCOMPARE(l.log.analyser().AnalyseText,
             QStringLiteral("Slave:2 - Command:3 Error: Busy/Reject "));
    QCOMPARE(l.log.analyser().ReplyByteIndex, quint8(5));
    QCOMPARE(analysed.count(), 2);

    l.query("0107");
    QCOMPARE(l.log.analyser().ReplyByteIndex, quint8(5));

    // An empty chunk still begins the run and resets, but steps nothing: no label update.
    l.reply("");
    QCOMPARE(l.log.analyser().ReplyByteIndex, quint8(0));
    QCOMPARE(l.log.analyser().AnalyseText, QString());
    QCOMPARE(analysed.count(), 2);

    l.reply("01");
    QCOMPARE(l.log.analyser().AnalyseText, QStringLiteral("Slave:1"));
    QVERIFY(l.log.analyser().ReplyIsError);
    QCOMPARE(analysed.count(), 3);
    // Few calls: each went into the document at once. Nothing is pending, so a flush adds
    // nothing and says nothing.
    QCOMPARE(appended.count(), 6);
    l.log.flush();
    QCOMPARE(appended.count(), 6);
}

void tst_ExchangeLog::lineCapDropsOldestLines()
{
    const QByteArray line = QByteArray::fromHex("0001020304050607");
    const QString lineText = QStringLiteral(" 00 01 02 03 04 05 06 07");

    // A run whose start is dropped goes on as the same run.
    {
        Log l;
        l.log.setLineCap(10, 5);
        l.query(frame8);
        for (int i = 0; i < 21; ++i)
            l.reply(line);
        // 23 lines written (query, 21 replies, the empty current line): two batches dropped.
        QCOMPARE(l.log.LogMark, -1);
        QCOMPARE(l.lines().size(), 13);
        QCOMPARE(l.log.analyser().ReplyByteIndex, quint8(21 * 8));
        const QStringList lines = l.lines();
        QCOMPARE(lines.count(lineText), lines.size() - 1);
        QCOMPARE(lines.last(), QString());
        QCOMPARE(l.colours().count("G"), lines.size() - 1);

        l.query(frame8);
        l.log.flush();
        QCOMPARE(l.lineAt(l.log.LogMark), frame8Line);
        QVERIFY(l.startsLine(l.log.LogMark));
        QCOMPARE(l.colours().at(l.lineNumberAt(l.log.LogMark)), "B");
    }
    // A run whose start is kept: LogMark moves up with the text. The query's line is the
    // 15th and drops one batch of 5.
    {
        Log l;
        l.log.setLineCap(10, 5);
        for (int i = 0; i < 13; ++i)
            l.reply(line);
        l.query(frame8);
        QCOMPARE(l.log.LogMark, 13 * 25 - 5 * 25);
        l.log.flush();
        QCOMPARE(l.lines().size(), 10);
        QCOMPARE(l.log.lineCount(), 10);
        QVERIFY(l.startsLine(l.log.LogMark));
        QCOMPARE(l.lineAt(l.log.LogMark), frame8Line);
        const int runStart = l.lineNumberAt(l.log.LogMark);
        QCOMPARE(l.colours().at(runStart), "B");
        QCOMPARE(l.colours().at(runStart - 1), "G");
    }
    // The first run's LogMark of 0 survives trimming, and the run goes on.
    {
        Log l;
        l.log.setLineCap(10, 5);
        l.log.DispatchExchange(line.repeated(20) + QByteArray::fromHex("01"), 1);
        QCOMPARE(l.log.LogMark, 0);
        QCOMPARE(l.lines().size(), 11);
        l.query("02");
        QCOMPARE(l.log.LogMark, 0);
        QCOMPARE(l.lines().last(), QStringLiteral(" 01 02"));
        QCOMPARE(l.colours().last(), QStringLiteral("B"));
    }
}

void tst_ExchangeLog::documentCatchesUpWhenTheLoopTurns()
{
    Log l;
    Log reference; // read through text(), which inserts what is pending
    QSignalSpy appended(&l.log, &ExchangeLog::appended);
    const auto text = [&l] { return l.doc.toPlainText(); };

    // The first calls since the loop turned are in the document when they return.
    for (int i = 0; i < ExchangeLog::ImmediateCalls; ++i) {
        l.query("0102");
        reference.query("0102");
        QCOMPARE(text(), reference.text());
    }
    QCOMPARE(appended.count(), ExchangeLog::ImmediateCalls);

    // Calls beyond those are gathered until the loop turns; the state is already that of the
    // whole text.
    const QString before = reference.text();
    for (const char* chunk : {"0103", "020000b844"}) {
        l.reply(chunk);
        reference.reply(chunk);
    }
    QCOMPARE(text(), before);
    QCOMPARE(l.log.pendingLength(), reference.text().size() - before.size());
    QCOMPARE(l.log.LogMark, reference.log.LogMark);
    QCOMPARE(l.log.LastDirection, quint8(0));
    QCOMPARE(l.log.analyser().AnalyseText, QStringLiteral("Slave:1 - Command:3 Ack "));

    QTRY_COMPARE(text(), reference.text());
    QCOMPARE(l.log.pendingLength(), 0);
    QCOMPARE(appended.count(), ExchangeLog::ImmediateCalls + 1);
    QCOMPARE(l.colours(), reference.colours());

    // The loop has turned: the next call goes in at once again.
    l.query(frame8);
    QCOMPARE(l.log.pendingLength(), 0);
    QVERIFY(text().endsWith(frame8Line + "\n"));
}

void tst_ExchangeLog::lineTheOperatorEditedIsMeasuredAgain()
{
    Log l;
    l.query(frame8);
    l.reply("01");
    l.log.flush();
    // The operator types at the end of the reply's line, 20 characters.
    QTextCursor typing(&l.doc);
    typing.movePosition(QTextCursor::End);
    typing.insertText(QString(20, u'x'));
    // The line now holds 23 characters: the next byte's blank fills it.
    l.reply("02");
    QCOMPARE(l.lines(), QStringList({frame8Line, " 01" + QString(20, u'x') + " ", "02"}));
}

void tst_ExchangeLog::timestamps_data()
{
    QTest::addColumn<bool>("ascii");
    QTest::addColumn<QStringList>("calls"); // "q" or "r" and hex bytes
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("colours");

    const QString t0 = QStringLiteral("10:00:00.000 ");
    const QString t1 = QStringLiteral("10:00:00.001 ");
    const QString t2 = QStringLiteral("10:00:00.002 ");

    QTest::newRow("query and reply")
        << false << QStringList{"q010300000001840a", "r0103020000b844"}
        << QStringList{t0 + frame8Line, t1 + " 01 03 02 00 00 b8 44"} << QStringList{"TB", "TG"};
    // The width counts the bytes only: eight of them follow the time.
    QTest::newRow("ninth byte") << false << QStringList{"q010203040506070809"}
                                << QStringList{t0 + " 01 02 03 04 05 06 07 08", " 09"}
                                << QStringList{"TB", "B"};
    // Calls of one direction make one run, the first run of the log included: one time.
    QTest::newRow("unanswered queries")
        << false << QStringList{"q010203", "q0405", "q06"} << QStringList{t0 + " 01 02 03 04 05 06"}
        << QStringList{"TB"};
    // A run that draws nothing gets no time; the time is that of its first character.
    QTest::newRow("empty reply") << false << QStringList{"q0107", "r", "r01"}
                                 << QStringList{t0 + " 01 07", t1 + " 01"}
                                 << QStringList{"TB", "TG"};
    // A break swallowed after the feed draws nothing either.
    QTest::newRow("ascii, CR first")
        << true << QStringList{"q414243", "r0d4f4b"} << QStringList{t0 + "ABC", t1 + "OK"}
        << QStringList{"TB", "TG"};
    QTest::newRow("ascii, CR after a full line")
        << true << QStringList{"q" + QByteArray(24, 'A').toHex(), "r0d4f4b"}
        << QStringList{t0 + QString(24, u'A'), t1, "OK"} << QStringList{"TB", "T", "G"};
    QTest::newRow("three runs") << false << QStringList{"q01", "r02", "q03"}
                                << QStringList{t0 + " 01", t1 + " 02", t2 + " 03"}
                                << QStringList{"TB", "TG", "TB"};
}

void tst_ExchangeLog::timestamps()
{
    QFETCH(bool, ascii);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, colours);

    // The same calls with times off give the lines without the times: the layout is the one
    // of the log without them.
    Log plain;
    Log l;
    QVERIFY(!l.log.timestamps());
    l.log.setTimestamps(true);
    QVERIFY(l.log.timestamps());
    int ms = 0;
    l.log.setTimeSource([&ms] { return QTime(10, 0).addMSecs(ms++); });
    plain.ascii = l.ascii = ascii;
    for (const QString& call : calls) {
        const QByteArray bytes = QByteArray::fromHex(call.mid(1).toLatin1());
        const quint8 direction = call.startsWith(u'q') ? 1 : 0;
        l.log.DispatchExchange(bytes, direction);
        plain.log.DispatchExchange(bytes, direction);
    }
    // The line ends with an empty current line where the bytes filled the last one.
    QStringList got = l.lines();
    if (got.last().isEmpty() && !lines.last().isEmpty())
        got.removeLast();
    QCOMPARE(got, lines);
    QStringList gotColours = l.colours();
    gotColours.resize(colours.size());
    QCOMPARE(gotColours, colours);

    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    QStringList stripped = l.lines();
    for (QString& line : stripped)
        line.remove(time);
    QStringList plainLines = plain.lines();
    // A time alone on its line stands where the plain log has its empty line.
    QCOMPARE(stripped, plainLines);
}

void tst_ExchangeLog::clearStartsAfresh_data()
{
    QTest::addColumn<bool>("asciiBefore");
    QTest::addColumn<QStringList>("before");

    QTest::newRow("nothing") << false << QStringList{};
    QTest::newRow("short query line") << false << QStringList{"q010203"};
    QTest::newRow("after a reply") << false << QStringList{"q010300000001840a", "r0103020000b844"};
    QTest::newRow("exception reply") << false << QStringList{"q0107", "r0287063132"};
    QTest::newRow("line break pending") << true << QStringList{"q41", "r420d"};
    QTest::newRow("gathered, not yet inserted")
        << false << QStringList{"q01", "r02", "r03", "q04", "r0506"};
}

void tst_ExchangeLog::clearStartsAfresh()
{
    QFETCH(bool, asciiBefore);
    QFETCH(QStringList, before);

    const auto feed = [](Log& l, const QStringList& calls) {
        for (const QString& call : calls)
            l.log.DispatchExchange(QByteArray::fromHex(call.mid(1).toLatin1()),
                                   call.startsWith(u'q') ? 1 : 0);
    };
    // After the clear: two queries (the second begins a run only in a fresh log), an ASCII
    // reply starting with CR (swallowed only after a feed) and a reply analysed from byte 1.
    const QStringList after{"q010203", "q04", "r01", "q05"};
    const QStringList asciiAfter{"r0d41"};

    Log fresh;
    feed(fresh, after);
    fresh.ascii = true;
    feed(fresh, asciiAfter);

    Log l;
    l.ascii = asciiBefore;
    feed(l, before);
    l.log.clear();
    QVERIFY(l.doc.isEmpty());
    QCOMPARE(l.log.pendingLength(), 0);
    QCOMPARE(l.log.LogMark, 0);
    QCOMPARE(l.log.LastDirection, quint8(1));
    QVERIFY(!l.log.LineBreakPending);
    QCOMPARE(l.log.analyser().AnalyseText, QString());
    QVERIFY(!l.log.analyser().ReplyIsError);
    l.ascii = false;
    feed(l, after);
    l.ascii = true;
    feed(l, asciiAfter);

    QCOMPARE(l.lines(), fresh.lines());
    QCOMPARE(l.colours(), fresh.colours());
    QCOMPARE(l.log.LogMark, fresh.log.LogMark);
    QCOMPARE(l.log.LineBreakPending, fresh.log.LineBreakPending);
    QCOMPARE(l.log.analyser().AnalyseText, fresh.log.analyser().AnalyseText);
    QCOMPARE(l.log.analyser().ReplyIsError, fresh.log.analyser().ReplyIsError);
}

namespace {

// The log shown in its edit, on screen (offscreen platform), as in the window.
struct Shown
{
    QPlainTextEdit edit;
    ExchangeLog log{edit.document()};

    Shown()
    {
        log.CalcWidthChar();
        ExchangeLogView::attach(log, &edit);
        edit.resize(300, 200);
        edit.show();
    }
    // The last line of the log is in view and the view can go no further down.
    bool atEnd()
    {
        QScrollBar* bar = edit.verticalScrollBar();
        const QWidget* port = edit.viewport();
        const int bottom =
            edit.cursorForPosition(QPoint(port->width() - 1, port->height() - 1)).position();
        const QString text = edit.document()->toRawText();
        const qsizetype lastLineStart = qMax(text.lastIndexOf(QChar::LineSeparator),
                                             text.lastIndexOf(QChar::ParagraphSeparator)) +
                                        1;
        return bar->value() == bar->maximum() && bottom >= lastLineStart;
    }
};

} // namespace

void tst_ExchangeLog::viewFollowsTheEnd_data()
{
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("bytesPerCall");
    // 0: the event loop turns after every call; n: only after every n-th call.
    QTest::addColumn<int>("callsPerTurn");

    // Lines added to the block being written, one insertion each.
    QTest::newRow("a line per call") << 30 << 8 << 1;
    // Many blocks in one insertion, and insertions spaced as in a flood.
    QTest::newRow("bursts") << 40 << 4096 << 4;
    QTest::newRow("one byte per call") << 2000 << 1 << 50;
}

void tst_ExchangeLog::viewFollowsTheEnd()
{
    QFETCH(int, calls);
    QFETCH(int, bytesPerCall);
    QFETCH(int, callsPerTurn);

    Shown v;
    QVERIFY(QTest::qWaitForWindowExposed(&v.edit));
    v.log.DispatchExchange(QByteArray::fromHex(frame8), 1);
    for (int i = 0; i < calls; ++i) {
        v.log.DispatchExchange(QByteArray(bytesPerCall, char(i)), 0);
        if ((i + 1) % callsPerTurn == 0)
            QCoreApplication::processEvents();
    }
    QTRY_COMPARE(v.log.pendingLength(), 0);
    QTRY_VERIFY(v.atEnd());
    QCOMPARE(v.edit.document()->toRawText().size(), v.edit.document()->characterCount() - 1);

    // A clear empties the view; the next bytes are shown from the top.
    v.log.clear();
    QCOMPARE(v.edit.toPlainText(), QString());
    v.log.DispatchExchange(QByteArray::fromHex(frame8), 1);
    QCOMPARE(v.edit.toPlainText(), frame8Line + "\n");
    QTRY_VERIFY(v.atEnd());
}

void tst_ExchangeLog::copyMeetsTheWholeLog()
{
    Shown v;
    QVERIFY(QTest::qWaitForWindowExposed(&v.edit));
    // More than one block of lines, given in one turn: most of it is not yet inserted.
    v.log.DispatchExchange(QByteArray::fromHex(frame8), 1);
    for (int i = 0; i < 30; ++i)
        v.log.DispatchExchange(QByteArray::fromHex("0001020304050607"), 0);
    QVERIFY(v.log.pendingLength() > 0);

    // The operator's keys reach the edit only after the log is up to date.
    v.edit.setFocus();
    QTest::keyClick(&v.edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&v.edit, Qt::Key_C, Qt::ControlModifier);
    const QStringList copied = QGuiApplication::clipboard()->text().split(u'\n');
    QCOMPARE(copied.size(), 32);
    QCOMPARE(copied.first(), frame8Line);
    QCOMPARE(copied.at(30), QStringLiteral(" 00 01 02 03 04 05 06 07"));
    QCOMPARE(copied.last(), QString());
    // The HTML of the copy keeps the lines and the colours.
    const QString html = QGuiApplication::clipboard()->mimeData()->html();
    QCOMPARE(html.count(QStringLiteral("<br />")) + html.count(QStringLiteral("<p ")), 32);
}

// Frames heard on the bus (listen only): each from the start of a line, in the colour of its
// kind, with its own time and the silence before it when timestamps are on.
void tst_ExchangeLog::heardFrames_data()
{
    QTest::addColumn<bool>("timestamps");
    QTest::addColumn<bool>("ascii");
    QTest::addColumn<QStringList>("calls"); // "q", "r", "n" (frames) or "Q", "R" (runs), hex
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("colours");

    const QStringList exchange{"q010300000001840a", "r0103020000b844"};
    QTest::newRow("request and reply")
        << false << false << exchange << QStringList{frame8Line, " 01 03 02 00 00 b8 44"}
        << QStringList{"B", "G"};
    // The first frame has no silence before it; the times are the frames' own.
    QTest::newRow("timestamps") << true << false << exchange
                                << QStringList{"09:14:03.100 " + frame8Line,
                                               "09:14:03.101 +3.6  01 03 02 00 00 b8 44"}
                                << QStringList{"TB", "TG"};
    QTest::newRow("noise between frames")
        << true << false << QStringList{"q0107", "nff00ff", "q0207"}
        << QStringList{"09:14:03.100  01 07", "09:14:03.101 +3.6  ff 00 ff",
                       "09:14:03.102 +7.2  02 07"}
        << QStringList{"TB", "T", "TB"};
    // A frame longer than a line goes on over the next one, without a time.
    QTest::newRow("long frame") << true << false << QStringList{"q011000000001024142f3a1"}
                                << QStringList{"09:14:03.100  01 10 00 00 00 01 02 41", " 42 f3 a1"}
                                << QStringList{"TB", "B"};
    // Two requests in a row each take a line (a run of the tool's own would share one).
    QTest::newRow("requests, no reply") << false << false << QStringList{"q0107", "q0207"}
                                        << QStringList{" 01 07", " 02 07"} << QStringList{"B", "B"};
    // A run of the tool's own after frames begins on a line of its own, and so does the
    // frame after it.
    QTest::newRow("own run between frames")
        << false << false << QStringList{"q0107", "Q0307", "n55"}
        << QStringList{" 01 07", " 03 07", " 55"} << QStringList{"B", "B", "T"};
    QTest::newRow("ascii, print with CR LF")
        << false << true << QStringList{"q4142", "r0d0a4f4b"} << QStringList{"AB", "", "OK"}
        << QStringList{"B", "", "G"};
}

void tst_ExchangeLog::heardFrames()
{
    QFETCH(bool, timestamps);
    QFETCH(bool, ascii);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, colours);

    Log l;
    l.ascii = ascii;
    l.log.setTimestamps(timestamps);
    int n = 0;
    for (const QString& call : calls) {
        const QByteArray bytes = QByteArray::fromHex(call.mid(1).toLatin1());
        const QChar kind = call.at(0);
        if (kind == u'Q' || kind == u'R') {
            l.log.DispatchExchange(bytes, kind == u'Q' ? 1 : 0);
            continue;
        }
        const auto ink = kind == u'q'   ? monitor::BusFrame::Kind::Request
                         : kind == u'r' ? monitor::BusFrame::Kind::Reply
                                        : monitor::BusFrame::Kind::Noise;
        // 3.6 ms of silence after the first frame: 3.5 characters at 9600 baud.
        const std::optional<double> silence =
            n == 0 ? std::nullopt : std::optional<double>(3.6 * n);
        l.log.addFrame(bytes, ink, QTime(9, 14, 3, 100 + n), silence);
        ++n;
    }
    QStringList got = l.lines();
    if (got.last().isEmpty())
        got.removeLast();
    QCOMPARE(got, lines);
    QStringList gotColours = l.colours();
    gotColours.resize(colours.size());
    QCOMPARE(gotColours, colours);
}

void tst_ExchangeLog::heardReplyIsAnalysed()
{
    Log l;
    QSignalSpy analysed(&l.log, &ExchangeLog::analysisChanged);
    l.log.addFrame(QByteArray::fromHex("0107"), monitor::BusFrame::Kind::Request, {}, {});
    l.log.addFrame(QByteArray::fromHex("0283"), monitor::BusFrame::Kind::Reply, {}, {});
    QCOMPARE(analysed.count(), 1);
    QCOMPARE(l.log.analyser().AnalyseText, QStringLiteral("Slave:2 - Command:3 Error:"));
    // Noise says nothing to the analyser; an empty frame adds nothing at all.
    l.log.addFrame(QByteArray::fromHex("ff00"), monitor::BusFrame::Kind::Noise, {}, {});
    l.log.addFrame({}, monitor::BusFrame::Kind::Reply, {}, {});
    QCOMPARE(analysed.count(), 1);
    QCOMPARE(l.lines().size(), 3);
}

// A reply behind a lone stray 00h or FFh is analysed from the byte after it, and the analysis
// says what the stray shows of the wiring; anything else is analysed as it came.
void tst_ExchangeLog::strayByteHintInTheAnalysis_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks"); // of the reply to the status query 03h
    QTest::addColumn<QString>("analysis");
    const QString zero = QStringLiteral(
        " - a stray 00h before the reply: a line without bias idles low; check the bias resistors");
    const QByteArray reply = QByteArray::fromHex("0103020000b844");
    QTest::newRow("healthy") << QList<QByteArray>{reply}
                             << QStringLiteral("Slave:1 - Command:3 Ack ");
    QTest::newRow("00h in front") << QList<QByteArray>{QByteArray(1, '\0') + reply}
                                  << QStringLiteral("Slave:1 - Command:3 Ack") + zero;
    QTest::newRow("00h, then the reply byte by byte")
        << QList<QByteArray>{QByteArray(1, '\0'), reply.left(1), reply.mid(1, 1), reply.mid(2)}
        << QStringLiteral("Slave:1 - Command:3 Ack") + zero;
    QTest::newRow("FFh in front, an exception")
        << QList<QByteArray>{QByteArray::fromHex("ff018302c0f1")}
        << QStringLiteral("Slave:1 - Command:3 Error: Unknow - a stray FFh before the reply: a "
                          "line without bias floats and the receiver takes a glitch for a "
                          "character; check the bias resistors");
    QTest::newRow("two 00h: not lone") << QList<QByteArray>{QByteArray(2, '\0') + reply}
                                       << QStringLiteral("Slave:0 - Command:0 Ack ");
    QTest::newRow("00h then another slave") << QList<QByteArray>{QByteArray::fromHex("00020302")}
                                            << QStringLiteral("Slave:0 - Command:2 Ack ");
}

void tst_ExchangeLog::strayByteHintInTheAnalysis()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, analysis);
    Log l;
    l.query(frame8);
    for (const QByteArray& c : chunks)
        l.reply(c);
    QCOMPARE(l.log.analysisText(), analysis);
    // The window colours the label by the analyser it reads.
    QCOMPARE(l.log.analyser().ReplyIsError, analysis.contains(QStringLiteral("Error:")));
    // The next reply starts afresh.
    l.query(frame8);
    l.reply("0103020000b844");
    QCOMPARE(l.log.analysisText(), QStringLiteral("Slave:1 - Command:3 Ack "));
}

// Heard on the bus, the stray comes as noise of its own: a reply right behind one byte of
// 00h or FFh is analysed with the hint.
void tst_ExchangeLog::strayByteHintOnTheBus()
{
    const QByteArray query = QByteArray::fromHex(frame8);
    const QByteArray reply = QByteArray::fromHex("0103020000b844");
    const auto heard = [&](const QList<QByteArray>& noises) {
        Log l;
        l.log.addFrame(query, monitor::BusFrame::Kind::Request, {}, {});
        for (const QByteArray& n : noises)
            l.log.addFrame(n, monitor::BusFrame::Kind::Noise, {}, {});
        l.log.addFrame(reply, monitor::BusFrame::Kind::Reply, {}, {});
        return l.log.analysisText();
    };
    QCOMPARE(heard({}), QStringLiteral("Slave:1 - Command:3 Ack "));
    QCOMPARE(heard({QByteArray(1, '\0')}),
             QStringLiteral("Slave:1 - Command:3 Ack - a stray 00h before the reply: a line "
                            "without bias idles low; check the bias resistors"));
    QVERIFY(heard({QByteArray(1, '\xff')}).contains(QStringLiteral("a stray FFh")));
    QCOMPARE(heard({QByteArray(2, '\0')}), QStringLiteral("Slave:1 - Command:3 Ack "));
    QCOMPARE(heard({QByteArray(1, '\0'), QByteArray::fromHex("3a")}),
             QStringLiteral("Slave:1 - Command:3 Ack "));
}

// A heard frame's hint is a grey note; the same hint again within 10 s is left out, another
// hint or the same one later is noted.
void tst_ExchangeLog::hintNotesAreNotRepeated()
{
    constexpr qint64 S = 1'000'000'000;
    Log l;
    l.log.addHintNote(QStringLiteral("noise"), 1 * S);
    l.log.addHintNote(QString(), 2 * S);
    l.log.addHintNote(QStringLiteral("noise"), 10 * S);
    l.log.addHintNote(QStringLiteral("break"), 10 * S);
    l.log.addHintNote(QStringLiteral("noise"), 12 * S);
    l.log.addHintNote(QStringLiteral("noise"), 23 * S);
    QStringList lines = l.lines();
    if (lines.last().isEmpty())
        lines.removeLast();
    QCOMPARE(lines, (QStringList{"noise", "break", "noise", "noise"}));
    QCOMPARE(l.colours().first(), QStringLiteral("T"));
}

QTEST_MAIN(tst_ExchangeLog)
#include "tst_ExchangeLog.moc"
