#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "monitor/ExchangeLog.h"

#include <QLabel>
#include <QStatusBar>

#include "FormCommon.h"

using namespace form;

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

// ---------------------------------------------------------------------------------------
// Listen only: the link frames and judges what another master and the printers say; the
// window logs each frame and shows the verdicts as for its own requests. Off at every start
// and kept nowhere.

void TForm1::setupListen()
{
    m_ui->Serie1->addSeparator();
    m_listenItem = m_ui->Serie1->addAction(tr("Listen only"));
    m_listenItem->setObjectName(QStringLiteral("ListenOnlyItem"));
    m_listenItem->setCheckable(true);
    m_listenItem->setStatusTip(
        tr("Watch the bus without ever sending: every frame into the log, every exchange judged"));
    connect(m_listenItem, &QAction::toggled, this, &TForm1::ListenOnlyClick);

    // A label the tool changes: its object name describes it, its text is what it says.
    m_listenLabel = new QLabel(statusBar());
    m_listenLabel->setObjectName(QStringLiteral("ListenStatus"));
    m_listenLabel->setAccessibleDescription(QStringLiteral("ListenStatus"));
    QFont bold = m_listenLabel->font();
    bold.setBold(true);
    m_listenLabel->setFont(bold);
    setColour(m_listenLabel, QPalette::WindowText, kBlue);
    m_listenLabel->hide();
    statusBar()->addPermanentWidget(m_listenLabel);

    connect(m_link, &buslink::Link::frameHeard, this, &TForm1::showHeardFrame);
    // The port it names changes with the line.
    connect(m_link, &buslink::Link::listenOnlyChanged, this, &TForm1::showListenState);
    connect(m_link, &buslink::Link::opened, this, &TForm1::showListenState);
    connect(m_link, &buslink::Link::openFailed, this, &TForm1::showListenState);
    // The refusal may be cut by the counters beside it: its tooltip holds it whole while it
    // is shown.
    connect(statusBar(), &QStatusBar::messageChanged, this,
            [this](const QString& text) { statusBar()->setToolTip(text); });
}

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
    m_listenLabel->setText(monitor::ReplyMonitor::listeningText(m_link->line().com));
    m_listenLabel->setToolTip(m_link->portName());
    m_listenLabel->setVisible(on);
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
    m_log->addHintNote(frame.hint, frame.start);
}
