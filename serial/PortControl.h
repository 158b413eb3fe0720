#pragma once

#include <QSerialPort>
#include <QString>

#include <optional>

namespace serial {

// Errors the driver has counted on received characters since it opened the device.
struct LineErrorCounts
{
    qint64 breaks = 0;
    qint64 framing = 0;
};

// What QtComPort needs from the system beyond QSerialPort, on the open port's handle: DTR and
// RTS set without an error where the device has no such line, the driver's own RS-485 mode,
// the modem lines, the bytes that have not left yet and whether the device has gone.
// PortControl_posix.cpp does it with the Linux ioctls, PortControl_win.cpp with the Win32
// communications API.
class PortControl
{
public:
    explicit PortControl(QSerialPort& port) : m_port(port) {}

    // A port has just opened: what its driver lacks is learnt anew.
    void opened() { m_noRts = m_noLsr = false; }

    // Devices without the line (a pseudo-terminal) ignore these quietly.
    void setDtr(bool on);
    void setRts(bool on);
    // Hands RTS to the driver, raised while it sends (on) or back to us (off). True when the
    // driver now switches RTS itself; false when it cannot and RTS is left to us.
    bool setDriverRs485(bool on);
    // CTS, DSR, RI and DCD; all off where the device has no modem lines.
    QSerialPort::PinoutSignals modemLines() const;
    // Bytes written that have not left the port yet: QSerialPort's buffer, the driver's queue
    // and, where the driver tells, the character still in the transmitter.
    qint64 outputUsed() const;
    // The device at path has gone, or its far end has hung up.
    bool hungUp(const QString& path) const;
    // The driver's counts of breaks and framing errors; none where it keeps none (a
    // pseudo-terminal, a driver without them, Windows: there the error flags are QSerialPort's
    // to clear).
    std::optional<LineErrorCounts> lineErrorCounts() const;

private:
    QSerialPort& m_port;
    // The driver has answered that it has no RTS line, or no transmitter status (ENOTTY or
    // EINVAL): it will say so every time, so a send asks no more.
    bool m_noRts = false;
    mutable bool m_noLsr = false;
};

} // namespace serial
