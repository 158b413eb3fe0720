#include "serial/PortControl.h"

#include "serial/PortMap.h"

#include <qt_windows.h>

namespace serial {

namespace {
HANDLE handleOf(const QSerialPort& port)
{
    return reinterpret_cast<HANDLE>(port.handle());
}
} // namespace

void PortControl::setDtr(bool on)
{
    ::EscapeCommFunction(handleOf(m_port), on ? SETDTR : CLRDTR); // quiet where there is no DTR
}

void PortControl::setRts(bool on)
{
    ::EscapeCommFunction(handleOf(m_port), on ? SETRTS : CLRRTS);
}

// Windows' own automatic RTS (RTS_CONTROL_TOGGLE) is the built-in UART driver's; USB adapter
// drivers may take the setting without ever switching RTS, and nothing tells that apart from
// a driver that does. So RTS is always ours here, as with a USB adapter on Linux.
bool PortControl::setDriverRs485(bool)
{
    return false;
}

QSerialPort::PinoutSignals PortControl::modemLines() const
{
    DWORD bits = 0;
    if (!::GetCommModemStatus(handleOf(m_port), &bits))
        return {}; // a device without modem lines: read as off
    QSerialPort::PinoutSignals lines;
    lines.setFlag(QSerialPort::ClearToSendSignal, bits & MS_CTS_ON);
    lines.setFlag(QSerialPort::DataSetReadySignal, bits & MS_DSR_ON);
    lines.setFlag(QSerialPort::RingIndicatorSignal, bits & MS_RING_ON);
    lines.setFlag(QSerialPort::DataCarrierDetectSignal, bits & MS_RLSD_ON);
    return lines;
}

// QSerialPort hands its buffer to the driver in overlapped writes and counts the chunk in
// flight until the write completes. The driver's queue (COMSTAT.cbOutQue) counts that same
// chunk while it waits to leave, so the two overlap: the larger of them is what is left of
// the chunk. Windows does not say whether the transmitter still holds a character.
qint64 PortControl::outputUsed() const
{
    const qint64 notHanded = m_port.QIODevice::bytesToWrite();
    const qint64 inFlight = m_port.bytesToWrite() - notHanded;
    DWORD errors = 0;
    COMSTAT stat{};
    const qint64 driver =
        ::ClearCommError(handleOf(m_port), &errors, &stat) ? qint64(stat.cbOutQue) : 0;
    return notHanded + qMax(inFlight, driver);
}

// An unplugged adapter's handle fails every call, and its name leaves the DOS device list.
bool PortControl::hungUp(const QString& path) const
{
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(handleOf(m_port), &errors, &stat))
        return true;
    return !PortMap::deviceExists(path);
}

std::optional<LineErrorCounts> PortControl::lineErrorCounts() const
{
    return std::nullopt;
}

} // namespace serial
