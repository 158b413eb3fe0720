// Adapters that echo every frame they send: the link tells the echo from the reply, the
// window shows it grey and judges the reply alone, and a run follows the settings file.
// Against the simulated printers (printer-sim --echo plays such an adapter) and, for an
// echo that differs, the simulated line.

#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "LinkSend.h"
#include "SimPrinters.h"
#include "WindowFixture.h"

#include "buslink/Link.h"
#include "headless/Runner.h"
#include "modbus/Crc16.h"
#include "monitor/ExchangeLog.h"
#include "monitor/ReplyMonitor.h"

#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

using buslink::Link;
using buslink::RequestKind;
using buslink::SendStatus;

namespace {

const QString kEchoHint =
    QStringLiteral("The adapter echoes the query: tick Adapter > Adapter echoes what it sends");

// Status 03h to slave 1 and the reply of a printer whose status is 40h; CRCs from an
// independent CRC-16/MODBUS computation.
const QByteArray kQuery03 = QByteArray::fromHex("010300000001840A");
const QByteArray kReply03Status40 = QByteArray::fromHex("0103020040B9B4");

// The log's text in one colour, as it reads.
QString logTextIn(QTextDocument* doc, const QColor& colour)
{
    QString text;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.charFormat().foreground().color() == colour)
                text += f.text();
        }
    }
    text.replace(QChar::LineSeparator, QLatin1Char(' '));
    return text.simplified();
}

QString hexText(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

struct Exchange
{
    QByteArray sent, echo, received;
    QList<monitor::ExchangeRecord> records;
};

// Records what a link hands on.
void watch(Link& link, Exchange& x)
{
    QObject::connect(&link, &Link::bytes, &link,
                     [&x](const QByteArray& data, monitor::Direction d, qint64) {
                         (d == monitor::Direction::Sent   ? x.sent
                          : d == monitor::Direction::Echo ? x.echo
                                                          : x.received) += data;
                     });
    QObject::connect(&link, &Link::exchangeSettled, &link,
                     [&x](const monitor::ExchangeRecord& r) { x.records << r; });
}

} // namespace

