#include "serial/LineTiming.h"
#include "serial/SimComPort.h"
#include "serial/Turnaround.h"

#include <QTest>

using namespace serial;

namespace {

constexpr qint64 kUs = 1'000;
constexpr qint64 kMs = 1'000'000;
// Clock time of every write; far from 0 so that a missing reading stands out.
constexpr qint64 kStart = 1'000 * kMs;

// Deterministic time: it stands still except when the send pumps events.
class StepClock final : public Clock
{
public:
    qint64 now() override { return m_now; }
    void advance(qint64 ticks) { m_now += ticks; }

private:
    qint64 m_now = kStart;
};

TurnaroundSettings settingsFor(quint8 mode)
{
    TurnaroundSettings s;
    s.rtsMode = mode;
    // Mode 0 rests at false ("high"), mode 1 at true ("low"); mode 2 keeps whatever it had.
    s.rtsIdleLevel = mode == 1;
    s.rtsSendLevel = mode == 0;
    return s;
}

QByteArray frameOf(qint64 length)
{
    QByteArray f(length, '\0');
    for (qint64 i = 0; i < length; ++i)
        f[i] = char(0x01 + i);
    return f;
}

// An open simulated port at rest, a clock that moves one step per pass of the send, and a log
// that records the query and every reply in the order they were handed over.
struct Bench
{
    StepClock clock;
    SimComPort port{clock};
    TurnaroundSettings settings;
    qint64 step = 10 * kUs;
    int pumps = 0;
    QList<QByteArray> log;
    // Line state when the query was logged: it must come before anything else.
    qsizetype writesWhenLogged = -1;
    bool rtsWhenLogged = false;
    bool closing = false;
    // With useIdle the send may also wait without spinning: idle moves the clock on by
    // what it is offered, as a sleep that no event cuts short would.
    bool useIdle = false;
    int idles = 0;
    qint64 idled = 0;

    explicit Bench(quint8 mode = 0, qint64 baud = 9600, Parity parity = Parity::pNone)
        : settings(settingsFor(mode))
    {
        port.setBaud(baud);
        port.setParity(parity);
        port.setRS485Mode(mode == 2);
        if (mode != 2)
            port.setRTS(settings.rtsIdleLevel);
        if (!port.open())
            qFatal("simulated port did not open");
        settings.charTicks = port.charTime();
        QObject::connect(&port, &ComPort::TriggerAvail, &port, [this](int count) {
            QByteArray reply(count, '\0');
            reply.truncate(port.GetBlock(reply.data(), count));
            log.append("R:" + reply);
        });
        port.clearRecords();
    }

    // Drives the send as its owner does: between two looks, the time the send asks to be left
    // alone passes at once (idle), and any other pass is one step of the clock (pump), with
    // the simulated line's events run at every pass.
    SendResult send(const QByteArray& frame)
    {
        FrameSend sender(port, clock);
        qint64 calm = sender.start(frame, settings, [this](const QByteArray& query) {
            log.append("Q:" + query);
            writesWhenLogged = port.writes().size();
            rtsWhenLogged = port.RTS();
        });
        while (calm != FrameSend::Ended) {
            if (useIdle && calm > 0) {
                ++idles;
                idled += calm;
                clock.advance(calm);
            } else {
                ++pumps;
                clock.advance(step);
            }
            port.poll();
            if (closing && port.isOpen())
                sender.abort();
            calm = sender.poll();
        }
        return sender.result();
    }

    // Time spent watching pass by pass.
    qint64 spun() const { return qint64(pumps) * step; }

    // The first clock reading the send can make at or after t.
    qint64 firstTickFrom(qint64 t) const
    {
        return t <= kStart ? kStart : kStart + (t - kStart + step - 1) / step * step;
    }
};

enum class Fault {
    WriteRefused,
    PortClosed,
    Stuck,
    Stalled,
    LostInFirstWait,
    LostInSecondWait,
    Closing
};

} // namespace

Q_DECLARE_METATYPE(serial::SendOutcome)
Q_DECLARE_METATYPE(Fault)

class TestTurnaround : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void automaticModeWaitsForTheLine();
    void automaticModeBoundsItsWaits_data();
    void automaticModeBoundsItsWaits();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void releaseTiming_data();
    void releaseTiming();
    void workedExample();
    void replyDuringWaitIsLoggedBeforeReturn();
    void failuresLeaveRtsIdle_data();
    void failuresLeaveRtsIdle();
    void stalledLineEndsTheSend_data();
    void stalledLineEndsTheSend();
    void waitsWithoutSpinning_data();
    void waitsWithoutSpinning();
};

