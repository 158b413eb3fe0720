/*
 * Runs the real main window against printer simulators on a serial link, clicks its buttons and
 * checks the labels, their colours, the log and the messages to the operator. The simulators must
 * be started before the window, which opens its port on their link as it is created. Replies come
 * in through the event loop, so results that depend on them are awaited with the QTRY macros,
 * which keep the loop turning. One test uses a bare pseudo-terminal that nobody reads, to fill the
 * line. WindowFixture gathers the messages, so a test can count them.
 */
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "PtyPeer.h"
#include "SimPrinters.h"
#include "WindowFixture.h"

#include <QTextBlock>
#include <QtTest>

class tst_EndToEnd : public QObject
{
    Q_OBJECT

    static QColor textColour(QLabel* label) { return label->palette().color(QPalette::WindowText); }

    // Colour of the character just before the end of the log.
    static QColor lastLogColour(TForm1& w)
    {
        // A cursor's charFormat() is that of the character before it. Empty blocks at the end have
        // no such character and are stepped over; the position test ends the loop on an empty log.
        QTextDocument* doc = w.ui()->ExchangeRichEdit->document();
        QTextCursor c(doc);
        c.movePosition(QTextCursor::End);
        while (c.position() > 0 && c.block().text().isEmpty())
            c.movePosition(QTextCursor::PreviousBlock), c.movePosition(QTextCursor::EndOfBlock);
        return c.charFormat().foreground().color();
    }

    // Block ends and line separators both come out as a newline here, so the log can be split into
    // its lines.
    static QString logText(TForm1& w) { return w.ui()->ExchangeRichEdit->toPlainText(); }

private Q_SLOTS:
    void everyButtonAgainstBothPrinters_data()
    {
        QTest::addColumn<QString>("button");
        // Only the start of the log is compared, so print rows can give just the first four bytes.
        QTest::addColumn<QString>("query"); // as the log shows it
        // Compared exactly, including the blank at the end.
        QTest::addColumn<QString>("analyse");
        QTest::addColumn<QString>("status");
        QTest::newRow("A print") << "Button1"
                                 << " 01 10 00 00"
                                 << "Slave:1 - Command:16 Ack "
                                 << "";
        QTest::newRow("A CR-LF") << "Button7"
                                 << " 01 06 00 00 0d 0a 0d 5d"
                                 << "Slave:1 - Command:6 Ack "
                                 << "";
        QTest::newRow("A status 03") << "BtnStatusAFn03"
                                     << " 01 03 00 00 00 01 84 0a"
                                     << "Slave:1 - Command:3 Ack "
                                     << "Status is OK";
        QTest::newRow("A status 07") << "BtnStatusAFn07"
                                     << " 01 07 41 e2"
                                     << "Slave:1 - Command:7 Ack "
                                     << "Status is OK";
        QTest::newRow("B print") << "Button2"
                                 << " 02 10 00 00"
                                 << "Slave:2 - Command:16 Ack "
                                 << "";
        QTest::newRow("B CR-LF") << "Button6"
                                 << " 02 06 00 00 0d 0a 0d 6e"
                                 << "Slave:2 - Command:6 Ack "
                                 << "";
        // The simulator's status is 85h, binary 1000 0101: bits 8, 3 and 1 counted from 1, listed
        // from the highest down.
        QTest::newRow("B status 03") << "BtnStatusBFn03"
                                     << " 02 03 00 00 00 01 84 39"
                                     << "Slave:2 - Command:3 Ack "
                                     << "8-Info:NoPaper/ 3-Err:Buffer Full/ 1-Err:NoPaper/ ";
        QTest::newRow("B status 07") << "BtnStatusBFn07"
                                     << " 02 07 41 12"
                                     << "Slave:2 - Command:7 Ack "
                                     << "8-Info:NoPaper/ 3-Err:Buffer Full/ 1-Err:NoPaper/ ";
        // Eight bytes of three characters fill a log line, so the expected start ends there and
        // the rest of the frame is left out.
        QTest::newRow("raw frame") << "Button4"
                                   << " 01 10 00 00 00 04 07 48"
                                   << "Slave:1 - Command:16 Ack "
                                   << "";
    }

