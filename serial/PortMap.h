#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

namespace serial {

// Maps the COM numbers the operator picks to serial devices.
//
// Fixed blocks keep a device's number independent of plug order:
//   /dev/ttyS0-31 -> COM1-32, /dev/ttyUSB0-31 -> COM33-64,
//   /dev/ttyACM0-31 -> COM65-96, /dev/ttyAMA0-15 -> COM97-112;
// any other device the system lists takes the next free number from COM113, in name
// order. Overrides (the settings file's [Ports] section) map a number to any path and
// win over the blocks.
class PortMap
{
public:
    // Lists the system's serial devices as full paths ("/dev/ttyUSB0").
    using Probe = std::function<QStringList()>;

    static constexpr int MaxPort = 255;

    PortMap();
    explicit PortMap(Probe probe);

    void setOverrides(const QMap<int, QString>& overrides);
    const QMap<int, QString>& overrides() const { return m_overrides; }

    // Asks the system again; the window does it once at start-up.
    void refresh();

    // True when COMn maps to a device the system lists, or to an existing path from the
    // overrides; false for 0 and numbers above 255.
    bool PortAvailable(int n) const;
    // Device path behind COMn, or empty when nothing is mapped to it.
    QString devicePath(int n) const;

    // The fixed-block number of a device name ("ttyUSB2" -> 35), or 0 outside the blocks.
    static int blockNumber(const QString& deviceName);

    // The system's serial devices as QSerialPortInfo lists them.
    static QStringList systemPorts();

private:
    Probe m_probe;
    QMap<int, QString> m_overrides;
    QMap<int, QString> m_system; // numbered system devices
};

} // namespace serial
