// The exchange engine on its own: no window, no Qt Gui. A whole session against the
// simulated printers on a pseudo-terminal.

#include "LinkSend.h"
#include "SimPrinters.h"

#include "buslink/Link.h"
#include "message/MessageCompiler.h"
#include "monitor/ReplyMonitor.h"
#include "serial/SimComPort.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using buslink::Link;
using buslink::Request;
using buslink::RequestKind;
using buslink::SendStatus;

namespace {

// The compiled, length-prefixed block of a message text, as the window compiles it.
QByteArray compiled(const QString& text)
{
    message::Buffer buffer{};
    qint32 counter = 0;
    const message::CompileResult r = message::compileWithLength(
        {text}, QString(), QString(), counter, buffer, message::Environment::system());
    return QByteArray(reinterpret_cast<const char*>(buffer.data()), r.byteCount);
}

// A port that can go away without saying so yet, as a real one does: it closes at once and
// its report comes later, from the event loop.
class QuietlyLostPort final : public serial::ComPort
{
public:
    using ComPort::ComPort;
    void setRTS(bool asserted) override { m_rts = asserted; }
    bool RTS() const override { return m_rts; }
    bool open() override
    {
        setLost(false);
        m_open = true;
        return true;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    QString errorString() const override { return m_error; }
    QString devicePath() const override { return QStringLiteral("/dev/quiet"); }
    qint64 OutBuffUsed() const override { return 0; }
    bool PutBlock(const QByteArray& data) override
    {
        if (!m_open) {
            m_error = QStringLiteral("COM%1 is not open").arg(ComNumber());
            return false;
        }
        written += data;
        return true;
    }
    void FlushOutBuffer() override {}
    qint64 GetBlock(char*, qint64) override { return 0; }
    qint64 InBuffUsed() const override { return 0; }
    bool CTS() const override { return false; }
    bool DSR() const override { return false; }
    bool RI() const override { return false; }
    bool DCD() const override { return false; }

    void hangUp()
    {
        m_open = false;
        setLost(true);
    }
    void report()
    {
        Q_EMIT PortLost(QStringLiteral("COM1: the device was disconnected or hung up."));
    }

    QByteArray written;

private:
    bool m_rts = false;
    bool m_open = false;
    QString m_error;
};

} // namespace

class tst_Link : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sessionAgainstThePrinters()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("printers"));
        Printers printers(path);
        QVERIFY(printers.start());

        Link link({[] { return QStringList(); }});
        link.portMap().setOverrides({{1, path}});
        QList<QByteArray> sent;
        QByteArray received;
        connect(&link, &Link::bytes, this,
                [&](const QByteArray& data, monitor::Direction direction, qint64) {
                    if (direction == monitor::Direction::Sent)
                        sent << data;
                    else
                        received += data;
                });
        QList<monitor::ExchangeRecord> settled;
        connect(&link, &Link::exchangeSettled, this,
                [&](const monitor::ExchangeRecord& r) { settled << r; });
        QSignalSpy lost(&link, &Link::portLost);

        serial::LineSettings line;
        line.com = 1;
        line.rts = serial::RtsMode::High;
        QVERIFY2(link.configure(line), qPrintable(link.lastOpenFailure()));
        QVERIFY(link.isOpen());
        QCOMPARE(link.portName(), QStringLiteral("COM1 (%1)").arg(path));
        link.setReplyTimeout(300);

        // Print "AB" to printer A: 10h, one register, byte count 2.
        Request print{RequestKind::Print, QStringLiteral("1"), compiled(QStringLiteral("AB"))};
        QCOMPARE(sendToTheEnd(link, print).status, SendStatus::Sent);
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 1, 3000);
        QCOMPARE(sent.value(0).left(9), QByteArray::fromHex("011000000001024142"));
        QCOMPARE(sent.value(0).size(), 11);
        QCOMPARE(settled[0].outcome, QStringLiteral("OK"));
        QCOMPARE(settled[0].slave, 1);
        QCOMPARE(settled[0].function, 0x10);

        // Status 03h to printer B.
        QCOMPARE(sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("2")}).status,
                 SendStatus::Sent);
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 2, 3000);
        QCOMPARE(sent.value(1).left(6), QByteArray::fromHex("020300000001"));
        QCOMPARE(settled[1].outcome, QStringLiteral("OK"));
        QCOMPARE(settled[1].reply.size(), 7);

        // Nobody at address 9: the time-out settles it.
        QCOMPARE(sendToTheEnd(link, {RequestKind::Status07, QStringLiteral("9")}).status,
                 SendStatus::Sent);
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 3, 3000);
        QCOMPARE(settled[2].outcome, QStringLiteral("No reply"));
        QVERIFY(!received.isEmpty());

        // A request that cannot be built is refused with its text; nothing goes out.
        const auto refused = sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("one")});
        QCOMPARE(refused.status, SendStatus::Refused);
        QVERIFY(refused.critical);
        QVERIFY(refused.message.contains(QStringLiteral("one")));
        QCOMPARE(sent.size(), 3);

        // The far end goes away.
        printers.stop();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 3000);
        QVERIFY(!link.isOpen());
        QVERIFY(lost.first().first().toString().contains(QStringLiteral("COM1")));
    }

    void sendReturnsBeforeTheFrameHasLeft();
    void lossOnItsWay();
    void lossWhileAwaitingTheReply();

    void failedOpeningSaysWhy()
    {
        QTemporaryDir dir;
        Link link({[] { return QStringList(); }});
        const QString missing = dir.filePath(QStringLiteral("nothing-here"));
        link.portMap().setOverrides({{7, missing}});
        QSignalSpy failed(&link, &Link::openFailed);
        serial::LineSettings line;
        line.com = 7;
        QVERIFY(!link.configure(line));
        QCOMPARE(failed.size(), 1);
        QVERIFY(link.lastOpenFailure().contains(missing));
        QVERIFY(!link.lastOpenCause().isEmpty());
        // The same port failing for the same reason is the same failure; another port is not.
        const QString cause = link.lastOpenCause();
        QVERIFY(!link.configure(line));
        QCOMPARE(link.lastOpenCause(), cause);
        link.portMap().setOverrides({{7, missing}, {8, missing}});
        line.com = 8;
        QVERIFY(!link.configure(line));
        QVERIFY(link.lastOpenCause() != cause);
        line.com = 7;
        QVERIFY(!link.configure(line));
        // Nothing to send on.
        QCOMPARE(sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("1")}).status,
                 SendStatus::WriteFailed);
    }
};

