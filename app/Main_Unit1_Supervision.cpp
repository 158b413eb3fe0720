#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "IniSettings.h"
#include "PortMap.h"
#include "Session.h"

#include <QDateTime>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

#include "FormCommon.h"

using namespace form;

namespace {

const QColor kWaitingGrey(128, 128, 128);
constexpr qint64 kTicksPerMs = serial::Clock::Frequency / 1000;
// The status bar is drawn at most this often: replies, and above all a stream read in small
// chunks, can come far faster than anyone reads, and each new text means a layout and a paint.
constexpr qint64 kStatusSpacingMs = 50;

// Labels whose text the tool changes are described by their object name and carry no name,
// which would hide their text from screen readers.
QLabel* statusLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAccessibleDescription(QLatin1String(name));
    return label;
}

QString slavePrefix(int slave)
{
    return QStringLiteral("Slave ") + QString::number(slave) + QStringLiteral(": ");
}

void setTextIfChanged(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

} // namespace

void TForm1::setupSupervision()
{
    QStatusBar* bar = statusBar();
    // The bar's width goes to its texts; the window's edges resize it.
    bar->setSizeGripEnabled(false);
    m_replyVerdict = statusLabel("ReplyVerdict", bar);
    m_faultWarning = statusLabel("FaultWarning", bar);
    m_replyCounters = statusLabel("ReplyCounters", bar);
    // Texts too long for the bar are cut rather than widening the window; the tooltips keep
    // all of them.
    m_replyVerdict->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    for (QLabel* l : {m_replyVerdict, m_faultWarning, m_replyCounters})
        l->setMinimumWidth(100);
    QFont bold = m_faultWarning->font();
    bold.setBold(true);
    m_faultWarning->setFont(bold);
    setColour(m_faultWarning, QPalette::WindowText, kRed);
    m_faultWarning->hide();
    auto* reset = new QToolButton(bar);
    reset->setObjectName(QStringLiteral("ResetCounters"));
    reset->setText(tr("Reset"));
    reset->setToolTip(tr("Reset the reply counters to zero"));
    reset->setAutoRaise(true);
    bar->addWidget(m_replyVerdict, 1);
    bar->addPermanentWidget(m_faultWarning);
    bar->addPermanentWidget(m_replyCounters);
    bar->addPermanentWidget(reset);
    connect(reset, &QToolButton::clicked, this, &TForm1::resetReplyCounters);

    for (QCheckBox* box : {m_ui->ChecksumError, m_ui->CommandError, m_ui->LengthError})
        connect(box, &QCheckBox::toggled, this, &TForm1::showFaultWarning);
    showFaultWarning();

    m_ui->Serie1->addSeparator();
    QAction* timeout = m_ui->Serie1->addAction(tr("Reply time-out..."));
    timeout->setObjectName(QStringLiteral("ReplyTimeoutItem"));
    connect(timeout, &QAction::triggered, this, &TForm1::ReplyTimeoutClick);
    QAction* silence = m_ui->Serie1->addAction(tr("Silence ending a reply..."));
    silence->setObjectName(QStringLiteral("SilenceGapItem"));
    connect(silence, &QAction::triggered, this, &TForm1::SilenceGapClick);

    m_replyTimer = new QTimer(this);
    m_replyTimer->setSingleShot(true);
    m_replyTimer->setTimerType(Qt::PreciseTimer);
    connect(m_replyTimer, &QTimer::timeout, this, [this] {
        m_supervisor.poll(m_clock->now());
        armReplyTimer();
    });
    // Verdicts come as fast as replies; the bar is drawn once per pass of the event loop.
    m_statusTimer = new QTimer(this);
    m_statusTimer->setSingleShot(true);
    connect(m_statusTimer, &QTimer::timeout, this, &TForm1::showStatus);
    m_supervisor.setHandlers([this](const monitor::Settlement& s) { onSettled(s); },
                             [this](const monitor::StrayBytes& s) { onStray(s); });
    showStatus();

    // The designed panels keep their sizes: the window grows by the bar.
    resize(width(), height() + bar->sizeHint().height());
}