// The port's automatic RTS switches the line; the send only waits, as in the other modes,
// until the frame has left, and touches no RTS.
void TestTurnaround::automaticModeWaitsForTheLine()
{
    Bench b(2);
    const QByteArray frame = frameOf(8);
    const SendResult r = b.send(frame);

    QCOMPARE(r.outcome, SendOutcome::Sent);
    QVERIFY(b.port.rtsWrites().isEmpty());
    QCOMPARE(b.port.sent(), frame);
    QCOMPARE(b.log, QList<QByteArray>{"Q:" + frame});
    // Back once the last character has gone, within one pass, and not before.
    const qint64 drained = kStart + 8 * b.port.charTime();
    QCOMPARE(b.port.OutBuffUsed(), 0);
    QVERIFY(b.clock.now() >= drained);
    QVERIFY(b.clock.now() <= b.firstTickFrom(drained) + b.step);
    QVERIFY(r.lastByteOut >= drained - b.step && r.lastByteOut <= b.clock.now());
}

// A stalled line, a lost port or the window closing end an automatic-RTS send as they end the
// others: bounded, with the unsent bytes discarded.
void TestTurnaround::automaticModeBoundsItsWaits_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<SendOutcome>("outcome");
    QTest::newRow("driver never starts") << Fault::Stuck << SendOutcome::FirstWaitTimedOut;
    QTest::newRow("line stops in the frame") << Fault::Stalled << SendOutcome::DrainTimedOut;
    QTest::newRow("lost while draining") << Fault::LostInSecondWait << SendOutcome::PortLost;
    QTest::newRow("window closing") << Fault::Closing << SendOutcome::Aborted;
}

void TestTurnaround::automaticModeBoundsItsWaits()
{
    QFETCH(Fault, fault);
    QFETCH(SendOutcome, outcome);

    Bench b(2, 9600);
    // Seconds of stall are idled through; an event is seen on the pass it comes.
    b.useIdle = fault == Fault::Stuck || fault == Fault::Stalled;
    const QByteArray frame = frameOf(8);
    const qint64 c = b.port.charTime();
    qint64 eventAt = 0;
    switch (fault) {
    case Fault::Stuck:
        b.port.setStuck(true);
        break;
    case Fault::Stalled:
        b.port.stallAt(kStart + 3 * c + c / 2);
        break;
    case Fault::LostInSecondWait:
    case Fault::Closing:
        eventAt = kStart + 3 * c + c / 2;
        b.port.schedule(eventAt, [&b, fault] {
            if (fault == Fault::Closing)
                b.closing = true;
            else
                b.port.lose(QStringLiteral("Device removed"));
        });
        break;
    default:
        QFAIL("no such case");
    }

    const SendResult r = b.send(frame);

    QCOMPARE(r.outcome, outcome);
    QVERIFY(b.port.rtsWrites().isEmpty());
    QCOMPARE(b.port.OutBuffUsed(), 0);
    if (outcome != SendOutcome::Aborted)
        QVERIFY(!r.error.isEmpty());
    const qint64 took = b.clock.now() - kStart;
    switch (fault) {
    case Fault::Stuck:
        QCOMPARE(b.port.flushed(), 8);
        QVERIFY(took >= firstWaitLimitFor(b.settings.charTicks));
        QVERIFY(took <= firstWaitLimitFor(b.settings.charTicks) + 2 * kMs + b.step);
        break;
    case Fault::Stalled:
        QCOMPARE(r.discarded, 5);
        QCOMPARE(b.port.flushed(), 5);
        QVERIFY(r.error.contains(QStringLiteral("5 of its 8 bytes")));
        QVERIFY(took <= c + drainWaitLimitFor(8, b.settings.charTicks) + 2 * kMs + b.step);
        break;
    case Fault::LostInSecondWait:
        QCOMPARE(r.error, QStringLiteral("Device removed"));
        break;
    default:
        // The unsent bytes do not go out after the send has ended.
        QVERIFY(b.port.flushed() >= 4);
        QCOMPARE(r.discarded, b.port.flushed());
        break;
    }
    if (eventAt)
        QVERIFY2(b.clock.now() <= eventAt + c, "the send did not end on the pass after the event");
}

