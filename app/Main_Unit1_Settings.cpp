#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "settings/IniSettings.h"

#include <QDir>
#include <QGuiApplication>

#include "FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Settings

void TForm1::load_configuration(const QString& path)
{
    applyConfiguration(settings::normalisedSettings(settings::readSettings(path)), path);
}

void TForm1::applyConfiguration(const settings::Settings& s, const QString& path)
{
    LoadingSettings = true;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);

    reportRefusedFile(s, path);
    portMap().setOverrides(s.Ports);

    applyPortAndLine(s);

    if (s.UsbAdapter)
        AdapUSBRS485Click();
    else
        AdapComRS485Click();

    // The RTS handler configures and opens the port; its failure is shown there and
    // the load goes on.
    switch (s.RtsMode) {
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
    setAdapterEcho(s.Echo);
    DevMode = s.DevEnable;
    ReplyTimeout = s.Timeout;
    m_ui->PanelFake->setVisible(DevMode);
    m_ui->GroupBox4->setVisible(DevMode);

    QGuiApplication::restoreOverrideCursor();
    LoadingSettings = false;
}

// The port, its rate and its framing, as the file gives them (the port from --port).
void TForm1::applyPortAndLine(const settings::Settings& s)
{
    PortNumber = quint8(s.Com);
    if (!portMap().PortAvailable(PortNumber))
        PortNumber = 0;
    // --port: this run uses that port; saves keep the file's own.
    m_settingsCom.reset();
    if (!m_services.portOverride.isEmpty()) {
        m_settingsCom = PortNumber;
        PortNumber = portFromCommandLine();
    }

    if (s.RefusedBaud.isEmpty()) {
        BaudRate = quint32(s.Baud);
    } else {
        // A rate the port cannot take is refused here, before it reaches the port or the
        // character-time arithmetic; the default stays and the next save fixes the file.
        messageBox(tr("The settings file gives the baud rate %1, which is not usable.\n"
                      "%2 baud is used instead.")
                       .arg(s.RefusedBaud)
                       .arg(BaudRate));
    }
    ParityChar = s.Parity;
    DataBitsChar = s.DataBits;
    StopBitsChar = s.StopBits;
}

void TForm1::reportRefusedFile(const settings::Settings& s, const QString& path)
{
    if (s.Refusal == settings::FileRefusal::None)
        return;
    // Said now; the saves that the file refuses from here on say nothing more.
    m_settingsSaveFailureShown = true;
    const QString file = QDir::toNativeSeparators(path);
    const QString why =
        s.Refusal == settings::FileRefusal::TooLarge
            ? tr("The settings file %1 is larger than %2 KB, far more than a settings file "
                 "holds.")
                  .arg(file)
                  .arg(settings::MaxSettingsFileSize / 1024)
            : tr("The settings file %1 is not a regular file.").arg(file);
    messageBox(why + u'\n' +
               tr("It has been neither read nor changed; the default settings are used."));
}

void TForm1::save_configuration(const QString& path)
{
    if (LoadingSettings)
        return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    settings::Settings v;
    v.Com = m_settingsCom.value_or(PortNumber);
    v.Baud = BaudRate;
    v.Parity = ParityChar;
    v.DataBits = DataBitsChar;
    v.StopBits = StopBitsChar;
    v.Echo = m_adapterEcho->isChecked();
    v.UsbAdapter = m_ui->AdapUSBRS485->isChecked();
    v.RtsMode = RtsMode;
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
    const QString file = QDir::toNativeSeparators(path);
    const QString why =
        r.status == settings::WriteStatus::Failed ? r.error
        : r.refusal == settings::FileRefusal::TooLarge
            ? tr("The file has grown larger than %1 KB, far more than a settings file holds, "
                 "and is left as it is.")
                  .arg(settings::MaxSettingsFileSize / 1024)
            : tr("It is no longer a regular file, and is left as it is.");
    messageBox(tr("The settings cannot be saved to %1:\n%2\n"
                  "The tool works on with the settings as they are now; they will not be "
                  "kept for the next run. This is said only once.")
                   .arg(file, why));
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
