#pragma once

#include <QSet>
#include <QString>

#include <optional>

namespace serial {

// The latency timer of a USB serial adapter (FTDI and the other usb-serial drivers that have
// one): how long the adapter holds the bytes it has received before it hands them on, when
// fewer than a USB packet came. 16 ms by default on the common FTDI chips: replies then come
// up to that late, and a listener sees frames split at its ticks.
//
// On Linux it is read from <sysfs>/bus/usb-serial/devices/ttyUSBn/latency_timer, the device
// path's links followed; sysfsRoot is "/sys" but for tests. None where it cannot be read (no
// USB serial adapter, a pseudo-terminal, a network port) and on other systems.
std::optional<int> adapterLatencyMs(const QString& devicePath,
                                    const QString& sysfsRoot = QStringLiteral("/sys"));

// Above this the timer is worth lowering.
inline constexpr int LatencyAdviceAboveMs = 2;

// "USB adapter latency timer: 16 ms", for the port's tooltip.
QString latencyText(int ms);
// "Adapter latency timer: 16 ms (ttyUSB0)", for the statistics view.
QString latencyLine(const QString& devicePath, int ms);

// What a timer above LatencyAdviceAboveMs costs and how to lower it, in one line: "The USB
// adapter ttyUSB0 holds received bytes up to 16 ms (its latency timer): every reply comes up
// to 16 ms late, and frames are split when listening. Lower it with: echo 1 >
// /sys/bus/usb-serial/devices/ttyUSB0/latency_timer (as root; or for good with a udev rule:
// ACTION=="add", SUBSYSTEM=="usb-serial", ATTR{latency_timer}="1")". Empty at or below it.
QString latencyAdvice(const QString& devicePath, int ms);

// What is said of a port's adapter when the port opens: the timer for the port's tooltip, and
// the advice the first time each device opens with a timer above LatencyAdviceAboveMs. Both
// empty where the timer cannot be read.
class AdapterLatencyNotes
{
public:
    explicit AdapterLatencyNotes(QString sysfsRoot = {})
        : m_root(sysfsRoot.isEmpty() ? QStringLiteral("/sys") : std::move(sysfsRoot))
    {
    }

    struct Note
    {
        QString timer;  // latencyText()
        QString advice; // latencyAdvice(), the first time only
        QString line;   // latencyLine()
    };
    Note opened(const QString& devicePath);

private:
    QString m_root;
    QSet<QString> m_advised;
};

} // namespace serial
