#include "app/ListenSwitch.h"
#include "app/Main_Unit1.h"
#include "app/StatusBarView.h"
#include "ui_Main_Unit1.h"

#include "monitor/ExchangeLog.h"

#include <QStatusBar>

namespace {

// A refusal stays in the status bar this long, in place of the verdict.
constexpr int kRefusalShownMs = 5000;

} // namespace

ListenSwitch::ListenSwitch(TForm1* window, StatusBarView* bar)
    : QObject(window), w(window), m_bar(bar)
{
    QMenu* serie = w->ui()->Serie1;
    serie->addSeparator();
    m_item = serie->addAction(tr("Listen only"));
    m_item->setObjectName(QStringLiteral("ListenOnlyItem"));
    m_item->setCheckable(true);
    m_item->setStatusTip(
        tr("Watch the bus without ever sending: every frame into the log, every exchange judged"));
    connect(m_item, &QAction::toggled, w, &TForm1::ListenOnlyClick);

    buslink::Link* link = w->link();
    connect(link, &buslink::Link::frameHeard, this, &ListenSwitch::showHeardFrame);
    // The port the label names changes with the line.
    connect(link, &buslink::Link::listenOnlyChanged, this, &ListenSwitch::showState);
    connect(link, &buslink::Link::opened, this, &ListenSwitch::showState);
    connect(link, &buslink::Link::openFailed, this, &ListenSwitch::showState);
}

void ListenSwitch::setOn(bool on)
{
    // The window's own choices for the framing: the silence that ends a frame and the
    // longest wait for a reply.
    buslink::Link* link = w->link();
    link->setReplyTimeout(w->ReplyTimeout);
    link->setSilenceGap(w->SilenceGap);
    link->setListenOnly(on);
    showState();
}

bool ListenSwitch::refused()
{
    if (!w->link()->listenOnly())
        return false;
    w->statusBar()->showMessage(buslink::Link::listenOnlyRefusal(), kRefusalShownMs);
    return true;
}

void ListenSwitch::showState()
{
    const buslink::Link* link = w->link();
    const bool on = link->listenOnly();
    // A switch deferred until a send ended: the item follows the link.
    if (m_item->isChecked() != on) {
        const QSignalBlocker quiet(m_item);
        m_item->setChecked(on);
    }
    m_bar->showListening(on, monitor::ReplyMonitor::listeningText(link->line().com),
                         link->portName());
    // The refusal goes with listening; another message (the adapter's latency) stays.
    QStatusBar* bar = w->statusBar();
    if (!on && bar->currentMessage() == buslink::Link::listenOnlyRefusal())
        bar->clearMessage();
}

void ListenSwitch::showHeardFrame(const monitor::BusFrame& frame)
{
    std::optional<double> silenceMs;
    if (frame.silenceBefore)
        silenceMs = double(*frame.silenceBefore) / 1e6;
    w->exchangeLog()->addFrame(frame.bytes, frame.kind, w->link()->localTime(frame.start).time(),
                               silenceMs);
}
