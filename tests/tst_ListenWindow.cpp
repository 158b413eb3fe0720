// "Serie > Listen only" in the window, offscreen: the simulated printers' line controller on a
// pseudo-terminal, every frame in the log in the colour of its kind, every exchange judged in
// the status bar and kept for the CSV export; every way of sending refused; nothing written.

#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "PtyPeer.h"
#include "SimBus.h"
#include "SimPrinters.h"
#include "WindowFixture.h"

#include "monitor/ExchangeLog.h"
#include "monitor/PcapWriter.h"

#include <QDialog>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

namespace {

const QString refusal = QStringLiteral("Listen only: sending is off (Serie > Listen only)");

QAction* item(TForm1& w, const QString& menu, const QString& caption)
{
    for (QAction* top : w.menuBar()->actions()) {
        if (top->menu() && top->text().remove(u'&') == menu) {
            for (QAction* a : top->menu()->actions()) {
                if (a->text() == caption)
                    return a;
            }
        }
    }
    return nullptr;
}

QAction* listenItem(TForm1& w)
{
    return w.findChild<QAction*>(QStringLiteral("ListenOnlyItem"));
}

QLabel* label(TForm1& w, const char* name)
{
    return w.findChild<QLabel*>(QLatin1String(name));
}

// The log's lines, and along each line one letter per change of colour: B blue, G green,
// T grey (times and noise).
struct LogView
{
    QStringList lines;
    QStringList colours;
};

LogView logView(TForm1& w)
{
    w.exchangeLog()->flush();
    LogView v;
    QString line;
    QString colours;
    for (QTextBlock b = w.exchangeLog()->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QColor c = it.fragment().charFormat().foreground().color();
            const QChar code = c == QColor(0, 0, 255)       ? u'B'
                               : c == QColor(0, 128, 0)     ? u'G'
                               : c == QColor(128, 128, 128) ? u'T'
                                                            : u'?';
            for (const QChar ch : it.fragment().text()) {
                if (ch == QChar::LineSeparator) {
                    v.lines << std::exchange(line, QString());
                    v.colours << std::exchange(colours, QString());
                    continue;
                }
                line += ch;
                if (!colours.endsWith(code))
                    colours += code;
            }
        }
        v.lines << std::exchange(line, QString());
        v.colours << std::exchange(colours, QString());
    }
    while (!v.lines.isEmpty() && v.lines.last().isEmpty()) {
        v.lines.removeLast();
        v.colours.removeLast();
    }
    return v;
}

// The log the simulator's frames make: eight bytes a line, each frame from a line of its own,
// its first line in the colour of its kind.
LogView expectedLog(const QStringList& frames)
{
    LogView v;
    for (const QString& frame : frames) {
        const QString kind = frame.section(u' ', 0, 0);
        const QStringList bytes = frame.section(u' ', 3).toLower().split(u' ');
        const QString colour = kind == QLatin1String("request") ? QStringLiteral("B")
                               : kind == QLatin1String("reply") ? QStringLiteral("G")
                                                                : QStringLiteral("T");
        for (qsizetype i = 0; i < bytes.size(); i += 8) {
            v.lines << u' ' + bytes.mid(i, 8).join(u' ');
            v.colours << colour;
        }
    }
    return v;
}

} // namespace