void TestTurnaround::refusedBeforeSending_data()
{
    QTest::addColumn<quint8>("mode");
    QTest::addColumn<qint64>("busyBytes");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<SendOutcome>("outcome");

    for (quint8 mode : {0, 1}) {
        const QByteArray m = " mode " + QByteArray::number(mode);
        QTest::newRow("earlier frame still queued" + m)
            << mode << qint64(3) << qint64(8) << SendOutcome::OutputBusy;
        QTest::newRow("one byte still queued" + m)
            << mode << qint64(1) << qint64(8) << SendOutcome::OutputBusy;
        QTest::newRow("empty frame" + m)
            << mode << qint64(0) << qint64(0) << SendOutcome::InvalidFrame;
    }
}

void TestTurnaround::refusedBeforeSending()
{
    QFETCH(quint8, mode);
    QFETCH(qint64, busyBytes);
    QFETCH(qint64, length);
    QFETCH(SendOutcome, outcome);

    Bench b(mode);
    b.port.preloadOutput(busyBytes);
    const SendResult r = b.send(frameOf(length));

    QCOMPARE(r.outcome, outcome);
    QVERIFY(b.log.isEmpty());
    QVERIFY(b.port.writes().isEmpty());
    QCOMPARE(b.pumps, 0);
    for (const auto& w : b.port.rtsWrites())
        QCOMPARE(w.level, b.settings.rtsIdleLevel);
    QCOMPARE(b.port.RTS(), b.settings.rtsIdleLevel);
}

void TestTurnaround::releaseTiming_data()
{
    QTest::addColumn<quint8>("mode");
    QTest::addColumn<qint64>("baud");
    QTest::addColumn<Parity>("parity");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("configuredBaud"); // rate CharTicks is computed for
    QTest::addColumn<qint64>("pickup");
    QTest::addColumn<qint64>("step");

    // clang-format off
    QTest::newRow("8 bytes 9600 8N1")          << quint8(0) << qint64(9600)   << Parity::pNone << qint64(8)   << qint64(9600)   << qint64(0)       << 10 * kUs;
    QTest::newRow("8 bytes 9600 8N1 mode 1")   << quint8(1) << qint64(9600)   << Parity::pNone << qint64(8)   << qint64(9600)   << qint64(0)       << 10 * kUs;
    QTest::newRow("16 bytes 115200 8E1")       << quint8(0) << qint64(115200) << Parity::pEven << qint64(16)  << qint64(115200) << qint64(0)       << 3 * kUs;
    QTest::newRow("1 byte 1200 8N1")           << quint8(0) << qint64(1200)   << Parity::pNone << qint64(1)   << qint64(1200)   << qint64(0)       << 50 * kUs;
    QTest::newRow("256 bytes, slow pickup")    << quint8(1) << qint64(115200) << Parity::pNone << qint64(256) << qint64(115200) << 16 * kMs       << 7 * kUs;
    // Passes longer than a character (a slow event handler) still release within one pass.
    QTest::newRow("passes longer than a char") << quint8(0) << qint64(115200) << Parity::pNone << qint64(8)   << qint64(115200) << qint64(0)       << 250 * kUs;
    // The line drains slower than CharTicks says: the last busy reading holds RTS, not the budget.
    QTest::newRow("line slower than CharTicks") << quint8(0) << qint64(9600)  << Parity::pNone << qint64(64)  << qint64(115200) << qint64(0)       << 10 * kUs;
    // clang-format on
}

