#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "CommandLine.h"
#include "StatisticsDialog.h"
#include "serial/LineTiming.h"

#include <QMenu>
#include <QPointer>
#include <QRadioButton>
#include <QStatusBar>

#include "FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Port configuration

void TForm1::setupPortMenu()
{
    // Rebuilt at every opening, so that an adapter plugged in after the start shows up and
    // one pulled out goes away.
    connect(m_ui->Comitem, &QMenu::aboutToShow, this, [this] {
        portMap().refresh();
        fillPortMenu();
    });
    m_ui->Comitem->setToolTipsVisible(true);
}

// A USB adapter's latency timer: in the port's tooltip, and what it costs said once per port.
void TForm1::showAdapterLatency()
{
    static constexpr int kAdviceShownMs = 20000;
    const QString device = portMap().devicePath(PortNumber());
    const serial::AdapterLatencyNotes::Note note = m_latency.opened(device);
    if (!note.timer.isEmpty())
        m_ui->SpeedLabel->setToolTip(
            Qt::convertFromPlainText(device + u'\n' + note.timer, Qt::WhiteSpaceNoWrap));
    if (!note.advice.isEmpty())
        statusBar()->showMessage(note.advice, kAdviceShownMs);
    showLatencyInStatistics(note.line);
}

// The statistics view names the open port's adapter timer; nothing once the port is closed.
void TForm1::showLatencyInStatistics(const QString& line)
{
    m_statsKeeper->adapterLatency = line;
    if (m_statistics)
        m_statistics->setAdapterLatency(line);
}

void TForm1::fillPortMenu()
{
    const QList<QAction*> old = m_ui->Comitem->actions();
    for (QAction* item : old) {
        m_ui->Comitem->removeAction(item);
        item->deleteLater();
    }
    for (int n = 1; n <= serial::PortMap::MaxPort; ++n) {
        // The open port stays when its device is no longer listed (a link removed while it is
        // open), marked as gone.
        const bool gone = !portMap().PortAvailable(n);
        if (gone && !(PortOpen && n == PortNumber()))
            continue;
        // Device paths come from the system or the settings file: shown as they are, never
        // as markup or a menu accelerator.
        const QString path = portMap().devicePath(n);
        QString text = portMap().itemText(n) + (gone ? tr("  (gone)") : QString());
        QAction* item =
            m_ui->Comitem->addAction(text.replace(QLatin1Char('&'), QLatin1String("&&")));
        item->setObjectName(QStringLiteral("COM%1").arg(n));
        item->setData(n);
        item->setCheckable(true);
        item->setChecked(n == PortNumber());
        item->setToolTip(Qt::convertFromPlainText(path, Qt::WhiteSpaceNoWrap));
        item->setStatusTip(path);
        connect(item, &QAction::triggered, this, [this, item] { ComXClick(item); });
    }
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

// The line as the link holds it: the one copy, which the menus and the label show.
quint8 TForm1::PortNumber() const
{
    return quint8(m_link->line().com);
}

quint32 TForm1::BaudRate() const
{
    return quint32(m_link->line().baud);
}

char TForm1::ParityChar() const
{
    return m_link->line().chars.parity;
}

char TForm1::DataBitsChar() const
{
    return m_link->line().chars.dataBits;
}

char TForm1::StopBitsChar() const
{
    return m_link->line().chars.stopBits;
}

quint8 TForm1::RtsMode() const
{
    return quint8(m_link->line().rts);
}

qint64 TForm1::CharTicks() const
{
    return m_link->line().charTicks();
}

bool TForm1::RtsIdleLevel() const
{
    return m_link->line().rtsIdleLevel();
}

bool TForm1::RtsSendLevel() const
{
    return m_link->line().rtsSendLevel();
}

void TForm1::showLine(const serial::LineSettings& line)
{
    for (QAction* item : m_ui->Comitem->actions())
        item->setChecked(item->data().toInt() == line.com);
    for (QAction* item : m_ui->BaudItem->actions())
        item->setChecked(item->data().toLongLong() == line.baud);
    m_ui->ParityEven->setChecked(line.chars.parity == 'E');
    m_ui->ParityOdd->setChecked(line.chars.parity == 'O');
    m_ui->ParityNone->setChecked(line.chars.parity == 'N');
    showAdapter(line.usbAdapter);
    QRadioButton* radio = line.rts == serial::RtsMode::High  ? m_ui->RadioRTSHaut
                          : line.rts == serial::RtsMode::Low ? m_ui->RadioRTSBas
                                                             : m_ui->RadioRTSAuto;
    radio->setChecked(true);
    m_ui->LabelWarnRTS->setText(
        QString::fromLatin1(line.rts == serial::RtsMode::Auto ? kWarnAuto : kWarnSoftware));
    m_ui->SpeedLabel->setText(serial::speedLabelText(line.com, line.baud, line.chars));
    // The device path, shown as plain text: a path may look like markup.
    m_ui->SpeedLabel->setToolTip(
        Qt::convertFromPlainText(portMap().devicePath(line.com), Qt::WhiteSpaceNoWrap));
}

void TForm1::showAdapter(bool usb)
{
    m_ui->AdapUSBRS485->setChecked(usb);
    m_ui->AdapComRS485->setChecked(!usb);
    m_ui->GroupBoxRTS->setVisible(!usb);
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
    showLine(line);
    if (!m_link->configure(line)) {
        m_ui->SpeedLabel->setText(serial::unavailableText(line.com));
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

void TForm1::setLamp(QLabel* lamp, const QColor& background, const QColor& text)
{
    lamp->setAutoFillBackground(true);
    QPalette p = lamp->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    lamp->setPalette(p);
}

void TForm1::ComPort1TriggerModemStatus(QObject* Sender)
{
    Q_UNUSED(Sender);
    if (PortNumber() == 0 || !PortOpen)
        return;
    auto paint = [this](QLabel* lamp, bool on) {
        const QColor text = lamp->palette().color(QPalette::WindowText);
        setLamp(lamp, on ? kLampGreen : kLampRed, text);
    };
    setColour(m_ui->CTSLabel, QPalette::WindowText, kYellow);
    const serial::ComPort* port = m_link->port();
    paint(m_ui->RILabel, port->RI());
    paint(m_ui->DSRLabel, port->DSR());
    paint(m_ui->CTSLabel, port->CTS());
    paint(m_ui->DCDLabel, port->DCD());
}

void TForm1::onPortLost(const QString& reason)
{
    PortOpen = false;
    // Before the box: a modal box runs the event loop, where a repeat would send again.
    stopRepeating();
    m_ui->SpeedLabel->setText(serial::unavailableText(PortNumber()));
    messageBox(tr("Com%1 Port Error\n%2\nThe port has been closed. Choose it again in the "
                  "\"Com port\" menu once the device is back.")
                   .arg(PortNumber())
                   .arg(reason));
}
