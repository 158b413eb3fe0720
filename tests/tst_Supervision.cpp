#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "SimPrinters.h"
#include "WindowFixture.h"
#include "monitor/ExchangeLog.h"

#include <QAccessible>
#include <QApplication>
#include <QMenu>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <cmath>

Q_DECLARE_METATYPE(monitor::ExchangeRecord)

namespace {

// The verdict's tones; the window shows them as dark or as light as the bar needs.
const QColor kGreen(0, 128, 0);
const QColor kRed(255, 0, 0);
const QColor kGrey(128, 128, 128);

QLabel* label(TForm1& w, const char* name)
{
    return w.findChild<QLabel*>(QLatin1String(name));
}

QString verdict(TForm1& w)
{
    return label(w, "ReplyVerdict")->text();
}

QColor colour(QLabel* l)
{
    return l->palette().color(QPalette::WindowText);
}

// Contrast as WCAG 2 defines it: (L1 + 0.05) / (L2 + 0.05) of the relative luminances.
double luminance(const QColor& c)
{
    auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The label's text colour reads on the status bar (4.5:1, the WCAG level for text) and is of
// the tone asked for: the same hue (or grey for grey), whatever its lightness.
bool readsAs(QLabel* l, const QColor& tone, QString* why = nullptr)
{
    const QColor c = colour(l);
    const QColor bar = l->parentWidget()->palette().color(l->parentWidget()->backgroundRole());
    const double ratio = contrast(c, bar);
    const bool grey = tone.hslSaturationF() < 0.1;
    const int hueApart = std::abs(c.hslHue() - tone.hslHue()) % 360;
    const bool sameTone = grey
                              ? c.hslSaturationF() < 0.1
                              : c.hslSaturationF() > 0.3 && std::min(hueApart, 360 - hueApart) < 20;
    if (why)
        *why = QStringLiteral("%1 on %2: %3:1").arg(c.name(), bar.name()).arg(ratio, 0, 'f', 2);
    return sameTone && ratio >= 4.5;
}

QAction* menuItem(TForm1& w, const QString& caption)
{
    for (QAction* a : w.ui()->Serie1->actions()) {
        if (a->text() == caption)
            return a;
    }
    return nullptr;
}

// What a menu item's number dialog showed before it was answered.
struct Shown
{
    QString label;
    int value = -1;
};

// Triggers the item and answers the number it asks for with value, accepted or cancelled.
Shown answerDialog(TForm1& w, QAction* item, int value, bool accept)
{
    Shown shown;
    w.services().askNumber = [&](const NumberQuestion& q) -> std::optional<int> {
        shown.label = q.label;
        shown.value = q.current;
        if (accept)
            return value;
        return std::nullopt;
    };
    item->trigger();
    w.services().askNumber = {};
    return shown;
}

QString counters(int sent, int ok, int noReply, int crc, int exceptions, int other)
{
    return QStringLiteral(
               "Sent %1 | OK %2 | No reply %3 | CRC errors %4 | Exceptions %5 | Other faults %6")
        .arg(sent)
        .arg(ok)
        .arg(noReply)
        .arg(crc)
        .arg(exceptions)
        .arg(other);
}

} // namespace

class tst_Supervision : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<monitor::ExchangeRecord>(); }

    // End to end: the simulated printers in each of their modes, a request from the window
    // through the kernel's tty layer, and what the status bar and the record say.
    void printerModes_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("verdict"); // ReplyVerdict starts with it
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("counters");
        QTest::addColumn<double>("minFirstMs");  // -1: no reply byte
        QTest::addColumn<double>("minSpreadMs"); // last byte at least this long after the first

        const QByteArray timeout300 = "[MODBUS]\nTIMEOUT=300\n";
        QTest::newRow("reply") << QStringList{} << "BtnStatusAFn03" << QByteArray()
                               << "Slave 1: reply in " << kGreen << "OK"
                               << counters(1, 1, 0, 0, 0, 0) << 0.0 << 0.0;
        QTest::newRow("silence") << QStringList{"--silent"} << "BtnStatusBFn07" << timeout300
                                 << "Slave 2: no reply within 300 ms" << kRed << "No reply"
                                 << counters(1, 0, 1, 0, 0, 0) << -1.0 << 0.0;
        // The simulator sends the complement of the CRC: B8 44 becomes 47 BB, low byte first.
        QTest::newRow("corrupted CRC")
            << QStringList{"--bad-crc"} << "BtnStatusAFn03" << QByteArray()
            << "Slave 1: CRC error, received 47 BB, computed B8 44" << kRed << "CRC error"
            << counters(1, 0, 0, 1, 0, 0) << 0.0 << 0.0;
        QTest::newRow("late reply, within the time-out")
            << QStringList{"--delay-ms", "150"} << "BtnStatusAFn07" << QByteArray()
            << "Slave 1: reply in " << kGreen << "OK" << counters(1, 1, 0, 0, 0, 0) << 140.0 << 0.0;
        QTest::newRow("split reply")
            << QStringList{"--split", "1", "--pause-ms", "15"} << "BtnStatusAFn03" << QByteArray()
            << "Slave 1: reply in " << kGreen << "OK" << counters(1, 1, 0, 0, 0, 0) << 0.0
            << 6 * 15 * 0.5;
        QTest::newRow("busy exception") << QStringList{"--busy"} << "Button2" << QByteArray()
                                        << "Slave 2: exception 06h: slave device busy" << kRed
                                        << "Exception" << counters(1, 0, 0, 0, 1, 0) << 0.0 << 0.0;
    }

    void printerModes()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, button);
        QFETCH(QByteArray, ini);
        QFETCH(QString, verdict);
        QFETCH(QColor, colour);
        QFETCH(QString, outcome);
        QFETCH(QString, counters);
        QFETCH(double, minFirstMs);
        QFETCH(double, minSpreadMs);

        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start(options));
        auto w = f.onPrinters(ini);
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(u'|')));
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);

        w->findChild<QPushButton*>(button)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(::verdict(*w).startsWith(verdict), 1000);
        QVERIFY(readsAs(label(*w, "ReplyVerdict"), colour));
        QCOMPARE(label(*w, "ReplyCounters")->text(), counters);
        QVERIFY(!w->replyPending());

        QCOMPARE(w->exchangeRecords().size(), 1);
        const monitor::ExchangeRecord& r = w->exchangeRecords().first();
        QCOMPARE(finished.first().first().value<monitor::ExchangeRecord>().verdict, r.verdict);
        QCOMPARE(r.outcome, outcome);
        QCOMPARE(r.ok, outcome == QLatin1String("OK"));
        QVERIFY(r.port.startsWith(QStringLiteral("COM1 (")));
        QCOMPARE(r.slave, int(quint8(r.query.at(0))));
        QCOMPARE(r.function, int(quint8(r.query.at(1))));
        QVERIFY(qAbs(r.time.msecsTo(QDateTime::currentDateTime())) < 10'000);
        QCOMPARE(r.time.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
        QCOMPARE(QStringLiteral("Slave %1: ").arg(r.slave) + r.verdict, ::verdict(*w));
        if (minFirstMs < 0) {
            QVERIFY(r.reply.isEmpty() && !r.firstByteMs && !r.lastByteMs);
        } else {
            QVERIFY(!r.reply.isEmpty());
            QVERIFY2(*r.firstByteMs >= minFirstMs, qPrintable(QString::number(*r.firstByteMs)));
            QVERIFY(*r.lastByteMs - *r.firstByteMs >= minSpreadMs);
        }
        // Nothing more comes for it.
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
        QVERIFY(f.messages.isEmpty());
    }

    // The analysis labels keep their own reading: a corrupted reply is still "Ack".
    void analysisLabelsUnchanged()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--bad-crc")}));
        auto w = f.onPrinters();
        w->ui()->BtnStatusAFn07->click();
        QTRY_VERIFY_WITH_TIMEOUT(verdict(*w).contains(QStringLiteral("CRC error")), 5000);
        QCOMPARE(w->ui()->LabelAnalyse->text(), QStringLiteral("Slave:1 - Command:7 Ack "));
        QCOMPARE(w->ui()->LabelStatus->text(), QStringLiteral("Status is OK"));
    }

    void lateReplyAfterTheTimeOut()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--delay-ms"), QStringLiteral("500")}));
        auto w = f.onPrinters("[MODBUS]\nTIMEOUT=200\n");
        w->ui()->BtnStatusAFn03->click();
        QVERIFY(w->replyPending());
        QTRY_VERIFY(readsAs(label(*w, "ReplyVerdict"), kGrey));
        QTRY_COMPARE_WITH_TIMEOUT(verdict(*w), QStringLiteral("Slave 1: no reply within 200 ms"),
                                  5000);
        QVERIFY(!w->replyPending());
        QTRY_VERIFY_WITH_TIMEOUT(verdict(*w).contains(QStringLiteral("came late")), 5000);
        QVERIFY2(verdict(*w).endsWith(QStringLiteral(" ms after the query: 01 03 02 00 00 B8 44")),
                 qPrintable(verdict(*w)));
        const monitor::ExchangeRecord& r = w->exchangeRecords().last();
        QCOMPARE(r.outcome, QStringLiteral("No reply"));
        QCOMPARE(r.extraBytes, 7);
        QCOMPARE(r.reply, QByteArray::fromHex("0103020000B844"));
        QCOMPARE(label(*w, "ReplyCounters")->text(), counters(1, 0, 1, 0, 0, 0));
    }

    // A late reply that comes while the next request waits is the first request's, told as
    // late; the next request is judged on its own bytes, not on both replies as one.
    void lateReplyDuringTheNextRequest()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--delay-ms"), QStringLiteral("600")}));
        auto w = f.onPrinters("[MODBUS]\nTIMEOUT=400\n");
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);
        // The 07h goes out as soon as the 03h has timed out, 200 ms before the 03h's reply.
        connect(w.get(), &TForm1::exchangeFinished, w->ui()->BtnStatusAFn07, &QPushButton::click,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        w->ui()->BtnStatusAFn03->click();
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 2, 5000);
        // The 07h reply comes late as well.
        const QList<monitor::ExchangeRecord>& r = w->exchangeRecords();
        QTRY_VERIFY_WITH_TIMEOUT(r.size() == 2 && r.at(1).extraBytes == 5, 5000);
        QTRY_VERIFY(verdict(*w).endsWith(QStringLiteral("01 07 00 22 30")));
        QCOMPARE(r.size(), 2);
        QCOMPARE(r.at(0).outcome, QStringLiteral("No reply"));
        QVERIFY2(r.at(0).verdict.startsWith(QStringLiteral("no reply within 400 ms; 7 bytes came "
                                                           "late, ")),
                 qPrintable(r.at(0).verdict));
        QVERIFY(
            r.at(0).verdict.endsWith(QStringLiteral(" ms after the query: 01 03 02 00 00 B8 44")));
        QCOMPARE(r.at(0).extraBytes, 7);
        QCOMPARE(r.at(1).outcome, QStringLiteral("No reply"));
        QVERIFY2(r.at(1).verdict.endsWith(QStringLiteral(" ms after the query: 01 07 00 22 30")),
                 qPrintable(r.at(1).verdict));
        QCOMPARE(label(*w, "ReplyCounters")->text(), counters(2, 0, 2, 0, 0, 0));
    }

    // A print longer than one Modbus write goes out as the print request's layout has it,
    // its counts reduced to their low byte, and the verdict and the analysis say so.
    void longPrintIsMarked()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start());
        auto w = f.onPrinters();
        w->ui()->PrinterAOEMMemo->setPlainText(QString(300, u'x'));
        w->ui()->Button1->click();
        const QString wraps = QStringLiteral("message of 300 bytes: the byte count wraps; one "
                                             "Modbus write holds at most 246 bytes");
        QTRY_VERIFY_WITH_TIMEOUT(verdict(*w).contains(QStringLiteral("reply in")), 5000);
        QVERIFY2(verdict(*w).startsWith(QStringLiteral("Slave 1: ") + wraps + QStringLiteral("; ")),
                 qPrintable(verdict(*w)));
        QVERIFY(readsAs(label(*w, "ReplyVerdict"), kRed));
        QCOMPARE(w->exchangeRecords().last().outcome, QStringLiteral("OK"));
        QCOMPARE(w->exchangeRecords().last().longWrite, wraps);
        QCOMPARE(w->ui()->LabelAnalyse->text(),
                 QStringLiteral("Slave:1 - Command:16 Ack - ") + wraps);

        // One write's worth is as ever.
        w->ui()->PrinterAOEMMemo->setPlainText(QString(246, u'x'));
        w->ui()->Button1->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->exchangeRecords().size() == 2, 5000);
        QTRY_VERIFY(readsAs(label(*w, "ReplyVerdict"), kGreen));
        QVERIFY(w->exchangeRecords().last().longWrite.isEmpty());
        QCOMPARE(w->ui()->LabelAnalyse->text(), QStringLiteral("Slave:1 - Command:16 Ack "));
    }

    void broadcastExpectsNoReply()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start());
        auto w = f.onPrinters();
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);
        w->ui()->SlaveA->setText(QStringLiteral("0"));
        w->ui()->Button7->click();
        QVERIFY(f.sendEnded(*w));
        // Settled as the send ends: nothing to wait for.
        QCOMPARE(finished.size(), 1);
        QVERIFY(!w->replyPending());
        QTRY_COMPARE(verdict(*w), QStringLiteral("Slave 0: broadcast, no reply expected"));
        QVERIFY(readsAs(label(*w, "ReplyVerdict"), kGreen));
        QVERIFY(w->exchangeRecords().first().ok);
    }

    // ---- The window on the simulated line ----

    void noPortOpen()
    {
        WindowFixture f;
        auto w = f.start();
        QCOMPARE(w->PortNumber(), quint8(0));
        w->ui()->BtnStatusAFn03->click();
        QTRY_COMPARE(verdict(*w), QStringLiteral("No port open: choose one in Serie > Com port"));
        QVERIFY(readsAs(label(*w, "ReplyVerdict"), kRed));
        QVERIFY(f.messages.isEmpty());
        QVERIFY(w->ui()->ExchangeRichEdit->toPlainText().isEmpty());
        QVERIFY(!w->replyPending());
        QVERIFY(w->exchangeRecords().isEmpty());
    }

    // A port chosen but closed: the query is logged and the port's error shown, as before;
    // the status bar says why.
    void portChosenButClosed()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n");
        w->ComPort1()->close();
        w->ui()->BtnStatusAFn07->click();
        QCOMPARE(f.messages.size(), 1);
        QTRY_COMPARE(verdict(*w), QStringLiteral("No port open: choose one in Serie > Com port"));
        QVERIFY(!w->replyPending());
        QVERIFY(w->exchangeRecords().isEmpty());
        QCOMPARE(label(*w, "ReplyCounters")->text(), counters(0, 0, 0, 0, 0, 0));
    }

    // The reply that comes while the line turns around is judged once the send has ended;
    // the times count from the end of the query, and a repeat waits on replyPending().
    void timesCountFromTheEndOfTheQuery()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=1200\n");
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);
        // 8 bytes at 1200 baud: 66.7 ms on the line. The reply begins 30 ms after its end
        // and ends 20 ms later.
        w->ui()->BtnStatusAFn03->click();
        QVERIFY(w->replyPending());
        QCOMPARE(finished.size(), 0);
        f.sim->schedule(f.sim->drainedAt() + 30'000'000, [&f] {
            f.sim->injectReceived(QByteArray::fromHex("010302"));
            f.sim->injectReceivedAt(f.clock.now() + 20'000'000, QByteArray::fromHex("0000B844"));
        });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        const monitor::ExchangeRecord& r = w->exchangeRecords().first();
        QVERIFY2(*r.firstByteMs >= 29.0 && *r.firstByteMs < 500, qPrintable(r.verdict));
        QVERIFY2(*r.lastByteMs - *r.firstByteMs >= 19.0, qPrintable(r.verdict));
        QCOMPARE(r.query, QByteArray::fromHex("010300000001840A"));
        QCOMPARE(r.reply, QByteArray::fromHex("0103020000B844"));
        QCOMPARE(r.port, QStringLiteral("COM1 (/dev/ttyS0)"));
        QVERIFY(r.ok);
        QVERIFY(!w->replyPending());
    }

    void nextRequestEndsTheWait()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=115200\n");
        w->ui()->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        QVERIFY(w->replyPending());
        w->ui()->BtnStatusBFn07->click();
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(w->exchangeRecords().size(), 1);
        QVERIFY(w->exchangeRecords().first().verdict.startsWith(
            QStringLiteral("no reply before the next request (")));
        QVERIFY(w->replyPending());
        f.sim->injectReceived(QByteArray::fromHex("020700D230"));
        QCOMPARE(w->exchangeRecords().size(), 2);
        QCOMPARE(w->exchangeRecords().last().slave, 2);
        QVERIFY(w->exchangeRecords().last().ok);
    }

    // A request still waiting when the operator changes port and sends again keeps the port
    // it went out on.
    void waitingRequestKeepsItsPort()
    {
        WindowFixture f;
        f.writeIni("[SERIAL]\nCom=1\nBaud=115200\n");
        auto w = f.start({QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS3")}, true);
        w->ui()->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        QVERIFY(w->replyPending());
        for (QAction* a : w->ui()->Comitem->actions())
            if (a->objectName() == QLatin1String("COM4"))
                a->trigger();
        QCOMPARE(w->PortNumber(), quint8(4));
        w->ui()->BtnStatusBFn07->click();
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(w->exchangeRecords().size(), 1);
        QCOMPARE(w->exchangeRecords().first().port, QStringLiteral("COM1 (/dev/ttyS0)"));
        f.sim->injectReceived(QByteArray::fromHex("020700D230"));
        QCOMPARE(w->exchangeRecords().last().port, QStringLiteral("COM4 (/dev/ttyS3)"));
    }

    // The port goes away while a reply is awaited: one box, and the request counted once,
    // as lost, at once; its time-out adds no "no reply" later.
    void lossWhileAwaitingTheReply()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=115200\n");
        w->ui()->BtnStatusAFn07->click();
        QVERIFY(f.sendEnded(*w));
        QVERIFY(w->replyPending());
        f.sim->lose(QStringLiteral("COM1 (/dev/ttyS0): the device was disconnected or hung up."));
        QTRY_COMPARE(label(*w, "ReplyCounters")->text(), counters(1, 0, 0, 0, 0, 1));
        QCOMPARE(verdict(*w), QStringLiteral("Slave 1: port lost while waiting for the reply"));
        QVERIFY(!w->replyPending());
        QCOMPARE(f.messages.size(), 1);
        QVERIFY(f.messages.first().startsWith(QStringLiteral("Com1 Port Error")));
        QTest::qWait(1300); // past the reply time-out of 1000 ms
        QCOMPARE(w->exchangeRecords().size(), 1);
        QCOMPARE(w->exchangeRecords().first().outcome, QStringLiteral("Port lost"));
        QCOMPARE(label(*w, "ReplyCounters")->text(), counters(1, 0, 0, 0, 0, 1));
    }

    void countersAndTheirReset()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=115200\n");
        QLabel* counterLabel = label(*w, "ReplyCounters");
        QCOMPARE(counterLabel->text(), counters(0, 0, 0, 0, 0, 0));
        w->ui()->BtnStatusAFn07->click();
        QVERIFY(f.sendEnded(*w));
        f.sim->injectReceived(QByteArray::fromHex("0107002230"));
        w->ui()->BtnStatusAFn07->click();
        QVERIFY(f.sendEnded(*w));
        f.sim->injectReceived(QByteArray::fromHex("018706C3F200"));
        w->ui()->BtnStatusAFn07->click();
        QVERIFY(f.sendEnded(*w));
        f.sim->injectReceived(QByteArray::fromHex("01070022"));
        w->ui()->BtnStatusAFn07->click(); // the previous one ends incomplete
        QVERIFY(f.sendEnded(*w));
        // Each settled request counts once: the extra byte after the exception is told in its
        // verdict, not counted as another fault.
        QTRY_COMPARE(counterLabel->text(), counters(4, 1, 0, 0, 1, 1));
        QCOMPARE(w->exchangeRecords().at(1).verdict,
                 QStringLiteral("exception 06h: slave device busy; 1 extra byte: 00"));
        QTRY_COMPARE(verdict(*w), QStringLiteral("Slave 1: waiting for a reply..."));
        QVERIFY(readsAs(label(*w, "ReplyVerdict"), kGrey));

        auto* reset = w->findChild<QToolButton*>(QStringLiteral("ResetCounters"));
        QCOMPARE(reset->text(), QStringLiteral("Reset"));
        reset->click();
        QCOMPARE(counterLabel->text(), counters(0, 0, 0, 0, 0, 0));
        QCOMPARE(w->exchangeRecords().size(), 3); // the records stay
    }

    // A frame the line stops taking: while it waits to leave, the bar says so and Sent leaves
    // it out (no reply can be awaited yet); once discarded, the log marks the tail that never
    // left, behind the frame it logged whole.
    void stalledSendWaitsToBeSent()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n[MODBUS]\nADAPTER=COMPORT\nRTS=AUTO\n");
        f.sim->stallAfterNextWrite(3);
        QString during;
        QString countersDuring;
        QTimer::singleShot(300, w.get(), [&] {
            during = verdict(*w);
            countersDuring = label(*w, "ReplyCounters")->text();
        });
        w->ui()->BtnStatusAFn07->click(); // the send gives up at its bound
        QVERIFY(f.sendEnded(*w));
        QCOMPARE(during, QStringLiteral("Slave 1: waiting to be sent..."));
        QCOMPARE(countersDuring, counters(0, 0, 0, 0, 0, 0));
        QTRY_VERIFY2(verdict(*w).startsWith(QStringLiteral("Slave 1: not sent")),
                     qPrintable(verdict(*w)));
        w->exchangeLog()->flush();
        const QStringList lines = w->ui()->ExchangeRichEdit->toPlainText().split(u'\n');
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join(u'|')));
        QCOMPARE(lines.at(0).trimmed(), QStringLiteral("01 07 41 e2"));
        QCOMPARE(lines.at(1),
                 QStringLiteral("[the last 1 of these 4 bytes were discarded, never sent]"));
    }

    // A lone 00h in front of the reply: the verdict and the analysis label both end with what
    // it shows of the wiring, the analysis read from the byte after the stray; the verdict
    // turns red though the reply is sound.
    void strayByteBeforeTheReplyIsSaid()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=115200\n");
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);
        w->ui()->BtnStatusAFn03->click();
        QVERIFY(f.sendEnded(*w));
        f.sim->injectReceived(QByteArray::fromHex("000103020000B844"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        const QString hint = QStringLiteral(
            "a stray 00h before the reply: a line without bias idles low; check the bias "
            "resistors");
        QTRY_VERIFY2(verdict(*w).endsWith(QStringLiteral("; ") + hint), qPrintable(verdict(*w)));
        QVERIFY(verdict(*w).startsWith(QStringLiteral("Slave 1: reply in ")));
        QVERIFY(readsAs(label(*w, "ReplyVerdict"), kRed));
        QCOMPARE(w->ui()->LabelAnalyse->text(),
                 QStringLiteral("Slave:1 - Command:3 Ack - ") + hint);
        QCOMPARE(w->ui()->LabelStatus->text(), QStringLiteral("Status is OK"));
    }

    void bytesWithNoRequestPending()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n");
        f.sim->injectReceived(QByteArray::fromHex("010203"));
        f.sim->injectReceived(QByteArray::fromHex("04"));
        QTRY_COMPARE_WITH_TIMEOUT(
            verdict(*w), QStringLiteral("4 bytes with no request pending: 01 02 03 04"), 3000);
        QVERIFY(readsAs(label(*w, "ReplyVerdict"), kRed));
        QVERIFY(w->exchangeRecords().isEmpty());
        QCOMPARE(label(*w, "ReplyCounters")->text(), counters(0, 0, 0, 0, 0, 0));
    }

    // Each verdict colour, and the fault warning's, reaches 4.5:1 on the status bar in a light
    // and in a dark palette.
    void verdictColoursReadOnTheBar_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light palette") << false;
        QTest::newRow("dark palette") << true;
    }

    void verdictColoursReadOnTheBar()
    {
        QFETCH(bool, dark);
        const QPalette before = QApplication::palette();
        if (dark) {
            QPalette p;
            p.setColor(QPalette::Window, QColor(53, 53, 53));
            p.setColor(QPalette::WindowText, QColor(230, 230, 230));
            p.setColor(QPalette::Base, QColor(35, 35, 35));
            p.setColor(QPalette::Text, QColor(230, 230, 230));
            p.setColor(QPalette::Button, QColor(53, 53, 53));
            p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
            QApplication::setPalette(p);
        }
        const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=115200\n[Dev]\nEnable=1\n");
        QLabel* verdictLabel = label(*w, "ReplyVerdict");
        QString why;
        w->ui()->BtnStatusAFn07->click();
        QTRY_COMPARE(verdict(*w), QStringLiteral("Slave 1: waiting for a reply..."));
        QVERIFY2(readsAs(verdictLabel, kGrey, &why), qPrintable(why));
        f.sim->injectReceived(QByteArray::fromHex("0107002230"));
        QTRY_VERIFY(verdict(*w).startsWith(QStringLiteral("Slave 1: reply in")));
        QVERIFY2(readsAs(verdictLabel, kGreen, &why), qPrintable(why));
        w->ui()->BtnStatusAFn07->click();
        f.sim->injectReceived(QByteArray::fromHex("0107002231"));
        QTRY_VERIFY(verdict(*w).startsWith(QStringLiteral("Slave 1: CRC error")));
        QVERIFY2(readsAs(verdictLabel, kRed, &why), qPrintable(why));
        w->ui()->ChecksumError->click();
        QVERIFY2(readsAs(label(*w, "FaultWarning"), kRed, &why), qPrintable(why));
    }

    void faultWarningNamesTheBoxes()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n[Dev]\nEnable=1\n");
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QLabel* warning = label(*w, "FaultWarning");
        QVERIFY(!warning->isVisible());
        w->ui()->ChecksumError->click();
        QVERIFY(warning->isVisible());
        QCOMPARE(warning->text(), QStringLiteral("Fault injection on: checksum error"));
        QVERIFY(readsAs(warning, kRed));
        w->ui()->LengthError->click();
        w->ui()->CommandError->click();
        QCOMPARE(warning->text(), QStringLiteral("Fault injection on: checksum error, error with "
                                                 "command #, error on length"));
        w->ui()->ChecksumError->click();
        w->ui()->LengthError->click();
        QCOMPARE(warning->text(), QStringLiteral("Fault injection on: error with command #"));
        w->ui()->CommandError->click();
        QVERIFY(!warning->isVisible());
    }

    // A length falsified beyond the six bytes built sends what earlier requests left in the
    // frame buffer: a short print after a long one leaves the long one's tail there.
    void falsifiedLengthSendsWhatEarlierRequestsLeft()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n[Dev]\nEnable=1\n");
        auto* ui = w->ui();
        ui->SlaveA->setText(QStringLiteral("1"));
        ui->SlaveB->setText(QStringLiteral("2"));
        const auto send = [&](QPushButton* button) -> QByteArray {
            const qsizetype before = f.sim->sent().size();
            button->click();
            if (!WindowFixture::sendEnded(*w) ||
                !QTest::qWaitFor([&] { return !w->replyPending(); }, 3000))
                return "still waiting for the reply";
            return f.sim->sent().mid(before);
        };
        ui->PrinterAOEMMemo->setPlainText(QStringLiteral("ABCDEFGHIJKL"));
        QCOMPARE(send(ui->Button1).left(9), QByteArray::fromHex("0110000000060c4142"));
        ui->PrinterAOEMMemo->setPlainText(QStringLiteral("AB"));
        const QByteArray shortPrint = send(ui->Button1);
        QCOMPARE(shortPrint.size(), 11);
        ui->LengthError->click();
        ui->SizeEdit->setText(QStringLiteral("14"));
        const QByteArray fake = send(ui->Button3);
        QCOMPARE(fake.size(), 16);
        QCOMPARE(fake.left(6), QByteArray::fromHex("020300000001"));
        // Bytes 6 to 10 from the short print, 11 to 13 from the long one ("EFG").
        QCOMPARE(fake.mid(6, 5), shortPrint.mid(6, 5));
        QCOMPARE(fake.mid(11, 3), QByteArray("EFG"));
    }

    void replyTimeOutFromTheMenu()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=115200\n");
        QCOMPARE(w->ReplyTimeout, 1000);
        QAction* item = menuItem(*w, QStringLiteral("Reply time-out..."));
        QVERIFY(item);

        const Shown shown = answerDialog(*w, item, 250, true);
        QCOMPARE(shown.value, 1000);
        QVERIFY(shown.label.contains(QStringLiteral("10 to 60000")));
        QCOMPARE(w->ReplyTimeout, 250);
        QVERIFY(f.ini().contains("TIMEOUT=250"));

        // Cancelled: nothing changes.
        answerDialog(*w, item, 9000, false);
        QCOMPARE(w->ReplyTimeout, 250);

        QElapsedTimer t;
        t.start();
        w->ui()->BtnStatusAFn03->click();
        QTRY_COMPARE_WITH_TIMEOUT(verdict(*w), QStringLiteral("Slave 1: no reply within 250 ms"),
                                  5000);
        QVERIFY(t.elapsed() >= 240);

        // A new window reads it back.
        w.reset();
        auto again = f.start({QStringLiteral("/dev/ttyS0")}, true);
        QCOMPARE(again->ReplyTimeout, 250);
    }

    // A reply whose length the request does not tell ends after the chosen silence; the
    // choice is kept in the session, not in the settings file.
    void silenceGapFromTheMenu()
    {
        WindowFixture f;
        // A long time-out, so that only the silence can end the reply.
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\nBaud=115200\n[MODBUS]\nTIMEOUT=5000\n");
        QCOMPARE(w->SilenceGap, 50);
        QAction* item = menuItem(*w, QStringLiteral("Silence ending a reply..."));
        QVERIFY(item);
        QVERIFY(answerDialog(*w, item, 600, true).label.contains(QStringLiteral("1 to 10000")));
        QCOMPARE(w->SilenceGap, 600);

        // Function 41h: the tool cannot know the reply's length. Its two parts 150 ms apart
        // make one reply under a 600 ms gap (under the default 50 ms they would be two).
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);
        w->ui()->MessOEMRaw->setPlainText(QStringLiteral("\\x01\\x41\\x05"));
        w->ui()->Button4->click();
        f.sim->injectReceived(QByteArray::fromHex("014102"));
        f.sim->injectReceivedAt(f.clock.now() + 150'000'000, QByteArray::fromHex("AABB"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(w->exchangeRecords().last().reply, QByteArray::fromHex("014102AABB"));
        QCOMPARE(w->exchangeRecords().last().extraBytes, 0);
        // Ended by the silence, not by the time-out; the last two bytes are taken as its CRC.
        QCOMPARE(w->exchangeRecords().last().outcome, QStringLiteral("CRC error"));

        w->close();
        w.reset();
        QVERIFY(!f.ini().contains("600"));
        auto again = f.start({QStringLiteral("/dev/ttyS0")}, true);
        QCOMPARE(again->SilenceGap, 600);
    }

    void statusBarAddsToTheWindowAndIsAccessible()
    {
        WindowFixture f;
        auto w = f.onSimulatedLine("[SERIAL]\nCom=1\n");
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QStatusBar* bar = w->statusBar();
        QVERIFY(bar->isVisible());
        // The bar adds its own height and never asks for more width than the design's 825,
        // whatever it shows.
        const QSize designed = w->size() - QSize(0, bar->height());
        QCOMPARE(designed.height(), 541);
        QCOMPARE(w->ui()->PanellBas->height(), 108);
        w->ui()->ChecksumError->click();
        w->ui()->CommandError->click();
        w->ui()->LengthError->click();
        label(*w, "ReplyVerdict")->setText(QString(400, u'x'));
        QVERIFY(bar->minimumSizeHint().width() <= 825);
        QTest::qWait(50);
        QCOMPARE(w->size(), designed + QSize(0, bar->height()));

        for (const char* name : {"ReplyVerdict", "ReplyCounters", "FaultWarning"}) {
            QLabel* l = label(*w, name);
            QVERIFY2(l, name);
            QCOMPARE(l->accessibleDescription(), QLatin1String(name));
            QVERIFY(l->accessibleName().isEmpty());
        }
    }

    // Under a display, MOS_SCREENSHOT=<file.png> saves the window after a few exchanges.
    void screenshot()
    {
        const QString path = qEnvironmentVariable("MOS_SCREENSHOT");
        if (path.isEmpty())
            QSKIP("MOS_SCREENSHOT not set");
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--status-b"), QStringLiteral("40")}));
        auto w = f.onPrinters("[Dev]\nEnable=1\n");
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QSignalSpy finished(w.get(), &TForm1::exchangeFinished);
        for (QPushButton* b : {w->ui()->BtnStatusAFn03, w->ui()->BtnStatusBFn07, w->ui()->Button7,
                               w->ui()->BtnStatusAFn03}) {
            const int before = int(finished.size());
            b->click();
            QTRY_VERIFY_WITH_TIMEOUT(finished.size() > before, 5000);
        }
        w->ui()->ChecksumError->click();
        w->ui()->BtnStatusBFn03->click();
        QTest::qWait(1300);
        w->ui()->ChecksumError->click();
        w->ui()->BtnStatusAFn07->click();
        QTRY_VERIFY_WITH_TIMEOUT(verdict(*w).contains(QStringLiteral("reply in")), 5000);
        w->ui()->ChecksumError->click();
        QTest::qWait(200);
        QVERIFY(w->grab().save(path));
    }
};

QTEST_MAIN(tst_Supervision)
#include "tst_Supervision.moc"
