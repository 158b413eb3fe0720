#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "CommandLine.h"
#include "serial/LineTiming.h"

#include <QMenu>
#include <QPointer>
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
    const QString device = portMap().devicePath(PortNumber);
    const serial::AdapterLatencyNotes::Note note = m_latency.opened(device);
    if (!note.timer.isEmpty())
        m_ui->SpeedLabel->setToolTip(
            Qt::convertFromPlainText(device + u'\n' + note.timer, Qt::WhiteSpaceNoWrap));
    if (!note.advice.isEmpty())
        statusBar()->showMessage(note.advice, kAdviceShownMs);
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
        if (gone && !(PortOpen && n == PortNumber))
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
        item->setChecked(n == PortNumber);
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

serial::LineSettings TForm1::lineSettings() const
{
    serial::LineSettings line;
    line.com = PortNumber;
    line.baud = BaudRate;
    line.chars = serial::normalised({ParityChar, DataBitsChar, StopBitsChar});
    line.usbAdapter = m_ui->AdapUSBRS485->isChecked();
    line.rts = serial::rtsModeFromNumber(RtsMode);
    return line;
}

bool TForm1::init_rs232(QObject* Sender)
{
    Close_Comm();
    PortOpen = false;
    const serial::LineSettings line = lineSettings();
    ParityChar = line.chars.parity;
    DataBitsChar = line.chars.dataBits;
    StopBitsChar = line.chars.stopBits;

    for (QAction* item : m_ui->Comitem->actions())
        item->setChecked(item->data().toInt() == PortNumber);
    for (QAction* item : m_ui->BaudItem->actions())
        item->setChecked(item->data().toUInt() == BaudRate);
    m_ui->ParityEven->setChecked(ParityChar == 'E');
    m_ui->ParityOdd->setChecked(ParityChar == 'O');
    m_ui->ParityNone->setChecked(ParityChar == 'N');
    m_ui->SpeedLabel->setText(serial::speedLabelText(PortNumber, BaudRate, line.chars));
    // The device path, shown as plain text: a path may look like markup.
    m_ui->SpeedLabel->setToolTip(
        Qt::convertFromPlainText(portMap().devicePath(PortNumber), Qt::WhiteSpaceNoWrap));

    if (!m_link->configure(line)) {
        m_ui->SpeedLabel->setText(serial::unavailableText(PortNumber));
        showPortFailure(m_link->lastOpenFailure());
        return false;
    }
    if (PortNumber != 0) {
        PortOpen = true;
        ComPort1TriggerModemStatus(Sender);
        showAdapterLatency();
    }

    if (!LoadingSettings)
        save_configuration(SettingsPath);

    PerfFrequency = serial::Clock::Frequency;
    CharTicks = line.charTicks();
    return true;
}

void TForm1::ComXClick(QObject* Sender)
{
    if (m_link->deferUntilSendEnds([this, item = QPointer<QObject>(Sender)] { ComXClick(item); }))
        return;
    if (auto* item = qobject_cast<QAction*>(Sender)) {
        PortNumber = quint8(item->data().toInt() & 0xFF);
        // The operator's own choice is kept in the file from now on.
        m_settingsCom.reset();
    }
    init_rs232(Sender);
}

void TForm1::BaudXClick(QObject* Sender)
{
    if (auto* item = qobject_cast<QAction*>(Sender))
        BaudRate = item->data().toUInt();
    init_rs232(Sender);
}

void TForm1::ParityXClick(QObject* Sender)
{
    if (auto* item = qobject_cast<QAction*>(Sender))
        ParityChar = serial::MenuParities[size_t(qBound(0, item->data().toInt(), 2))];
    init_rs232(Sender);
}

void TForm1::setRtsMode(quint8 mode, QObject* radio, const QString& warning, QObject* Sender)
{
    RtsMode = mode;
    if (auto* button = qobject_cast<QRadioButton*>(radio))
        button->setChecked(true);
    m_ui->LabelWarnRTS->setText(warning);
    if (mode == 0) {
        RtsIdleLevel = false;
        RtsSendLevel = true;
    } else if (mode == 1) {
        RtsIdleLevel = true;
        RtsSendLevel = false;
    }
    // A failure is shown by init_rs232; the settings load carries on after it.
    init_rs232(Sender);
}

void TForm1::RadioRTSHautClick(QObject* Sender)
{
    setRtsMode(0, m_ui->RadioRTSHaut, QString::fromLatin1(kWarnSoftware), Sender);
}

void TForm1::RadioRTSBasClick(QObject* Sender)
{
    setRtsMode(1, m_ui->RadioRTSBas, QString::fromLatin1(kWarnSoftware), Sender);
}

void TForm1::RadioRTSAutoClick(QObject* Sender)
{
    setRtsMode(2, m_ui->RadioRTSAuto, QString::fromLatin1(kWarnAuto), Sender);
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
    if (PortNumber == 0 || !PortOpen)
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
    m_ui->SpeedLabel->setText(serial::unavailableText(PortNumber));
    messageBox(tr("Com%1 Port Error\n%2\nThe port has been closed. Choose it again in the "
                  "\"Com port\" menu once the device is back.")
                   .arg(PortNumber)
                   .arg(reason));
}
