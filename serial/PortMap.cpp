#include "PortMap.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

namespace serial {

namespace {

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

constexpr int kFirstFree = 113;

} // namespace

PortMap::PortMap() : PortMap(&PortMap::systemPorts) {}

PortMap::PortMap(Probe probe) : m_probe(std::move(probe))
{
    refresh();
}

void PortMap::setOverrides(const QMap<int, QString>& overrides)
{
    m_overrides = overrides;
}

int PortMap::blockNumber(const QString& deviceName)
{
    static const QRegularExpression re(QStringLiteral("^(tty[A-Za-z]+)(\\d+)$"));
    const auto m = re.match(deviceName);
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    const int index = m.captured(2).toInt(&ok);
    if (!ok)
        return 0;
    for (const Block& b : kBlocks) {
        if (m.captured(1) == QLatin1String(b.prefix))
            return index < b.count ? b.first + index : 0;
    }
    return 0;
}

void PortMap::refresh()
{
    m_system.clear();
    QStringList paths = m_probe ? m_probe() : QStringList{};
    paths.sort();
    QStringList unnumbered;
    for (const QString& path : paths) {
        const int n = blockNumber(QFileInfo(path).fileName());
        if (n > 0 && !m_system.contains(n))
            m_system.insert(n, path);
        else
            unnumbered << path;
    }
    int next = kFirstFree;
    for (const QString& path : unnumbered) {
        while (next <= MaxPort && m_system.contains(next))
            ++next;
        if (next > MaxPort)
            break;
        m_system.insert(next, path);
    }
}

QString PortMap::devicePath(int n) const
{
    if (n <= 0 || n > MaxPort)
        return {};
    if (m_overrides.contains(n))
        return m_overrides.value(n);
    return m_system.value(n);
}

bool PortMap::PortAvailable(int n) const
{
    if (n <= 0 || n > MaxPort)
        return false;
    if (m_overrides.contains(n))
        return QFileInfo::exists(m_overrides.value(n));
    return m_system.contains(n);
}

QStringList PortMap::systemPorts()
{
    QStringList paths;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos)
        paths << info.systemLocation();
    return paths;
}

} // namespace serial
