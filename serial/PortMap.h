#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

namespace serial {

// What the system knows of a serial device. USB adapters name their maker, product and
// serial number; built-in ports and pseudo-terminals leave them empty.
struct PortInfo
{
    QString path;
    QString maker;
    QString product;
    QString serialNumber;
};

// Maps the COM numbers the operator picks to serial devices.
//
// The system's own names give a device its number (PortNames_posix.cpp, PortNames_win.cpp).
// On Linux, fixed blocks keep a device's number independent of plug order:
//   /dev/ttyS0-31 -> COM1-32, /dev/ttyUSB0-31 -> COM33-64,
//   /dev/ttyACM0-31 -> COM65-96, /dev/ttyAMA0-15 -> COM97-112;
// on Windows, \\.\COMn is COMn. Any other device the system lists takes the next free
// number from COM113, in name order. Overrides (the settings file's [Ports] section) map a number
// to any path, or to a network serial server's URL (tcp://HOST:PORT, rfc2217://HOST:PORT), and win
// over the blocks.
class PortMap
{
public:
    // Lists the system's serial devices as full paths ("/dev/ttyUSB0").
    using Probe = std::function<QStringList()>;
    // Lists them with what the system knows of each.
    using InfoProbe = std::function<QList<PortInfo>()>;

    static constexpr int MaxPort = 255;

    PortMap();
    explicit PortMap(Probe probe);
    explicit PortMap(InfoProbe probe);

    void setOverrides(const QMap<int, QString>& overrides);

    // Asks the system again; the window does it each time the port menu opens.
    void refresh();

    // True when COMn maps to a device the system lists, or to an existing path or a
    // well-formed network URL from the overrides; false for 0 and numbers above 255.
    bool PortAvailable(int n) const;
    // Device path behind COMn, or empty when nothing is mapped to it.
    QString devicePath(int n) const;

    // What the system knows of the device behind COMn (found through symlinks too);
    // only the path when the system lists no such device.
    PortInfo info(int n) const;
    // The port menu's item for COMn: "COM33  /dev/ttyUSB0  FTDI FT232R (A50285BI)".
    QString itemText(int n) const;
    // COM number whose device is this path (or the same device through a symlink); 0 when
    // none is.
    int numberOf(const QString& path) const;
    // Lowest number from COM113 up that nothing is mapped to; 0 when all are taken.
    int freeNumber() const;
    // The COM number of a device for this run: the one it has, else its fixed-block number
    // where that is free (/dev/ttyUSB7 is COM40), else a free one, added to the overrides
    // (never written to the settings file); 0 when no number is left.
    int adoptDevice(const QString& path);

    // "COM3" -> 3 (any case); 0 when the text names no COM port from COM1 to COM255.
    static int comNumberFromText(const QString& text);

    // The number a device name gives ("ttyUSB2" -> 35, on Windows "COM7" -> 7), or 0 for a
    // name outside the blocks.
    static int blockNumber(const QString& deviceName);
    // The device of a number (35 -> "/dev/ttyUSB2", on Windows 7 -> "\\.\COM7"); empty
    // outside the blocks.
    static QString blockDevice(int n);
    // A device is at path, as far as the system tells without opening it.
    static bool deviceExists(const QString& path);

    static QList<PortInfo> systemPortInfos();

private:
    // blockNumber of the device at path.
    static int systemNumber(const QString& path);
    // The path says no more than "COMn" does (Windows' \\.\COMn), so the menu leaves it out.
    static bool pathIsPortName(int n, const QString& path);

    InfoProbe m_probe;
    QMap<int, QString> m_overrides;
    QMap<int, QString> m_system;     // numbered system devices
    QMap<QString, PortInfo> m_infos; // by path, as the probe listed them
};

} // namespace serial
