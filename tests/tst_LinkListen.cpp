// Listen only in the link alone: no window, no Qt Gui. The simulated printers' line controller
// polls them on a pseudo-terminal; the link hears both sides, judges every exchange and
// writes nothing.

#include "LinkSend.h"
#include "PtyPeer.h"
#include "SimBus.h"
#include "SimPrinters.h"

#include "buslink/Link.h"
#include "monitor/ReplyMonitor.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using buslink::Link;
using buslink::RequestKind;
using buslink::SendStatus;

namespace {

const QString refusal = QStringLiteral("Listen only: sending is off (Serie > Listen only)");

QStringList repeated(const QStringList& round, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i)
        out += round;
    return out;
}

} // namespace

class tst_LinkListen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hearsTheBus_data()
    {
        QTest::addColumn<QStringList>("options");  // the simulator's, besides --master
        QTest::addColumn<QStringList>("outcomes"); // of the exchanges judged, in order

        // A round: print, CR-LF, 03h, 07h, 04h and 01h to each printer.
        const QStringList ok = repeated({"OK"}, 12);
        QTest::newRow("plain") << QStringList{} << ok;
        // Each reply right behind its query, as an adapter's latency delivers them.
        QTest::newRow("merged") << QStringList{"--merge"} << ok;
        QTest::newRow("split replies") << QStringList{"--split", "3"} << ok;
        QTest::newRow("noise") << QStringList{"--noise"} << ok;
        QTest::newRow("bad CRC") << QStringList{"--bad-crc"} << repeated({"CRC error"}, 12);
        // The next request comes first; the last one is still within its time-out when the
        // controller leaves.
        QTest::newRow("silent") << QStringList{"--silent"} << repeated({"No reply"}, 11);
        QTest::newRow("busy") << QStringList{"--busy"}
                              << repeated({"Exception", "OK", "OK", "OK", "OK", "OK"}, 2);
    }

    void hearsTheBus()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, outcomes);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("bus"));
        Printers controller(path);
        // A round of both printers, then it leaves once they have been read.
        QVERIFY(controller.start(
            QStringList{"--master", "--master-interval", "300", "--quit-after", "12"} + options));

        Link link({[] { return QStringList(); }});
        link.portMap().setOverrides({{1, path}});
        QStringList heard;
        QList<monitor::BusFrame> frames;
        QList<monitor::ExchangeRecord> judged;
        connect(&link, &Link::frameHeard, this, [&](const monitor::BusFrame& f) {
            heard << simLine(monitor::kindName(f.kind), f.slave, f.function, f.bytes);
            frames << f;
        });
        connect(&link, &Link::exchangeHeard, this,
                [&](const monitor::BusExchange& e) { judged << e.record; });
        QSignalSpy ownVerdicts(&link, &Link::exchangeSettled);
        QSignalSpy lost(&link, &Link::portLost);

        // Well above a split reply's pause even on a loaded machine, well below the interval.
        link.setSilenceGap(100);
        link.setListenOnly(true);
        serial::LineSettings line;
        line.com = 1;
        line.rts = serial::RtsMode::Auto;
        QVERIFY2(link.configure(line), qPrintable(link.lastOpenFailure()));
        QVERIFY(!link.port()->RS485Mode());

        // The controller leaves when it is done: its end of the line closes.
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 60000);
        const SimTraffic sent = simTraffic(controller.printed());
        QVERIFY2(sent.received.isEmpty(), qPrintable(sent.received.join(u'\n')));
        QCOMPARE(heard, sent.frames);

        QStringList got;
        for (const monitor::ExchangeRecord& r : judged)
            got << r.outcome;
        if (QTest::currentDataTag() == QLatin1String("silent") && got.size() == 12)
            got.removeLast(); // judged too when the time-out passed before the controller left
        QCOMPARE(got, outcomes);
        QCOMPARE(ownVerdicts.size(), 0);

        // A reply carries the number of the request it answers.
        for (qsizetype i = 0; i < frames.size(); ++i) {
            if (frames[i].kind != monitor::BusFrame::Kind::Reply)
                continue;
            QVERIFY(i > 0);
            QCOMPARE(frames[i - 1].kind, monitor::BusFrame::Kind::Request);
            QCOMPARE(frames[i].exchange, frames[i - 1].exchange);
            QVERIFY(frames[i].silenceBefore.has_value());
        }
        // The exchanges are the supervision's records, counted as the tool's own requests.
        QCOMPARE(link.replies()->records().size(), judged.size());
        const QString counters = link.replies()->status().counters;
        QVERIFY2(counters.startsWith(QStringLiteral("Sent %1 | OK %2 |")
                                         .arg(judged.size())
                                         .arg(outcomes.count(QStringLiteral("OK")))),
                 qPrintable(counters));
    }

    // In every RTS mode: RTS at its receive level, the automatic mode's switching off, every
    // send refused, nothing on the line; bytes heard come out as frames.
    void neverSends_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("RTS high to send") << int(serial::RtsMode::High);
        QTest::newRow("RTS low to send") << int(serial::RtsMode::Low);
        QTest::newRow("automatic RTS") << int(serial::RtsMode::Auto);
    }

    void neverSends()
    {
        QFETCH(int, mode);
        PtyPeer peer;
        Link link({[] { return QStringList(); }});
        link.portMap().setOverrides({{1, peer.path()}});
        serial::LineSettings line;
        line.com = 1;
        line.rts = serial::RtsMode(mode);
        QVERIFY(link.configure(line));
        link.setReplyTimeout(200);

        // A request of our own is waiting for its reply when listening starts: it gets no
        // verdict, and what comes is the bus's.
        QCOMPARE(sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("9")}).status,
                 SendStatus::Sent);
        QCOMPARE(peer.readBurst().size(), 8);
        QSignalSpy changed(&link, &Link::listenOnlyChanged);
        link.setListenOnly(true);
        QCOMPARE(changed.size(), 1);
        QVERIFY(link.listenOnly());
        QCOMPARE(link.replies()->status().verdict, QStringLiteral("Listening on COM1"));

        const auto atRest = [&] {
            QVERIFY(!link.port()->RS485Mode());
            QCOMPARE(link.port()->RTS(), line.rtsIdleLevel());
        };
        atRest();
        // Past its time-out: still no verdict of its own.
        QTest::qWait(400);
        QVERIFY(link.replies()->records().isEmpty());
        const auto refused = sendToTheEnd(link, {RequestKind::Status07, QStringLiteral("1")});
        QCOMPARE(refused.status, SendStatus::Refused);
        QCOMPARE(refused.message, refusal);
        modbus::Frame raw;
        raw.FrameLength = 4;
        raw.FrameBuffer[0] = 0x01;
        raw.FrameBuffer[1] = 0x07;
        QCOMPARE(link.sendFrame(raw).message, refusal);
        // Another line setting while listening: still nothing may go out.
        line.baud = 19200;
        QVERIFY(link.configure(line));
        atRest();

        QList<monitor::BusFrame> heard;
        connect(&link, &Link::frameHeard, this, [&](const monitor::BusFrame& f) { heard << f; });
        peer.write(QByteArray::fromHex("010300000001840a0103020000b844"));
        QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 2, 10000);
        QCOMPARE(heard[0].kind, monitor::BusFrame::Kind::Request);
        QCOMPARE(heard[1].kind, monitor::BusFrame::Kind::Reply);
        QVERIFY(peer.readFor(300).isEmpty());
        QCOMPARE(link.replies()->records().size(), 1);
        QCOMPARE(link.replies()->records().first().outcome, QStringLiteral("OK"));
        QCOMPARE(link.replies()->records().first().slave, 1);

        // Back to sending: the RTS mode is as before.
        link.setListenOnly(false);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(link.port()->RS485Mode(), line.rts == serial::RtsMode::Auto);
        QCOMPARE(sendToTheEnd(link, {RequestKind::Status07, QStringLiteral("1")}).status,
                 SendStatus::Sent);
        QCOMPARE(peer.readBurst(), QByteArray::fromHex("010741e2"));
    }
};

QTEST_GUILESS_MAIN(tst_LinkListen)
#include "tst_LinkListen.moc"