class tst_Echo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Switch on and off, against an adapter that echoes and one that does not.
    void throughTheLink_data()
    {
        QTest::addColumn<bool>("adapterEchoes");
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("verdictStart");

        const auto s03 = int(RequestKind::Status03);
        const auto s07 = int(RequestKind::Status07);
        QTest::newRow("echo, switch on, 03h") << true << true << s03 << "reply in ";
        QTest::newRow("echo, switch on, 07h") << true << true << s07 << "reply in ";
        QTest::newRow("echo, switch off, 03h") << true << false << s03 << kEchoHint + "; reply in ";
        QTest::newRow("echo, switch off, 07h") << true << false << s07 << kEchoHint + "; reply in ";
        QTest::newRow("no echo, switch on")
            << false << true << s03 << "no echo of the query came back; reply in ";
        QTest::newRow("no echo, switch off") << false << false << s03 << "reply in ";
    }

    void throughTheLink()
    {
        QFETCH(bool, adapterEchoes);
        QFETCH(bool, switchOn);
        QFETCH(int, request);
        QFETCH(QString, verdictStart);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("printers"));
        Printers printers(path);
        QVERIFY(
            printers.start(adapterEchoes ? QStringList{QStringLiteral("--echo")} : QStringList{}));
        Link link({[] { return QStringList(); }});
        link.portMap().setOverrides({{1, path}});
        link.setAdapterEchoes(switchOn);
        Exchange x;
        watch(link, x);
        serial::LineSettings line;
        line.com = 1;
        QVERIFY2(link.configure(line), qPrintable(link.lastOpenFailure()));
        link.setReplyTimeout(1000);

        QCOMPARE(sendToTheEnd(link, {RequestKind(request), QStringLiteral("1")}).status,
                 SendStatus::Sent);
        QTRY_COMPARE_WITH_TIMEOUT(x.records.size(), 1, 5000);
        const monitor::ExchangeRecord& r = x.records.first();
        // The reply alone is judged: never a wrong length or a CRC error.
        QCOMPARE(r.outcome, QStringLiteral("OK"));
        QVERIFY2(r.verdict.startsWith(verdictStart), qPrintable(r.verdict));
        QCOMPARE(r.ok, true);
        QCOMPARE(r.echo.isEmpty(), verdictStart.startsWith(QLatin1String("reply")));
        QCOMPARE(x.echo, adapterEchoes ? x.sent : QByteArray());
        QCOMPARE(r.reply, x.received);
        QCOMPARE(x.received.size(), request == int(RequestKind::Status03) ? 7 : 5);
        // The status bar counts the exchange as sound, and says the setting is wrong in red.
        const auto st = link.replies()->status();
        QVERIFY2(st.counters.startsWith(QLatin1String("Sent 1 | OK 1 | No reply 0 | CRC errors 0")),
                 qPrintable(st.counters));
        QCOMPARE(st.tone == monitor::ReplyMonitor::Tone::Ok, r.echo.isEmpty());
    }

    // A collision or a faulty transceiver garbles the echo: a bus fault that says where,
    // whatever the reply behind it; the counters count a fault, not a reply.
    void echoThatDiffers()
    {
        serial::SteadyClock clock;
        serial::SimComPort* sim = nullptr;
        Link link({{}, {}, [&](const serial::PortMap&, QObject* parent) {
                       sim = new serial::SimComPort(clock, parent);
                       return sim;
                   }});
        link.setAdapterEchoes(true);
        Exchange x;
        watch(link, x);
        serial::LineSettings line;
        line.com = 1;
        line.baud = 115200;
        QVERIFY(link.configure(line));
        link.setReplyTimeout(500);
        QByteArray garbled = kQuery03;
        garbled[4] = char(0x02);
        sim->setFarEnd([&](const QByteArray&) {
            sim->injectReceivedAt(sim->drainedAt() + 500'000, garbled);
            sim->injectReceivedAt(sim->drainedAt() + 3'000'000, kReply03Status40);
        });

        QCOMPARE(sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("1")}).status,
                 SendStatus::Sent);
        QTRY_COMPARE_WITH_TIMEOUT(x.records.size(), 1, 5000);
        const monitor::ExchangeRecord& r = x.records.first();
        QCOMPARE(r.outcome, QStringLiteral("Echo differs"));
        QVERIFY(!r.ok);
        QCOMPARE(r.echo,
                 QStringLiteral("echo differs from the query at byte 5: sent 00, received 02"));
        QVERIFY2(r.verdict.startsWith(r.echo + QStringLiteral("; reply in ")),
                 qPrintable(r.verdict));
        QCOMPARE(x.echo, garbled);
        QCOMPARE(x.received, kReply03Status40);
        QVERIFY2(link.replies()->status().counters.startsWith(
                     QLatin1String("Sent 1 | OK 0 | No reply 0 | CRC errors 0 | Exceptions 0 | "
                                   "Other faults 1")),
                 qPrintable(link.replies()->status().counters));
    }

    // The menu item, its key in the settings file, the grey echo in the log and the labels
    // that judge the reply alone; then the switch off against the same adapter.
    void inTheWindow()
    {
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start(
            {QStringLiteral("--echo"), QStringLiteral("--status-a"), QStringLiteral("40")}));
        auto w = f.onPrinters("ECHO=1\n");
        auto* ui = w->ui();
        QVERIFY2(w->PortOpen, qPrintable(f.messages.join(QLatin1Char('|'))));
        auto* echo = w->findChild<QAction*>(QStringLiteral("AdapterEcho"));
        QVERIFY(echo);
        QCOMPARE(echo->text(), QStringLiteral("Adapter echoes what it sends"));
        QVERIFY(ui->Adapter1->actions().contains(echo));
        QVERIFY(echo->isChecked());

        ui->SlaveA->setText(QStringLiteral("1"));
        ui->BtnStatusAFn03->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->exchangeRecords().size(), 1, 5000);
        // Had the echo been analysed, its fifth byte (00) would read "Status is OK".
        QTRY_COMPARE_WITH_TIMEOUT(ui->LabelStatus->text(),
                                  QStringLiteral("7-Info:Data in Buffer/ "), 2000);
        QCOMPARE(ui->LabelAnalyse->text(), QStringLiteral("Slave:1 - Command:3 Ack "));
        QCOMPARE(w->exchangeRecords().first().outcome, QStringLiteral("OK"));
        auto* verdict = w->findChild<QLabel*>(QStringLiteral("ReplyVerdict"));
        QTRY_VERIFY_WITH_TIMEOUT(verdict->text().startsWith(QLatin1String("Slave 1: reply in")),
                                 2000);
        w->exchangeLog()->flush();
        QTextDocument* doc = ui->ExchangeRichEdit->document();
        QCOMPARE(logTextIn(doc, monitor::ExchangeLog::queryColour()), hexText(kQuery03));
        QCOMPARE(logTextIn(doc, monitor::ExchangeLog::echoColour()), hexText(kQuery03));
        QCOMPARE(logTextIn(doc, monitor::ExchangeLog::responseColour()), hexText(kReply03Status40));

        // Off: kept in the file at once; the reply behind the echo is still the one judged.
        echo->trigger();
        QVERIFY(!echo->isChecked());
        QVERIFY2(f.ini().contains("\nECHO=0\n"), f.ini().constData());
        ui->BtnStatusAFn03->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->exchangeRecords().size(), 2, 5000);
        const monitor::ExchangeRecord& r = w->exchangeRecords().last();
        QCOMPARE(r.outcome, QStringLiteral("OK"));
        QVERIFY2(r.verdict.startsWith(kEchoHint), qPrintable(r.verdict));
        QTRY_VERIFY_WITH_TIMEOUT(
            verdict->text().startsWith(QStringLiteral("Slave 1: ") + kEchoHint), 2000);
        // A fault's red, darkened as far as the bar's background needs.
        const QColor ink = verdict->palette().color(QPalette::WindowText);
        QVERIFY2(ink.red() > 150 && ink.green() < 60 && ink.blue() < 60, qPrintable(ink.name()));
        QCOMPARE(ui->LabelStatus->text(), QStringLiteral("7-Info:Data in Buffer/ "));
        echo->trigger();
        QVERIFY(f.ini().contains("\nECHO=1\n"));
        QVERIFY(f.messages.isEmpty());
    }

    // A run reads the switch from the settings file, as the window does.
    void runFollowsTheSettingsFile_data()
    {
        QTest::addColumn<QByteArray>("echoKey");
        QTest::addColumn<QString>("verdictStart");
        QTest::newRow("ECHO=1") << QByteArray("ECHO=1\n") << "reply in ";
        QTest::newRow("ECHO=0") << QByteArray("ECHO=0\n") << kEchoHint;
    }

    void runFollowsTheSettingsFile()
    {
        QFETCH(QByteArray, echoKey);
        QFETCH(QString, verdictStart);
        WindowFixture f;
        Printers printers(f.link());
        QVERIFY(printers.start({QStringLiteral("--echo")}));
        f.writeIni(WindowFixture::portIni(1, f.link()) + echoKey);
        const headless::RunSetup setup =
            headless::setupFromSettings(settings::readSettings(f.iniPath()), f.iniPath());
        QByteArray report;
        headless::Runner runner(setup, headless::OutputFormat::Text,
                                [&](const QByteArray& piece) {
                                    report += piece;
                                    return true;
                                },
                                {[] { return QStringList(); }});
        const headless::Checklist steps = headless::parseSteps(
            {QStringLiteral("A status03 expect ok")}, QStringLiteral("--send"));
        QVERIFY(!steps.error);
        QCOMPARE(runner.run(steps.steps), int(headless::AllMet));
        QVERIFY2(report.contains(("OK  " + verdictStart).toUtf8()), report.constData());
    }
};

QTEST_MAIN(tst_Echo)
#include "tst_Echo.moc"
