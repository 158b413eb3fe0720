#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "PtyPeer.h"
#include "WindowFixture.h"

#include <QAccessible>
#include <QClipboard>
#include <QFile>
#include <QMenu>
#include <QStatusBar>
#include <QTextDocument>
#include <QtTest>
#include <sys/stat.h>

static QStringList captions(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << a->text();
    return out;
}

static QColor background(QWidget* w)
{
    return w->palette().color(QPalette::Window);
}

class tst_MainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsWithCaptionMenusAndDefaults()
    {
        WindowFixture f;
        auto w = f.start({QStringLiteral("/dev/ttyS6"), QStringLiteral("/dev/ttyS2")}, true);
        auto* ui = w->ui();
        QCOMPARE(w->windowTitle(), QStringLiteral("Sorventa ModBus Over Serial v1.4.0.0"));

        const auto ports = ui->Comitem->actions();
        QCOMPARE(captions(ports), (QStringList{QStringLiteral("COM3  /dev/ttyS2"),
                                               QStringLiteral("COM7  /dev/ttyS6")}));
        QCOMPARE(ports[0]->data().toInt(), 3);
        QCOMPARE(ports[1]->data().toInt(), 7);
        QCOMPARE(ports[0]->objectName(), QStringLiteral("COM3"));
        QCOMPARE(ports[0]->statusTip(), QStringLiteral("/dev/ttyS2"));

        QCOMPARE(
            captions(ui->BaudItem->actions()),
            (QStringList{"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
        QCOMPARE(ui->BaudItem->actions().at(7)->objectName(), QStringLiteral("Baud8"));
        QCOMPARE(ui->BaudItem->actions().at(7)->data().toInt(), 115200);

        // No settings file: Com=1 is unknown here, so no port, no message, and the label
        // still shows the line settings.
        QCOMPARE(w->PortNumber(), quint8(0));
        QVERIFY(f.messages.isEmpty());
        QCOMPARE(ui->SpeedLabel->text(), QStringLiteral("Com0: 9600 baud ,N,8,1"));
        QVERIFY(ui->BaudItem->actions().at(3)->isChecked());
        QVERIFY(ui->ParityNone->isChecked());
        QCOMPARE(w->CharTicks(), qint64(1'041'666)); // 10 bits at 9600 baud in ns

        // Default adapter and developer mode: RTS group and fault panel hidden.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(!ui->GroupBoxRTS->isVisible());
        QVERIFY(!ui->PanelFake->isVisible());
        QVERIFY(ui->PanelBBottom->isVisible());
        QVERIFY(ui->AdapUSBRS485->isChecked());
        QCOMPARE(ui->LabelWarnRTS->text(),
                 QStringLiteral("Warning: RTS is sometimes bad positioned ! Not fulling 100%"));
        // Lamps stay fuchsia until a port opens.
        QCOMPARE(background(ui->CTSLabel), QColor(255, 0, 255));
        QVERIFY(ui->Memo1->isReadOnly());
        QVERIFY(!ui->ExchangeRichEdit->isReadOnly());
        QCOMPARE(ui->SlaveA->maxLength(), 3);
        QCOMPARE(ui->SizeEdit->maxLength(), 2);
        // Screen readers find boxes by name and changing labels by description.
        QCOMPARE(QAccessible::queryAccessibleInterface(ui->SlaveB)->text(QAccessible::Name),
                 QStringLiteral("SlaveB"));
        QCOMPARE(ui->LabelAnalyse->accessibleDescription(), QStringLiteral("LabelAnalyse"));
    }

    // The window opens at its design size, the analysis labels narrow with the log column
    // rather than widen the window, and every text of the RTS group is whole and apart from
    // the others, at the default size and larger.
    void layoutFitsAtTheDesignSize()
    {
        WindowFixture f;
        f.writeIni("[MODBUS]\nADAPTER=COMPORT\n[Dev]\nEnable=1\n");
        auto w = f.start();
        auto* ui = w->ui();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The designed 825 x 541, and the status bar's own height below it.
        QCOMPARE(w->size(), QSize(825, 541 + w->statusBar()->sizeHint().height()));
        QVERIFY(w->minimumSizeHint().width() <= 825);
        QVERIFY(ui->GroupBoxRTS->isVisible());

        for (const QSize size : {QSize(825, 541), QSize(1100, 700)}) {
            w->resize(size);
            QTRY_COMPARE(w->size(), size);
            QApplication::processEvents();
            for (QLabel* l : {ui->LabelAnalyse, ui->LabelStatus}) {
                QVERIFY(l->width() <= 249);
                QVERIFY(l->geometry().right() < ui->Panel2->width());
            }
            if (size.width() > 825) {
                QCOMPARE(ui->LabelAnalyse->width(), 249);
                QCOMPARE(ui->LabelStatus->width(), 249);
            }
            QCOMPARE(ui->GroupBox3->width(), 296); // the printer panels keep their widths
            QCOMPARE(ui->GroupBoxPrinterB->width(), 305);

            const QRect inside = ui->GroupBoxRTS->contentsRect();
            QRect above;
            for (QWidget* c :
                 {static_cast<QWidget*>(ui->RadioRTSBas), static_cast<QWidget*>(ui->RadioRTSHaut),
                  static_cast<QWidget*>(ui->RadioRTSAuto), static_cast<QWidget*>(ui->Label5),
                  static_cast<QWidget*>(ui->LabelWarnRTS)}) {
                const QRect g = c->geometry();
                QVERIFY2(inside.contains(g), qPrintable(c->objectName()));
                QVERIFY2(!g.intersects(above), qPrintable(c->objectName()));
                const int needed =
                    c->hasHeightForWidth() ? c->heightForWidth(g.width()) : c->sizeHint().height();
                QVERIFY2(g.height() >= needed, qPrintable(c->objectName()));
                QVERIFY2(g.width() >= c->minimumSizeHint().width(), qPrintable(c->objectName()));
                above = g;
            }
            QVERIFY(ui->GroupBoxRTS->fontMetrics().horizontalAdvance(ui->GroupBoxRTS->title()) <=
                    ui->GroupBoxRTS->width());
            // The developer panel's captions are whole beside their boxes.
            for (QCheckBox* c : {ui->CommandError, ui->LengthError, ui->ChecksumError})
                QVERIFY2(c->width() >= c->sizeHint().width(), qPrintable(c->objectName()));
        }
    }

    void writesTheSettingsFileAtStartUp()
    {
        WindowFixture f;
        auto w = f.start({QStringLiteral("/dev/ttyS0")}, true);
        QVERIFY(w->PortOpen);
        QCOMPARE(w->PortNumber(), quint8(1));
        QByteArray lines;
        for (const QByteArray& l : f.ini().split('\n'))
            if (!l.isEmpty())
                lines += l + '\n';
        QCOMPARE(
            lines,
            QByteArray(
                "[SERIAL]\nCom=1\nBaud=9600\nParity=N\nDataBits=8\nStopBits=1\nECHO=0\n"
                "[MODBUS]\nADAPTER=USB\nRTS=UP\nBYTEORDER=0\nTIMEOUT=1000\n[Dev]\nEnable=0\n"));
    }

    void rewritesNormalisedValues()
    {
        WindowFixture f;
        f.writeIni("[SERIAL]\nCom=257\nBaud=14400\nParity=even\nDataBits=5\nStopBits=x\n"
                   "[MODBUS]\nADAPTER=comport\nRTS=haut\nBYTEORDER=0x1\n[Dev]\nEnable=7\n");
        auto w = f.start({QStringLiteral("/dev/ttyS0")}, true);
        auto* ui = w->ui();
        QCOMPARE(w->PortNumber(), quint8(1));
        QCOMPARE(ui->SpeedLabel->text(), QStringLiteral("Com1: 14400 baud ,N,8,2"));
        for (QAction* a : ui->BaudItem->actions())
            QVERIFY(!a->isChecked());
        QVERIFY(ui->CheckBytesOrder->isChecked());
        QVERIFY(w->DevMode);
        QVERIFY(ui->RadioRTSHaut->isChecked());
        QVERIFY(!ui->PanelFake->isHidden());
        QVERIFY(!ui->GroupBoxRTS->isHidden());
        const QByteArray ini = f.ini();
        for (const char* expected : {"Com=1", "Baud=14400", "Parity=N", "DataBits=8", "StopBits=2",
                                     "ADAPTER=COMPORT", "RTS=UP", "BYTEORDER=1", "Enable=1"})
            QVERIFY2(ini.contains(expected), expected);

        // Toggling the byte order rewrites the file at once; closing writes nothing.
        ui->CheckBytesOrder->click();
        QVERIFY(f.ini().contains("BYTEORDER=0"));
        const QByteArray before = f.ini();
        w->close();
        QCOMPARE(f.ini(), before);
        QVERIFY(!w->PortOpen);
    }

    void unusableBaudRateIsRefused_data()
    {
        QTest::addColumn<QByteArray>("baud");
        for (const char* b : {"0", "-5", "2147483648", "4294967295", "4294967296"})
            QTest::newRow(b) << QByteArray(b);
    }

    // Every rate the port cannot take: one box, 9600 used and written back, the port open.
    void unusableBaudRateIsRefused()
    {
        QFETCH(QByteArray, baud);
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=" + baud + "\n");
        QCOMPARE(w->BaudRate(), quint32(9600));
        QCOMPARE(f.messages.size(), 1);
        QVERIFY2(
            f.messages.first().contains(QStringLiteral("baud rate ") + QString::fromLatin1(baud)),
            qPrintable(f.messages.first()));
        QVERIFY(w->PortOpen);
        QVERIFY(f.ini().contains("Baud=9600"));
        QVERIFY(w->CharTicks() > 0);
    }

    // A FIFO would block the start for ever; it is refused with one box, left as it is, and
    // the tool starts with the defaults.
    void settingsFileThatIsNoFileIsRefused()
    {
        WindowFixture f;
        QDir().mkpath(f.folder());
        QCOMPARE(::mkfifo(QFile::encodeName(f.iniPath()).constData(), 0600), 0);
        auto w = f.start({QStringLiteral("/dev/ttyS0")}, true);
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(f.messages.first().contains(QStringLiteral("not a regular file")));
        QCOMPARE(w->PortNumber(), quint8(1));
        QVERIFY(w->PortOpen);
        w->ui()->CheckBytesOrder->click();
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(QFileInfo(f.iniPath()).exists() && !QFileInfo(f.iniPath()).isFile());
    }

    // No save is possible at all: the operator hears it once, not at every change.
    void unsavableSettingsAreReportedOnce()
    {
        WindowFixture f;
        // A file where the settings folder should be: it cannot be created, nor the file in it.
        QFile blocker(f.folder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto w = f.start({QStringLiteral("/dev/ttyS0")}, true);
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(f.messages.first().startsWith(QStringLiteral("The settings cannot be saved")));
        w->ui()->CheckBytesOrder->click();
        w->ui()->BaudItem->actions().at(0)->trigger();
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(w->PortOpen);
        QCOMPARE(w->BaudRate(), quint32(1200));
    }

    // The file grows past the size limit while the tool runs: the first refused save says
    // so, once; the file is left as it is.
    void settingsFileGrownPastTheLimit()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n");
        QVERIFY(f.messages.isEmpty());
        const QByteArray grown = f.ini() + "; " + QByteArray(1024 * 1024, 'x') + "\n";
        f.writeIni(grown);
        w->ui()->BaudItem->actions().at(0)->trigger();
        QCOMPARE(f.messages.size(), 1);
        QVERIFY2(f.messages.first().contains(QStringLiteral("grown larger than 1024 KB")),
                 qPrintable(f.messages.first()));
        w->ui()->CheckBytesOrder->click();
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.ini(), grown);
    }

    void rtsModesAndMenus()
    {
        WindowFixture f;
        f.writeIni("[SERIAL]\nCom=1\n[MODBUS]\nADAPTER=COMPORT\nRTS=AUTO\n");
        auto w = f.start({QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS3")}, true);
        auto* ui = w->ui();
        QCOMPARE(w->RtsMode(), quint8(2));
        QVERIFY(f.sim->RS485Mode());
        QCOMPARE(ui->LabelWarnRTS->text(),
                 QStringLiteral("Warning: RTS auto, need a 20msecs latency"));
        // Modes 0 and 1 set the levels; in mode 2 the port's own RS-485 mode drives RTS.
        ui->RadioRTSBas->click();
        QCOMPARE(w->RtsIdleLevel(), true);
        QCOMPARE(w->RtsSendLevel(), false);
        QVERIFY(!f.sim->RS485Mode());
        QVERIFY(f.sim->RTS()); // resting at the receive level
        ui->RadioRTSAuto->click();
        QVERIFY(f.sim->RS485Mode());
        ui->RadioRTSHaut->click();
        QVERIFY(!f.sim->RS485Mode());
        QCOMPARE(w->RtsIdleLevel(), false);
        QCOMPARE(w->RtsSendLevel(), true);
        QVERIFY(f.ini().contains("RTS=UP"));

        // Another port: only its item is checked; parity and rate menus save too.
        ui->Comitem->actions().at(1)->trigger();
        QCOMPARE(w->PortNumber(), quint8(4));
        QVERIFY(!ui->Comitem->actions().at(0)->isChecked());
        QVERIFY(ui->Comitem->actions().at(1)->isChecked());
        ui->ParityEven->trigger();
        ui->BaudItem->actions().at(7)->trigger();
        QCOMPARE(ui->SpeedLabel->text(), QStringLiteral("Com4: 115200 baud ,E,8,1"));
        QCOMPARE(w->CharTicks(), qint64(1'000'000'000LL * 11 / 115200));
        QVERIFY(f.ini().contains("Com=4"));
        QVERIFY(f.ini().contains("Parity=E"));
        QVERIFY(f.ini().contains("Baud=115200"));
    }

    // The line is the one the menus show, open or not: its character time follows the rate
    // asked for.
    void failedOpeningKeepsTheFile()
    {
        WindowFixture f;
        f.writeIni("[SERIAL]\nCom=1\n");
        auto w = f.start({QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS2")}, true);
        const qint64 ticks = w->CharTicks();
        const QByteArray before = f.ini();
        f.sim->setOpenError(QStringLiteral("Device or resource busy"));
        w->ui()->BaudItem->actions().at(0)->trigger(); // 1200 baud, then the port fails
        QVERIFY(!w->PortOpen);
        QCOMPARE(w->ui()->SpeedLabel->text(), QStringLiteral("Com1: unavailable"));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages.first().section(QLatin1Char('\n'), 0, 0),
                 QStringLiteral("Com1 Port Error"));
        QVERIFY(f.messages.first().contains(QStringLiteral("Device or resource busy")));
        QCOMPARE(f.titles.first(), QStringLiteral("Sorventa Modbus Over Serial"));
        QVERIFY2(qAbs(w->CharTicks() - ticks * 8) < 10,
                 qPrintable(QString::number(w->CharTicks())));
        QCOMPARE(f.ini(), before);
        QVERIFY(w->ui()->BaudItem->actions().at(0)->isChecked());
    }

    void keyFilter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("result");
        QTest::newRow("letters are dropped") << "a1b2"
                                             << "12";
        QTest::newRow("signs pass") << "-5"
                                    << "-5";
        QTest::newRow("enter inserts nothing") << "7\r"
                                               << "7";
        QTest::newRow("tab inserts nothing") << "7\t8"
                                             << "78";
        QTest::newRow("box holds three") << "12345"
                                         << "123";
    }

    void keyFilter()
    {
        QFETCH(QString, typed);
        QFETCH(QString, result);
        WindowFixture f;
        auto w = f.start();
        QLineEdit* slave = w->ui()->SlaveA;
        slave->clear();
        QTest::keyClicks(slave, typed);
        QCOMPARE(slave->text(), result);
        QTest::keyClick(slave, Qt::Key_Backspace);
        QCOMPARE(slave->text(), result.chopped(1));

        QChar comma(QLatin1Char(','));
        const bool commaIsDecimal = QLocale::system().decimalPoint() == QStringLiteral(",");
        QCOMPARE(TForm1::EditNumKeyPress(comma), commaIsDecimal);
    }

    // Delete, Tab, Enter, arrows, Home, End and the standard shortcuts carry a text
    // (0x7F, '\t', '\r', control characters) but are no typed characters: they work.
    void editingKeysAndPasteInNumberBoxes()
    {
        WindowFixture f;
        auto w = f.start();
        w->show();
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        auto* ui = w->ui();
        QLineEdit* box = ui->SlaveB;
        box->setFocus();
        box->setText(QStringLiteral("123"));
        QTest::keyClick(box, Qt::Key_Home);
        QTest::keyClick(box, Qt::Key_Delete);
        QCOMPARE(box->text(), QStringLiteral("23"));
        QTest::keyClick(box, Qt::Key_Right);
        QTest::keyClick(box, Qt::Key_Backspace);
        QCOMPARE(box->text(), QStringLiteral("3"));
        QTest::keyClick(box, Qt::Key_End);
        QTest::keyClick(box, Qt::Key_Left);
        QTest::keyClicks(box, QStringLiteral("4"));
        QCOMPARE(box->text(), QStringLiteral("43"));

        // Select all, cut, paste, undo.
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(box->text(), QString());
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("43"));
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(box->text(), QStringLiteral("43"));
        QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(box->text(), QString());

        // Pasted text that is no number is refused whole, as typing would be.
        QGuiApplication::clipboard()->setText(QStringLiteral("1a"));
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(box->text(), QString());
        QGuiApplication::clipboard()->setText(QStringLiteral("-7"));
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(box->text(), QStringLiteral("-7"));

        // Enter and Escape reach the box; Tab and Backtab move the focus on and back.
        QSignalSpy enter(box, &QLineEdit::returnPressed);
        QTest::keyClick(box, Qt::Key_Return);
        QCOMPARE(enter.size(), 1);
        QTest::keyClick(box, Qt::Key_Tab);
        QTRY_VERIFY(!box->hasFocus());
        QWidget* next = QApplication::focusWidget();
        QTest::keyClick(next, Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_VERIFY(box->hasFocus());
    }

    void tenButtonsPutTheirFramesOnTheLine()
    {
        PtyPeer peer;
        WindowFixture f;
        f.writeIni(f.portIni(5, peer.path()) + "[Dev]\nEnable=1\n");
        auto w = f.start();
        QVERIFY(w->PortOpen);
        auto readFrame = [&peer] { return peer.readBurst(); };
        const QList<QPair<const char*, QByteArray>> fixed = {
            {"Button7", QByteArray::fromHex("0106 0000 0d0a 0d5d")},
            {"BtnStatusAFn03", QByteArray::fromHex("0103 0000 0001 840a")},
            {"BtnStatusAFn07", QByteArray::fromHex("0107 41e2")},
            {"Button6", QByteArray::fromHex("0206 0000 0d0a 0d6e")},
            {"BtnStatusBFn03", QByteArray::fromHex("0203 0000 0001 8439")},
            {"BtnStatusBFn07", QByteArray::fromHex("0207 4112")},
            {"Button4", QByteArray::fromHex("0110 0000 0004 0748 656c 6c6f 0d0a 00d4 08")},
            {"Button3", QByteArray::fromHex("0203 0000 0001 8439")},
        };
        for (const auto& [button, frame] : fixed) {
            w->findChild<QPushButton*>(QLatin1String(button))->click();
            QVERIFY(f.sendEnded(*w));
            QCOMPARE(readFrame().toHex(' '), frame.toHex(' '));
        }
        // Print requests carry the date and time: check the header, the byte count and
        // that the CRC seals the frame.
        for (const char* button : {"Button1", "Button2"}) {
            w->findChild<QPushButton*>(QLatin1String(button))->click();
            QVERIFY(f.sendEnded(*w));
            const QByteArray frame = readFrame();
            QVERIFY(frame.size() > 9);
            QCOMPARE(quint8(frame[0]), quint8(button == QByteArray("Button1") ? 1 : 2));
            QCOMPARE(frame.mid(1, 4), QByteArray::fromHex("10000000"));
            const int n = quint8(frame[6]);
            QCOMPARE(quint8(frame[5]), quint8((n + 1) / 2));
            QCOMPARE(frame.size(), 7 + 2 * ((n + 1) / 2) + 2);
            quint16 crc = 0xFFFF;
            for (char c : frame) {
                crc ^= quint8(c);
                for (int i = 0; i < 8; ++i)
                    crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
            }
            QCOMPARE(crc, quint16(0));
        }
    }

    void refusedRequestsSendNothing()
    {
        WindowFixture f;
        auto w = f.start({QStringLiteral("/dev/ttyS0")}, true);
        auto* ui = w->ui();
        // An empty print message is reported before the slave text is looked at.
        ui->PrinterAOEMMemo->clear();
        ui->SlaveA->setText(QStringLiteral("-"));
        ui->Button1->click();
        QCOMPARE(f.messages.value(0),
                 QStringLiteral("Empty message...\n\rThere is nothing to send !"));
        // A slave text that is no integer ends the click; the counter step stays.
        ui->PrinterAOEMMemo->setPlainText(QStringLiteral("\\C"));
        ui->Button1->click();
        QCOMPARE(f.messages.value(1), QStringLiteral("'-' is not a valid integer value"));
        QCOMPARE(w->MessageCounter, 1);
        // Too long for one request: refused with the limit named.
        ui->SlaveA->setText(QStringLiteral("1"));
        ui->PrinterAOEMMemo->setPlainText(QString(2039, QLatin1Char('x')));
        ui->Button1->click();
        QVERIFY(f.messages.value(2).contains(QStringLiteral("2038")));
        ui->MessOEMRaw->setPlainText(QString(2047, QLatin1Char('x')));
        ui->Button4->click();
        QVERIFY(f.messages.value(3).contains(QStringLiteral("2046")));
        QCOMPARE(f.messages.size(), 4);
        QVERIFY(f.sim->writes().isEmpty());
        QVERIFY(ui->ExchangeRichEdit->toPlainText().isEmpty());
    }

    void sendKeepsOtherCommandsOutAndLampsFollowTheLines()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=1200\n");
        auto* ui = w->ui();
        f.sim->clearRecords();
        bool baudMenuEnabledDuringSend = true;
        // 8 bytes at 1200 baud keep the turnaround busy for about 83 ms; halfway, the
        // operator clicks another request and reaches for the menu.
        f.sim->schedule(f.clock.now() + 20'000'000, [&] {
            QTest::mouseClick(ui->BtnStatusBFn07, Qt::LeftButton);
            baudMenuEnabledDuringSend = ui->BaudItem->menuAction()->isEnabled();
            f.sim->injectReceived(QByteArray::fromHex("0103020000"));
        });
        ui->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(f.sim->writes().size(), 1);
        QVERIFY(!baudMenuEnabledDuringSend);
        QVERIFY(ui->BaudItem->menuAction()->isEnabled());
        // The reply that came during the wait was logged and analysed before the send ended.
        QCOMPARE(ui->LabelStatus->text(), QStringLiteral("Status is OK"));
        QVERIFY(!w->sending());

        f.sim->setModemLines(true, false, false, true);
        QCOMPARE(background(ui->CTSLabel), QColor(0, 128, 0));
        QCOMPARE(background(ui->DCDLabel), QColor(0, 128, 0));
        QCOMPARE(background(ui->DSRLabel), QColor(255, 0, 0));
    }

    // The line stops taking the frame: the send ends at its bound with a message naming the
    // port, RTS rests and nothing of the frame stays queued.
    void stalledLineEndsTheSend()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n");
        auto* ui = w->ui();
        // The first character leaves, then the line stops.
        f.sim->stallAfterNextWrite(1);
        ui->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(f.messages.size(), 1);
        const QString text = f.messages.first();
        QVERIFY2(text.contains(QStringLiteral("COM1")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("did not take the frame")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("7 of its 8 bytes")), qPrintable(text));
        QCOMPARE(f.sim->flushed(), 7);
        QCOMPARE(f.sim->RTS(), w->RtsIdleLevel());
        QVERIFY(!w->sending());
        QVERIFY(ui->PanelABottom->isEnabled());
        QVERIFY(ui->BaudItem->menuAction()->isEnabled());
    }

    // While a send waits, the "Com port" menu stays usable and a choice there ends the
    // send; the other line settings stay out of reach.
    void choosingAPortEndsASend()
    {
        WindowFixture f;
        f.writeIni("[SERIAL]\nCom=1\n");
        auto w = f.start({QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS3")}, true);
        auto* ui = w->ui();
        f.sim->stallAfterNextWrite(1);
        bool sendingThen = false;
        bool portMenuOpen = false;
        bool baudMenuOpen = true;
        bool parityMenuOpen = true;
        bool requestsOpen = true;
        f.sim->schedule(f.clock.now() + 30'000'000, [&] {
            sendingThen = w->sending();
            portMenuOpen = ui->MainMenu1->isEnabled() && ui->Serie1->menuAction()->isEnabled() &&
                           ui->Comitem->menuAction()->isEnabled() &&
                           ui->Comitem->actions().at(1)->isEnabled();
            baudMenuOpen = ui->BaudItem->menuAction()->isEnabled();
            parityMenuOpen = ui->Parity1->menuAction()->isEnabled();
            requestsOpen = ui->PanelBBottom->isEnabled();
            ui->Comitem->actions().at(1)->trigger();
        });
        f.sim->clearRecords();
        ui->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        QVERIFY(sendingThen);
        QVERIFY(portMenuOpen);
        QVERIFY(!baudMenuOpen);
        QVERIFY(!parityMenuOpen);
        QVERIFY(!requestsOpen);
        // Ended by the choice, not by the bound: no message, and the new port is open.
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join(QLatin1Char('|'))));
        QVERIFY(!w->sending());
        QCOMPARE(w->PortNumber(), quint8(4));
        QVERIFY(w->PortOpen);
        QVERIFY(ui->Comitem->actions().at(1)->isChecked());
        QCOMPARE(f.sim->RTS(), w->RtsIdleLevel());
        // RTS went back to rest when the send ended, before the port changed.
        QCOMPARE(f.sim->rtsWrites().at(0).level, w->RtsSendLevel());
        QCOMPARE(f.sim->rtsWrites().at(1).level, w->RtsIdleLevel());
        QVERIFY(ui->BaudItem->menuAction()->isEnabled());
        QVERIFY(f.ini().contains("Com=4"));
    }

    // A device path that looks like markup is shown as it stands.
    void speedLabelTooltipIsPlainText()
    {
        WindowFixture f;
        const QString device = f.fakePort(5, QStringLiteral("dev<br>tty<b>X"));
        auto w = f.start({}, true);
        QCOMPARE(w->PortNumber(), quint8(5));
        QLabel* label = w->ui()->SpeedLabel;
        // Read as Qt reads any tooltip, wherever it is shown.
        QTextDocument read;
        if (Qt::mightBeRichText(label->toolTip()))
            read.setHtml(label->toolTip());
        else
            read.setPlainText(label->toolTip());
        QCOMPARE(read.toPlainText(), device);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(label, &help);
        QLabel* tip = nullptr;
        QTRY_VERIFY((tip = qobject_cast<QLabel*>([] {
                         for (QWidget* t : QApplication::topLevelWidgets())
                             if (t->objectName() == QLatin1String("qtooltip_label") &&
                                 t->isVisible())
                                 return t;
                         return static_cast<QWidget*>(nullptr);
                     }())));
        QTextDocument shown;
        if (Qt::mightBeRichText(tip->text()))
            shown.setHtml(tip->text());
        else
            shown.setPlainText(tip->text());
        QCOMPARE(shown.toPlainText(), device);
    }

    void ptyPortShowsLampsAndReportsItsLoss()
    {
        PtyPeer peer;
        const QByteArray slave = peer.path().toLocal8Bit();

        WindowFixture f;
        f.writeIni(f.portIni(5, peer.path()));
        auto w = f.start();
        auto* ui = w->ui();
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(QLatin1Char('|'))));
        QCOMPARE(captions(ui->Comitem->actions()),
                 QStringList{QStringLiteral("COM5  ") + QString::fromLocal8Bit(slave)});
        QVERIFY(ui->SpeedLabel->toolTip().contains(QString::fromLocal8Bit(slave)));
        for (QLabel* lamp : {ui->CTSLabel, ui->DSRLabel, ui->RILabel, ui->DCDLabel})
            QCOMPARE(background(lamp), QColor(255, 0, 0));
        QCOMPARE(ui->CTSLabel->palette().color(QPalette::WindowText), QColor(255, 255, 0));
        // [Ports] is read, never rewritten.
        QVERIFY(f.ini().contains("COM5=" + slave));

        peer.close();
        QTRY_VERIFY_WITH_TIMEOUT(!w->PortOpen, 3000);
        QCOMPARE(ui->SpeedLabel->text(), QStringLiteral("Com5: unavailable"));
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(f.messages.first().startsWith(QStringLiteral("Com5 Port Error")));
        // What happened, with the port and its device; not a stale errno text.
        QVERIFY2(f.messages.first().contains(QStringLiteral("disconnected or hung up")),
                 qPrintable(f.messages.first()));
        QVERIFY(f.messages.first().contains(QString::fromLocal8Bit(slave)));
        QVERIFY(!f.messages.first().contains(QStringLiteral("ioctl")));
        QVERIFY(!w->ComPort1()->isOpen());
    }
};

QTEST_MAIN(tst_MainWindow)
#include "tst_MainWindow.moc"