bool TForm1::replyPending() const
{
    return m_supervisor.pending();
}

void TForm1::superviseQuery(const QByteArray& frame)
{
    foldStray();
    m_supervisor.setReplyTimeout(qint64(ReplyTimeout) * kTicksPerMs);
    m_supervisor.setSilenceGap(std::max(qint64(SilenceGap) * kTicksPerMs, CharTicks * 7 / 2));
    QString port = QStringLiteral("COM%1").arg(PortNumber);
    const QString device = m_portMap.devicePath(PortNumber);
    if (!device.isEmpty())
        port += QStringLiteral(" (%1)").arg(device);
    // A request still waiting is settled here, under the port it was sent on.
    m_supervisor.requestSent(frame, m_clock->now());
    m_queryPort = port;
    m_queryOnLine = true;
    const int slave = frame.isEmpty() ? -1 : quint8(frame.at(0));
    if (slave != 0)
        setVerdict(slavePrefix(slave) + tr("waiting for a reply..."), kWaitingGrey);
    armReplyTimer();
}

void TForm1::superviseSent(bool sent, qint64 lastByteOut, const QString& error)
{
    // A send refused before its frame was logged leaves an earlier request waiting.
    if (!m_queryOnLine)
        return;
    m_queryOnLine = false;
    if (sent) {
        m_history.countSent();
        scheduleStatus();
        m_supervisor.lineClear(lastByteOut);
    } else {
        m_supervisor.abandon();
        if (!m_port->isOpen()) {
            showNoPortVerdict();
        } else if (!m_closing) {
            const int slave = Frame.FrameLength > 0 ? Frame.FrameBuffer[0] : -1;
            setVerdict(slavePrefix(slave) + tr("not sent") +
                           (error.isEmpty() ? QString() : QStringLiteral(": ") + error),
                       kRed);
        }
    }
    armReplyTimer();
}

void TForm1::superviseReceived(const QByteArray& data)
{
    m_supervisor.received(data, m_clock->now());
    armReplyTimer();
}

void TForm1::showNoPortVerdict()
{
    setVerdict(tr("No port open: choose one in Serie > Com port"), kRed);
}

// One timer serves every request: a timer due no later than the deadline is left running
// (when it fires early, the poll finds nothing to settle and arms it anew), and a settled
// request leaves it running too. Restarting a timer for every request and stopping it at
// every verdict would cost more than the supervision of a reply itself.
void TForm1::armReplyTimer()
{
    const auto deadline = m_supervisor.nextDeadline();
    if (!deadline || (m_replyTimer->isActive() && m_replyTimerFor <= *deadline))
        return;
    // Rounded up, so that the poll finds the deadline reached.
    const qint64 left = *deadline - m_clock->now();
    const qint64 ms = left <= 0 ? 0 : (left + kTicksPerMs - 1) / kTicksPerMs;
    m_replyTimer->start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    m_replyTimerFor = *deadline;
}

void TForm1::onSettled(const monitor::Settlement& s)
{
    const monitor::ExchangeRecord& r =
        m_history.settle(s, m_localTimes.at(s.queryEnd, m_clock->now()), m_queryPort);
    // The line itself is written when the bar is drawn.
    m_verdictOfRecord = true;
    scheduleStatus();
    Q_EMIT exchangeFinished(r);
}

// Called for every chunk of a stream nobody asked for, so it only counts; the texts follow
// when the bar is drawn (foldStray), or at once when a verdict or a request comes.
void TForm1::onStray(const monitor::StrayBytes& s)
{
    m_history.addStray(s);
    scheduleStatus();
}

void TForm1::foldStray()
{
    QString alone;
    switch (m_history.foldStray(&alone)) {
    case monitor::ExchangeHistory::Fold::Nothing:
        return;
    case monitor::ExchangeHistory::Fold::Alone:
        setVerdict(alone, kRed);
        return;
    case monitor::ExchangeHistory::Fold::IntoRecord:
        m_verdictOfRecord = true;
        scheduleStatus();
        return;
    }
}

