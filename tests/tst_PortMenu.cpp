#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "PtyPeer.h"
#include "WindowFixture.h"
#include "app/StatisticsDialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QSerialPort>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

using serial::PortInfo;

namespace {

// The system's ports are played by a list the test changes at will.
struct Fixture : WindowFixture
{
    QList<PortInfo> ports;

    TForm1Services services(bool simulated = false)
    {
        TForm1Services s = WindowFixture::services({}, simulated);
        s.portInfoProbe = [this] { return ports; };
        return s;
    }
    std::unique_ptr<TForm1> start(bool simulated = false)
    {
        return std::make_unique<TForm1>(services(simulated));
    }
};

// What the operator sees on opening the menu (QMenu announces every opening with
// aboutToShow; the offscreen platform cannot show a real popup quietly).
QStringList openMenu(QMenu* menu)
{
    Q_EMIT menu->aboutToShow();
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text();
    return texts;
}

QString checkedItem(QMenu* menu)
{
    for (QAction* a : menu->actions())
        if (a->isChecked())
            return a->objectName();
    return {};
}

QStringList lines(const QString& text)
{
    return text.split(QLatin1Char('\n'));
}

} // namespace

class tst_PortMenu : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void itemText_data()
    {
        QTest::addColumn<PortInfo>("info");
        QTest::addColumn<QString>("text");
        QTest::newRow("USB adapter")
            << PortInfo{"/dev/ttyUSB0", "FTDI", "FT232R USB UART", "A50285BI"}
            << "COM33  /dev/ttyUSB0  FTDI FT232R USB UART (A50285BI)";
        QTest::newRow("maker named once") << PortInfo{"/dev/ttyUSB1", "FTDI", "FTDI FT232R", ""}
                                          << "COM34  /dev/ttyUSB1  FTDI FT232R";
        QTest::newRow("built-in port") << PortInfo{"/dev/ttyS0", "", "", ""} << "COM1  /dev/ttyS0";
        QTest::newRow("no block: from COM113")
            << PortInfo{"/dev/rfcomm0", "", "Bluetooth", ""} << "COM113  /dev/rfcomm0  Bluetooth";
    }

    void itemText()
    {
        QFETCH(PortInfo, info);
        QFETCH(QString, text);
        serial::PortMap map(serial::PortMap::InfoProbe([info] { return QList<PortInfo>{info}; }));
        const int n = text.section(QLatin1Char(' '), 0, 0).mid(3).toInt();
        QCOMPARE(map.itemText(n), text);
    }

    void menuFollowsPluggingAndTheOpenPort()
    {
        Fixture f;
        f.ports = {{"/dev/ttyS0", "", "", ""},
                   {"/dev/ttyUSB0", "FTDI", "FT232R USB UART", "A50285BI"}};
        f.writeIni("[SERIAL]\nCom=33\n");
        auto w = f.start(true);
        QMenu* menu = w->ui()->Comitem;
        QVERIFY(w->PortOpen);
        QCOMPARE(openMenu(menu),
                 (QStringList{"COM1  /dev/ttyS0",
                              "COM33  /dev/ttyUSB0  FTDI FT232R USB UART (A50285BI)"}));
        QCOMPARE(checkedItem(menu), QStringLiteral("COM33"));

        // An adapter plugged in after the start appears at the next opening of the menu.
        f.ports.append({"/dev/ttyACM0", "Arduino", "Uno", ""});
        QCOMPARE(openMenu(menu).size(), 3);
        QCOMPARE(menu->actions().at(2)->objectName(), QStringLiteral("COM65"));
        QCOMPARE(menu->actions().at(2)->data().toInt(), 65);
        QCOMPARE(checkedItem(menu), QStringLiteral("COM33"));

        // The checked item follows the port the operator opens.
        menu->actions().at(2)->trigger();
        QCOMPARE(w->PortNumber(), quint8(65));
        QVERIFY(w->PortOpen);
        QCOMPARE(checkedItem(menu), QStringLiteral("COM65"));
        openMenu(menu);
        QCOMPARE(checkedItem(menu), QStringLiteral("COM65"));

        // One pulled out disappears.
        f.ports.removeAt(1);
        QCOMPARE(openMenu(menu),
                 (QStringList{"COM1  /dev/ttyS0", "COM65  /dev/ttyACM0  Arduino Uno"}));
        QVERIFY(f.messages.isEmpty());
    }

    // The open port's device link vanishes (a by-id link removed while the port is open): its
    // item stays, checked and marked as gone, until the operator picks another port.
    void openPortWhoseLinkVanishedStaysChecked()
    {
        Fixture f;
        f.ports = {{"/dev/ttyS0", "", "", ""}};
        const QString target = f.dir.filePath(QStringLiteral("ttyVirtual"));
        writeAll(target, {});
        const QString link = f.dir.filePath(QStringLiteral("by-id-printer"));
        QVERIFY(QFile::link(target, link));
        f.writeIni(f.portIni(5, link));
        auto w = f.start(true);
        QVERIFY(w->PortOpen);
        QMenu* menu = w->ui()->Comitem;
        QCOMPARE(openMenu(menu), (QStringList{"COM1  /dev/ttyS0", "COM5  " + link}));

        QVERIFY(QFile::remove(link));
        QCOMPARE(openMenu(menu), (QStringList{"COM1  /dev/ttyS0", "COM5  " + link + "  (gone)"}));
        QCOMPARE(checkedItem(menu), QStringLiteral("COM5"));

        // Once another port is open, the gone one leaves the menu.
        menu->actions().at(0)->trigger();
        QCOMPARE(w->PortNumber(), quint8(1));
        QCOMPARE(openMenu(menu), QStringList{"COM1  /dev/ttyS0"});
        QCOMPARE(checkedItem(menu), QStringLiteral("COM1"));
        QVERIFY(f.messages.isEmpty());
    }

    // A USB adapter's latency timer, from a fake sysfs tree: in the port's tooltip; above 2 ms
    // the status bar says what it costs and how to lower it, once for the port, not again
    // when it opens again. Where the timer cannot be read, nothing.
    void adapterLatency_data()
    {
        QTest::addColumn<QByteArray>("timer"); // empty: no entry
        QTest::addColumn<QString>("tip");
        QTest::addColumn<bool>("advice");
        QTest::addColumn<QString>("statistics"); // the statistics view's line; empty: hidden
        QTest::newRow("FTDI default")
            << QByteArray("16\n") << "/dev/ttyUSB0\nUSB adapter latency timer: 16 ms" << true
            << "Adapter latency timer: 16 ms (ttyUSB0)";
        QTest::newRow("lowered") << QByteArray("1\n")
                                 << "/dev/ttyUSB0\nUSB adapter latency timer: 1 ms" << false
                                 << "Adapter latency timer: 1 ms (ttyUSB0)";
        QTest::newRow("no entry") << QByteArray() << "/dev/ttyUSB0" << false << QString();
    }

    void adapterLatency()
    {
        QFETCH(QByteArray, timer);
        QFETCH(QString, tip);
        QFETCH(bool, advice);
        QFETCH(QString, statistics);
        WindowFixture f;
        if (!timer.isEmpty()) {
            QDir(f.dir.path()).mkpath(QStringLiteral("sys/bus/usb-serial/devices/ttyUSB0"));
            writeAll(
                f.dir.filePath(QStringLiteral("sys/bus/usb-serial/devices/ttyUSB0/latency_timer")),
                timer);
        }
        f.writeIni("[SERIAL]\nCom=33\n"); // COM33 is /dev/ttyUSB0
        TForm1Services s = f.services({QStringLiteral("/dev/ttyUSB0")}, true);
        s.sysfsRoot = f.dir.filePath(QStringLiteral("sys"));
        TForm1 w(s);
        QVERIFY2(w.PortOpen, qPrintable(f.messages.join(u'|')));
        QTextDocument doc;
        doc.setHtml(w.ui()->SpeedLabel->toolTip());
        QCOMPARE(doc.toPlainText(), tip);
        const QString said = w.statusBar()->currentMessage();
        if (advice)
            QVERIFY2(said.contains(QStringLiteral(
                         "echo 1 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer")),
                     qPrintable(said));
        else
            QVERIFY2(said.isEmpty(), qPrintable(said));

        // Opened again at another rate: the tooltip stays, the advice is not said again.
        w.statusBar()->clearMessage();
        w.ui()->BaudItem->actions().at(7)->trigger();
        QVERIFY(w.PortOpen);
        doc.setHtml(w.ui()->SpeedLabel->toolTip());
        QCOMPARE(doc.toPlainText(), tip);
        QVERIFY(w.statusBar()->currentMessage().isEmpty());

        // The statistics view names the timer, or says nothing of it.
        w.findChild<QAction*>(QStringLiteral("StatisticsItem"))->trigger();
        QVERIFY(w.statisticsDialog());
        auto* latency = w.statisticsDialog()->findChild<QLabel*>(QStringLiteral("AdapterLatency"));
        QVERIFY(latency);
        QCOMPARE(latency->text(), statistics);
        QCOMPARE(latency->isVisible(), !statistics.isEmpty());
        // A port that cannot be opened takes the line away.
        w.init_rs232(nullptr, [&] {
            serial::LineSettings line = w.link()->line();
            line.com = 0;
            return line;
        }());
        QVERIFY(latency->text().isEmpty());
        QVERIFY(!latency->isVisible());
    }

    void devicePathsArePlainText()
    {
        Fixture f;
        const QString path = f.fakePort(9, QStringLiteral("R&D <b>bold"));
        auto w = f.start(true);
        QAction* item = w->ui()->Comitem->actions().value(0);
        QVERIFY(item);
        // Shown as written: no markup, no menu accelerator taken from the '&'.
        QCOMPARE(item->text(), QStringLiteral("COM9  ") + QString(path).replace("&", "&&"));
        QCOMPARE(item->statusTip(), path);
        // The line label's tooltip is checked with the window's other plain-text rules.
        QTextDocument shown;
        shown.setHtml(item->toolTip());
        QCOMPARE(shown.toPlainText(), path);
    }

    void permissionRefusalNamesTheGroupAndTheFix()
    {
        PtyPeer peer;
        Fixture f;
        f.writeIni(f.portIni(5, peer.path()));
        f.openError = QString::fromLocal8Bit(std::strerror(EACCES));
        auto w = f.start(true);
        QVERIFY(!w->PortOpen);
        // The load and the start-up both try the port: one box.
        QCOMPARE(f.messages.size(), 1);
        const QStringList box = lines(f.messages.first());
        QCOMPARE(box.value(0), QStringLiteral("Com5 Port Error"));
        QCOMPARE(box.value(1), peer.path());
        QCOMPARE(box.value(2), QString::fromLocal8Bit(std::strerror(EACCES)));
        const QString group = QFileInfo(peer.path()).group();
        QVERIFY(!group.isEmpty());
        QVERIFY2(f.messages.first().contains(QStringLiteral("group \"%1\"").arg(group)),
                 qPrintable(f.messages.first()));
        QVERIFY(
            f.messages.first().contains(QStringLiteral("sudo usermod -aG %1 $USER").arg(group)));
        QVERIFY(f.messages.first().contains(QStringLiteral("new login")));

        // A later failure from the menu is one box too.
        w->ui()->BaudItem->actions().at(0)->trigger();
        QCOMPARE(f.messages.size(), 2);
        QCOMPARE(lines(f.messages.last()).value(0), QStringLiteral("Com5 Port Error"));
    }

    void busyPortNamesTheProgramHoldingIt()
    {
        PtyPeer peer;
        // Another program has the device open: the tool itself, run on its own. Its name is
        // longer than the 15 characters the kernel keeps as a process's short name.
        QTemporaryDir otherSettings;
        QProcess other;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("APPDATA"), otherSettings.path());
        other.setProcessEnvironment(env);
        other.start(QStringLiteral(MOS_PROGRAM), {QStringLiteral("--port"), peer.path()});
        QVERIFY(other.waitForStarted());
        const auto stop = qScopeGuard([&other] {
            other.kill();
            other.waitForFinished();
        });
        const QString device = QFileInfo(peer.path()).canonicalFilePath();
        auto holds = [&other, &device] {
            const QString fds = QStringLiteral("/proc/%1/fd").arg(other.processId());
            for (const QFileInfo& fd : QDir(fds).entryInfoList(QDir::Files | QDir::System))
                if (fd.symLinkTarget() == device)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(holds(), 20000);

        Fixture f;
        f.writeIni(f.portIni(5, peer.path()));
        auto w = f.start();
        QVERIFY(!w->PortOpen);
        QCOMPARE(f.messages.size(), 1);
        const QStringList box = lines(f.messages.first());
        QCOMPARE(box.value(0), QStringLiteral("Com5 Port Error"));
        QCOMPARE(box.value(1), peer.path());
        QVERIFY2(f.messages.first().contains(QStringLiteral("Another program holds this port")),
                 qPrintable(f.messages.first()));
        const QString holder = QStringLiteral("%1 (pid %2)")
                                   .arg(QFileInfo(QStringLiteral(MOS_PROGRAM)).fileName())
                                   .arg(other.processId());
        QVERIFY2(f.messages.first().contains(holder), qPrintable(f.messages.first()));
        // Never the tool's own process.
        const QString me = QStringLiteral("(pid %1)").arg(::getpid());
        QVERIFY2(!f.messages.first().contains(me), qPrintable(f.messages.first()));

        // Once the other program lets go, the same port opens.
        other.kill();
        QVERIFY(other.waitForFinished());
        w->ui()->Comitem->actions().at(0)->trigger();
        QVERIFY(w->PortOpen);
        QCOMPARE(f.messages.size(), 1);
    }

    // A device that is no serial port is said to be one, not held by the programs that
    // happen to have it open.
    void notASerialPort_data()
    {
        QTest::addColumn<QString>("device"); // empty: a plain file
        QTest::newRow("/dev/null") << "/dev/null";
        QTest::newRow("a plain file") << "";
    }

    void notASerialPort()
    {
        QFETCH(QString, device);
        Fixture f;
        if (device.isEmpty()) {
            device = f.dir.filePath(QStringLiteral("printer"));
            writeAll(device, "x");
        }
        f.writeIni(f.portIni(9, device));
        auto w = f.start();
        QVERIFY(!w->PortOpen);
        QCOMPARE(f.messages.size(), 1);
        const QString& text = f.messages.first();
        QCOMPARE(lines(text).value(0), QStringLiteral("Com9 Port Error"));
        QVERIFY2(text.contains(QStringLiteral("COM9 (%1) is not a serial port").arg(device)),
                 qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("Another program")), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("(pid ")), qPrintable(text));
    }

    void missingDeviceSaysPlugItIn_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("comLine");
        QTest::addColumn<QString>("deviceLine");
        QTest::newRow("adapter not plugged in") << "/nonexistent/ttyUSB9"
                                                << "Com42 Port Error"
                                                << "/nonexistent/ttyUSB9";
        QTest::newRow("path not there") << "/nonexistent/printer"
                                        << "Com113 Port Error"
                                        << "/nonexistent/printer";
        QTest::newRow("number without device") << "COM40"
                                               << "Com40 Port Error"
                                               << "No device is mapped to COM40.";
    }

    void missingDeviceSaysPlugItIn()
    {
        QFETCH(QString, port);
        QFETCH(QString, comLine);
        QFETCH(QString, deviceLine);
        Fixture f;
        TForm1Services s = f.services();
        s.portOverride = port;
        TForm1 w(s);
        QVERIFY(!w.PortOpen);
        QCOMPARE(f.messages.size(), 1);
        const QStringList box = lines(f.messages.first());
        QCOMPARE(box.value(0), comLine);
        QCOMPARE(box.value(1), deviceLine);
        QVERIFY2(f.messages.first().contains(QStringLiteral("Plug the adapter in")),
                 qPrintable(f.messages.first()));
    }

    void darkThemeKeepsTheFixedColoursReadable()
    {
        const QPalette before = QApplication::palette();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(40, 40, 40));
        dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
        dark.setColor(QPalette::Base, QColor(25, 25, 25));
        dark.setColor(QPalette::Text, QColor(230, 230, 230));
        dark.setColor(QPalette::Button, QColor(50, 50, 50));
        dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
        QApplication::setPalette(dark);

        Fixture f;
        auto w = f.start(true);
        auto* ui = w->ui();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));

        // What is drawn behind the fixed colours: a light background.
        auto backgroundPixel = [](QWidget* widget) {
            return widget->grab().toImage().pixelColor(1, 1);
        };
        for (QWidget* fixed : std::initializer_list<QWidget*>{ui->Label6, ui->Label7,
                                                              ui->LabelAnalyse, ui->LabelStatus}) {
            QVERIFY2(backgroundPixel(fixed).lightness() > 200, qPrintable(fixed->objectName()));
            QVERIFY(fixed->palette().color(QPalette::WindowText).lightness() < 160);
        }
        QVERIFY(ui->ExchangeRichEdit->viewport()->palette().color(QPalette::Base).lightness() >
                200);
        QVERIFY(backgroundPixel(ui->ExchangeRichEdit->viewport()).lightness() > 200);
        QVERIFY(ui->Memo1->palette().color(QPalette::Text).lightness() < 100);

        // The rest follows the theme.
        QCOMPARE(w->palette().color(QPalette::Window), QColor(40, 40, 40));
        QCOMPARE(ui->PrinterAOEMMemo->palette().color(QPalette::Base), QColor(25, 25, 25));
        QVERIFY(backgroundPixel(ui->PrinterAOEMMemo->viewport()).lightness() < 60);
        QCOMPARE(ui->SpeedLabel->palette().color(QPalette::WindowText), QColor(230, 230, 230));

        w.reset();
        QApplication::setPalette(before);
    }
};

QTEST_MAIN(tst_PortMenu)
#include "tst_PortMenu.moc"
