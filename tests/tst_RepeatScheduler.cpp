// "Repeat last request" as event scripts: each step is an event with the line's state at
// that moment, and the action the scheduler must answer with.

#include "buslink/RepeatScheduler.h"

#include <QtTest>

using buslink::RepeatScheduler;
using Action = RepeatScheduler::Action;

namespace {

// One step: "event[ args] [| line flags] -> action"
//   events: on, on-have (a request was sent before), off, sent-ok, sent-fail, click,
//           settled, due, due-none (no request to repeat), done, lost, interval N, at T
//   line flags: closed, sending, pending, queued N
//   actions: none, timer N, send, stop
struct Step
{
    QString event;
    int arg = 0;
    // The state as the scheduler is told it for this step alone; flags do not carry over to the
    // next step.
    RepeatScheduler::Line line;
    Action expected;
};

// Turns one line of a script into a Step. "due | queued 100 -> timer 105" becomes event "due", 100
// queued bytes on an open port, and StartTimer with 105 ms expected. Parts that are absent read as
// empty text or 0, because value() does not fail beyond the end of a list.
Step parse(const QString& text)
{
    Step s;
    s.line.portOpen = true;
    // Ten bits per character, start and stop bit included, at 9600 bits per second take 1.041666
    // ms, here counted in nanoseconds.
    s.line.charTicks = 1'041'666; // 9600 baud 8N1
    const QStringList halves = text.split(QStringLiteral("->"));
    QStringList left = halves.value(0).split(u'|');
    // simplified() removes the blanks around the text and folds runs of them, so the split gives
    // the event first and its number second.
    const QStringList ev = left.value(0).simplified().split(u' ');
    s.event = ev.value(0);
    s.arg = ev.value(1).toInt();
    const QStringList flags = left.value(1).simplified().split(u' ', Qt::SkipEmptyParts);
    // Counts by index because "queued" takes the following word as its number and has to step over
    // it.
    for (int i = 0; i < flags.size(); ++i) {
        if (flags[i] == QLatin1String("closed"))
            s.line.portOpen = false;
        else if (flags[i] == QLatin1String("sending"))
            s.line.sending = true;
        else if (flags[i] == QLatin1String("pending"))
            s.line.replyPending = true;
        else if (flags[i] == QLatin1String("queued"))
            s.line.queuedBytes = flags.value(++i).toInt();
    }
    // "none" has no branch: it leaves the default action in place. So does a step without an
    // arrow, such as "at 40", whose expectation is not looked at.
    const QStringList act = halves.value(1).simplified().split(u' ');
    if (act.value(0) == QLatin1String("timer"))
        s.expected = {Action::StartTimer, act.value(1).toInt()};
    else if (act.value(0) == QLatin1String("send"))
        s.expected = {Action::Send};
    else if (act.value(0) == QLatin1String("stop"))
        s.expected = {Action::Stop};
    return s;
}

// The way back from an action to the scripts' notation, so that a failure message can be compared
// with the script directly.
QString show(const Action& a)
{
    switch (a.kind) {
    case Action::None:
        return QStringLiteral("none");
    case Action::StartTimer:
        return QStringLiteral("timer %1").arg(a.ms);
    case Action::Send:
        return QStringLiteral("send");
    case Action::Stop:
        return QStringLiteral("stop");
    }
    return {};
}

} // namespace

