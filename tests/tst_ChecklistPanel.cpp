// "Log" > "Checklist...": the panel over the window's own link against the simulated printers,
// offscreen: a run with met and not-met steps and its exports against the program's own --run
// on the same file, Step, Stop, Loop, a lost port, a file with an error, the window's requests
// held during a run, the log found from a row, and the panel's place kept in the session.
//
// With MOS_SCREENSHOTS set to a folder, the panel is saved there at its own size and at a large
// one (run under Xvfb with QT_QPA_PLATFORM=xcb for the pictures of the README).

#include "app/ChecklistPanel.h"
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "CsvRows.h"
#include "HeadlessEnvironment.h"
#include "SimPrinters.h"
#include "WindowFixture.h"

#include "monitor/ExchangeLog.h"

#include <QAbstractItemModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTableView>
#include <QtTest>

namespace {

// Met and not-met steps on both printers and a silent address.
const QByteArray mixedChecklist = R"(# both printers, a silent address
A status03 expect ready
B status03 expect ok
repeat 3 A status07
A status03 expect exception 06
slave B 5
timeout 200
B status03 expect no-reply
B crlf
)";

ChecklistPanel* openPanel(TForm1& w)
{
    auto* item = w.findChild<QAction*>(QStringLiteral("ChecklistItem"));
    if (!item)
        return nullptr;
    item->trigger();
    return w.checklistPanel();
}

QString cell(const ChecklistPanel* p, int row, int column, int role = Qt::DisplayRole)
{
    const QAbstractItemModel* m = p->table()->model();
    return m->data(m->index(row, column), role).toString();
}

QStringList column(const ChecklistPanel* p, int c)
{
    QStringList out;
    for (int r = 0; r < p->table()->model()->rowCount(); ++r)
        out << cell(p, r, c);
    return out;
}

void doubleClick(ChecklistPanel* p, int row)
{
    QTableView* t = p->table();
    const QModelIndex i = t->model()->index(row, 2);
    t->scrollTo(i);
    // The view takes a double-click on the row its press chose.
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(i).center());
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(i).center());
}

enum Col { Number, Line, Step, Expectation, State, Time, Reply, Verdict };

bool finished(const ChecklistPanel* p, int ms = 30000)
{
    return QTest::qWaitFor([p] { return !p->running(); }, ms);
}

// What differs from one run to the next: times of day and response times.
QByteArray withoutTimes(QByteArray text)
{
    static const QRegularExpression times(QStringLiteral(
        "\\d{4}-\\d\\d-\\d\\dT[0-9:.]+[-+]\\d\\d:\\d\\d|\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?|"
        "\\d+\\.\\d+|\\d+ ms|(?<=Ms\":)[0-9.]+"));
    return QString::fromUtf8(text).replace(times, QStringLiteral("#")).toUtf8();
}

// The report without the statistics' figures, whose layout follows their widths: the steps,
// and the statistics' first column (the slaves) with their request and outcome counts.
QList<QByteArray> comparable(const QByteArray& report)
{
    QList<QByteArray> out;
    for (QByteArray line : withoutTimes(report).split('\n'))
        out << line.simplified();
    return out;
}

} // namespace

class tst_ChecklistPanel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void runMatchesTheHeadlessRun();
    void stepStopAndLoop();
    void lostPortEndsTheRun();
    void portChoiceAndCloseEndTheRun();
    void lineStepsHoldForTheRunOnly();
    void errorRunsNothing();
    void placeKeptInTheSession();
};