void TestTurnaround::releaseTiming()
{
    QFETCH(quint8, mode);
    QFETCH(qint64, baud);
    QFETCH(Parity, parity);
    QFETCH(qint64, length);
    QFETCH(qint64, configuredBaud);
    QFETCH(qint64, pickup);
    QFETCH(qint64, step);

    Bench b(mode, baud, parity);
    LineChars c;
    c.parity = parity == Parity::pNone ? 'N' : 'E';
    b.settings.charTicks = charTicks(Clock::Frequency, bitsPerChar(c), configuredBaud);
    b.port.setPickupDelay(pickup);
    b.step = step;
    const QByteArray frame = frameOf(length);

    const SendResult r = b.send(frame);

    QCOMPARE(r.outcome, SendOutcome::Sent);
    QCOMPARE(b.writesWhenLogged, 0);
    QCOMPARE(b.rtsWhenLogged, b.settings.rtsIdleLevel);
    QCOMPARE(b.port.sent(), frame);
    QCOMPARE(b.port.writes().size(), 1);
    QCOMPARE(b.port.writes().first().rts, b.settings.rtsSendLevel);
    const auto& rts = b.port.rtsWrites();
    QCOMPARE(rts.size(), 2);
    QCOMPARE(rts[0].level, b.settings.rtsSendLevel);
    QCOMPARE(rts[1].level, b.settings.rtsIdleLevel);

    // The line as it ran: the first character leaves one character time after pickup, the
    // last one length character times after pickup.
    const qint64 oneChar = b.port.charTime();
    const qint64 firstGone = kStart + pickup + oneChar;
    const qint64 drained = kStart + pickup + length * oneChar;
    const qint64 lastBusyReading = b.firstTickFrom(drained) - step;
    const qint64 budget = (length + 2) * b.settings.charTicks;
    const qint64 release = rts[1].time;

    QVERIFY2(release - firstGone >= budget, "released before the budget ran out");
    QVERIFY2(release - lastBusyReading >= b.settings.charTicks,
             "released less than one character after a byte was seen waiting");
    // The earliest instant the rules allow, given that the send reads the clock on each pass.
    const qint64 earliest =
        qMax(b.firstTickFrom(firstGone) + budget, lastBusyReading + b.settings.charTicks);
    QVERIFY2(release <= earliest + step, "released more than one pass late");
    QVERIFY(r.earliestRelease <= release);
}

void TestTurnaround::workedExample()
{
    // 8 bytes at 9600 8N1: 10 bits / 9600 = 1,041,666 ns per character, and the wait after
    // the driver has started is 8 + 2 = 10 characters.
    Bench b(0, 9600);
    QCOMPARE(b.settings.charTicks, 1'041'666);
    const SendResult r = b.send(frameOf(8));

    QCOMPARE(r.outcome, SendOutcome::Sent);
    QCOMPARE(r.earliestRelease - r.firstWaitEnd, 10'416'660);
    QVERIFY(b.port.rtsWrites().last().time - r.firstWaitEnd >= 10'416'660);
}

void TestTurnaround::replyDuringWaitIsLoggedBeforeReturn()
{
    Bench b(0, 9600);
    const QByteArray frame = frameOf(8);
    // The line is empty after 8 characters; the turnaround lasts until about 11.
    const qint64 arrival = kStart + 9 * b.port.charTime();
    b.port.injectReceivedAt(arrival, QByteArray("\x01\x03", 2));

    const SendResult r = b.send(frame);

    QCOMPARE(r.outcome, SendOutcome::Sent);
    QVERIFY(arrival < b.port.rtsWrites().last().time);
    QCOMPARE(b.log, (QList<QByteArray>{"Q:" + frame, QByteArray("R:\x01\x03", 4)}));
}

void TestTurnaround::failuresLeaveRtsIdle_data()
{
    QTest::addColumn<quint8>("mode");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<SendOutcome>("outcome");

    const struct
    {
        const char* name;
        Fault fault;
        SendOutcome outcome;
    } rows[] = {
        {"write refused", Fault::WriteRefused, SendOutcome::WriteFailed},
        {"port closed", Fault::PortClosed, SendOutcome::WriteFailed},
        {"driver never starts", Fault::Stuck, SendOutcome::FirstWaitTimedOut},
        {"lost before the driver starts", Fault::LostInFirstWait, SendOutcome::PortLost},
        {"lost during the turnaround", Fault::LostInSecondWait, SendOutcome::PortLost},
        {"window closing", Fault::Closing, SendOutcome::Aborted},
    };
    for (quint8 mode : {0, 1}) {
        for (const auto& row : rows) {
            QTest::addRow("%s mode %d", row.name, mode) << mode << row.fault << row.outcome;
        }
    }
}

