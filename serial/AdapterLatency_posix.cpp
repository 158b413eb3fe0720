#include "serial/AdapterLatency.h"

#include <QFile>
#include <QFileInfo>

namespace serial {

std::optional<int> adapterLatencyMs(const QString& devicePath, const QString& sysfsRoot)
{
#ifdef Q_OS_LINUX
    if (!devicePath.startsWith(QLatin1Char('/')))
        return std::nullopt; // a network port, a COM name
    const QString target = QFileInfo(devicePath).canonicalFilePath();
    const QString tty = QFileInfo(target.isEmpty() ? devicePath : target).fileName();
    if (tty.isEmpty())
        return std::nullopt;
    // A sysfs attribute never blocks, and a few bytes hold the number.
    QFile file(sysfsRoot + QStringLiteral("/bus/usb-serial/devices/") + tty +
               QStringLiteral("/latency_timer"));
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const int ms = file.read(64).trimmed().toInt(&ok);
    if (!ok || ms < 0 || ms > 255)
        return std::nullopt;
    return ms;
#else
    Q_UNUSED(devicePath);
    Q_UNUSED(sysfsRoot);
    return std::nullopt;
#endif
}

} // namespace serial