// Runs each script against a scheduler of its own. Time is a plain number set by the script, so
// waits of seconds are checked without sleeping, and the timers the scheduler asks for are not
// started: the script plays their expiry with "due".
class tst_RepeatScheduler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scripts_data()
    {
        // In the scripts "at" sets the clock to an absolute time, which holds until the next "at".
        // A step without flags means an open port with nothing sending, pending or queued.
        QTest::addColumn<QStringList>("script");
        // Interval 1000 ms, reply time-out 1000 ms, the clock starts at 0.
        QTest::newRow("armed, then a request with a reply starts the cycle")
            << QStringList{"on -> none",  "sent-ok -> none",       "click | pending -> timer 2000",
                           "at 40",       "settled -> timer 1000", "at 1040",
                           "due -> send", "sent-ok -> none",       "click | pending -> timer 2000"};
        // No reply is pending, so the interval counts from the end of the send at 100 and is due
        // at 1100. The click returns at 130, which leaves 970 ms.
        QTest::newRow("a broadcast: the interval runs from the frame's end")
            << QStringList{"on -> none",         "at 100",  "sent-ok -> none", "at 130",
                           "click -> timer 970", "at 1100", "due -> send"};
        // Ticking the box does not send by itself. It asks for a timer of 0 ms, and the send comes
        // from the timer event, where the state of the line is looked at afresh.
        QTest::newRow("ticked with a request sent before")
            << QStringList{"on-have -> timer 0", "due -> send"};
        // The click returns without any send having ended or being under way, which is taken as a
        // refusal.
        QTest::newRow("a refused request stops the repeats")
            << QStringList{"on -> none", "click -> stop"};
        // The failure comes while the click is still running, so it is only noted; the stop is the
        // answer to the click. Compare the row where the send fails after the click.
        QTest::newRow("a send that failed stops them")
            << QStringList{"on -> none", "sent-fail -> none", "click -> stop"};
        QTest::newRow("the port closed in between")
            << QStringList{"on-have -> timer 0", "due | closed -> stop"};
        // A timer that expires while the reply is pending starts another wait instead of a send.
        // Once nothing is pending, a full interval still passes before the next send.
        QTest::newRow("no verdict in time: looked at again")
            << QStringList{"on -> none", "sent-ok -> none", "click | pending -> timer 2000",
                           "due | pending -> timer 2000", "due -> timer 1000"};
        // A request already on the line puts the repeat off. When that exchange settles, the
        // interval starts anew from there.
        QTest::newRow("the operator's own request under way") << QStringList{
            "on-have -> timer 0", "due | sending -> timer 2000", "settled -> timer 1000"};
        // The click returns with its send under way: the send's end is its result.
        QTest::newRow("the click's send ends after it")
            << QStringList{"on-have -> timer 0",   "due -> send", "click | sending -> none",
                           "done -> none",         "at 30",       "sent-ok | pending -> timer 2000",
                           "settled -> timer 1000"};
        // The click has already returned, so no later answer could carry the stop; sent-fail has
        // to give it itself.
        QTest::newRow("the click's send fails after it")
            << QStringList{"on -> none", "click | sending -> none", "sent-fail -> stop"};
        // After "send" the scheduler expects a click or a send's end. If "done" comes with
        // neither, the repeats stop, as nothing would ever set the next timer.
        QTest::newRow("a disabled button: the click reached nothing")
            << QStringList{"on-have -> timer 0", "due -> send", "done -> stop"};
        // The same "done" as in the row above, but the click has come in between and set the
        // timer, so nothing is left to do and the timer stays.
        QTest::newRow("the click scheduled the next one")
            << QStringList{"on-have -> timer 0", "due -> send", "sent-ok -> none",
                           "click -> timer 1000", "done -> none"};
        // 100 bytes at 9600 baud: 104.2 ms.
        QTest::newRow("queued bytes are waited for, not for good")
            << QStringList{"on-have -> timer 0",
                           "due | queued 100 -> timer 105",
                           "at 2000",
                           "due | queued 100 -> timer 105",
                           "at 3001",
                           "due | queued 100 -> stop"};
        // Ten bytes take 10.4 ms, rounded up to 11 so that the timer does not expire before the
        // last one has left.
        QTest::newRow("queued bytes that leave")
            << QStringList{"on-have -> timer 0", "due | queued 10 -> timer 11", "due -> send"};
        // The new interval counts from the send's end at 0, not from the change: 500 less the 300
        // ms already gone leaves 200.
        QTest::newRow("a shorter interval shortens the wait")
            << QStringList{"on -> none", "sent-ok -> none", "click -> timer 1000", "at 300",
                           "interval 500 -> timer 200"};
        // The last step is a timer event that was already on its way when the port went; after a
        // stop it must not cause a send.
        QTest::newRow("port lost")
            << QStringList{"on-have -> timer 0", "lost -> stop", "due -> none"};
        // Unticking answers "none" rather than "stop", and a timer or click that still arrives
        // afterwards is ignored.
        QTest::newRow("unticked") << QStringList{"on-have -> timer 0", "off -> none", "due -> none",
                                                 "click -> none"};
        QTest::newRow("nothing to repeat any more")
            << QStringList{"on-have -> timer 0", "due-none -> stop"};
    }

    void scripts()
    {
        QFETCH(QStringList, script);
        // Made anew for each row, so no state passes from one script to the next.
        RepeatScheduler r;
        r.setInterval(1000);
        qint64 now = 0;
        for (const QString& text : script) {
            const Step s = parse(text);
            Action got;
            if (s.event == QLatin1String("at")) {
                // Only moves the clock. The continue skips the comparison below, as there is no
                // answer to check.
                now = s.arg;
                continue;
            } else if (s.event == QLatin1String("on")) {
                got = r.toggled(true, false, s.line, now);
            } else if (s.event == QLatin1String("on-have")) {
                // The second argument is the only difference from "on": it says that a request
                // exists which can be repeated at once.
                got = r.toggled(true, true, s.line, now);
            } else if (s.event == QLatin1String("off")) {
                got = r.toggled(false, true, s.line, now);
            } else if (s.event == QLatin1String("sent-ok")) {
                got = r.sendEnded(true, s.line, now);
            } else if (s.event == QLatin1String("sent-fail")) {
                got = r.sendEnded(false, s.line, now);
            } else if (s.event == QLatin1String("click")) {
                got = r.clicked(s.line, now);
            } else if (s.event == QLatin1String("settled")) {
                got = r.exchangeSettled(s.line, now);
            } else if (s.event == QLatin1String("due")) {
                got = r.timerDue(true, s.line, now);
            } else if (s.event == QLatin1String("due-none")) {
                // The false tells the scheduler that there is no request left to repeat.
                got = r.timerDue(false, s.line, now);
            } else if (s.event == QLatin1String("done")) {
                got = r.sendDone();
            } else if (s.event == QLatin1String("lost")) {
                // The loss of the port has no method of its own here; the script plays it by
                // calling stop().
                got = r.stop();
            } else if (s.event == QLatin1String("interval")) {
                got = r.intervalChanged(s.arg, s.line, now);
            } else {
                // QFAIL leaves the function, so a mistyped event fails its row instead of being
                // passed over.
                QFAIL(qPrintable(QStringLiteral("unknown event in '%1'").arg(text)));
            }
            // Ends the row at the first wrong answer, since the steps after it build on the state
            // reached so far. The message gives the step and the actual action in script notation.
            QVERIFY2(got == s.expected,
                     qPrintable(QStringLiteral("'%1' gave %2").arg(text, show(got))));
        }
    }
};

// The scheduler is called directly with times passed in, so no application object or event loop is
// needed.
QTEST_APPLESS_MAIN(tst_RepeatScheduler)
#include "tst_RepeatScheduler.moc"