void TestTurnaround::failuresLeaveRtsIdle()
{
    QFETCH(quint8, mode);
    QFETCH(Fault, fault);
    QFETCH(SendOutcome, outcome);

    Bench b(mode, 9600);
    const QByteArray frame = frameOf(8);
    // At 9600 the first character is gone after about 1 ms and the turnaround ends after
    // about 11.5 ms; the pickup delay moves the first wait past 1 ms.
    qint64 eventAt = 0;
    switch (fault) {
    case Fault::WriteRefused:
        b.port.setWriteError(QStringLiteral("Input/output error"));
        break;
    case Fault::PortClosed:
        b.port.close();
        break;
    case Fault::Stuck:
        b.port.setStuck(true);
        b.step = 100 * kUs;
        break;
    case Fault::LostInFirstWait:
        b.port.setPickupDelay(5 * kMs);
        eventAt = kStart + 1 * kMs;
        break;
    case Fault::LostInSecondWait:
        eventAt = kStart + 5 * kMs;
        break;
    case Fault::Closing:
        eventAt = kStart + 5 * kMs;
        break;
    case Fault::Stalled: // not among this test's rows
        break;
    }
    if (eventAt) {
        b.port.schedule(eventAt, [&b, fault] {
            if (fault == Fault::Closing)
                b.closing = true;
            else
                b.port.lose(QStringLiteral("Device removed"));
        });
    }

    const SendResult r = b.send(frame);

    QCOMPARE(r.outcome, outcome);
    QCOMPARE(b.log, QList<QByteArray>{"Q:" + frame});
    const bool written = fault != Fault::WriteRefused && fault != Fault::PortClosed;
    QCOMPARE(b.port.sent(), written ? frame : QByteArray());
    if (fault == Fault::WriteRefused)
        QCOMPARE(r.error, QStringLiteral("Input/output error"));
    if (fault == Fault::LostInFirstWait || fault == Fault::LostInSecondWait)
        QCOMPARE(r.error, QStringLiteral("Device removed"));
    if (outcome != SendOutcome::Aborted)
        QVERIFY(!r.error.isEmpty());

    const auto& rts = b.port.rtsWrites();
    QCOMPARE(rts.size(), 2);
    QCOMPARE(rts[0].level, b.settings.rtsSendLevel);
    QCOMPARE(rts[1].level, b.settings.rtsIdleLevel);
    QCOMPARE(b.port.RTS(), b.settings.rtsIdleLevel);

    const qint64 endedAt = rts[1].time;
    if (eventAt) {
        QVERIFY2(endedAt >= eventAt && endedAt <= eventAt + b.step,
                 "the send did not end on the pass that saw the event");
    }
    if (fault == Fault::Closing) {
        // Ended in the middle of the frame: its tail does not go out after RTS is back.
        QVERIFY(b.port.flushed() > 0);
        QCOMPARE(r.discarded, b.port.flushed());
        QCOMPARE(b.port.OutBuffUsed(), 0);
    }
    if (fault == Fault::Stuck) {
        const qint64 limit = firstWaitLimitFor(b.settings.charTicks);
        QVERIFY(endedAt - kStart >= limit);
        QVERIFY(endedAt - kStart <= limit + b.step);
        // Nothing of the frame is left to go out later.
        QCOMPARE(b.port.flushed(), frame.size());
        QCOMPARE(b.port.OutBuffUsed(), 0);
    }
}

void TestTurnaround::stalledLineEndsTheSend_data()
{
    QTest::addColumn<quint8>("mode");
    QTest::addColumn<bool>("idle");
    for (quint8 mode : {0, 1}) {
        QTest::addRow("mode %d, watching every pass", mode) << mode << false;
        QTest::addRow("mode %d, idle between", mode) << mode << true;
    }
}

