#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "app/LineView.h"

#include "buslink/LineFromSettings.h"
#include "settings/IniSettings.h"

#include <QDir>
#include <QGuiApplication>

#include "app/FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Settings

void TForm1::load_configuration(const QString& path)
{
    init_rs232(
        this, applyConfiguration(settings::normalisedSettings(settings::readSettings(path)), path));
}

serial::LineSettings TForm1::applyConfiguration(const settings::Settings& s, const QString& path)
{
    LoadingSettings = true;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);

    const buslink::LineFromSettings fromFile = buslink::lineFromSettings(s, path);
    // A refused file is said now; the saves it refuses from here on say nothing more.
    if (s.Refusal != settings::FileRefusal::None)
        m_settingsSaveFailureShown = true;
    for (const QString& warning : fromFile.warnings)
        messageBox(warning);
    portMap().setOverrides(s.Ports);
    serial::LineSettings line = fromFile.line;
    line.com = portToUse(s.Com);
    m_lineView->showLine(line);

    m_ui->CheckBytesOrder->setChecked(s.ByteOrder);
    setAdapterEcho(s.Echo);
    DevMode = s.DevEnable;
    ReplyTimeout = s.Timeout;
    m_ui->PanelFake->setVisible(DevMode);
    m_ui->GroupBox4->setVisible(DevMode);

    QGuiApplication::restoreOverrideCursor();
    LoadingSettings = false;
    return line;
}

// The file's port when the system has it, or the one --port names for this run (saves then
// keep the file's own).
int TForm1::portToUse(int fromFile)
{
    const int com = portMap().PortAvailable(fromFile) ? fromFile : 0;
    m_settingsCom.reset();
    if (m_services.portOverride.isEmpty())
        return com;
    m_settingsCom = quint8(com);
    return portFromCommandLine();
}

void TForm1::save_configuration(const QString& path)
{
    if (LoadingSettings)
        return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    settings::Settings v;
    buslink::putLine(m_link->line(), v);
    v.Com = m_settingsCom.value_or(quint8(v.Com));
    v.Echo = m_adapterEcho->isChecked();
    v.ByteOrder = m_ui->CheckBytesOrder->isChecked();
    v.DevEnable = DevMode;
    v.Timeout = ReplyTimeout;
    // The tool works on without a writable file; the operator hears of it once per run. A
    // file refused when it was loaded was reported then; one that became unfit since (it
    // grew past the limit, a folder took its place) is reported at the first refused save.
    const settings::WriteResult r = settings::writeSettings(path, v);
    QGuiApplication::restoreOverrideCursor();
    if (r || m_settingsSaveFailureShown)
        return;
    m_settingsSaveFailureShown = true;
    messageBox(tr("The settings cannot be saved to %1:\n%2\n"
                  "The tool works on with the settings as they are now; they will not be "
                  "kept for the next run. This is said only once.")
                   .arg(QDir::toNativeSeparators(path), settings::writeFailureReason(r)));
}

void TForm1::AdapUSBRS485Click()
{
    setUsbAdapter(true);
}

void TForm1::AdapComRS485Click()
{
    setUsbAdapter(false);
}

// The adapter's kind changes nothing on the port: only the RTS choice shows or hides.
void TForm1::setUsbAdapter(bool usb)
{
    m_link->setUsbAdapter(usb);
    m_lineView->showAdapter(usb);
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

void TForm1::CheckBytesOrderClick()
{
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}
