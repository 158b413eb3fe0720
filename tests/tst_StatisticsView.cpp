// "Log" > "Statistics...": the view over the window's exchanges with the simulated printers,
// offscreen: the table per slave and for the line, Reset from the view and from the status
// bar, the CSV export through the window's file dialog, "Use as time-out", and the exchanges
// heard while listening only.
//
// With MOS_SCREENSHOTS set to a folder, the view is saved there at its own size and at a large
// one (run under Xvfb with QT_QPA_PLATFORM=xcb for the pictures of the README).

#include "app/Main_Unit1.h"
#include "app/StatisticsDialog.h"
#include "app/StatisticsPlots.h"
#include "ui_Main_Unit1.h"

#include "CsvRows.h"
#include "SimPrinters.h"
#include "WindowFixture.h"

#include "monitor/BusFramer.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolButton>
#include <QtTest>

#include <cmath>

namespace {

StatisticsDialog* openStatistics(TForm1& w)
{
    auto* item = w.findChild<QAction*>(QStringLiteral("StatisticsItem"));
    if (!item)
        return nullptr;
    item->trigger();
    return w.statisticsDialog();
}

QStringList rowTexts(const QTableWidget* t, int row)
{
    QStringList out;
    for (int c = 0; c < t->columnCount(); ++c)
        out << (t->item(row, c) ? t->item(row, c)->text() : QString());
    return out;
}

QPushButton* button(QWidget* d, const QString& text)
{
    for (auto* b : d->findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// Presses a request button n times, each time until its exchange has settled.
bool exchanges(TForm1& w, QPushButton* b, int n)
{
    for (int i = 0; i < n; ++i) {
        const qsizetype before = w.exchangeRecords().size();
        b->click();
        if (!QTest::qWaitFor([&] { return w.exchangeRecords().size() > before; }, 10000))
            return false;
    }
    return true;
}

} // namespace

class tst_StatisticsView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void figuresOfTheWindowsExchanges();
    void heardWhileListening();
    void notSentCounts();
};

void tst_StatisticsView::figuresOfTheWindowsExchanges()
{
    WindowFixture f;
    Printers printers(f.link());
    QVERIFY(printers.start());
    // Printer B answers at 9; 5 is silent.
    auto w = f.onPrinters("[MODBUS]\nTIMEOUT=200\n");
    QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
    auto* ui = w->ui();

    // In the Log menu, after the log's own items.
    auto* item = w->findChild<QAction*>(QStringLiteral("StatisticsItem"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Statistics..."));
    StatisticsDialog* d = openStatistics(*w);
    QVERIFY(d && d->isVisible());
    QVERIFY(!d->isModal());
    auto* table = d->findChild<QTableWidget*>(QStringLiteral("StatisticsTable"));
    QCOMPARE(table->accessibleName(), table->objectName());
    for (const char* name : {"StatisticsSince", "SuggestedTimeout"}) {
        auto* label = d->findChild<QLabel*>(QLatin1String(name));
        QCOMPARE(label->accessibleDescription(), label->objectName());
        QVERIFY(label->accessibleName().isEmpty());
    }
    QCOMPARE(table->rowCount(), 1); // the whole line's, empty
    QVERIFY(d->findChild<QLabel*>(QStringLiteral("SuggestionRule"))
                ->text()
                .contains(QLatin1String("1.5 x the 99th percentile")));

    // Printer A twenty times, then a silent address.
    QVERIFY(exchanges(*w, ui->BtnStatusAFn03, 20));
    ui->SlaveB->setText(QStringLiteral("5"));
    QVERIFY(exchanges(*w, ui->BtnStatusBFn03, 1));
    QCOMPARE(w->exchangeRecords().last().outcome, QStringLiteral("No reply"));
    d->refresh();
    QCOMPARE(table->rowCount(), 3);
    const QStringList a = rowTexts(table, 0);
    QCOMPARE(a.mid(0, 8), (QStringList{"1", "20", "20", "0", "0", "0", "0", "0"}));
    // Min, median, 95%, max in order; a pseudo-terminal may answer within 0.05 ms.
    for (int c = 9; c <= 11; ++c)
        QVERIFY2(a[c].toDouble() >= a[c - 1].toDouble(), qPrintable(a.join(u'|')));
    QVERIFY2(a[11].toDouble() > 0 && a[12].toInt() > 20, qPrintable(a.join(u'|')));
    QCOMPARE(a[13], QStringLiteral("-"));
    const QStringList silent = rowTexts(table, 1);
    QCOMPARE(silent.mid(0, 4), (QStringList{"5", "1", "0", "1"}));
    QVERIFY2(silent[13].endsWith(QLatin1String("  no reply within 200 ms")),
             qPrintable(silent[13]));
    QCOMPARE(rowTexts(table, 2).mid(0, 4), (QStringList{"Whole line", "21", "20", "1"}));
    // The plot shows the chosen row's exchanges: the line's by default.
    QCOMPARE(d->chosenSlave(), std::nullopt);
    QCOMPARE(d->statistics().points().size(), std::size_t(21));

    // "Use as time-out" with slave 1's suggestion: the reply time-out, saved.
    table->selectRow(0);
    QCOMPARE(d->chosenSlave(), std::optional<int>(1));
    const std::optional<int> suggested = d->statistics().row(1).suggestedTimeoutMs;
    QVERIFY(suggested);
    QCOMPARE(d->suggestion(), suggested);
    // The rule: 1.5 x the 99th percentile, or the line time of the 7-byte reply (3.6 ms at
    // 19200 baud) + 20 ms, whichever is larger.
    const double lineMs = 7 * double(w->link()->line().charTicks()) / 1e6;
    const double p99 = d->statistics().row(1).p99Ms.value_or(-1);
    QCOMPARE(*suggested, int(std::ceil(std::max(p99 * 1.5, lineMs + 20) - 1e-9)));
    auto* use = d->findChild<QPushButton*>(QStringLiteral("UseAsTimeout"));
    QCOMPARE(use->text(), QStringLiteral("Use as time-out"));
    QVERIFY(use->isEnabled());
    use->click();
    QCOMPARE(w->ReplyTimeout, *suggested);
    QVERIFY2(f.ini().contains("TIMEOUT=" + QByteArray::number(*suggested) + "\n"),
             f.ini().constData());
    // The silent slave's row has none to offer.
    table->selectRow(1);
    QVERIFY(!use->isEnabled());
    QVERIFY(d->findChild<QLabel*>(QStringLiteral("SuggestedTimeout"))
                ->text()
                .startsWith(QLatin1String("No suggested time-out for slave 5")));

    // The CSV export through the window's file dialog and the checked writer.
    const QString csvPath = f.dir.filePath(QStringLiteral("stats.csv"));
    QString caption;
    w->services().chooseSaveFile = [&](const QString& c, const QString&, const QString&, QString*) {
        caption = c;
        return csvPath;
    };
    button(d, QStringLiteral("Export CSV..."))->click();
    QCOMPARE(caption, QStringLiteral("Export statistics"));
    QCOMPARE(readAll(csvPath), monitor::statisticsCsv(d->statistics()));
    const CsvRows csv(readAll(csvPath));
    QVERIFY(csv.ok);
    QCOMPARE(csv.rows.size(), 4);
    // Into a folder that does not exist: said, nothing lost.
    w->services().chooseSaveFile = [&](const QString&, const QString&, const QString&, QString*) {
        return f.dir.filePath(QStringLiteral("no/such/stats.csv"));
    };
    button(d, QStringLiteral("Export CSV..."))->click();
    QCOMPARE(f.messages.size(), 1);
    QVERIFY(f.messages.first().startsWith(QLatin1String("The statistics could not be written")));
    f.messages.clear();

    if (const QByteArray dir = qgetenv("MOS_SCREENSHOTS"); !dir.isEmpty()) {
        table->selectRow(2); // the whole line, the silent slave's time-out among its points
        QTest::qWait(100);
        QVERIFY(d->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/statistics.png")));
        d->resize(1600, 1000);
        QTest::qWait(100);
        QVERIFY(
            d->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/statistics-large.png")));
    }

    // The view's Reset and the status bar's reset both: the counters and the figures.
    button(d, QStringLiteral("Reset"))->click();
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(rowTexts(table, 0).mid(0, 2), (QStringList{"Whole line", "0"}));
    auto* counters = w->statusBar()->findChild<QLabel*>(QStringLiteral("ReplyCounters"));
    QTRY_VERIFY(counters->text().startsWith(QLatin1String("Sent 0 |")));
    QVERIFY(exchanges(*w, ui->BtnStatusAFn03, 1));
    QTRY_COMPARE(table->rowCount(), 2);
    w->findChild<QToolButton*>(QStringLiteral("ResetCounters"))->click();
    QCOMPARE(table->rowCount(), 1);
    QVERIFY(d->statistics().points().empty());
    QVERIFY(f.messages.isEmpty());
}

// The exchanges heard on the bus fill the view as the window's own do.
void tst_StatisticsView::heardWhileListening()
{
    WindowFixture f;
    auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=9600\n");
    StatisticsDialog* d = openStatistics(*w);
    w->ListenOnlyClick(true);
    // A master polls slave 3 on the bus: the query, then the reply a few ms later; CRCs from
    // an independent CRC-16/MODBUS computation.
    QVERIFY(f.sim);
    f.sim->injectReceived(QByteArray::fromHex("03030000000185e8"));
    QTest::qWait(20);
    f.sim->injectReceived(QByteArray::fromHex("0303020000c184"));
    QTRY_VERIFY(!d->statistics().points().empty());
    d->refresh();
    auto* table = d->findChild<QTableWidget*>(QStringLiteral("StatisticsTable"));
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(rowTexts(table, 0).mid(0, 3), (QStringList{"3", "1", "1"}));
    QVERIFY(rowTexts(table, 0)[8].toDouble() > 0);
}

// A frame the port refuses counts as not sent for its slave; a request refused before it was
// built (a bad address) is no request at all.
void tst_StatisticsView::notSentCounts()
{
    WindowFixture f;
    auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=9600\n");
    StatisticsDialog* d = openStatistics(*w);
    QVERIFY(f.sim);
    f.sim->setWriteError(QStringLiteral("Input/output error"));
    QSignalSpy ended(w.get(), &TForm1::sendEnded);
    w->ui()->SlaveA->setText(QStringLiteral("1"));
    w->ui()->BtnStatusAFn03->click();
    QTRY_COMPARE(ended.size(), 1);
    w->ui()->SlaveA->setText(QStringLiteral("x"));
    w->ui()->BtnStatusAFn03->click();
    QTest::qWait(50);
    const monitor::StatisticsRow a = d->statistics().row(1);
    QCOMPARE(a.requests, quint64(1));
    QCOMPARE(a.notSent, quint64(1));
    QVERIFY2(a.lastFault.contains(QLatin1String("Input/output error")), qPrintable(a.lastFault));
    QCOMPARE(d->statistics().line().requests, quint64(1));
}

QTEST_MAIN(tst_StatisticsView)
#include "tst_StatisticsView.moc"
