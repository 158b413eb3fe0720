#include "QtComPort.h"

#include "LineTiming.h"
#include "PortMap.h"

#include <QFileInfo>
#include <QMetaObject>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#endif

namespace serial {

namespace {
constexpr int kModemPollMs = 100;
constexpr int kRs485PollMs = 1;

QSerialPort::Parity toQt(Parity p)
{
    switch (p) {
    case Parity::pEven:
        return QSerialPort::EvenParity;
    case Parity::pOdd:
        return QSerialPort::OddParity;
    case Parity::pNone:
        break;
    }
    return QSerialPort::NoParity;
}
} // namespace

QtComPort::QtComPort(const PortMap& map, QObject* parent) : ComPort(parent), m_map(map)
{
    connect(&m_port, &QSerialPort::readyRead, this,
            [this] { Q_EMIT TriggerAvail(int(qMin<qint64>(m_port.bytesAvailable(), INT_MAX))); });
    connect(&m_port, &QSerialPort::errorOccurred, this, &QtComPort::onError);
    m_modemPoll.setInterval(kModemPollMs);
    connect(&m_modemPoll, &QTimer::timeout, this, &QtComPort::pollModemLines);
    m_rs485Poll.setInterval(kRs485PollMs);
    connect(&m_rs485Poll, &QTimer::timeout, this, &QtComPort::pollEmulatedRs485);
}

QtComPort::~QtComPort()
{
    close();
}

QString QtComPort::devicePath() const
{
    return m_map.devicePath(ComNumber());
}

bool QtComPort::open()
{
    close();
    setLost(false);
    m_error.clear();
    const QString path = devicePath();
    if (path.isEmpty()) {
        m_error = tr("No serial device is mapped to COM%1").arg(ComNumber());
        return false;
    }
    if (Baud() <= 0 || Baud() > INT_MAX) {
        m_error = tr("Invalid baud rate %1").arg(Baud());
        return false;
    }
    m_port.setPortName(path);
    m_port.setBaudRate(qint32(Baud()));
    m_port.setParity(toQt(parity()));
    m_port.setDataBits(DataBits() == 7 ? QSerialPort::Data7 : QSerialPort::Data8);
    m_port.setStopBits(StopBits() == 1 ? QSerialPort::OneStop : QSerialPort::TwoStop);
    m_port.setFlowControl(HWFlow() ? QSerialPort::HardwareControl : QSerialPort::NoFlowControl);
    m_port.setReadBufferSize(0);
    if (!m_port.open(QIODevice::ReadWrite)) {
        m_error = m_port.errorString();
        m_port.clearError();
        return false;
    }
    m_losing = false;

#ifdef Q_OS_LINUX
    const int fd = int(m_port.handle());
    int dtr = TIOCM_DTR;
    ::ioctl(fd, DTR() ? TIOCMBIS : TIOCMBIC, &dtr); // fails quietly where there is no DTR
    m_kernelRs485 = false;
    if (RS485Mode()) {
        struct serial_rs485 rs485 = {};
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        m_kernelRs485 = ::ioctl(fd, TIOCSRS485, &rs485) == 0;
    }
#else
    m_port.setDataTerminalReady(DTR());
#endif
    applyRts();
    m_lastModem = modemLines();
    m_modemPoll.start();
    return true;
}

void QtComPort::close()
{
    m_modemPoll.stop();
    m_rs485Poll.stop();
    if (m_port.isOpen()) {
#ifdef Q_OS_LINUX
        if (m_kernelRs485) {
            struct serial_rs485 rs485 = {};
            ::ioctl(int(m_port.handle()), TIOCSRS485, &rs485);
        }
#endif
        m_port.close();
    }
    m_port.clearError();
    m_kernelRs485 = false;
}

void QtComPort::setRS485Mode(bool on)
{
    ComPort::setRS485Mode(on); // drops RTS through setRTS when on
    if (!m_port.isOpen())
        return;
#ifdef Q_OS_LINUX
    struct serial_rs485 rs485 = {};
    if (on && !m_kernelRs485) {
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        m_kernelRs485 = ::ioctl(int(m_port.handle()), TIOCSRS485, &rs485) == 0;
    } else if (!on && m_kernelRs485) {
        ::ioctl(int(m_port.handle()), TIOCSRS485, &rs485);
        m_kernelRs485 = false;
    }
#endif
    if (!on)
        m_rs485Poll.stop();
    applyRts();
}

void QtComPort::setRTS(bool asserted)
{
    m_rts = asserted;
    applyRts();
}

void QtComPort::applyRts()
{
    if (!m_port.isOpen() || m_kernelRs485)
        return;
#ifdef Q_OS_LINUX
    int rts = TIOCM_RTS;
    ::ioctl(int(m_port.handle()), m_rts ? TIOCMBIS : TIOCMBIC, &rts); // no RTS on a pty
#else
    m_port.setRequestToSend(m_rts);
    m_port.clearError();
#endif
}

QSerialPort::PinoutSignals QtComPort::modemLines() const
{
    if (!m_port.isOpen())
        return {};
#ifdef Q_OS_LINUX
    int bits = 0;
    if (::ioctl(int(m_port.handle()), TIOCMGET, &bits) != 0)
        return {}; // pseudo-terminals have no modem lines: read as off
    QSerialPort::PinoutSignals lines;
    lines.setFlag(QSerialPort::ClearToSendSignal, bits & TIOCM_CTS);
    lines.setFlag(QSerialPort::DataSetReadySignal, bits & TIOCM_DSR);
    lines.setFlag(QSerialPort::RingIndicatorSignal, bits & TIOCM_RI);
    lines.setFlag(QSerialPort::DataCarrierDetectSignal, bits & TIOCM_CD);
    return lines;
#else
    return const_cast<QSerialPort&>(m_port).pinoutSignals();
#endif
}

bool QtComPort::CTS() const
{
    return modemLines().testFlag(QSerialPort::ClearToSendSignal);
}

bool QtComPort::DSR() const
{
    return modemLines().testFlag(QSerialPort::DataSetReadySignal);
}

bool QtComPort::RI() const
{
    return modemLines().testFlag(QSerialPort::RingIndicatorSignal);
}

bool QtComPort::DCD() const
{
    return modemLines().testFlag(QSerialPort::DataCarrierDetectSignal);
}

qint64 QtComPort::OutBuffUsed() const
{
    if (!m_port.isOpen())
        return 0;
    qint64 used = m_port.bytesToWrite();
#ifdef Q_OS_LINUX
    const int fd = int(m_port.handle());
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0)
        used += queued;
    unsigned int lsr = 0;
    // The shift register still holds a character until the transmitter reports empty;
    // drivers without TIOCSERGETLSR (USB adapters, ptys) only give the queue.
    if (::ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT))
        used += 1;
