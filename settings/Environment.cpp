#include "settings/Environment.h"

#include <QDir>
#include <QStandardPaths>

QString ReadEnvironment(const QString& name)
{
    return qEnvironmentVariable(name.toLocal8Bit().constData());
}

namespace settings {

namespace {
bool fromAppData()
{
    return !ReadEnvironment(QStringLiteral("APPDATA")).isEmpty();
}
} // namespace

QString settingsFolder()
{
    const QString appData = ReadEnvironment(QStringLiteral("APPDATA"));
    const QString base =
        !appData.isEmpty()
            ? appData
            : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir::cleanPath(base + QStringLiteral("/Sorventa"));
}

QString settingsFilePath()
{
    return settingsFolder() + QStringLiteral("/ModbusSerial.ini");
}

void ensureSettingsFolder()
{
    const QString folder = settingsFolder();
    if (QDir(folder).exists())
        return;
    // Under "APPDATA" only our own folder is created; the per-user configuration
    // folder may itself be missing on a fresh account, so that path is made whole.
    if (fromAppData())
        QDir().mkdir(folder);
    else
        QDir().mkpath(folder);
}

} // namespace settings