// A send returns with the frame on its way: nothing else runs inside it (no event is handled
// before it returns), and the event loop carries it to its end with RTS back at rest.
void tst_Link::sendReturnsBeforeTheFrameHasLeft()
{
    serial::SteadyClock clock;
    serial::SimComPort* port = nullptr;
    Link link({[] { return QStringList(); },
               {},
               [&](const serial::PortMap&, QObject* parent) {
                   port = new serial::SimComPort(clock, parent);
                   return port;
               },
               &clock});
    serial::LineSettings line;
    line.com = 1;
    line.baud = 1200; // 8 bytes keep the line busy for about 67 ms
    QVERIFY(link.configure(line));
    port->clearRecords();
    QList<SendStatus> ended;
    connect(&link, &Link::sendEnded, this,
            [&](const buslink::SendReport& report) { ended << report.status; });

    bool inSend = false;
    bool ranInSend = false;
    bool ran = false;
    bool sendingWhenRan = false;
    QTimer::singleShot(0, this, [&] {
        ran = true;
        ranInSend = inSend;
        sendingWhenRan = link.sending();
    });
    inSend = true;
    const buslink::SendReport report = link.send({RequestKind::Status03, QStringLiteral("1")});
    inSend = false;

    QCOMPARE(report.status, SendStatus::Sending);
    QVERIFY(ended.isEmpty());
    QCOMPARE(port->writes().size(), 1);
    QCOMPARE(port->RTS(), line.rtsSendLevel());
    QTRY_VERIFY(ran);
    QVERIFY(!ranInSend);
    QVERIFY(sendingWhenRan);
    QTRY_COMPARE(ended, QList<SendStatus>{SendStatus::Sent});
    QVERIFY(!link.sending());
    QCOMPARE(port->rtsWrites().size(), 2);
    QCOMPARE(port->RTS(), line.rtsIdleLevel());
    QVERIFY(port->rtsWrites().last().time >= port->drainedAt());
}

void tst_Link::lossOnItsWay()
{
    QuietlyLostPort* port = nullptr;
    Link link({[] { return QStringList(); },
               {},
               [&port](const serial::PortMap&, QObject* parent) {
                   port = new QuietlyLostPort(parent);
                   return port;
               }});
    link.portMap().setOverrides({{1, QStringLiteral("/dev/quiet")}});
    serial::LineSettings line;
    line.com = 1;
    QVERIFY(link.configure(line));
    QCOMPARE(sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("1")}).status,
             SendStatus::Sent);

    // Hung up, the report not yet delivered: a send in between (a repeat) says nothing of
    // its own, so that the operator reads one message, the one naming the hang-up.
    port->hangUp();
    const auto between = sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("1")});
    QCOMPARE(between.status, SendStatus::PortLost);
    QVERIFY(between.message.isEmpty());
    QCOMPARE(port->written.size(), 8);

    QSignalSpy lost(&link, &Link::portLost);
    port->report();
    QCOMPARE(lost.size(), 1);
    // Once it has been reported, a request on the closed port gets the port's own error.
    const auto after = sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("1")});
    QCOMPARE(after.status, SendStatus::WriteFailed);
    QVERIFY(after.message.contains(QStringLiteral("not open")));
}

// The port goes away while a reply is awaited (a network server closes): the request is
// settled as lost before the loss is told, so that the window's counters and a run's step
// say the same, and its time-out later settles nothing more.
void tst_Link::lossWhileAwaitingTheReply()
{
    QuietlyLostPort* port = nullptr;
    Link link({[] { return QStringList(); },
               {},
               [&port](const serial::PortMap&, QObject* parent) {
                   port = new QuietlyLostPort(parent);
                   return port;
               }});
    link.portMap().setOverrides({{1, QStringLiteral("/dev/quiet")}});
    serial::LineSettings line;
    line.com = 1;
    QVERIFY(link.configure(line));
    link.setReplyTimeout(100);
    QStringList events;
    connect(&link, &Link::exchangeSettled, this, [&](const monitor::ExchangeRecord& r) {
        events << r.outcome + QStringLiteral(": ") + r.verdict;
    });
    connect(&link, &Link::portLost, this, [&] { events << QStringLiteral("lost"); });
    QCOMPARE(sendToTheEnd(link, {RequestKind::Status03, QStringLiteral("1")}).status,
             SendStatus::Sent);
    QVERIFY(link.replies()->pending());

    port->hangUp();
    port->report();
    QCOMPARE(events,
             (QStringList{QStringLiteral("Port lost: port lost while waiting for the reply"),
                          QStringLiteral("lost")}));
    QVERIFY(!link.replies()->pending());
    QTest::qWait(300);
    QCOMPARE(events.size(), 2);
    QCOMPARE(link.replies()->status().counters,
             QStringLiteral("Sent 1 | OK 0 | No reply 0 | CRC errors 0 | Exceptions 0 | "
                            "Other faults 1"));
}

QTEST_GUILESS_MAIN(tst_Link)
#include "tst_Link.moc"
