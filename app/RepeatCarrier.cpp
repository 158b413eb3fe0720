/*
 * Repeats the last request by clicking its button from code, so a repeat runs through the same
 * handlers as the operator's click. Clicks, the window's sendEnded and exchangeFinished, the timer
 * and the menu item are each reported to m_scheduler with a fresh line() and now(). The Action it
 * answers with goes to carry(), which starts the timer, clicks the button or ends the repeat.
 * carry() can be entered again from within itself, since a click reports to the scheduler before
 * it returns.
 */
#include "app/RepeatCarrier.h"
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "settings/Session.h"

RepeatCarrier::RepeatCarrier(TForm1* window) : QObject(window), w(window)
{
    Ui::TForm1* ui = w->ui();
    ui->Serie1->addSeparator();
    m_repeat = ui->Serie1->addAction(tr("Repeat last request"));
    m_repeat->setCheckable(true);
    m_intervalItem = ui->Serie1->addAction(tr("Repeat interval..."));
    // Needs m_intervalItem, whose status tip it sets, so it comes after the item is made.
    setInterval(settings::DefaultRepeatInterval);

    connect(m_repeat, &QAction::toggled, this, &RepeatCarrier::toggled);
    connect(m_intervalItem, &QAction::triggered, this, &RepeatCarrier::chooseInterval);
    // The window's own handlers were connected first, so by the time these run the request
    // has been built and sent (or refused) and sendEnded, if any, has been seen.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
             ui->Button1, ui->Button7, ui->BtnStatusAFn03, ui->BtnStatusAFn07, ui->Button2,
             ui->Button6, ui->BtnStatusBFn03, ui->BtnStatusBFn07, ui->Button3, ui->Button4})
        connect(b, &QAbstractButton::clicked, this, [this, b] { requestClicked(b); });
    connect(w, &TForm1::sendEnded, this,
            [this](bool ok) { carry(m_scheduler.sendEnded(ok, line(), now())); });
    connect(w, &TForm1::exchangeFinished, this,
            [this] { carry(m_scheduler.exchangeSettled(line(), now())); });
    // Listening, nothing is sent: a repeat in progress ends.
    connect(w->link(), &buslink::Link::listenOnlyChanged, this, [this](bool on) {
        if (on)
            stop();
    });
    // now() reads this clock, so it must run before the first event reaches the scheduler.
    m_clock.start();
    m_timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the interval is a minimum.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this,
            [this] { carry(m_scheduler.timerDue(!m_lastButton.isNull(), line(), now())); });
}

void RepeatCarrier::chooseInterval()
{
    const std::optional<int> chosen = w->dialogs().askNumber(
        {QStringLiteral("RepeatIntervalDialog"), tr("Repeat interval"),
         tr("Time from the end of one exchange to the next request, in ms "
            "(%1 to %2):")
             .arg(settings::MinRepeatInterval)
             .arg(settings::MaxRepeatInterval),
         settings::MinRepeatInterval, settings::MaxRepeatInterval, 10, m_interval});
    if (!chosen)
        return;
    // The dialog keeps to the range by itself, but an answer from m_services.askNumber arrives
    // unchecked.
    if (*chosen < settings::MinRepeatInterval || *chosen > settings::MaxRepeatInterval) {
        w->messageBox(tr("The repeat interval must lie between %1 and %2 ms; it stays at %3 ms.")
                          .arg(settings::MinRepeatInterval)
                          .arg(settings::MaxRepeatInterval)
                          .arg(m_interval));
        return;
    }
    setInterval(*chosen);
    Q_EMIT intervalChanged();
    // A shorter interval takes effect on the wait in progress.
    carry(m_scheduler.intervalChanged(m_interval, line(), now()));
}

void RepeatCarrier::setInterval(int ms)
{
    m_interval = ms;
    m_scheduler.setInterval(ms);
    m_intervalItem->setStatusTip(tr("Every %1 ms").arg(m_interval));
}

buslink::RepeatScheduler::Line RepeatCarrier::line() const
{
    // A snapshot taken anew for each event; the scheduler judges by these values and does not ask
    // the window itself.
    buslink::RepeatScheduler::Line l;
    // A port that has gone away is closed before its loss is reported.
    l.portOpen = w->PortOpen && w->link()->port()->isOpen();
    l.sending = w->sending();
    l.replyPending = w->replyPending();
    l.queuedBytes = w->ComPort1()->OutBuffUsed();
    l.charTicks = w->CharTicks();
    l.replyTimeoutMs = w->ReplyTimeout;
    return l;
}

void RepeatCarrier::carry(buslink::RepeatScheduler::Action action)
{
    using Action = buslink::RepeatScheduler::Action;
    switch (action.kind) {
    case Action::None:
        break;
    case Action::StartTimer:
        // Starting a timer that already runs restarts it, so at most one wait is pending.
        m_timer.start(action.ms);
        break;
    case Action::Send:
        // click() returns after the button's handlers and requestClicked() have run, so the
        // scheduler sees clicked() first and sendDone() second. On a disabled button click() does
        // nothing, and sendDone() still follows.
        m_lastButton->click();
        carry(m_scheduler.sendDone());
        break;
    case Action::Stop:
        m_timer.stop();
        // Unticking a ticked item emits toggled, so toggled(false) runs before this returns.
        m_repeat->setChecked(false);
        break;
    }
}

void RepeatCarrier::requestClicked(QAbstractButton* button)
{
    m_lastButton = button;
    carry(m_scheduler.clicked(line(), now()));
}

void RepeatCarrier::toggled(bool on)
{
    m_timer.stop();
    // Ticking the item while listening or while a checklist runs is refused: stop() takes the tick
    // away again, which calls toggled(false) from inside this call.
    if (on && (w->refusedWhileListening() || w->refusedWhileChecklistRuns())) {
        stop();
        return;
    }
    carry(m_scheduler.toggled(on, !m_lastButton.isNull(), line(), now()));
}

void RepeatCarrier::stop()
{
    // Timer and scheduler are stopped before the untick, so the toggled(false) it sets off finds
    // the repeat already ended.
    m_timer.stop();
    m_scheduler.stop();
    m_repeat->setChecked(false);
}
