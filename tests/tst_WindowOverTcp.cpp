// The window against the simulated printers served over TCP (printer-sim --tcp) and reached
// at tcp://: a button's exchange end to end with neither a pseudo-terminal nor ser2net, so
// that it runs on Linux and, under Wine, on Windows. With MOS_SCREENSHOT naming a PNG file,
// the window as the screen shows it (frame included, where the platform draws one) goes there
// once the exchange is done.

#include "WindowFixture.h"
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include <QProcess>
#include <QScreen>
#include <QtTest>

class tst_WindowOverTcp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void buttonsOverTcp()
    {
        if (qEnvironmentVariableIsEmpty("MOS_SIM"))
            QSKIP("MOS_SIM does not name the printer-sim binary");
        QProcess sim;
        sim.start(qEnvironmentVariable("MOS_SIM"),
                  {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--status-b"),
                   QStringLiteral("85")});
        QVERIFY(sim.waitForStarted(10000));
        while (!sim.canReadLine())
            QVERIFY(sim.waitForReadyRead(10000));
        const QString url = QString::fromLatin1(sim.readLine().trimmed());
        QVERIFY2(url.startsWith(QStringLiteral("tcp://")), qPrintable(url));

        WindowFixture f;
        TForm1Services services = f.services();
        services.portOverride = url;
        TForm1 w(std::move(services));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY2(w.PortOpen, qPrintable(f.messages.join(QLatin1Char('|'))));

        Ui::TForm1* ui = w.ui();
        ui->BtnStatusBFn03->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui->LabelAnalyse->text(),
                                  QStringLiteral("Slave:2 - Command:3 Ack "), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(
            ui->LabelStatus->text(),
            QStringLiteral("8-Info:NoPaper/ 3-Err:Buffer Full/ 1-Err:NoPaper/ "), 1000);
        const QString log = ui->ExchangeRichEdit->toPlainText();
        QVERIFY2(log.startsWith(QStringLiteral(" 02 03 00 00 00 01 84 39")), qPrintable(log));

        ui->Button1->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui->LabelAnalyse->text(),
                                  QStringLiteral("Slave:1 - Command:16 Ack "), 5000);
        QVERIFY(f.messages.isEmpty());

        if (const QString shot = qEnvironmentVariable("MOS_SCREENSHOT"); !shot.isEmpty()) {
            QTest::qWait(500); // the last repaint
            const QRect frame = w.frameGeometry();
            QPixmap pixels =
                w.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            if (pixels.isNull())
                pixels = w.grab();
            QVERIFY(pixels.save(shot));
        }

        w.close();
        QByteArray printed = sim.readAllStandardOutput();
        while (!printed.contains("[Printer A] ") && sim.waitForReadyRead(5000))
            printed += sim.readAllStandardOutput();
        QVERIFY2(printed.contains("[Printer A] "), printed.constData());
        // A console program gets no close request on Windows: it is simply ended.
        sim.kill();
        sim.waitForFinished(10000);
    }
};

QTEST_MAIN(tst_WindowOverTcp)
#include "tst_WindowOverTcp.moc"