void tst_ChecklistPanel::runMatchesTheHeadlessRun()
{
    WindowFixture f;
    Printers printers(f.link());
    QVERIFY(printers.start());
    f.writeIni(WindowFixture::portIni(1, f.link()));
    const QString file = f.dir.filePath(QStringLiteral("mixed.txt"));
    writeAll(file, mixedChecklist);

    // The program's own run first, on the same settings: the window holds the port after.
    QMap<QString, QByteArray> headless;
    for (const char* format : {"text", "csv", "json"}) {
        const QString out = f.dir.filePath(QStringLiteral("run.") + QLatin1String(format));
        QProcess p;
        QDir().mkpath(f.dir.filePath(QStringLiteral("home/.config")));
        p.setProcessEnvironment(headlessEnvironment(f.dir.filePath(QStringLiteral("home"))));
        p.start(QStringLiteral(MOS_PROGRAM),
                {QStringLiteral("--settings"), f.iniPath(), QStringLiteral("--run"), file,
                 QStringLiteral("--format"), QLatin1String(format), QStringLiteral("--output"),
                 out});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1); // two steps are not met
        headless[QLatin1String(format)] = readAll(out);
    }

    auto w = f.start();
    QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
    auto* item = w->findChild<QAction*>(QStringLiteral("ChecklistItem"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Checklist..."));
    ChecklistPanel* p = openPanel(*w);
    QVERIFY(p && p->isVisible());
    // Seen by screen readers: the edit box and the table by name, the changing labels by
    // description only.
    for (const char* name : {"ChecklistText", "ChecklistTable", "ChecklistPasses"}) {
        auto* widget = p->findChild<QWidget*>(QLatin1String(name));
        QCOMPARE(widget->accessibleName(), widget->objectName());
    }
    for (const char* name : {"ChecklistFile", "ChecklistError", "ChecklistFooter"}) {
        auto* label = p->findChild<QLabel*>(QLatin1String(name));
        QCOMPARE(label->accessibleDescription(), label->objectName());
        QVERIFY(label->accessibleName().isEmpty());
    }

    QVERIFY(p->openFile(file));
    QVERIFY(p->run());
    // The window's own requests wait, and say why.
    QVERIFY(!w->ui()->PanelABottom->isEnabled());
    const qsizetype before = w->exchangeRecords().size();
    w->BtnStatusAFn03Click();
    QCOMPARE(w->statusBar()->currentMessage(), TForm1::checklistBusyText());
    QVERIFY(finished(p));
    QCOMPARE(w->exchangeRecords().size(), before + 8); // the steps', none of the window's
    QVERIFY(w->ui()->PanelABottom->isEnabled());

    QCOMPARE(column(p, Step), (QStringList{"A status03", "B status03", "A status07  (1 of 3)",
                                           "A status07  (2 of 3)", "A status07  (3 of 3)",
                                           "A status03", "B status03", "B crlf"}));
    QCOMPARE(column(p, Line), (QStringList{"2", "3", "4", "4", "4", "5", "8", "9"}));
    QCOMPARE(column(p, Expectation),
             (QStringList{"ready", "ok", "ok", "ok", "ok", "exception 06", "no-reply", "ok"}));
    QCOMPARE(column(p, State),
             (QStringList{"met", "met", "met", "met", "met", "not met", "met", "not met"}));
    QStringList outcomes;
    for (const QString& verdict : column(p, Verdict))
        outcomes << verdict.section(QStringLiteral("  "), 0, 0);
    QCOMPARE(outcomes, (QStringList{"OK", "OK", "OK", "OK", "OK", "OK", "No reply", "No reply"}));
    QVERIFY2(cell(p, 0, Verdict).endsWith(QLatin1String(" ms  Status is OK")),
             qPrintable(cell(p, 0, Verdict)));
    QCOMPARE(cell(p, 7, Verdict), QStringLiteral("No reply  no reply within 200 ms"));
    QCOMPARE(cell(p, 0, Reply), QStringLiteral("01 03 02 00 00 B8 44"));
    QVERIFY(cell(p, 0, Time).toDouble() > 0);
    QVERIFY(cell(p, 7, Time).isEmpty());
    // The status bar's colours: green for met, red for not met.
    QCOMPARE(p->table()
                 ->model()
                 ->data(p->table()->model()->index(0, State), Qt::ForegroundRole)
                 .value<QColor>(),
             QColor(0, 128, 0));
    QCOMPARE(p->table()
                 ->model()
                 ->data(p->table()->model()->index(5, State), Qt::ForegroundRole)
                 .value<QColor>(),
             QColor(255, 0, 0));
    QCOMPARE(p->footerText(), QStringLiteral("6 met, 2 not met, 0 to go"));

    // Exported, the same files as the run's, but for times.
    for (const char* format : {"text", "csv", "json"}) {
        const QString out = f.dir.filePath(QStringLiteral("panel.") + QLatin1String(format));
        const auto fmt = *headless::outputFormatFromName(QLatin1String(format));
        QCOMPARE(p->exportTo(out, fmt), std::nullopt);
        const QList<QByteArray> panel = comparable(readAll(out));
        const QList<QByteArray> run = comparable(headless[QLatin1String(format)]);
        for (qsizetype i = 0; i < std::min(panel.size(), run.size()); ++i)
            QCOMPARE(panel.at(i), run.at(i));
        QCOMPARE(panel.size(), run.size());
    }

    // A double-click shows the row's exchange in the log: its query at the cursor.
    const QString query = QStringLiteral("01 07 41 e2"); // A status07
    doubleClick(p, 3);
    const QString shown = w->ui()->ExchangeRichEdit->document()->toRawText().mid(
        w->ui()->ExchangeRichEdit->textCursor().position(), query.size() + 1);
    QCOMPARE(shown, u' ' + query); // each byte behind a blank
    w->exchangeLog()->clear();
    doubleClick(p, 3);
    QCOMPARE(w->statusBar()->currentMessage(),
             QStringLiteral("That exchange is no longer in the log."));

    if (const QByteArray dir = qgetenv("MOS_SCREENSHOTS"); !dir.isEmpty()) {
        p->table()->clearSelection();
        p->resize(1000, 600);
        QTest::qWait(200);
        QVERIFY(p->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/checklist.png")));
        p->resize(1600, 1000);
        QTest::qWait(200);
        QVERIFY(
            p->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/checklist-large.png")));
    }
}

void tst_ChecklistPanel::stepStopAndLoop()
{
    WindowFixture f;
    Printers printers(f.link());
    QVERIFY(printers.start());
    auto w = f.onPrinters();
    QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
    ChecklistPanel* p = openPanel(*w);
    p->setText(QStringLiteral("A status03\nrepeat 3 B status07\n"));

    // Step: one exchange, reported, then a pause; the window's repeat waits too.
    QVERIFY(p->step());
    QVERIFY(QTest::qWaitFor([p] { return p->paused(); }, 10000));
    QCOMPARE(column(p, State), (QStringList{"met", "waiting", "waiting", "waiting"}));
    QCOMPARE(p->footerText().left(25), QStringLiteral("1 met, 0 not met, 3 to go"));
    auto* repeat = [&] {
        for (QAction* a : w->ui()->Serie1->actions())
            if (a->text() == QStringLiteral("Repeat last request"))
                return a;
        return static_cast<QAction*>(nullptr);
    }();
    repeat->setChecked(true);
    QVERIFY(!repeat->isChecked());
    QVERIFY(p->step());
    QVERIFY(
        QTest::qWaitFor([p] { return p->paused() && p->lastRun().steps().size() == 2; }, 10000));
    // Stop: the rest is not sent.
    p->stop();
    QVERIFY(finished(p));
    QCOMPARE(column(p, State), (QStringList{"met", "met", "not sent", "not sent"}));
    QCOMPARE(p->footerText(), QStringLiteral("2 met, 0 not met, 0 to go, 2 not sent"));

    // Stop in the middle of a long run: it ends after the step on the line.
    p->setText(QStringLiteral("repeat 100000 A status03\n"));
    QVERIFY(p->run());
    QVERIFY(QTest::qWaitFor([p] { return p->lastRun().steps().size() >= 3; }, 10000));
    QCOMPARE(cell(p, 99999, Step), QStringLiteral("A status03  (100000 of 100000)"));
    p->stop();
    QVERIFY(finished(p, 5000));
    const qsizetype done = p->lastRun().steps().size();
    QVERIFY(done < 100);
    QCOMPARE(cell(p, int(done - 1), State), QStringLiteral("met"));
    QCOMPARE(cell(p, int(done), State), QStringLiteral("not sent"));
    QCOMPARE(p->driver().failure(), QStringLiteral("Stopped after %1 of 100000 steps.").arg(done));
    QVERIFY(w->ui()->PanelABottom->isEnabled());

    // Loop three times, with a step that is not met: each pass runs them all.
    QSignalSpy changes(p, &ChecklistPanel::runningChanged);
    p->setText(QStringLiteral("A status03\nB status03 expect exception\n"));
    p->setLoop(true, 3);
    const qsizetype records = w->exchangeRecords().size();
    QVERIFY(p->run());
    QVERIFY(QTest::qWaitFor([&] { return changes.size() == 2; }, 20000));
    QCOMPARE(changes.at(1).at(0).toBool(), false);
    QCOMPARE(p->pass(), 3);
    QCOMPARE(w->exchangeRecords().size(), records + 6);
    QVERIFY(p->footerText().startsWith(QStringLiteral("1 met, 1 not met, 0 to go")));

    // Until stopped: pass after pass.
    p->setLoop(true, 0);
    QVERIFY(p->run());
    QVERIFY(QTest::qWaitFor([&] { return p->pass() >= 3; }, 20000));
    p->stop();
    QVERIFY(QTest::qWaitFor([&] { return changes.size() == 4; }, 5000));
    QVERIFY(!p->running());

    // Stop on failure ends the loop at its first failure.
    p->setStopOnFailure(true);
    QVERIFY(p->run());
    QVERIFY(QTest::qWaitFor([&] { return changes.size() == 6; }, 20000));
    QCOMPARE(p->pass(), 1);
    QCOMPARE(column(p, State), (QStringList{"met", "not met"}));
}

void tst_ChecklistPanel::lostPortEndsTheRun()
{
    WindowFixture f;
    Printers printers(f.link());
    // The printers go away after their third request.
    QVERIFY(printers.start({QStringLiteral("--quit-after"), QStringLiteral("3")}));
    auto w = f.onPrinters();
    QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
    ChecklistPanel* p = openPanel(*w);
    p->setText(QStringLiteral("repeat 10 A status03 expect any\n"));
    QVERIFY(p->run());
    QVERIFY(finished(p));
    QVERIFY2(p->errorText().startsWith(QStringLiteral("The port was lost during the run")),
             qPrintable(p->errorText()));
    const qsizetype done = p->lastRun().steps().size();
    QVERIFY2(done >= 3 && done < 10, qPrintable(QString::number(done)));
    QCOMPARE(column(p, State).mid(0, 3), (QStringList{"met", "met", "met"}));
    QCOMPARE(cell(p, 9, State), QStringLiteral("not sent"));
    QVERIFY(!w->PortOpen);
    // The window is its own again.
    QVERIFY(!w->checklistRunning());
    QVERIFY(w->ui()->PanelABottom->isEnabled());
}

// A port chosen in the menu during a run ends it; so does closing the window, with the send
// on the line ended and the port closed.
void tst_ChecklistPanel::portChoiceAndCloseEndTheRun()
{
    WindowFixture f;
    Printers printers(f.link());
    QVERIFY(printers.start());
    auto w = f.onPrinters();
    QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
    ChecklistPanel* p = openPanel(*w);
    p->setText(QStringLiteral("repeat 100000 A status03\n"));
    QVERIFY(p->run());
    QVERIFY(QTest::qWaitFor([p] { return p->lastRun().steps().size() >= 3; }, 10000));
    QAction* com1 = nullptr;
    for (QAction* a : w->ui()->Comitem->actions())
        if (a->data().toInt() == 1)
            com1 = a;
    QVERIFY(com1);
    com1->trigger();
    QVERIFY(finished(p, 5000));
    QCOMPARE(p->errorText(), QStringLiteral("The port was changed during the run."));
    QVERIFY(p->lastRun().steps().size() < 100);
    QVERIFY(w->PortOpen);

    QVERIFY(p->run());
    QVERIFY(QTest::qWaitFor([p] { return p->lastRun().steps().size() >= 3; }, 10000));
    QPointer<ChecklistPanel> panel(p);
    QVERIFY(w->close());
    QVERIFY(!w->link()->isOpen());
    QVERIFY(!w->link()->sending());
    w.reset();
    QVERIFY(panel.isNull());
    QTest::qWait(50); // nothing of the run is left to go on
}

// A checklist's baud step changes the line for its run; the window's line comes back after.
void tst_ChecklistPanel::lineStepsHoldForTheRunOnly()
{
    WindowFixture f;
    Printers printers(f.link());
    QVERIFY(printers.start());
    auto w = f.onPrinters();
    QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
    QCOMPARE(w->BaudRate(), 9600u);
    ChecklistPanel* p = openPanel(*w);
    // The printers answer at 9600 only.
    p->setText(QStringLiteral("timeout 100\nbaud 19200\nA status03 expect no-reply\n"
                              "baud 9600\nA status03 expect ready\nbaud 19200\nB crlf\n"));
    QVERIFY(p->run());
    QVERIFY(finished(p));
    QCOMPARE(column(p, State), (QStringList{"met", "met", "not met"}));
    const QList<QByteArray> report = p->lastRun().report(headless::OutputFormat::Text).split('\n');
    QVERIFY2(report.value(0).endsWith(", 19200 8N1"), report.value(0).constData());
    QVERIFY2(report.value(2).endsWith(", 9600 8N1"), report.value(2).constData());
    QVERIFY2(report.value(4).endsWith(", 19200 8N1"), report.value(4).constData());
    QCOMPARE(w->BaudRate(), 9600u);
    QVERIFY(w->PortOpen && w->link()->isOpen());
    QVERIFY(!f.ini().contains("19200"));
    w->BtnStatusAFn03Click();
    QVERIFY(WindowFixture::sendEnded(*w));
    QVERIFY(QTest::qWaitFor([&] { return !w->replyPending(); }, 5000));
    QCOMPARE(w->exchangeRecords().last().outcome, QStringLiteral("OK"));
}

void tst_ChecklistPanel::errorRunsNothing()
{
    WindowFixture f;
    Printers printers(f.link());
    QVERIFY(printers.start());
    auto w = f.onPrinters();
    ChecklistPanel* p = openPanel(*w);
    const QString file = f.dir.filePath(QStringLiteral("bad.txt"));
    writeAll(file, "A status03\nB stat03\n");
    // Opened, the file says where its error is; nothing is sent.
    QVERIFY(!p->openFile(file));
    QVERIFY2(p->errorText().startsWith(QStringLiteral("bad.txt:2:3: ")),
             qPrintable(p->errorText()));
    QVERIFY(!p->run());
    QVERIFY(!p->running());
    QTest::qWait(100);
    QVERIFY(w->exchangeRecords().isEmpty());
    QCOMPARE(
        p->findChild<QPlainTextEdit*>(QStringLiteral("ChecklistText"))->textCursor().blockNumber(),
        1);

    // Saved, it reads back as written.
    p->setText(QStringLiteral("A status03 expect ready\n"));
    const QString saved = f.dir.filePath(QStringLiteral("saved.txt"));
    QCOMPARE(p->saveTo(saved), std::nullopt);
    QCOMPARE(readAll(saved), QByteArray("A status03 expect ready\n"));
    QVERIFY(p->openFile(saved));
    QVERIFY(p->errorText().isEmpty());
    // Listening only, a run cannot start.
    w->ListenOnlyClick(true);
    QVERIFY(!p->run());
    QCOMPARE(p->errorText(), buslink::Link::listenOnlyRefusal());
}

void tst_ChecklistPanel::placeKeptInTheSession()
{
    WindowFixture f;
    const QRect place(120, 140, 1000, 640);
    {
        auto w = f.start();
        w->show();
        ChecklistPanel* p = openPanel(*w);
        p->setGeometry(place);
        QTest::qWait(50);
        w->close();
    }
    QVERIFY2(
        readAll(f.sessionPath()).contains("[Checklist]\nX=120\nY=140\nWidth=1000\nHeight=640\n"),
        readAll(f.sessionPath()).constData());
    auto w = f.start();
    w->show();
    ChecklistPanel* p = openPanel(*w);
    QCOMPARE(p->geometry(), place);
}

QTEST_MAIN(tst_ChecklistPanel)
#include "tst_ChecklistPanel.moc"