#endif
    return used;
}

bool QtComPort::PutBlock(const QByteArray& data)
{
    if (!m_port.isOpen()) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return false;
    }
    if (RS485Mode() && !m_kernelRs485) {
        m_rts = true;
        applyRts();
        m_drainedSince.invalidate();
        m_rs485Poll.start();
    }
    if (m_port.write(data) != data.size()) {
        m_error = m_port.errorString();
        return false;
    }
    // Hand the block to the driver now rather than at the next event-loop pass, so the
    // output counts reflect the line from this moment on.
    m_port.flush();
    return true;
}

void QtComPort::FlushOutBuffer()
{
    if (m_port.isOpen())
        m_port.clear(QSerialPort::Output); // our buffer and the driver's queue (TCOFLUSH)
}

void QtComPort::pollEmulatedRs485()
{
    if (!m_port.isOpen()) {
        m_rs485Poll.stop();
        return;
    }
    if (OutBuffUsed() > 0) {
        m_drainedSince.invalidate();
        return;
    }
    if (!m_drainedSince.isValid()) {
        m_drainedSince.start();
        return;
    }
    LineChars c;
    c.parity = parity() == Parity::pNone ? 'N' : 'E';
    c.dataBits = char('0' + DataBits());
    c.stopBits = char('0' + StopBits());
    const qint64 oneChar = charTicks(1'000'000'000, bitsPerChar(c), Baud());
    if (m_drainedSince.nsecsElapsed() >= oneChar) {
        m_rs485Poll.stop();
        m_rts = false;
        applyRts();
    }
}

qint64 QtComPort::GetBlock(char* data, qint64 maxLen)
{
    if (!m_port.isOpen()) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return -1;
    }
    const qint64 n = m_port.read(data, maxLen);
    if (n < 0)
        m_error = m_port.errorString();
    return n;
}

qint64 QtComPort::InBuffUsed() const
{
    return m_port.isOpen() ? m_port.bytesAvailable() : 0;
}

bool QtComPort::hungUp() const
{
    if (!QFileInfo::exists(devicePath()))
        return true;
#ifdef Q_OS_UNIX
    pollfd p{int(m_port.handle()), POLLIN | POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
#else
    return false;
#endif
}

void QtComPort::onError(QSerialPort::SerialPortError error)
{
    if (!m_port.isOpen())
        return;
    // QSerialPort words its errors from errno, which after a read that met the end of the
    // file still holds whatever failed last (the modem-line ioctl of a pseudo-terminal:
    // "Inappropriate ioctl for device"). Say what happened instead.
    const QString port = tr("COM%1 (%2)").arg(ComNumber()).arg(devicePath());
    switch (error) {
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
    case QSerialPort::ResourceError:
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::PermissionError:
        if (error == QSerialPort::ResourceError || error == QSerialPort::DeviceNotFoundError ||
            hungUp()) {
            lose(tr("%1: the device was disconnected or hung up.").arg(port));
        } else if (error == QSerialPort::WriteError) {
            lose(tr("%1: writing to the device failed (%2).").arg(port, m_port.errorString()));
        } else if (error == QSerialPort::PermissionError) {
            lose(
                tr("%1: access to the device was withdrawn (%2).").arg(port, m_port.errorString()));
        } else {
            lose(tr("%1: reading from the device failed (%2).").arg(port, m_port.errorString()));
        }
        break;
    default:
        m_port.clearError();
        break;
    }
}

void QtComPort::lose(const QString& reason)
{
    if (m_losing)
        return;
    m_losing = true;
    setLost(true);
    m_error = reason.isEmpty() ? tr("COM%1 was lost").arg(ComNumber()) : reason;
    // Closing at once stops the read notifier, which would otherwise fire without end on
    // a device that has gone away. The report goes out after QSerialPort has returned.
    close();
    QMetaObject::invokeMethod(
        this, [this, why = m_error] { Q_EMIT PortLost(why); }, Qt::QueuedConnection);
}

void QtComPort::pollModemLines()
{
    if (!m_port.isOpen())
        return;
    const QSerialPort::PinoutSignals lines = modemLines();
    if (lines != m_lastModem) {
        m_lastModem = lines;
        Q_EMIT ModemStatusChanged();
    }
}

} // namespace serial
