/*
 * Drives the main window TForm1 the way an operator does, through its menus, buttons and edit
 * boxes, and checks the log, the session file, the saved files and the frames on the line. A
 * WindowFixture supplies the folder, the settings and the services; file and number questions are
 * answered by lambdas put into the window's services, and messages are collected in a list that
 * grows through the test. Settings and session content have to be written before the window is
 * made, because it reads them while starting. Sends run from the event loop, so the tests wait on
 * signals or poll with a time limit.
 */
#include "SimPrinters.h"
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "Tshark.h"
#include "WindowFixture.h"
#include "monitor/ExchangeLog.h"
#include "monitor/LogExport.h"

#include "monitor/PcapWriter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest>

#include <limits>

namespace {

// COM1 is the simulated printers' link, COM2 a file that is no serial port.
void portsOnPrinters(WindowFixture& f)
{
    // The file has to exist, so that choosing COM2 fails on opening something that is there and is
    // no port. Call this before the window starts: Com=1 makes it open COM1 at once.
    const QString notAPort = f.dir.filePath(QStringLiteral("not-a-port"));
    writeAll(notAPort, "x");
    f.writeIni("[Ports]\nCOM1=" + f.link().toLocal8Bit() + "\nCOM2=" + notAPort.toLocal8Bit() +
               "\n[SERIAL]\nCom=1\n");
}

// Compares the title exactly and gives null when no menu bears it, which item() relies on.
QMenu* topMenu(TForm1& w, const QString& title)
{
    for (QAction* a : w.menuBar()->actions())
        if (a->text() == title)
            return a->menu();
    return nullptr;
}

// Finds an entry by its exact caption, the first match winning, and gives null when the menu or
// the entry is missing. Most callers use the result at once, so a caption changed in the window
// has to be changed here too.
QAction* item(TForm1& w, const QString& menu, const QString& caption)
{
    if (QMenu* m = topMenu(w, menu))
        for (QAction* a : m->actions())
            if (a->text() == caption)
                return a;
    return nullptr;
}

// Separators are left out, so the expected lists hold captions alone. A submenu counts as one
// entry, and its own entries are not followed.
QStringList captions(const QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            out << a->text();
    return out;
}

// Answers the number question with ms and opens it through the menu, so the window's own range
// check applies to the value. The lambda stays installed after the call, which is why it holds ms
// by value.
void setRepeatInterval(TForm1& w, int ms)
{
    w.services().askNumber = [ms](const NumberQuestion&) { return ms; };
    item(w, QStringLiteral("Serie"), QStringLiteral("Repeat interval..."))->trigger();
}

// Reads the interval without changing it: the question carries the current value, and the empty
// answer counts as cancelled. A result of -1 means the question was never asked.
int repeatInterval(TForm1& w)
{
    int current = -1;
    w.services().askNumber = [&current](const NumberQuestion& q) -> std::optional<int> {
        current = q.current;
        return std::nullopt;
    };
    item(w, QStringLiteral("Serie"), QStringLiteral("Repeat interval..."))->trigger();
    return current;
}

// Everything the session keeps that the controls show, one entry per field.
QStringList keptFields(TForm1& w)
{
    // The order matters, since tests pick entries by index: 3 is SlaveA and 13 the Timestamps menu
    // entry. Timestamps appear twice, as the menu's check mark and as the log's own state, so a
    // restored mark that never reached the log shows up as a difference. The last entry goes
    // through repeatInterval() and so replaces the askNumber service.
    Ui::TForm1* ui = w.ui();
    auto flag = [](bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); };
    return {ui->PrinterAOEMMemo->lines().join(u'\n'),
            ui->PrinterBOEMMemo->lines().join(u'\n'),
            ui->MessOEMRaw->lines().join(u'\n'),
            ui->SlaveA->text(),
            ui->SlaveB->text(),
            ui->UserEdit1->text(),
            ui->UserEdit2->text(),
            flag(ui->CommandError->isChecked()),
            ui->CommandValue->text(),
            flag(ui->LengthError->isChecked()),
            ui->SizeEdit->text(),
            flag(ui->ChecksumError->isChecked()),
            flag(ui->Asciimode->isChecked()),
            flag(item(w, QStringLiteral("Log"), QStringLiteral("Timestamps"))->isChecked()),
            flag(w.exchangeLog()->timestamps()),
            QString::number(repeatInterval(w))};
}

