// The COM numbers of Windows serial devices: Windows names them COM1 to COM256 itself, and
// opens COMn as \\.\COMn (the only form that works above COM9).

#include "serial/PortMap.h"

#include <QFileInfo>

#include <iterator>

#include <qt_windows.h>

namespace serial {

namespace {

const QString kDevicePrefix = QStringLiteral("\\\\.\\");

// "\\.\COM7" and "COM7" name the DOS device COM7; anything else is a file path.
QString dosDeviceName(const QString& path)
{
    QString name = path;
    if (name.startsWith(kDevicePrefix))
        name.remove(0, kDevicePrefix.size());
    return name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/')) ? QString() : name;
}

} // namespace

int PortMap::blockNumber(const QString& deviceName)
{
    // COM256 exists on Windows, but the settings hold port numbers up to 255: such a port
    // takes a free number like any other device.
    return comNumberFromText(deviceName);
}

QString PortMap::blockDevice(int n)
{
    return n >= 1 && n <= MaxPort ? kDevicePrefix + QStringLiteral("COM%1").arg(n) : QString();
}

bool PortMap::deviceExists(const QString& path)
{
    const QString name = dosDeviceName(path);
    if (name.isEmpty())
        return QFileInfo::exists(path);
    // The DOS device list names every serial port the system has, held or not, without
    // opening it.
    wchar_t target[1024];
    return ::QueryDosDeviceW(reinterpret_cast<const wchar_t*>(name.utf16()), target,
                             DWORD(std::size(target))) != 0 ||
           ::GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

int PortMap::systemNumber(const QString& path)
{
    return blockNumber(dosDeviceName(path));
}

bool PortMap::pathIsPortName(int n, const QString& path)
{
    return path.compare(blockDevice(n), Qt::CaseInsensitive) == 0 ||
           path.compare(QStringLiteral("COM%1").arg(n), Qt::CaseInsensitive) == 0;
}

} // namespace serial