void TForm1::setVerdict(const QString& text, const QColor& colour)
{
    m_verdictOfRecord = false;
    m_verdictText = text;
    m_verdictColour = colour;
    scheduleStatus();
}

void TForm1::scheduleStatus()
{
    if (m_statusTimer->isActive())
        return;
    const qint64 sinceDrawn = (m_clock->now() - m_statusDrawnAt) / kTicksPerMs;
    m_statusTimer->start(
        int(std::clamp<qint64>(kStatusSpacingMs - sinceDrawn, 0, kStatusSpacingMs)));
}

void TForm1::showStatus()
{
    foldStray();
    m_statusTimer->stop();
    m_statusDrawnAt = m_clock->now();
    QString text = m_verdictText;
    QString tip = text;
    QColor colour = m_verdictColour;
    if (m_verdictOfRecord && !m_history.records().isEmpty()) {
        const monitor::ExchangeRecord& r = m_history.records().last();
        text = slavePrefix(r.slave) + r.verdict;
        tip = text;
        if (!m_history.lastTimesText().isEmpty())
            tip += u'\n' + m_history.lastTimesText();
        colour = r.ok && r.extraBytes == 0 ? kGreen : kRed;
    }
    setTextIfChanged(m_replyVerdict, text);
    m_replyVerdict->setToolTip(tip);
    if (colour.isValid() && m_replyVerdict->palette().color(QPalette::WindowText) != colour)
        setColour(m_replyVerdict, QPalette::WindowText, colour);
    const monitor::ReplyCounts& c = m_history.counts();
    setTextIfChanged(
        m_replyCounters,
        tr("Sent %1 | OK %2 | No reply %3 | CRC errors %4 | Exceptions %5 | Other faults %6")
            .arg(c.sent)
            .arg(c.ok)
            .arg(c.noReply)
            .arg(c.crcErrors)
            .arg(c.exceptions)
            .arg(c.otherFaults));
}

void TForm1::resetReplyCounters()
{
    m_history.resetCounts();
    showStatus();
}

void TForm1::showFaultWarning()
{
    QStringList on;
    if (m_ui->ChecksumError->isChecked())
        on << tr("checksum error");
    if (m_ui->CommandError->isChecked())
        on << tr("error with command #");
    if (m_ui->LengthError->isChecked())
        on << tr("error on length");
    m_faultWarning->setText(tr("Fault injection on: %1").arg(on.join(QStringLiteral(", "))));
    m_faultWarning->setToolTip(m_faultWarning->text());
    m_faultWarning->setVisible(!on.isEmpty());
}

void TForm1::ReplyTimeoutClick()
{
    const auto chosen = form::askMilliseconds(
        this, "ReplyTimeoutDialog", tr("Reply time-out"),
        tr("Longest wait for a reply, in milliseconds (%1 to %2):")
            .arg(settings::MinReplyTimeout)
            .arg(settings::MaxReplyTimeout),
        settings::MinReplyTimeout, settings::MaxReplyTimeout, 100, ReplyTimeout);
    if (!chosen)
        return;
    ReplyTimeout = *chosen;
    save_configuration(SettingsPath);
}

// The silence that ends a reply of unknown length. The default, 50 ms, lies well above the
// gaps between the bursts of USB adapters (their latency timers deliver every 1 to 16 ms);
// whatever is chosen, the gap never falls under the RTU standard's 3.5 characters (at 1200
// baud 8N1, 29 ms; at 300 baud, 117 ms).
void TForm1::SilenceGapClick()
{
    const auto chosen = form::askMilliseconds(
        this, "SilenceGapDialog", tr("Silence ending a reply"),
        tr("A reply whose length the request does not tell ends after this much silence on "
           "the line,\nin milliseconds (%1 to %2; never less than 3.5 characters):")
            .arg(settings::MinSilenceGap)
            .arg(settings::MaxSilenceGap),
        settings::MinSilenceGap, settings::MaxSilenceGap, 10, SilenceGap);
    if (!chosen)
        return;
    SilenceGap = *chosen;
    sessionChanged();
}
