// "Serie" > "Find printers...": the dialog over the window's port, offscreen. Printers found
// at a rate the window does not use, one put to use through the menus, Cancel and Close
// putting the port back.

#include "app/FinderDialog.h"
#include "app/Main_Unit1.h"
#include "ui_FinderDialog.h"
#include "ui_Main_Unit1.h"

#include "CsvRows.h"
#include "SimPrinters.h"
#include "WindowFixture.h"

#include "buslink/Link.h"
#include "headless/RunOutput.h"

#include <QSignalSpy>
#include <QtTest>

using End = buslink::PrinterFinder::End;

namespace {

FinderDialog* openFinder(TForm1& w)
{
    auto* item = w.findChild<QAction*>(QStringLiteral("FindPrinters"));
    if (!item)
        return nullptr;
    item->trigger();
    return w.finderDialog();
}

} // namespace

class tst_FinderDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void menuItemAndDialog()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=19200\nParity=E\n");
        auto* ui = w->ui();
        // In the Serie menu, after the port's settings it tries.
        const QList<QAction*> items = ui->Serie1->actions();
        const qsizetype adapter = items.indexOf(ui->Adapter1->menuAction());
        QVERIFY(items.value(adapter + 1)->isSeparator());
        QCOMPARE(items.value(adapter + 2)->text(), QStringLiteral("Find printers..."));
        // The finder tries the rates of the Baud menu.
        for (int i = 0; i < 8; ++i)
            QCOMPARE(qint64(TForm1::BaudTable[i]), buslink::MenuRates[size_t(i)]);

        FinderDialog* d = openFinder(*w);
        QVERIFY(d);
        QVERIFY(d->isVisible());
        QVERIFY(d->isModal());
        auto* dui = d->ui();
        QCOMPARE(dui->RatesCurrent->text(), QStringLiteral("The current one (19200 baud)"));
        QCOMPARE(dui->ParitiesCurrent->text(), QStringLiteral("The current one (Even)"));
        QCOMPARE(dui->FromAddress->value(), 1);
        QCOMPARE(dui->ToAddress->value(), 247);
        QCOMPARE(dui->TryTimeout->text(), QStringLiteral("Automatic"));
        // 247 tries of 4.6 ms on the line and 29 ms of time-out at 19200 8E1.
        QCOMPARE(dui->EstimateLabel->text(),
                 QStringLiteral("247 tries; about 8.3 s on a silent line"));
        dui->RatesAll->setChecked(true);
        dui->ParitiesAll->setChecked(true);
        QVERIFY2(dui->EstimateLabel->text().startsWith(QLatin1String("5928 tries; about 7 min")),
                 qPrintable(dui->EstimateLabel->text()));
        // Boxes and the list by their names, the changing labels by their descriptions.
        for (QWidget* box : std::initializer_list<QWidget*>{dui->FromAddress, dui->ToAddress,
                                                            dui->TryTimeout, dui->Results})
            QCOMPARE(box->accessibleName(), box->objectName());
        for (QLabel* label : {dui->ProgressLabel, dui->EstimateLabel}) {
            QCOMPARE(label->accessibleDescription(), label->objectName());
            QVERIFY(label->accessibleName().isEmpty());
        }
        // A range upside down is said, and nothing starts.
        dui->FromAddress->setValue(20);
        dui->ToAddress->setValue(10);
        QVERIFY(!d->startScan());
        QCOMPARE(dui->ProgressLabel->text(),
                 QStringLiteral("The first address is above the last: nothing to try."));
        QVERIFY(f.sim->writes().isEmpty());
        d->reject();
    }

    // The printers answer at 19200 only; the window is at 9600. Found at every rate of the
    // menu, the first put to use for printer B through the menus, and the settings saved.
    void findAndUse()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--slave-a"), QStringLiteral("17"),
                                QStringLiteral("--slave-b"), QStringLiteral("200"),
                                QStringLiteral("--baud"), QStringLiteral("19200"),
                                QStringLiteral("--status-a"), QStringLiteral("40")}));
        auto w = f.onPrinters("Baud=9600\n");
        auto* ui = w->ui();
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(QLatin1Char('|'))));
        FinderDialog* d = openFinder(*w);
        auto* dui = d->ui();
        dui->FromAddress->setValue(17);
        dui->ToAddress->setValue(17);
        dui->RatesAll->setChecked(true);
        dui->TryTimeout->setValue(200);
        QSignalSpy finished(&d->finder(), &buslink::PrinterFinder::finished);
        dui->StartButton->click();
        QVERIFY(d->scanning());
        QVERIFY(!dui->SearchBox->isEnabled());
        QVERIFY(dui->CancelButton->isEnabled());
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().value<End>(), End::Done);
        QVERIFY2(dui->ProgressLabel->text().startsWith(QLatin1String("Done: 1 found in 8 tries")),
                 qPrintable(dui->ProgressLabel->text()));
        QCOMPARE(dui->Results->topLevelItemCount(), 1);
        const QTreeWidgetItem* row = dui->Results->topLevelItem(0);
        QCOMPARE(row->text(0), QStringLiteral("17"));
        QCOMPARE(row->text(1), QStringLiteral("19200"));
        QCOMPARE(row->text(2), QStringLiteral("None"));
        QVERIFY(row->text(3).endsWith(QLatin1String(" ms")));
        QCOMPARE(row->text(4), QStringLiteral("7-Info:Data in Buffer/"));
        // The window's port is back at 9600 until a result is used.
        QCOMPARE(w->link()->line().baud, qint64(9600));
        QVERIFY(f.ini().contains("\nBaud=9600\n"));

        QVERIFY(row->isSelected());
        QVERIFY(dui->UseB->isEnabled());
        dui->UseB->click();
        QCOMPARE(ui->SlaveB->text(), QStringLiteral("17"));
        QCOMPARE(w->BaudRate(), quint32(19200));
        QVERIFY(w->findChild<QAction*>(QStringLiteral("Baud5"))->isChecked());
        QVERIFY(ui->ParityNone->isChecked());
        QCOMPARE(ui->SpeedLabel->text(), QStringLiteral("Com1: 19200 baud ,N,8,1"));
        QVERIFY2(f.ini().contains("\nBaud=19200\n"), f.ini().constData());
        QVERIFY(w->PortOpen);
        QCOMPARE(w->link()->line().baud, qint64(19200));
        QCOMPARE(dui->ProgressLabel->text(),
                 QStringLiteral("Printer B: address 17, 19200 baud, parity None."));
        // A next scan starts from there.
        QCOMPARE(dui->RatesCurrent->text(), QStringLiteral("The current one (19200 baud)"));

        // The finds as CSV, in the columns of --scan --format csv, through the window's file
        // dialog.
        const QString csvPath = f.dir.filePath(QStringLiteral("finds.csv"));
        w->services().chooseSaveFile = [&](const QString&, const QString&, const QString&,
                                           QString*) { return csvPath; };
        auto* exportCsv = d->findChild<QPushButton*>(QStringLiteral("ExportCsv"));
        QVERIFY(exportCsv && exportCsv->isEnabled());
        QCOMPARE(exportCsv->text(), QStringLiteral("Export CSV..."));
        exportCsv->click();
        const CsvRows csv(readAll(csvPath));
        QVERIFY(csv.ok);
        QCOMPARE(csv.rows.size(), 2);
        QCOMPARE(csv.rows[0], headless::findCsvHeader());
        const QStringList found = csv.rows[1];
        QCOMPARE(found.value(2), QStringLiteral("17")); // slave
        QCOMPARE(found.value(9), QStringLiteral("OK"));
        QCOMPARE(
            found.mid(found.size() - 3),
            (QStringList{QStringLiteral("1"), QStringLiteral("19200"), QStringLiteral("8N1")}));

        // The window talks to it at once.
        d->reject();
        const qsizetype before = w->exchangeRecords().size();
        ui->BtnStatusBFn03->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->exchangeRecords().size(), before + 1, 5000);
        QCOMPARE(w->exchangeRecords().last().outcome, QStringLiteral("OK"));
        QCOMPARE(w->exchangeRecords().last().slave, 17);
        QVERIFY(f.messages.isEmpty());
    }

    // "Use for Printer A" while the scan goes on: the scan stops, and the port ends on the
    // find's line through the menus, not back where the scan began.
    void useDuringAScan()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--slave-a"), QStringLiteral("17"),
                                QStringLiteral("--baud"), QStringLiteral("19200")}));
        auto w = f.onPrinters("Baud=9600\n");
        QVERIFY(w->PortOpen);
        FinderDialog* d = openFinder(*w);
        auto* dui = d->ui();
        dui->FromAddress->setValue(17);
        dui->ToAddress->setValue(17);
        dui->RatesAll->setChecked(true);
        dui->TryTimeout->setValue(200);
        QSignalSpy finished(&d->finder(), &buslink::PrinterFinder::finished);
        dui->StartButton->click();
        // 9600, 1200, 2400, 4800, then 19200 answers; 38400, 57600 and 115200 are still to go.
        QTRY_COMPARE_WITH_TIMEOUT(dui->Results->topLevelItemCount(), 1, 10000);
        QVERIFY(d->scanning());
        dui->UseA->click();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().first().value<End>(), End::Cancelled);
        QVERIFY(d->finder().triesDone() < 8);
        QCOMPARE(w->ui()->SlaveA->text(), QStringLiteral("17"));
        QCOMPARE(w->BaudRate(), quint32(19200));
        QCOMPARE(w->link()->line().baud, qint64(19200));
        QVERIFY(w->link()->isOpen());
        QVERIFY(f.ini().contains("\nBaud=19200\n"));
        QCOMPARE(dui->ProgressLabel->text(),
                 QStringLiteral("Printer A: address 17, 19200 baud, parity None."));
    }

    // Cancel stops the scan within one try; Close in the middle of one at another rate and
    // parity puts the port back where it was, and the settings file is not touched.
    void cancelAndCloseRestoreThePort()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=9600\nParity=N\n");
        const QByteArray ini = f.ini();
        const serial::LineSettings line = w->link()->line();
        FinderDialog* d = openFinder(*w);
        auto* dui = d->ui();
        dui->TryTimeout->setValue(20);
        QSignalSpy finished(&d->finder(), &buslink::PrinterFinder::finished);
        dui->StartButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(dui->Progress->value() >= 3, 5000);
        dui->CancelButton->click();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.takeFirst().first().value<End>(), End::Cancelled);
        QVERIFY2(dui->ProgressLabel->text().startsWith(QLatin1String("Cancelled after ")),
                 qPrintable(dui->ProgressLabel->text()));
        QVERIFY(d->finder().triesDone() < 247);
        QVERIFY(dui->StartButton->isEnabled());

        dui->ToAddress->setValue(2);
        dui->RatesAll->setChecked(true);
        dui->ParitiesAll->setChecked(true);
        dui->StartButton->click();
        // Two addresses at 9600 8N1, then 8E1.
        QTRY_VERIFY_WITH_TIMEOUT(f.sim->parity() == serial::Parity::pEven, 5000);
        dui->CloseButton->click();
        QVERIFY(!d->isVisible());
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.takeFirst().first().value<End>(), End::Cancelled);
        QCOMPARE(w->link()->line(), line);
        QVERIFY(w->link()->isOpen());
        QCOMPARE(f.sim->parity(), serial::Parity::pNone);
        QCOMPARE(f.sim->Baud(), qint64(9600));
        QCOMPARE(w->ui()->SpeedLabel->text(), QStringLiteral("Com1: 9600 baud ,N,8,1"));
        QCOMPARE(f.ini(), ini);
        // The window's own controls were never held by the scan's tries.
        QVERIFY(w->ui()->PanelABottom->isEnabled());
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
        QVERIFY(f.messages.isEmpty());
    }
};

QTEST_MAIN(tst_FinderDialog)
#include "tst_FinderDialog.moc"
