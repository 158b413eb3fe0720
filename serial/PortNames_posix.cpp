// The COM numbers of Linux serial devices: fixed blocks per kind of device.

#include "serial/PortMap.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace serial {

namespace {

// Device i of a kind gets COM number first + i, for i from 0 to count - 1.
struct Block
{
    const char* prefix;
    int first; // COM number of device 0
    int count;
};

constexpr Block kBlocks[] = {
    {"ttyS", 1, 32},
    {"ttyUSB", 33, 32},
    {"ttyACM", 65, 32},
    {"ttyAMA", 97, 16},
};

} // namespace

int PortMap::blockNumber(const QString& deviceName)
{
    static const QRegularExpression re(QStringLiteral("^(tty[A-Za-z]+)(\\d+)$"));
    const auto m = re.match(deviceName);
    if (!m.hasMatch())
        return 0;
    // Digits alone can still overflow an int; such a name gives 0, like one that does not match.
    bool ok = false;
    const int index = m.captured(2).toInt(&ok);
    if (!ok)
        return 0;
    // ttyUSB2 gives 33 + 2 = 35, while ttyUSB32 is past the block's 32 devices and gives 0 rather
    // than running into the ttyACM numbers.
    for (const Block& b : kBlocks) {
        if (m.captured(1) == QLatin1String(b.prefix))
            return index < b.count ? b.first + index : 0;
    }
    return 0;
}

QString PortMap::blockDevice(int n)
{
    for (const Block& b : kBlocks) {
        // 35 lies in 33 to 64, so it becomes index 2 of ttyUSB.
        if (n >= b.first && n < b.first + b.count)
            return QStringLiteral("/dev/%1%2").arg(QLatin1String(b.prefix)).arg(n - b.first);
    }
    return {};
}

bool PortMap::deviceExists(const QString& path)
{
    return QFileInfo::exists(path);
}

int PortMap::systemNumber(const QString& path)
{
    return blockNumber(QFileInfo(path).fileName());
}

bool PortMap::pathIsPortName(int, const QString&)
{
    return false;
}

} // namespace serial
