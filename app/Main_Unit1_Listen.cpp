#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "monitor/ExchangeLog.h"

#include "StatusBarView.h"

#include <QStatusBar>

namespace {

// A refusal stays in the status bar this long, in place of the verdict.
constexpr int kRefusalShownMs = 5000;

monitor::ExchangeLog::FrameInk inkOf(monitor::BusFrame::Kind kind)
{
    switch (kind) {
    case monitor::BusFrame::Kind::Request:
        return monitor::ExchangeLog::FrameInk::Request;
    case monitor::BusFrame::Kind::Reply:
        return monitor::ExchangeLog::FrameInk::Reply;
    case monitor::BusFrame::Kind::Noise:
        break;
    }
    return monitor::ExchangeLog::FrameInk::Noise;
}

} // namespace

// Listen only: the link frames and judges what another master and the printers say; the
// window logs each frame and shows the verdicts as for its own requests. Off at every start
// and kept nowhere.
void TForm1::ListenOnlyClick(bool on)
{
    // The window's own choices for the framing: the silence that ends a frame and the
    // longest wait for a reply.
    m_link->setReplyTimeout(ReplyTimeout);
    m_link->setSilenceGap(SilenceGap);
    m_link->setListenOnly(on);
    showListenState();
}

bool TForm1::refusedWhileListening()
{
    if (!m_link->listenOnly())
        return false;
    statusBar()->showMessage(buslink::Link::listenOnlyRefusal(), kRefusalShownMs);
    return true;
}

void TForm1::showListenState()
{
    const bool on = m_link->listenOnly();
    // A switch deferred until a send ended: the item follows the link.
    if (m_listenItem->isChecked() != on) {
        const QSignalBlocker quiet(m_listenItem);
        m_listenItem->setChecked(on);
    }
    m_bar->showListening(on, monitor::ReplyMonitor::listeningText(m_link->line().com),
                         m_link->portName());
    // The refusal goes with listening; another message (the adapter's latency) stays.
    if (!on && statusBar()->currentMessage() == buslink::Link::listenOnlyRefusal())
        statusBar()->clearMessage();
}

void TForm1::showHeardFrame(const monitor::BusFrame& frame)
{
    std::optional<double> silenceMs;
    if (frame.silenceBefore)
        silenceMs = double(*frame.silenceBefore) / 1e6;
    m_log->addFrame(frame.bytes, inkOf(frame.kind), m_link->localTime(frame.start).time(),
                    silenceMs);
}
