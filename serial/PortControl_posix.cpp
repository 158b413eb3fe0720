#include "serial/PortControl.h"

#include <QFileInfo>

#include <cerrno>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace serial {

namespace {
int fdOf(const QSerialPort& port)
{
    return int(port.handle());
}
} // namespace

void PortControl::setDtr(bool on)
{
    int dtr = TIOCM_DTR;
    ::ioctl(fdOf(m_port), on ? TIOCMBIS : TIOCMBIC, &dtr); // fails quietly where there is no DTR
}

namespace {
// The driver does not know the request at all, and never will for this device.
bool unsupported()
{
    return errno == ENOTTY || errno == EINVAL;
}
} // namespace

void PortControl::setRts(bool on)
{
    if (m_noRts)
        return;
    int rts = TIOCM_RTS;
    if (::ioctl(fdOf(m_port), on ? TIOCMBIS : TIOCMBIC, &rts) != 0 && unsupported())
        m_noRts = true; // no RTS on a pty
}

bool PortControl::setDriverRs485(bool on)
{
    struct serial_rs485 rs485 = {};
    if (!on) {
        ::ioctl(fdOf(m_port), TIOCSRS485, &rs485);
        return false;
    }
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    return ::ioctl(fdOf(m_port), TIOCSRS485, &rs485) == 0;
}

QSerialPort::PinoutSignals PortControl::modemLines() const
{
    int bits = 0;
    if (::ioctl(fdOf(m_port), TIOCMGET, &bits) != 0)
        return {}; // pseudo-terminals have no modem lines: read as off
    QSerialPort::PinoutSignals lines;
    lines.setFlag(QSerialPort::ClearToSendSignal, bits & TIOCM_CTS);
    lines.setFlag(QSerialPort::DataSetReadySignal, bits & TIOCM_DSR);
    lines.setFlag(QSerialPort::RingIndicatorSignal, bits & TIOCM_RI);
    lines.setFlag(QSerialPort::DataCarrierDetectSignal, bits & TIOCM_CD);
    return lines;
}

qint64 PortControl::outputUsed() const
{
    qint64 used = m_port.bytesToWrite();
    const int fd = fdOf(m_port);
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0)
        used += queued;
    // The shift register still holds a character until the transmitter reports empty;
    // drivers without TIOCSERGETLSR (USB adapters, ptys) only give the queue.
    if (m_noLsr)
        return used;
    unsigned int lsr = 0;
    if (::ioctl(fd, TIOCSERGETLSR, &lsr) == 0) {
        if (!(lsr & TIOCSER_TEMT))
            used += 1;
    } else if (unsupported()) {
        m_noLsr = true;
    }
    return used;
}

bool PortControl::hungUp(const QString& path) const
{
    if (!QFileInfo::exists(path))
        return true;
    pollfd p{fdOf(m_port), POLLIN | POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// TIOCGICOUNT: the counters of the serial core (8250, FTDI, CP210x, PL2303 and the like keep
// them); a pseudo-terminal refuses the call.
std::optional<LineErrorCounts> PortControl::lineErrorCounts() const
{
    struct serial_icounter_struct counts = {};
    if (::ioctl(fdOf(m_port), TIOCGICOUNT, &counts) != 0)
        return std::nullopt;
    return LineErrorCounts{counts.brk, counts.frame};
}

} // namespace serial