class tst_ListenWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hearsTheBus_data()
    {
        QTest::addColumn<QStringList>("options"); // the simulator's, besides --master
        QTest::addColumn<bool>("timestamps");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QString>("counters");

        // A round: print, CR-LF, 03h, 07h, 04h and 01h to each printer.
        QStringList ok;
        for (int i = 0; i < 12; ++i)
            ok << QStringLiteral("OK");
        const QString allOk = QStringLiteral(
            "Sent 12 | OK 12 | No reply 0 | CRC errors 0 | Exceptions 0 | Other faults 0");
        QTest::newRow("plain") << QStringList{} << false << ok << allOk;
        QTest::newRow("merged, timestamps") << QStringList{"--merge"} << true << ok << allOk;
        QTest::newRow("noise") << QStringList{"--noise"} << false << ok << allOk;
        QStringList crc;
        for (int i = 0; i < 12; ++i)
            crc << QStringLiteral("CRC error");
        QTest::newRow("bad CRC")
            << QStringList{"--bad-crc"} << true << crc
            << QStringLiteral(
                   "Sent 12 | OK 0 | No reply 0 | CRC errors 12 | Exceptions 0 | Other faults 0");
    }

    void hearsTheBus()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, timestamps);
        QFETCH(QStringList, outcomes);
        QFETCH(QString, counters);

        // The line controller is not on the line yet: the port fails to open at the start.
        WindowFixture f;
        f.writeIni(WindowFixture::portIni(1, f.link()));
        auto w = f.start();
        QVERIFY(!w->PortOpen);
        f.messages.clear();
        item(*w, QStringLiteral("Log"), QStringLiteral("Timestamps"))->setChecked(timestamps);

        // Listening first, then the port: not one byte escapes the framing.
        QVERIFY(!listenItem(*w)->isChecked());
        listenItem(*w)->trigger();
        QVERIFY(w->link()->listenOnly());
        QLabel* listening = label(*w, "ListenStatus");
        QVERIFY(listening->isVisibleTo(w.get()));
        QCOMPARE(listening->text(), QStringLiteral("Listening: no port open"));
        QTRY_COMPARE(label(*w, "ReplyVerdict")->text(), QStringLiteral("Listening: no port open"));

        Printers controller(f.link());
        QVERIFY(controller.start(
            QStringList{"--master", "--master-interval", "40", "--quit-after", "12"} + options));
        QSignalSpy lost(w->link(), &buslink::Link::portLost);
        Q_EMIT w->ui()->Comitem->aboutToShow();
        QAction* com1 = w->ui()->Comitem->findChild<QAction*>(QStringLiteral("COM1"));
        QVERIFY(com1);
        com1->trigger();
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'\n')));
        QVERIFY(w->link()->listenOnly());
        QCOMPARE(listening->text(), QStringLiteral("Listening on COM1"));

        // The controller leaves when its round is done: its end of the line closes.
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 60000);
        const SimTraffic sent = simTraffic(controller.printedToTheEnd());
        QVERIFY2(sent.received.isEmpty(), qPrintable(sent.received.join(u'\n')));

        LogView got = logView(*w);
        const LogView wanted = expectedLog(sent.frames);
        if (timestamps) {
            // A frame's first line begins with its time and, after the first frame, the
            // silence before it: "09:14:03.127 +12.3 ", grey.
            static const QRegularExpression stamp(
                QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d( \\+\\d+\\.\\d)? "));
            int stamped = 0;
            for (qsizetype i = 0; i < got.lines.size(); ++i) {
                const auto m = stamp.match(got.lines[i]);
                if (!m.hasMatch())
                    continue;
                QVERIFY2(stamped == 0 || !m.captured(1).isEmpty(), qPrintable(got.lines[i]));
                ++stamped;
                got.lines[i].remove(0, m.capturedLength());
                QVERIFY(got.colours[i].startsWith(u'T'));
                if (got.colours[i].size() > 1)
                    got.colours[i].remove(0, 1);
            }
            QCOMPARE(stamped, sent.frames.size());
        }
        QCOMPARE(got.lines, wanted.lines);
        QCOMPARE(got.colours, wanted.colours);

        // Every exchange judged as the tool's own requests are, with their counters.
        QStringList judged;
        for (const monitor::ExchangeRecord& r : w->exchangeRecords())
            judged << r.outcome;
        QCOMPARE(judged, outcomes);
        QTRY_COMPARE(label(*w, "ReplyCounters")->text(), counters);
        QVERIFY(label(*w, "ReplyVerdict")->text().startsWith(QStringLiteral("Slave 2: ")));

        // "Save exchanges as CSV" writes them as it writes the tool's own.
        const QString csv = f.dir.filePath(QStringLiteral("heard.csv"));
        w->services().chooseSaveFile = [&](const QString&, const QString&, const QString&,
                                           QString*) { return csv; };
        item(*w, QStringLiteral("Log"), QStringLiteral("Save exchanges as CSV..."))->trigger();
        const QList<QByteArray> rows = readAll(csv).trimmed().split('\n');
        QCOMPARE(rows.size(), 1 + outcomes.size());
        QVERIFY2(
            rows.at(1).contains(outcomes.first() == QLatin1String("OK") ? "reply in" : "CRC error"),
            rows.at(1).constData());

        // "Save capture for Wireshark..." writes the heard exchanges: each request and its
        // reply, the way they went (the history keeps no noise of its own).
        const QString pcap = f.dir.filePath(QStringLiteral("heard.pcap"));
        w->services().chooseSaveFile = [&](const QString&, const QString&, const QString&,
                                           QString*) { return pcap; };
        item(*w, QStringLiteral("Log"), QStringLiteral("Save capture for Wireshark..."))->trigger();
        const auto frames = monitor::readPcap(readAll(pcap));
        QVERIFY(frames);
        QStringList captured, exchanged;
        for (const monitor::PcapFrame& fr : *frames)
            captured << simLine(fr.direction == monitor::PcapDirection::Request
                                    ? QStringLiteral("request")
                                    : QStringLiteral("reply"),
                                quint8(fr.bytes.at(0)), quint8(fr.bytes.at(1)), fr.bytes);
        for (const QString& frame : sent.frames)
            if (!frame.startsWith(QLatin1String("noise")))
                exchanged << frame;
        QCOMPARE(captured, exchanged);
    }

    // While listening, every way of sending says why it does nothing; nothing goes out; the
    // repeat unticks. Switched off, the tool sends again. Never kept.
    void sendingIsOff()
    {
        PtyPeer peer;
        WindowFixture f;
        TForm1Services s = f.services();
        s.portOverride = peer.path();
        auto w = std::make_unique<TForm1>(s);
        QVERIFY(w->PortOpen);
        Ui::TForm1* ui = w->ui();
        QAction* repeat = item(*w, QStringLiteral("Serie"), QStringLiteral("Repeat last request"));
        QVERIFY(repeat);

        // A repeat in progress stops when listening starts.
        ui->BtnStatusAFn07->click();
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(peer.readBurst(), QByteArray::fromHex("010741e2"));
        repeat->setChecked(true);
        listenItem(*w)->trigger();
        QVERIFY(!repeat->isChecked());

        QLabel* listening = label(*w, "ListenStatus");
        QCOMPARE(listening->accessibleDescription(), QStringLiteral("ListenStatus"));
        QVERIFY(listening->accessibleName().isEmpty());
        QCOMPARE(listening->text(), QStringLiteral("Listening on COM%1").arg(w->PortNumber()));

        ui->MessOEMRaw->setPlainText(QStringLiteral("01 07"));
        for (QPushButton* b : {ui->Button1, ui->Button2, ui->Button7, ui->Button6,
                               ui->BtnStatusAFn03, ui->BtnStatusBFn03, ui->BtnStatusAFn07,
                               ui->BtnStatusBFn07, ui->Button3, ui->Button4}) {
            w->statusBar()->clearMessage();
            b->click();
            QCOMPARE(w->statusBar()->currentMessage(), refusal);
            // The counters may cut the message: its tooltip holds it whole.
            QCOMPARE(w->statusBar()->toolTip(), refusal);
        }
        w->statusBar()->clearMessage();
        w->SendLineBySerial({buslink::RequestKind::Status03, QStringLiteral("1")});
        QCOMPARE(w->statusBar()->currentMessage(), refusal);
        w->statusBar()->clearMessage();
        repeat->trigger();
        QVERIFY(!repeat->isChecked());
        QCOMPARE(w->statusBar()->currentMessage(), refusal);
        // The finder asks every address: it does not open.
        w->statusBar()->clearMessage();
        item(*w, QStringLiteral("Serie"), QStringLiteral("Find printers..."))->trigger();
        QCOMPARE(w->statusBar()->currentMessage(), refusal);
        QVERIFY(!w->findChild<QDialog*>());
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join(u'\n')));
        QVERIFY(peer.readFor(300).isEmpty());

        // Off again: the tool sends.
        listenItem(*w)->trigger();
        QVERIFY(!w->link()->listenOnly());
        QVERIFY(!listening->isVisibleTo(w.get()));
        ui->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(peer.readBurst().size(), 8);

        // Not kept: a new window starts with it off, whatever the last one had.
        listenItem(*w)->trigger();
        w->close();
        w.reset();
        QVERIFY(!readAll(f.sessionPath()).contains("isten"));
        QVERIFY(!f.ini().contains("isten"));
        auto again = std::make_unique<TForm1>(s);
        QVERIFY(!listenItem(*again)->isChecked());
        QVERIFY(!again->link()->listenOnly());
    }

    // Under a display, MOS_SCREENSHOT=<file.png> saves the window listening to the line
    // controller for a few rounds, with timestamps and some noise on the line.
    void screenshot()
    {
        const QString path = qEnvironmentVariable("MOS_SCREENSHOT");
        if (path.isEmpty())
            QSKIP("MOS_SCREENSHOT not set");
        WindowFixture f;
        f.writeIni(WindowFixture::portIni(1, f.link()));
        auto w = f.start();
        // Wide enough for a timed line of the log.
        w->resize(w->width() + 300, w->height());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        item(*w, QStringLiteral("Log"), QStringLiteral("Timestamps"))->setChecked(true);
        listenItem(*w)->trigger();
        Printers controller(f.link());
        QVERIFY(controller.start(
            {"--master", "--master-interval", "150", "--noise", "--status-b", "40"}));
        Q_EMIT w->ui()->Comitem->aboutToShow();
        w->ui()->Comitem->findChild<QAction*>(QStringLiteral("COM1"))->trigger();
        QVERIFY(w->PortOpen);
        QTRY_VERIFY_WITH_TIMEOUT(w->exchangeRecords().size() >= 14, 30000);
        QTest::qWait(100);
        QVERIFY(w->grab().save(path));
    }
};

QTEST_MAIN(tst_ListenWindow)
#include "tst_ListenWindow.moc"
