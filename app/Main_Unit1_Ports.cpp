#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "app/LineView.h"
#include "app/StatisticsDialog.h"

#include <QStatusBar>

// ---------------------------------------------------------------------------------------
// Port configuration

// A USB adapter's latency timer: in the port's tooltip, and what it costs said once per port.
void TForm1::showAdapterLatency()
{
    static constexpr int kAdviceShownMs = 20000;
    const QString device = portMap().devicePath(PortNumber());
    const serial::AdapterLatencyNotes::Note note = m_latency.opened(device);
    if (!note.timer.isEmpty())
        m_lineView->showLatencyTimer(device, note.timer);
    if (!note.advice.isEmpty())
        statusBar()->showMessage(note.advice, kAdviceShownMs);
    showLatencyInStatistics(note.line);
}

void TForm1::showLatencyInStatistics(const QString& line)
{
    m_statsKeeper->adapterLatency = line;
    if (m_statistics)
        m_statistics->setAdapterLatency(line);
}

void TForm1::fillPortMenu()
{
    for (QAction* item : m_lineView->fillPortMenu(PortNumber(), PortOpen))
        connect(item, &QAction::triggered, this, [this, item] { ComXClick(item); });
}

quint8 TForm1::portFromCommandLine()
{
    const QString wanted = m_services.portOverride;
    if (const int n = serial::PortMap::comNumberFromText(wanted))
        return quint8(n);
    // A device the system does not list (a pseudo-terminal, an adapter not plugged in yet)
    // gets a number for this run; [Ports] in the file is left as it is.
    return quint8(portMap().adoptDevice(wanted));
}

void TForm1::showPortFailure(const QString& text)
{
    // At start-up the load and the start-up both try the port: the same port failing for
    // the same cause is shown once, though its text may differ (another holder list).
    const QString cause = m_link->lastOpenCause();
    if (m_startingUp && !cause.isEmpty() && cause == m_shownPortFailure)
        return;
    m_shownPortFailure = cause;
    reportError(text);
}

void TForm1::Close_Comm()
{
    if (PortOpen) {
        m_link->close();
        PortOpen = false;
    }
}

bool TForm1::init_rs232(QObject* Sender)
{
    return init_rs232(Sender, m_link->line());
}

bool TForm1::init_rs232(QObject* Sender, serial::LineSettings line)
{
    Close_Comm();
    showLatencyInStatistics(QString());
    line.chars = serial::normalised(line.chars);
    m_lineView->showLine(line);
    if (!m_link->configure(line)) {
        m_lineView->showUnavailable(line.com);
        showPortFailure(m_link->lastOpenFailure());
        return false;
    }
    if (line.com != 0) {
        PortOpen = true;
        ComPort1TriggerModemStatus(Sender);
        showAdapterLatency();
    }
    if (!LoadingSettings)
        save_configuration(SettingsPath);
    return true;
}

void TForm1::ComXClick(QObject* Sender)
{
    // A send in progress ends (RTS back at rest) before the port changes: configure() does it.
    serial::LineSettings line = m_link->line();
    if (auto* item = qobject_cast<QAction*>(Sender)) {
        line.com = item->data().toInt() & 0xFF;
        // The operator's own choice is kept in the file from now on.
        m_settingsCom.reset();
    }
    init_rs232(Sender, line);
}

void TForm1::BaudXClick(QObject* Sender)
{
    serial::LineSettings line = m_link->line();
    if (auto* item = qobject_cast<QAction*>(Sender))
        line.baud = item->data().toLongLong();
    init_rs232(Sender, line);
}

void TForm1::ParityXClick(QObject* Sender)
{
    serial::LineSettings line = m_link->line();
    if (auto* item = qobject_cast<QAction*>(Sender))
        line.chars.parity = serial::MenuParities[size_t(qBound(0, item->data().toInt(), 2))];
    init_rs232(Sender, line);
}

void TForm1::setRtsMode(serial::RtsMode mode, QObject* Sender)
{
    serial::LineSettings line = m_link->line();
    line.rts = mode;
    // A failure is shown by init_rs232.
    init_rs232(Sender, line);
}

void TForm1::RadioRTSHautClick(QObject* Sender)
{
    setRtsMode(serial::RtsMode::High, Sender);
}

void TForm1::RadioRTSBasClick(QObject* Sender)
{
    setRtsMode(serial::RtsMode::Low, Sender);
}

void TForm1::RadioRTSAutoClick(QObject* Sender)
{
    setRtsMode(serial::RtsMode::Auto, Sender);
}

void TForm1::ComPort1TriggerModemStatus(QObject* Sender)
{
    Q_UNUSED(Sender);
    if (PortNumber() != 0 && PortOpen)
        m_lineView->showModemLines(*m_link->port());
}

void TForm1::onPortLost(const QString& reason)
{
    PortOpen = false;
    // Before the box: a modal box runs the event loop, where a repeat would send again.
    stopRepeating();
    m_lineView->showUnavailable(PortNumber());
    messageBox(tr("Com%1 Port Error\n%2\nThe port has been closed. Choose it again in the "
                  "\"Com port\" menu once the device is back.")
                   .arg(PortNumber())
                   .arg(reason));
}
