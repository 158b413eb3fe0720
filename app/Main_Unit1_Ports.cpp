#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "Crc16.h"
#include "Environment.h"
#include "ExchangeLog.h"
#include "ExchangeLogView.h"
#include "IniSettings.h"
#include "LineTiming.h"
#include "MessOEMMemo.h"
#include "QtComPort.h"
#include "Requests.h"
#include "Turnaround.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>

#include "FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Port configuration

void TForm1::setupPortMenu()
{
}

void TForm1::Close_Comm()
{
    if (PortOpen) {
        m_port->close();
        PortOpen = false;
    }
}

bool TForm1::init_rs232(QObject* Sender)
{
    Close_Comm();
    PortOpen = false;

    m_port->setComNumber(PortNumber);
    for (QAction* item : m_ui->Comitem->actions())
        item->setChecked(item->data().toInt() == PortNumber);

    m_port->setBaud(BaudRate);
    for (QAction* item : m_ui->BaudItem->actions())
        item->setChecked(item->data().toUInt() == BaudRate);

    m_ui->ParityEven->setChecked(false);
    m_ui->ParityOdd->setChecked(false);
    m_ui->ParityNone->setChecked(false);
    const serial::LineChars line = serial::normalised({ParityChar, DataBitsChar, StopBitsChar});
    ParityChar = line.parity;
    DataBitsChar = line.dataBits;
    StopBitsChar = line.stopBits;
    switch (ParityChar) {
    case 'E':
        m_port->setParity(serial::Parity::pEven);
        m_ui->ParityEven->setChecked(true);
        break;
    case 'O':
        m_port->setParity(serial::Parity::pOdd);
        m_ui->ParityOdd->setChecked(true);
        break;
    default:
        m_port->setParity(serial::Parity::pNone);
        m_ui->ParityNone->setChecked(true);
        break;
    }
    m_port->setDataBits(DataBitsChar == '7' ? 7 : 8);
    m_port->setStopBits(StopBitsChar == '1' ? 1 : 2);
    m_port->setDTR(true);
    m_port->setHWFlow(false);
    if (RtsMode == 2) {
        m_port->setRS485Mode(true);
    } else {
        m_port->setRS485Mode(false);
        m_port->setRTS(RtsIdleLevel);
    }
    m_port->setSWFlow(false);
    m_ui->SpeedLabel->setText(serial::speedLabelText(PortNumber, BaudRate, line));
    m_ui->SpeedLabel->setToolTip(m_portMap.devicePath(PortNumber));
    m_port->setOutSize(4096);
    m_port->setInSize(4096);

    if (PortNumber != 0) {
        if (!m_port->open()) {
            PortOpen = false;
            m_lastPortError = m_port->errorString();
            m_ui->SpeedLabel->setText(serial::unavailableText(PortNumber));
            messageBox(QStringLiteral("Com%1 Port Error").arg(PortNumber));
            return false;
        }
        PortOpen = true;
        ComPort1TriggerModemStatus(Sender);
    }

    if (!LoadingSettings)
        save_configuration(SettingsPath);

    PerfFrequency = serial::Clock::Frequency;
    CharTicks = serial::charTicks(PerfFrequency, serial::bitsPerChar(line), BaudRate);
    return true;
}

void TForm1::ComXClick(QObject* Sender)
{
    if (deferUntilSendEnds([this, item = QPointer<QObject>(Sender)] { ComXClick(item); }))
        return;
    if (auto* item = qobject_cast<QAction*>(Sender))
        PortNumber = quint8(item->data().toInt() & 0xFF);
    if (!init_rs232(Sender))
        reportError(m_lastPortError);
}

void TForm1::BaudXClick(QObject* Sender)
{
    if (auto* item = qobject_cast<QAction*>(Sender))
        BaudRate = item->data().toUInt();
    if (!init_rs232(Sender))
        reportError(m_lastPortError);
}

void TForm1::ParityXClick(QObject* Sender)
{
    static const char letters[3] = {'N', 'E', 'O'};
    if (auto* item = qobject_cast<QAction*>(Sender))
        ParityChar = letters[qBound(0, item->data().toInt(), 2)];
    if (!init_rs232(Sender))
        reportError(m_lastPortError);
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
    // During the settings load the failure has been shown and the load carries on.
    if (!init_rs232(Sender) && !LoadingSettings)
        reportError(m_lastPortError);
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
    paint(m_ui->RILabel, m_port->RI());
    paint(m_ui->DSRLabel, m_port->DSR());
    paint(m_ui->CTSLabel, m_port->CTS());
    paint(m_ui->DCDLabel, m_port->DCD());
}

void TForm1::onPortLost(const QString& reason)
{
    PortOpen = false;
    m_ui->SpeedLabel->setText(serial::unavailableText(PortNumber));
    messageBox(tr("Com%1 Port Error\n%2\nThe port has been closed. Choose it again in the "
                  "\"Com port\" menu once the device is back.")
                   .arg(PortNumber)
                   .arg(reason));
}