// The line stops in the middle of the frame (a pseudo-terminal that nobody reads, a stalled
// adapter): the second wait ends at its bound, the rest is discarded, RTS rests again.
void TestTurnaround::stalledLineEndsTheSend()
{
    QFETCH(quint8, mode);
    QFETCH(bool, idle);

    Bench b(mode, 9600);
    b.useIdle = idle;
    const QByteArray frame = frameOf(8);
    // Three characters have left, the fourth is on the wire when the line stops.
    b.port.stallAt(kStart + 3 * b.port.charTime() + b.port.charTime() / 2);

    const SendResult r = b.send(frame);

    QCOMPARE(r.outcome, SendOutcome::DrainTimedOut);
    QCOMPARE(r.discarded, 5);
    QVERIFY(r.error.contains(QStringLiteral("5 of its 8 bytes")));
    QCOMPARE(b.port.flushed(), 5);
    QCOMPARE(b.port.OutBuffUsed(), 0);
    const auto& rts = b.port.rtsWrites();
    QCOMPARE(rts.size(), 2);
    QCOMPARE(rts[1].level, b.settings.rtsIdleLevel);
    QCOMPARE(b.port.RTS(), b.settings.rtsIdleLevel);

    // The bound: the frame's own line time and the first wait's margin, from the end of
    // the first wait (the first character gone).
    const qint64 t0 = b.firstTickFrom(kStart + b.port.charTime());
    const qint64 limit = drainWaitLimitFor(8, b.settings.charTicks);
    QCOMPARE(limit, 10 * b.settings.charTicks + 2'000'000'000 + 2 * b.settings.charTicks);
    QVERIFY(rts[1].time - t0 >= limit);
    QVERIFY(rts[1].time - t0 <= limit + b.step);
}

void TestTurnaround::waitsWithoutSpinning_data()
{
    QTest::addColumn<qint64>("baud");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("configuredBaud");
    QTest::addColumn<qint64>("pickup");
    QTest::addColumn<SendOutcome>("outcome");

    // clang-format off
    QTest::newRow("256 bytes at 1200 baud: 2.1 s")   << qint64(1200)   << qint64(256)  << qint64(1200)   << qint64(0)  << SendOutcome::Sent;
    QTest::newRow("2046 bytes at 115200")             << qint64(115200) << qint64(2046) << qint64(115200) << qint64(0)  << SendOutcome::Sent;
    QTest::newRow("8 bytes at 9600, slow pickup")     << qint64(9600)   << qint64(8)    << qint64(9600)   << 50 * kMs   << SendOutcome::Sent;
    QTest::newRow("line slower than CharTicks")       << qint64(9600)   << qint64(64)   << qint64(115200) << qint64(0)  << SendOutcome::Sent;
    QTest::newRow("driver never starts")              << qint64(9600)   << qint64(8)    << qint64(9600)   << -1LL       << SendOutcome::FirstWaitTimedOut;
    QTest::newRow("line stops in the frame")          << qint64(9600)   << qint64(8)    << qint64(9600)   << -2LL       << SendOutcome::DrainTimedOut;
    // clang-format on
}

// Seconds of waiting cost no core: only the last character before the release (and the
// first 20 ms of a late pickup) are watched pass by pass, and the release stays as
// exact as with a watch on every pass.
void TestTurnaround::waitsWithoutSpinning()
{
    QFETCH(qint64, baud);
    QFETCH(qint64, length);
    QFETCH(qint64, configuredBaud);
    QFETCH(qint64, pickup);
    QFETCH(SendOutcome, outcome);

    Bench b(0, baud);
    b.useIdle = true;
    b.step = 5 * kUs;
    LineChars chars;
    b.settings.charTicks = charTicks(Clock::Frequency, bitsPerChar(chars), configuredBaud);
    const qint64 c = b.settings.charTicks;
    const qint64 lineChar = b.port.charTime();
    if (pickup == -1)
        b.port.setStuck(true);
    else if (pickup == -2)
        b.port.stallAt(kStart + 3 * lineChar + lineChar / 2);
    else
        b.port.setPickupDelay(pickup);

    const SendResult r = b.send(frameOf(length));

    QCOMPARE(r.outcome, outcome);
    // The first wait watches until the first character has gone, for 20 ms at most.
    const qint64 firstWait =
        pickup == -1 ? 20 * kMs : qMin(20 * kMs, qMax<qint64>(pickup, 0) + lineChar);
    const qint64 allowed = firstWait + 2 * qMax(c, lineChar) + c + 4 * b.step;
    QVERIFY2(b.spun() <= allowed, qPrintable(QStringLiteral("watched %1 us of %2 us")
                                                 .arg(b.spun() / kUs)
                                                 .arg((b.clock.now() - kStart) / kUs)));
    QVERIFY(b.idles > 0);
    if (outcome != SendOutcome::Sent)
        return;

    const qint64 firstGone = kStart + qMax<qint64>(pickup, 0) + lineChar;
    const qint64 drained = kStart + qMax<qint64>(pickup, 0) + length * lineChar;
    const qint64 budget = (length + 2) * c;
    const qint64 release = b.port.rtsWrites().last().time;
    QVERIFY2(release - firstGone >= budget, "released before the budget ran out");
    QVERIFY2(release - drained >= c - b.step, "released before a character after the last byte");
    // A pickup later than 20 ms is seen within the 2 ms the first wait then looks after.
    const qint64 seen = firstGone - kStart > 20 * kMs ? 2 * kMs : 0;
    const qint64 earliest = qMax(firstGone + seen + budget, drained + c);
    QVERIFY2(release <= earliest + 2 * b.step, "released late");
}

QTEST_GUILESS_MAIN(TestTurnaround)
#include "tst_Turnaround.moc"