QStringList logLines(TForm1& w)
{
    // toPlainText() turns the line separators inside a block into line breaks as well, so each log
    // line becomes one entry. Empty parts are dropped, and with them an empty current line at the
    // end.
    return w.ui()->ExchangeRichEdit->toPlainText().split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

// Each test makes its own WindowFixture, so session files, settings and messages do not carry over
// from one test to the next. A function ending in _data fills the table for the test of the same
// name, which then runs once for each row.
class tst_LogMenu : public QObject
{
    Q_OBJECT

    QAction* repeatItem(TForm1& w)
    {
        return item(w, QStringLiteral("Serie"), QStringLiteral("Repeat last request"));
    }

private Q_SLOTS:
    void menus()
    {
        WindowFixture f;
        auto w = f.start();
        QStringList tops;
        for (QAction* a : w->menuBar()->actions())
            tops << a->text();
        // The first two menus are fixed in name and order; further menus may follow them without
        // failing here.
        QCOMPARE(tops.mid(0, 2), QStringList({"Serie", "Log"}));

        QCOMPARE(captions(topMenu(*w, QStringLiteral("Log"))),
                 QStringList({"Clear", "Save as...", "Save exchanges as CSV...",
                              "Save capture for Wireshark...", "Timestamps", "Statistics...",
                              "Checklist..."}));
        QAction* stamps = item(*w, QStringLiteral("Log"), QStringLiteral("Timestamps"));
        QVERIFY(stamps->isCheckable());
        QVERIFY(!stamps->isChecked());
        QVERIFY(!w->exchangeLog()->timestamps());

        // The first nine entries are compared, so entries added behind "Repeat interval..." do not
        // break this test.
        QCOMPARE(captions(topMenu(*w, QStringLiteral("Serie"))).mid(0, 9),
                 QStringList({"Com port", "Baud Rate", "Parity", "Adapter", "Find printers...",
                              "Reply time-out...", "Silence ending a reply...",
                              "Repeat last request", "Repeat interval..."}));
        QVERIFY(repeatItem(*w)->isCheckable());
        QVERIFY(!repeatItem(*w)->isChecked());
        QCOMPARE(repeatInterval(*w), 1000);

        // An interval out of range is refused with a message and the old one stays.
        setRepeatInterval(*w, 49);
        // The message list is not emptied between steps, so the counts add up: 49 brings the first
        // message and 60001 the second. The later 50 is taken, which makes the lower bound
        // inclusive.
        QCOMPARE(f.messages.size(), 1);
        setRepeatInterval(*w, 60001);
        QCOMPARE(f.messages.size(), 2);
        QCOMPARE(repeatInterval(*w), 1000);
        setRepeatInterval(*w, 50);
        QCOMPARE(repeatInterval(*w), 50);

        // Nothing is written while nothing changed.
        QVERIFY(!QFile::exists(f.sessionPath()));
    }

    void sessionRoundTripOfEveryField()
    {
        WindowFixture f;
        QStringList fields;
        QRect geometry;
        QList<int> splitter;
        QByteArray settingsFile;
        {
            auto w = f.start();
            Ui::TForm1* ui = w->ui();
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            // The text holds what a file of one value per line could easily bend: backslashes that
            // are plain characters (\C and \x41 as typed), a real line break, leading spaces, a
            // no-break space, a euro sign and a line break at the end.
            ui->PrinterAOEMMemo->setPlainText(QStringLiteral("n=\\C \\x41\n  two\u00a0\u20ac\n"));
            ui->PrinterBOEMMemo->setPlainText(QStringLiteral("[Dev]\nEnable=1"));
            ui->MessOEMRaw->setPlainText(QStringLiteral("\\x02\\x03 "));
            ui->SlaveA->setText(QStringLiteral("12"));
            ui->SlaveB->setText(QStringLiteral("$1F"));
            // A leading space and an empty box: a reader that trims values, or takes an empty one
            // for a missing one, would bring back something else.
            ui->UserEdit1->setText(QStringLiteral(" lead"));
            ui->UserEdit2->setText(QString());
            ui->CommandError->setChecked(true);
            ui->CommandValue->setText(QStringLiteral("7"));
            ui->LengthError->setChecked(true);
            ui->SizeEdit->setText(QStringLiteral("9"));
            ui->ChecksumError->setChecked(true);
            ui->Asciimode->setChecked(true);
            item(*w, QStringLiteral("Log"), QStringLiteral("Timestamps"))->trigger();
            setRepeatInterval(*w, 250);
            w->setGeometry(QRect(30, 40, 760, 520));
            ui->Splitter1->setSizes({150, 200});
            // Lets the new geometry and splitter sizes settle before they are read as the expected
            // values.
            QTest::qWait(50);
            fields = keptFields(*w);
            geometry = w->geometry();
            splitter = ui->Splitter1->sizes();
            // Read before close(), because closing is what saves the session. The comparison
            // further down then shows that this save left the settings file alone.
            settingsFile = readAll(f.iniPath());
            w->close();
        }
        // Index 13 is the Timestamps entry. Without this check a menu entry that did nothing would
        // pass, since "off" before and "off" after compare equal.
        QCOMPARE(fields.at(13), QStringLiteral("on"));
        QVERIFY(QFile::exists(f.sessionPath()));
        // The settings file keeps exactly its own keys.
        QCOMPARE(readAll(f.iniPath()), settingsFile);
        QVERIFY(!settingsFile.contains("Slave") && !settingsFile.contains("Timestamps"));

        // The second window starts on the same fixture and so reads the session the first one
        // left. The first is already destroyed at the end of its block, so the two never work on
        // the file together.
        auto w = f.start();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(keptFields(*w), fields);
        QCOMPARE(w->geometry(), geometry);
        QCOMPARE(w->ui()->Splitter1->sizes(), splitter);
        QVERIFY(f.messages.isEmpty());
    }

    // A line separator (U+2028) typed in a message box is a character of its own, not a line
    // break: it comes back as typed, and the file keeps one value per line for any editor.
    void lineSeparatorComesBackAsTyped()
    {
        WindowFixture f;
        const QString typed = QStringLiteral("one\u2028two\nthree\u00a0\u2028");
        {
            auto w = f.start();
            w->ui()->PrinterAOEMMemo->setPlainText(typed);
            w->close();
        }
        const QByteArray file = readAll(f.sessionPath());
        const QByteArray line = file.mid(file.indexOf("PrinterAOEMMemo="));
        // The value must end in a line break within the file, and the bytes e2 80 a8, which are
        // U+2028 in UTF-8, must not stand in it as they are. The character therefore has to be
        // stored in some other form.
        QVERIFY2(line.indexOf('\n') > 0 && !line.left(line.indexOf('\n')).contains("\xe2\x80\xa8"),
                 file.constData());
        auto w = f.start();
        // toRawText() is needed here: toPlainText() would turn U+2028 into a line break and the
        // no-break space into a plain space, hiding the very difference under test. Raw text
        // separates paragraphs with U+2029, which is put back to a line break before comparing.
        QCOMPARE(w->ui()->PrinterAOEMMemo->document()->toRawText().replace(
                     QChar::ParagraphSeparator, u'\n'),
                 typed);
        QVERIFY(f.messages.isEmpty());
    }

    void layoutAsDesignedWithoutASession()
    {
        WindowFixture f;
        auto w = f.start();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The raw-frame group keeps its design height; "Printer A" takes the rest.
        QCOMPARE(w->ui()->Splitter1->sizes().value(1), 110);
        // The status bar adds its own height below the designed window.
        const QSize designed(825, 541 + w->statusBar()->sizeHint().height());
        // expandedTo() takes the larger value in each direction, as fonts or style may need more
        // room than the design. With a designed size of 825 x 563 and a minimum of 840 x 500, the
        // window has to be 840 x 563.
        QCOMPARE(w->size(), designed.expandedTo(w->minimumSizeHint()));
    }

    void maximisedWindowIsKept()
    {
        WindowFixture f;
        {
            auto w = f.start();
            w->showMaximized();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            // The window system may apply the state some time after the request, so it is polled.
            // Closing earlier could save the window as not maximised.
            QTRY_VERIFY(w->isMaximized());
            w->close();
        }
        QVERIFY(readAll(f.sessionPath()).contains("Maximized=1"));
        auto w = f.start();
        // Looks at the state the window was given at its start, without showing it or waiting for
        // the window system.
        QVERIFY(w->windowState() & Qt::WindowMaximized);
    }

    void designDefaultsWithoutAGoodSession_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<dir>": a folder in the file's place
        QTest::addColumn<bool>("fresh");
        QTest::newRow("missing") << QByteArray() << false;
        // The length of 28 is given because the array holds two zero bytes: without it the text
        // would end after its first 8 bytes. The [Fields] section behind them would be lost, and
        // its SlaveA=9 is the value that must not be taken over from a damaged file.
        QTest::newRow("damaged") << QByteArray("\x89PNG\r\n\x1a\n\0\0[Fields]\nSlaveA=9\n", 28)
                                 << false;
        QTest::newRow("unreadable") << QByteArray("<dir>") << false;
        // This content is valid and differs from the defaults, so any field taken from it in spite
        // of the fresh start shows in the comparison.
        QTest::newRow("--fresh over a good one")
            << QByteArray("[Fields]\nSlaveA=9\n[Log]\nTimestamps=1\nAsciimode=1\n") << true;
    }

    void designDefaultsWithoutAGoodSession()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, fresh);
        QStringList design;
        {
            // The expected values come from a window without a session file instead of being
            // listed here, so a changed default needs no change in this list.
            WindowFixture clean;
            auto w = clean.start();
            design = keptFields(*w);
        }
        // Index 3 is SlaveA. Its default has to differ from the 9 in the session contents, or a
        // session wrongly read would go unnoticed.
        QCOMPARE(design.at(3), QStringLiteral("1"));

        WindowFixture f;
        // A folder under the session's name makes opening it as a file fail. Empty content writes
        // nothing at all, which is the "missing" row.
        if (content == "<dir>")
            QVERIFY(QDir().mkpath(f.sessionPath()));
        else if (!content.isEmpty())
            f.writeSession(content);
        // freshSession has to be set before the window is made, so the services are copied,
        // changed and handed to the constructor directly.
        TForm1Services s = f.services();
        s.freshSession = fresh;
        auto w = std::make_unique<TForm1>(s);
        QCOMPARE(keptFields(*w), design);
        // None of the rows may bring up a message: a missing or damaged session falls back to the
        // defaults silently.
        QVERIFY(f.messages.isEmpty());
    }

    // The tool works on without a writable session file; the operator hears of it once.
    void failedSessionSaveIsReportedOnce()
    {
        WindowFixture f;
        // A folder in the file's place: it cannot be replaced.
        QVERIFY(QDir().mkpath(f.sessionPath()));
        auto w = f.start();
        w->ui()->SlaveB->setText(QStringLiteral("77"));
        w->close();
        QCOMPARE(f.messages.size(), 1);
        QVERIFY2(f.messages.first().contains(QDir::toNativeSeparators(f.sessionPath())),
                 qPrintable(f.messages.first()));
        // The window object outlives close(), so a new change and a second close give it another
        // reason to save. The count must stay at 1.
        w->ui()->SlaveB->setText(QStringLiteral("78"));
        w->close();
        QCOMPARE(f.messages.size(), 1);
    }

    void positionOffEveryScreenComesBack()
    {
        WindowFixture f;
        f.writeSession("[Window]\nX=6000\nY=-5000\nWidth=700\nHeight=500\nMaximized=0\n");
        auto w = f.start();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QRect screen = w->screen()->availableGeometry();
        // It is enough that the top left corner lies in the available area; a window larger than a
        // small test screen still passes.
        QVERIFY2(screen.contains(w->geometry().topLeft()),
                 qPrintable(QStringLiteral("%1,%2 on %3x%4")
                                .arg(w->x())
                                .arg(w->y())
                                .arg(screen.width())
                                .arg(screen.height())));
    }

    void writtenAFewSecondsAfterAChange()
    {
        WindowFixture f;
        auto w = f.start();
        w->ui()->SlaveB->setText(QStringLiteral("77"));
        // The write is put off, so nothing may exist directly after the change. The polls that
        // follow run the event loop that lets it happen.
        QVERIFY(!QFile::exists(f.sessionPath()));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(f.sessionPath()).contains("SlaveB=77\n"), 10000);
        // A second change after the first write shows that the delayed save starts again and does
        // not happen just once. The file exists by now, so its content is what tells.
        w->ui()->Asciimode->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(f.sessionPath()).contains("Asciimode=1\n"), 10000);
    }

    void clearLaysOutAsAFreshWindow()
    {
        WindowFixture f;
        auto w = f.start();
        // In these calls 1 marks a query and 0 a reply. The two queries follow each other in one
        // direction and so share a line, while the reply starts a new one: " 01 03 04 05", then "
        // 01 83".
        auto feed = [](TForm1& t) {
            t.DispatchExchange(QByteArray::fromHex("0103"), 1);
            t.DispatchExchange(QByteArray::fromHex("0405"), 1);
            t.DispatchExchange(QByteArray::fromHex("0183"), 0);
        };
        // Leaves behind all that Clear has to drop: a CR at the end of an ASCII reply, whose line
        // break is still pending, and a query run under way. The bytes 0a 0b may also still be
        // waiting for their turn to reach the document, and must not turn up after the clear.
        w->ui()->Asciimode->setChecked(true);
        w->DispatchExchange("ab\r", 0);
        w->ui()->Asciimode->setChecked(false);
        w->DispatchExchange(QByteArray::fromHex("0a0b"), 1);
        item(*w, QStringLiteral("Log"), QStringLiteral("Clear"))->trigger();
        QVERIFY(w->ui()->ExchangeRichEdit->toPlainText().isEmpty());
        feed(*w);

        WindowFixture other;
        auto fresh = other.start();
        feed(*fresh);
        // Calls made within one turn of the event loop reach the document together.
        w->exchangeLog()->flush();
        fresh->exchangeLog()->flush();
        // The first run of a fresh log takes the next query as any run does.
        QCOMPARE(w->ui()->ExchangeRichEdit->toPlainText(), QStringLiteral(" 01 03 04 05\n 01 83"));
        QCOMPARE(w->ui()->ExchangeRichEdit->toPlainText(),
                 fresh->ui()->ExchangeRichEdit->toPlainText());
    }

    void saveLogAs()
    {
        WindowFixture f;
        auto w = f.start();
        w->DispatchExchange(QByteArray::fromHex("010300000001840a"), 1);
        w->DispatchExchange(QByteArray::fromHex("0103020000b844"), 0);

        QString suggested;
        QString answer;
        QString answerFilter;
        // Stands in for the file dialog. It refers to the local variables, so each step below sets
        // its answer by assigning them. The filter is passed back only if the offered list holds
        // exactly that text; a renamed filter leaves the choice untouched and the .html file is
        // then missing.
        w->services().chooseSaveFile = [&](const QString&, const QString& s, const QString& filters,
                                           QString* filter) {
            suggested = s;
            if (!answerFilter.isEmpty() &&
                filters.split(QStringLiteral(";;")).contains(answerFilter))
                *filter = answerFilter;
            return answer;
        };
        QAction* saveAs = item(*w, QStringLiteral("Log"), QStringLiteral("Save as..."));

        answer = f.dir.filePath(QStringLiteral("log.txt"));
        saveAs->trigger();
        QVERIFY(QRegularExpression(QStringLiteral("/ModbusLog_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-"
                                                  "\\d\\d\\.txt$"))
                    .match(suggested)
                    .hasMatch());
        // The exchanges were not flushed by the test, yet both must be in the file: saving may not
        // miss lines still waiting to be drawn.
        QCOMPARE(readAll(answer), QByteArray(" 01 03 00 00 00 01 84 0a\n 01 03 02 00 00 b8 44\n"));

        // No type in the name: the chosen filter decides and adds it.
        answer = f.dir.filePath(QStringLiteral("coloured"));
        answerFilter = QStringLiteral("HTML files, with the colours (*.html *.htm)");
        saveAs->trigger();
        const QByteArray html = readAll(answer + QStringLiteral(".html"));
        QVERIFY(html.startsWith("<!DOCTYPE html>"));
        // Queries are blue and replies green, so with one of each in the log both colours have to
        // appear.
        QVERIFY(html.contains("color:#0000ff") && html.contains("color:#008000"));
        // The next suggestion starts where the last file went.
        saveAs->trigger();
        QVERIFY(suggested.startsWith(f.dir.path() + QLatin1Char('/')));

        // Cancelled: nothing happens. Failing: a message and no file.
        answer.clear();
        // An empty name is the dialog's answer for "cancelled". The check that follows also covers
        // the three saves before it, none of which may have brought up a message.
        saveAs->trigger();
        QVERIFY(f.messages.isEmpty());
        answer = f.dir.filePath(QStringLiteral("gone/log.txt"));
        saveAs->trigger();
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(f.messages.first().contains(QStringLiteral("could not be saved")));
        QVERIFY(!QFile::exists(answer));
    }

    void saveExchangesAsCsv()
    {
        WindowFixture f;
        auto w = f.start();
        QString suggested;
        const QString path = f.dir.filePath(QStringLiteral("exchanges"));
        w->services().chooseSaveFile = [&](const QString&, const QString& s, const QString&,
                                           QString*) {
            suggested = s;
            return path;
        };
        item(*w, QStringLiteral("Log"), QStringLiteral("Save exchanges as CSV..."))->trigger();
        // The 19 characters are the date and time, as in 2024-03-07_09-05-01: ten for the date,
        // one between, eight for the time.
        QVERIFY(QRegularExpression(QStringLiteral("/ModbusExchanges_[-_0-9]{19}\\.csv$"))
                    .match(suggested)
                    .hasMatch());
        // No exchange has taken place, so this is about the way from the menu to the file. The
        // next check makes sure that the header row is there and that the two sides do not match
        // by both being empty.
        QCOMPARE(readAll(path + QStringLiteral(".csv")),
                 monitor::exchangesCsv(w->exchangeRecords()));
        QVERIFY(readAll(path + QStringLiteral(".csv")).startsWith("Time,Port,Slave,"));
        QVERIFY(f.messages.isEmpty());
    }

    // The session's exchanges with the printers as a capture: each query and its reply, in
    // order, as Wireshark decodes them; the dialog says how to make Wireshark decode them. A
    // file that cannot be written is said, and nothing is left.
    void saveCaptureForWireshark()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start());
        auto w = f.onPrinters();
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);
        for (QPushButton* b :
             {w->ui()->BtnStatusAFn03, w->ui()->BtnStatusAFn07, w->ui()->BtnStatusAFn03}) {
            // Each click waits for its own exchange to finish before the next goes out, so record
            // i belongs to click i. The count must rise by exactly one.
            const qsizetype before = finished.size();
            b->click();
            QTRY_VERIFY_WITH_TIMEOUT(finished.size() == before + 1, 5000);
        }

        QString caption, suggested, filters;
        QString answer = f.dir.filePath(QStringLiteral("capture"));
        w->services().chooseSaveFile = [&](const QString& c, const QString& s, const QString& fl,
                                           QString*) {
            caption = c;
            suggested = s;
            filters = fl;
            return answer;
        };
        item(*w, QStringLiteral("Log"), QStringLiteral("Save capture for Wireshark..."))->trigger();
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join(u'|')));
        QVERIFY(caption.contains(QStringLiteral("UDP port to 5020")));
        QVERIFY(filters.contains(QStringLiteral("(*.pcap)")));
        QVERIFY(QRegularExpression(QStringLiteral("/ModbusCapture_[-_0-9]{19}\\.pcap$"))
                    .match(suggested)
                    .hasMatch());
        const QString file = answer + QStringLiteral(".pcap");
        const auto frames = monitor::readPcap(readAll(file));
        QVERIFY(frames);
        // Three exchanges give six frames, the query of exchange i at 2 * i and its reply at 2 * i
        // + 1. For i = 1 these are frames 2 and 3, compared with records[1].
        QCOMPARE(frames->size(), 6);
        const QList<monitor::ExchangeRecord>& records = w->exchangeRecords();
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(frames->at(2 * i).direction, monitor::PcapDirection::Request);
            QCOMPARE(frames->at(2 * i).bytes, records[i].query);
            QCOMPARE(frames->at(2 * i + 1).direction, monitor::PcapDirection::Reply);
            QCOMPARE(frames->at(2 * i + 1).bytes, records[i].reply);
            QVERIFY(frames->at(2 * i + 1).timeUs > frames->at(2 * i).timeUs);
        }
        // Runs where tshark is installed and is passed over elsewhere; the frames have been
        // checked above without it.
        if (!tsharkProgram().isEmpty()) {
            QString error;
            const auto packets = tsharkRead(file, &error);
            QVERIFY2(packets, qPrintable(error));
            QCOMPARE(packets->size(), 6);
            const QList<int> functions{3, 3, -1, 7, 3, 3}; // a 07h query is too short to decode
            for (int i = 0; i < 6; ++i) {
                const TsharkPacket& t = packets->at(i);
                // Odd packets are replies and come from port 5020, even ones are queries and come
                // from 1024. The entry -1 stands for a query tshark does not decode, for which
                // direction and checksum are not looked at.
                QCOMPARE(t.sourcePort, i % 2 ? 5020 : 1024);
                QCOMPARE(t.function, functions[i]);
                if (functions[i] > 0) {
                    QVERIFY2(i % 2 ? t.response() : t.query(), qPrintable(t.info));
                    QCOMPARE(t.crcStatus, 1);
                }
            }
        }

        answer = f.dir.filePath(QStringLiteral("no-such-folder/capture.pcap"));
        item(*w, QStringLiteral("Log"), QStringLiteral("Save capture for Wireshark..."))->trigger();
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(f.messages.first().contains(QStringLiteral("The capture could not be saved")));
        QVERIFY(!QFile::exists(answer));
    }

    // Against the simulated printers: N requests take at least N - 1 intervals, each one
    // answered before the next goes out; a print compiles its box again every time.
    void repeatsEveryInterval_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("status 03") << "BtnStatusAFn03";
        QTest::newRow("print") << "Button1";
    }

    void repeatsEveryInterval()
    {
        QFETCH(QString, button);
        WindowFixture f;
        portsOnPrinters(f);
        Printers printers(f.link());
        QVERIFY(printers.start());
        auto w = f.start();
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
        // \C prints a counter, so the output shows whether the box was compiled for each print:
        // ten prints have to give n=1 to n=10. A frame compiled once and sent again would repeat
        // n=1.
        w->ui()->PrinterAOEMMemo->setPlainText(QStringLiteral("n=\\C"));
        const int interval = 100;
        setRepeatInterval(*w, interval);

        QElapsedTimer clock;
        clock.start();
        QList<qint64> ends;
        QList<bool> oks;
        // Time and result are taken as each send ends, so the later waiting does not blur the
        // measured span. The connection has to be made before the first click, or the first end
        // would be missed.
        connect(w.get(), &TForm1::sendEnded, this, [&](bool ok) {
            ends << clock.elapsed();
            oks << ok;
        });
        // Checked before any request: the first press starts the repeats.
        repeatItem(*w)->trigger();
        // Three intervals without a request: checking the entry alone must send nothing.
        QTest::qWait(3 * interval);
        QVERIFY(ends.isEmpty());
        w->findChild<QPushButton*>(button)->click();
        const int n = 10;
        QTRY_VERIFY_WITH_TIMEOUT(ends.size() >= n, 60000);
        repeatItem(*w)->trigger();
        QVERIFY(!oks.contains(false));
        // Ten ends enclose nine intervals. With 100 ms and a tenth allowed for early timers, the
        // span has to be at least 9 * 100 * 9 / 10 = 810 ms.
        const qint64 span = ends.at(n - 1) - ends.at(0);
        // A timer may fire a little early; never a whole tenth of the interval.
        QVERIFY2(span >= (n - 1) * interval * 9 / 10, qPrintable(QString::number(span)));

        if (button == QLatin1String("Button1")) {
            QTRY_VERIFY_WITH_TIMEOUT(printers.printed().contains("[Printer A] n=10\n"), 5000);
            for (int i = 1; i <= n; ++i)
                QVERIFY(printers.printed().contains(
                    QStringLiteral("[Printer A] n=%1\n").arg(i).toLatin1()));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(w->ui()->LabelAnalyse->text(),
                                      QStringLiteral("Slave:1 - Command:3 Ack "), 3000);
            // Query, reply, query, reply...: never a request while one is unanswered.
            const QStringList lines = logLines(*w);
            QVERIFY(lines.size() >= 2 * n);
            // Even lines must be the query and odd lines something else. Two queries in a row
            // would shift the pattern and fail at the first line out of place; the message then
            // shows the log up to just behind it.
            for (int i = 0; i + 1 < lines.size(); ++i) {
                const bool query = lines.at(i) == QLatin1String(" 01 03 00 00 00 01 84 0a");
                QVERIFY2(query == (i % 2 == 0), qPrintable(lines.mid(0, i + 2).join(u'|')));
            }
        }
    }

    // A long frame at a low rate is still leaving when the shortest interval has passed: the
    // next request waits for the line.
    void longFramesWithAutomaticRts()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n[MODBUS]\nADAPTER=COMPORT\nRTS=AUTO\n");
        QVERIFY(w->PortOpen);
        QCOMPARE(w->RtsMode(), quint8(2));
        // 180 characters make the frame long enough to matter against the 50 ms interval set next.
        w->ui()->PrinterAOEMMemo->setPlainText(QString(180, u'x'));
        setRepeatInterval(*w, 50);
        QSignalSpy sends(w.get(), &TForm1::sendEnded);
        w->ui()->Button1->click();
        repeatItem(*w)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(sends.size() >= 4, 30000);
        repeatItem(*w)->trigger();
        for (const auto& s : sends)
            QVERIFY(s.first().toBool());
        QVERIFY(f.messages.isEmpty());
        const auto& writes = f.sim->writes();
        for (qsizetype i = 1; i < writes.size(); ++i) {
            // A frame occupies the line for its size times the time of one character. The next
            // write may not start earlier: after a frame of 190 bytes, 190 character times have to
            // pass between the two starts.
            const qint64 onTheLine = writes.at(i - 1).data.size() * f.sim->charTime();
            QVERIFY(writes.at(i).time - writes.at(i - 1).time >= onTheLine);
        }
    }

    // A line that stops taking frames ends the send at its bound in every RTS mode: the
    // repeat stops with the send's message, the frame that never left counts as not sent,
    // and the buttons work again.
    void stalledLineStopsTheRepeat_data()
    {
        QTest::addColumn<QByteArray>("rts");
        QTest::newRow("RTS auto") << QByteArray("AUTO");
        QTest::newRow("RTS up") << QByteArray("UP");
    }

    void stalledLineStopsTheRepeat()
    {
        QFETCH(QByteArray, rts);
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n[MODBUS]\nADAPTER=COMPORT\nRTS=" + rts +
                                   "\nTIMEOUT=100\n");
        QVERIFY(w->PortOpen);
        setRepeatInterval(*w, 50);
        QSignalSpy sends(w.get(), &TForm1::sendEnded);
        // The third frame stops the line after three of its characters.
        int ended = 0;
        // Connected before the first click so that the count starts with the first send. The stall
        // is set as the second send ends, which is after its frame was written, and so hits the
        // third.
        connect(w.get(), &TForm1::sendEnded, this, [&] {
            if (++ended == 2)
                f.sim->stallAfterNextWrite(3);
        });
        w->ui()->BtnStatusAFn03->click();
        repeatItem(*w)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!repeatItem(*w)->isChecked(), 20000);
        // A failed send ends with the signal too: two good ends, then the one carrying false.
        QCOMPARE(sends.size(), 3);
        QCOMPARE(sends.last().first().toBool(), false);
        QCOMPARE(f.messages.size(), 1);
        QVERIFY2(f.messages.first().contains(QStringLiteral("did not take the frame")),
                 qPrintable(f.messages.first()));
        auto* verdict = w->findChild<QLabel*>(QStringLiteral("ReplyVerdict"));
        auto* counters = w->findChild<QLabel*>(QStringLiteral("ReplyCounters"));
        QTRY_VERIFY(verdict->text().startsWith(QStringLiteral("Slave 1: not sent")));
        // Nothing answers on the simulated line, so the two frames that left count as "No reply".
        // The third appears in no counter.
        QTRY_COMPARE(counters->text(),
                     QStringLiteral("Sent 2 | OK 0 | No reply 2 | CRC errors 0 | Exceptions 0 | "
                                    "Other faults 0"));

        // The line runs again: the next click sends at once.
        f.sim->stallAt(std::numeric_limits<qint64>::max());
        w->ui()->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(sends.size(), 4);
        QCOMPARE(sends.last().first().toBool(), true);
        QCOMPARE(f.messages.size(), 1);
    }

    void repeatStops_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("unchecked") << "unchecked";
        QTest::newRow("port lost") << "port lost";
        QTest::newRow("port closed") << "port closed";
        QTest::newRow("request refused") << "request refused";
        QTest::newRow("send failed") << "send failed";
    }

    void repeatStops()
    {
        QFETCH(QString, cause);
        // A pseudo-terminal cannot be made to refuse a write: the simulated line can.
        const bool simulated = cause == QLatin1String("send failed");
        WindowFixture f;
        Printers printers(f.link());
        if (simulated) {
            // With the simulated line no printers are started and the port name is handed to
            // start() instead. The other causes need the printers' link as COM1 and the file as
            // COM2.
            f.writeIni("[SERIAL]\nCom=1\n");
        } else {
            portsOnPrinters(f);
            QVERIFY(printers.start());
        }
        auto w = f.start(simulated ? QStringList{QStringLiteral("/dev/ttyS0")} : QStringList{},
                         simulated);
        QVERIFY(w->PortOpen);
        const int interval = 50;
        setRepeatInterval(*w, interval);
        QSignalSpy sends(w.get(), &TForm1::sendEnded);
        w->ui()->BtnStatusAFn07->click();
        repeatItem(*w)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(sends.size() >= 4, 30000);
        QVERIFY(f.messages.isEmpty());

        if (cause == QLatin1String("unchecked")) {
            repeatItem(*w)->trigger();
        } else if (cause == QLatin1String("port lost")) {
            printers.stop();
        } else if (cause == QLatin1String("port closed")) {
            // COM2 is the file that is no port: choosing it gives up COM1 and then fails to open,
            // which leaves no port open.
            for (QAction* a : w->ui()->Comitem->actions())
                if (a->objectName() == QLatin1String("COM2"))
                    a->trigger();
            QVERIFY(!w->PortOpen);
        } else if (cause == QLatin1String("request refused")) {
            // "x" is no slave number, so the next repeat is refused while the port itself stays in
            // order.
            w->ui()->SlaveA->setText(QStringLiteral("x"));
        } else {
            f.sim->setWriteError(QStringLiteral("Input/output error"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!repeatItem(*w)->isChecked(), 10000);
        // The repeat may stop before the cause is reported: a lost port is closed at once and
        // its loss reported from the event loop.
        if (cause != QLatin1String("unchecked"))
            QTRY_VERIFY_WITH_TIMEOUT(!f.messages.isEmpty(), 10000);
        // Counted after the repeat has switched itself off. In the ten intervals that follow, 500
        // ms, a timer still running would add sends or messages.
        const qsizetype count = sends.size();
        const qsizetype reports = f.messages.size();
        QTest::qWait(10 * interval);
        QCOMPARE(sends.size(), count);
        // The cause reports itself once; the stopped repeat adds nothing.
        QCOMPARE(f.messages.size(), reports);
        // Unchecking is the operator's own act and stays silent; the other causes must each have
        // left a message.
        QCOMPARE(reports == 0, cause == QLatin1String("unchecked"));
        if (cause == QLatin1String("send failed"))
            QCOMPARE(sends.last().first().toBool(), false);
    }
    // A repeat that falls due between the port's loss and its report, or while the report's
    // box is up, sends nothing and says nothing: the loss is reported once. The order of
    // the events is driven, not left to timing.
    void repeatAfterLoss_data()
    {
        QTest::addColumn<QString>("order");
        QTest::newRow("repeat due before the loss is reported") << "due first";
        QTest::newRow("repeat due while the loss's box is up") << "box first";
        QTest::newRow("lost as the frame is handed over") << "at write";
    }

    void repeatAfterLoss()
    {
        QFETCH(QString, order);
        WindowFixture f;
        // The short time-out ends unanswered exchanges quickly, so that repeats keep falling due
        // every 50 ms or so while the loss is played through.
        f.writeIni("[SERIAL]\nCom=1\n[MODBUS]\nTIMEOUT=20\n");
        auto w = f.start({QStringLiteral("/dev/ttyS0")}, true);
        QVERIFY(w->PortOpen);
        const int interval = 50;
        setRepeatInterval(*w, interval);
        QSignalSpy sends(w.get(), &TForm1::sendEnded);
        w->ui()->BtnStatusAFn07->click();
        repeatItem(*w)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(sends.size() >= 3, 10000);
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join(u'|')));

        const QString reason = QStringLiteral("COM1 (/dev/ttyS0): the device was disconnected.");
        qsizetype written = f.sim->writes().size();
        if (order == QLatin1String("due first")) {
            // The false holds the report back: the port is gone, but the window has not been told.
            // Repeats fall due in the wait and must stay silent until reportLoss() delivers the
            // news.
            f.sim->lose(reason, false);
            written = f.sim->writes().size();
            QTest::qWait(10 * interval);
            QVERIFY(f.messages.isEmpty());
            f.sim->reportLoss();
        } else if (order == QLatin1String("box first")) {
            // Runs while the message box is up and keeps the event loop going for ten intervals,
            // so repeats can fall due behind the box. The writes are counted before lose(),
            // because the box may already come and go within that call.
            f.duringMessage = [&] { QTest::qWait(10 * interval); };
            written = f.sim->writes().size();
            f.sim->lose(reason);
        } else {
            f.sim->loseAtNextWrite(reason);
            // The loss comes with the next repeat's own write, so its moment is not known
            // beforehand. The writes are counted once the port is closed, and whatever became of
            // that last frame is included.
            QTRY_VERIFY_WITH_TIMEOUT(!f.sim->isOpen(), 10000);
            written = f.sim->writes().size();
            QTest::qWait(10 * interval);
            QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join(u'|')));
            f.sim->reportLoss();
        }
        QTRY_VERIFY(!repeatItem(*w)->isChecked());
        QTest::qWait(5 * interval);
        QCOMPARE(f.sim->writes().size(), written);
        QCOMPARE(f.messages.size(), 1);
        QVERIFY2(f.messages.first().startsWith(QStringLiteral("Com1 Port Error")),
                 qPrintable(f.messages.first()));
        auto* verdict = w->findChild<QLabel*>(QStringLiteral("ReplyVerdict"));
        // A repeat that had tried to send after the loss would have left "No port open" in the
        // verdict, even without a frame or a message.
        QVERIFY2(!verdict->text().startsWith(QStringLiteral("No port open")),
                 qPrintable(verdict->text()));
    }
};

// The class is declared in a source file, so the generated moc code has to be included below it;
// without that its meta-object is missing and the test does not link.
QTEST_MAIN(tst_LogMenu)
#include "tst_LogMenu.moc"