    void everyButtonAgainstBothPrinters()
    {
        QFETCH(QString, button);
        QFETCH(QString, query);
        QFETCH(QString, analyse);
        QFETCH(QString, status);
        WindowFixture f;
        Printers printers(f.link());
        // Only printer B gets a status, so the rows for A expect "Status is OK".
        QVERIFY(printers.start({QStringLiteral("--status-b"), QStringLiteral("85")}));
        auto w = f.onPrinters();
        auto* ui = w->ui();
        // A port that failed to open shows its reason in the collected messages.
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(QLatin1Char('|'))));

        // The button is looked up by its object name in the form, which the row gives.
        w->findChild<QPushButton*>(button)->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui->LabelAnalyse->text(), analyse, 3000);
        // The status gets a wait of its own, because its bytes follow the address and function
        // code that fill the first label.
        QTRY_COMPARE_WITH_TIMEOUT(ui->LabelStatus->text(), status, 1000);
        QCOMPARE(textColour(ui->LabelAnalyse), QColor(0, 128, 0));
        QCOMPARE(textColour(ui->LabelStatus), QColor(0, 0, 255));
        QVERIFY2(logText(*w).startsWith(query), qPrintable(logText(*w)));
        // The log ends in the green of a reply; a query would have left it blue.
        QCOMPARE(lastLogColour(*w), QColor(0, 128, 0));
        QVERIFY(f.messages.isEmpty());
        // What the simulator prints reaches the test apart from the serial reply, so it may come
        // later and is awaited too.
        if (button == QLatin1String("Button1")) {
            QTRY_VERIFY_WITH_TIMEOUT(
                printers.printed().contains("[Printer A] Sent Data to Printer A"), 2000);
        }
    }

    void exceptionReplyIsRed()
    {
        WindowFixture f;
        Printers printers(f.link());
        // The busy simulator answers with a Modbus exception: the function code comes back with
        // its high bit set, 90h for 10h, and the label still names command 16.
        QVERIFY(printers.start({QStringLiteral("--busy")}));
        auto w = f.onPrinters();
        w->ui()->Button2->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->ui()->LabelAnalyse->text(),
                                  QStringLiteral("Slave:2 - Command:16 Error: Busy/Reject "), 3000);
        QCOMPARE(textColour(w->ui()->LabelAnalyse), QColor(255, 0, 0));
        // An exception carries no printer status, so this label must stay empty.
        QVERIFY(w->ui()->LabelStatus->text().isEmpty());
    }

    void splitAndLateReplies_data()
    {
        QTest::addColumn<QStringList>("options");
        // The seven bytes of the reply then come as 2 + 2 + 2 + 1, which cuts through both the
        // status and the header.
        QTest::newRow("split in chunks of 2")
            << QStringList{QStringLiteral("--split"), QStringLiteral("2")};
        QTest::newRow("300 ms late")
            << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("300")};
    }

    void splitAndLateReplies()
    {
        QFETCH(QStringList, options);
        WindowFixture f;
        Printers printers(f.link());
        // 41h is binary 0100 0001, so bits 7 and 1 are reported.
        QVERIFY(printers.start(options +
                               QStringList{QStringLiteral("--status-a"), QStringLiteral("41")}));
        auto w = f.onPrinters();
        w->ui()->BtnStatusAFn03->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->ui()->LabelStatus->text(),
                                  QStringLiteral("7-Info:Data in Buffer/ 1-Err:NoPaper/ "), 3000);
        // No wait is needed: the address and function code were analysed before the status bytes
        // behind them.
        QCOMPARE(w->ui()->LabelAnalyse->text(), QStringLiteral("Slave:1 - Command:3 Ack "));
        // One query line, then the reply in one run: 01 03 02 00 41 plus the CRC. The status
        // is known before the CRC's last chunk has come.
        QTRY_COMPARE_WITH_TIMEOUT(logText(*w).split(QLatin1Char('\n')).value(1),
                                  QStringLiteral(" 01 03 02 00 41 78 74"), 3000);
    }

    void bytesWithNoRequestPending()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--stream"), QStringLiteral("2000")}));
        auto w = f.onPrinters();
        // The first line takes 25 characters with its end, so more than 30 means that at least ten
        // bytes have come and the log has wrapped.
        QTRY_VERIFY_WITH_TIMEOUT(logText(*w).size() > 30, 3000);
        QVERIFY(logText(*w).startsWith(QStringLiteral(" 00 01 02")));
        QCOMPARE(lastLogColour(*w), QColor(0, 128, 0));
        // Unsolicited bytes are analysed like any reply.
        QVERIFY(w->ui()->LabelAnalyse->text().startsWith(QStringLiteral("Slave:")));
        // The second byte, 01, has its high bit clear and so reads as a normal reply, not an
        // exception.
        QCOMPARE(textColour(w->ui()->LabelAnalyse), QColor(0, 128, 0));
    }

    // Nobody reads the far end of the line: sooner or later a send finds it full. That send
    // ends at its bound with a message, and the window is usable again.
    void lineThatStopsTakingFrames()
    {
        // Declared before the window and so destroyed after it: the far end stays open for as long
        // as the window uses the port.
        PtyPeer peer;
        WindowFixture f;
        // The port number 3 is what the message checked below shows as COM3.
        f.writeIni(f.portIni(3, peer.path()) + "Baud=115200\n[MODBUS]\nADAPTER=COMPORT\nRTS=UP\n");
        TForm1 w(f.services());
        QVERIFY2(w.PortOpen, qPrintable(f.messages.join(QLatin1Char('|'))));
        // Some 2 KB a frame make about 400 KB in 200 sends, far more than the line holds, so the
        // loop ends by the message and not by its count.
        w.ui()->MessOEMRaw->setPlainText(QString(2046, QLatin1Char('x')));
        // A pseudo-terminal holds some tens of kilobytes.
        for (int i = 0; i < 200 && f.messages.isEmpty(); ++i) {
            w.ui()->Button4->click();
            // Each send must be over before the next click, so that the message belongs to a
            // single stuck send.
            QVERIFY(f.sendEnded(w));
        }
        QCOMPARE(f.messages.size(), 1);
        QVERIFY2(f.messages.first().contains(QStringLiteral("COM3")),
                 qPrintable(f.messages.first()));
        QVERIFY(!w.sending());
        QVERIFY(w.ui()->PanelRawBottom->isEnabled());
        // The unsent rest of the frame is dropped. Left in the buffer, it would go out ahead of
        // the next frame.
        QCOMPARE(w.ComPort1()->OutBuffUsed(), qint64(0));
        QVERIFY(w.PortOpen);
    }

    void printersStopAndComeBack()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start());
        auto w = f.onPrinters();
        auto* ui = w->ui();
        // An exchange before the stop proves that the link worked, so the error that follows comes
        // from the stop.
        ui->BtnStatusAFn07->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui->LabelAnalyse->text(),
                                  QStringLiteral("Slave:1 - Command:7 Ack "), 3000);

        printers.stop();
        // No button is pressed: the window must notice the hang-up by itself and close the port.
        QTRY_VERIFY_WITH_TIMEOUT(!w->PortOpen, 3000);
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(f.messages.first().startsWith(QStringLiteral("Com1 Port Error")));
        QVERIFY2(f.messages.first().contains(QStringLiteral("disconnected or hung up")),
                 qPrintable(f.messages.first()));
        QVERIFY(f.messages.first().contains(f.link()));
        QCOMPARE(ui->SpeedLabel->text(), QStringLiteral("Com1: unavailable"));

        // The tool keeps working: a request with the port closed is logged, then refused.
        ui->BtnStatusBFn07->click();
        // The refusal adds its message during the click, so there is nothing to wait for.
        QCOMPARE(f.messages.size(), 2);

        QVERIFY(printers.start());
        // The first entry of the port menu opens the same link again, which exists only once the
        // simulators are back.
        ui->Comitem->actions().first()->trigger();
        QVERIFY(w->PortOpen);
        ui->BtnStatusBFn07->click();
        // Asks printer B this time, so the label left by printer A's reply cannot satisfy the
        // wait.
        QTRY_COMPARE_WITH_TIMEOUT(ui->LabelAnalyse->text(),
                                  QStringLiteral("Slave:2 - Command:7 Ack "), 3000);
    }
};

// Widgets need a full application object, which this macro creates.
QTEST_MAIN(tst_EndToEnd)
#include "tst_EndToEnd.moc"
