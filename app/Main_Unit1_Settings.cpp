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

#include <algorithm>

#include "FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Settings

void TForm1::load_configuration(const QString& path)
{
    LoadingSettings = true;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);

    const settings::StoredSettings s = settings::readSettings(path);
    m_portMap.setOverrides(s.Ports);

    PortNumber = quint8(s.Com & 0xFF);
    if (!m_portMap.PortAvailable(PortNumber))
        PortNumber = 0;
    // --port: this run uses that port; saves keep the file's own.
    m_settingsCom = PortNumber;
    m_portFromCommandLine = !m_services.portOverride.isEmpty();
    if (m_portFromCommandLine)
        PortNumber = portFromCommandLine();

    if (s.Baud > 0 && s.Baud <= 0xFFFFFFFFLL) {
        BaudRate = quint32(s.Baud);
    } else {
        // A rate the line cannot run at is refused here, before it reaches the port or
        // the character-time arithmetic; the default stays and the next save fixes the file.
        messageBox(tr("The settings file gives the baud rate %1, which is not usable.\n"
                      "%2 baud is used instead.")
                       .arg(s.Baud)
                       .arg(BaudRate));
    }
    ParityChar = settings::firstChar(s.Parity, 'N');
    DataBitsChar = settings::firstChar(s.DataBits, '8');
    StopBitsChar = settings::firstChar(s.StopBits, '1');

    if (settings::isUsbAdapter(s.Adapter))
        AdapUSBRS485Click();
    else
        AdapComRS485Click();

    // The RTS handler configures and opens the port; its failure is shown there and
    // the load goes on.
    switch (settings::rtsModeFromText(s.Rts)) {
    case 0:
        RadioRTSHautClick(this);
        break;
    case 1:
        RadioRTSBasClick(this);
        break;
    default:
        RadioRTSAutoClick(this);
        break;
    }

    m_ui->CheckBytesOrder->setChecked(s.ByteOrder);
    DevMode = s.DevEnable;
    ReplyTimeout = s.Timeout;
    m_ui->PanelFake->setVisible(DevMode);
    m_ui->GroupBox4->setVisible(DevMode);

    QGuiApplication::restoreOverrideCursor();
    LoadingSettings = false;
}

void TForm1::save_configuration(const QString& path)
{
    if (LoadingSettings)
        return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    settings::SavedSettings v;
    v.Com = m_portFromCommandLine ? m_settingsCom : PortNumber;
    v.Baud = BaudRate;
    v.Parity = ParityChar;
    v.DataBits = DataBitsChar;
    v.StopBits = StopBitsChar;
    v.UsbAdapter = m_ui->AdapUSBRS485->isChecked();
    v.RtsMode = RtsMode;
    v.ByteOrder = m_ui->CheckBytesOrder->isChecked();
    v.DevEnable = DevMode;
    v.Timeout = ReplyTimeout;
    // A file that cannot be written is left as it was; the tool works on without it.
    settings::writeSettings(path, v);
    QGuiApplication::restoreOverrideCursor();
}

void TForm1::AdapUSBRS485Click()
{
    m_ui->AdapUSBRS485->setChecked(true);
    m_ui->AdapComRS485->setChecked(false);
    m_ui->GroupBoxRTS->setVisible(false);
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

void TForm1::AdapComRS485Click()
{
    m_ui->AdapComRS485->setChecked(true);
    m_ui->AdapUSBRS485->setChecked(false);
    m_ui->GroupBoxRTS->setVisible(true);
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

void TForm1::CheckBytesOrderClick()
{
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

