/*
 * Drives a serial device through QSerialPort and PortControl and turns what happens on it into
 * ComPort signals. open() looks up the path, applies the settings, tries the driver's RS-485 mode
 * and starts a timer that polls modem lines and error counts. Received bytes are announced with
 * TriggerAvail and fetched with GetBlock(). PutBlock() writes at once and, where RS-485 has to be
 * emulated, raises RTS and leaves a second timer to drop it. Device errors pass through onError()
 * to lose(), which closes the port and reports PortLost afterwards.
 */
#include "serial/QtComPort.h"

#include "serial/LineTiming.h"
#include "serial/PortMap.h"

#include <QMetaObject>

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

// m_control is built on m_port, so m_port has to stay declared before it. The timers only get
// their intervals here; open() and PutBlock() start them.
QtComPort::QtComPort(const PortMap& map, QObject* parent)
    : ComPort(parent), m_map(map), m_control(m_port)
{
    connect(&m_port, &QSerialPort::readyRead, this, [this] {
        // A break or framing error is told before the bytes that came with it are judged.
        pollLineErrors();
        Q_EMIT TriggerAvail(int(qMin<qint64>(m_port.bytesAvailable(), INT_MAX)));
    });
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
    // Baud() can hold more than the qint32 that QSerialPort takes, so the range is checked before
    // the cast below.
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

    m_control.opened();
    m_control.setDtr(DTR());
    // This comes before applyRts(), which leaves RTS alone once the driver has accepted RS-485
    // mode. If the driver refuses, the flag stays false and PutBlock() switches RTS itself.
    m_kernelRs485 = RS485Mode() && m_control.setDriverRs485(true);
    applyRts();
    m_lastModem = modemLines();
    // Counted from here: what the driver counted before the opening is not this line's.
    m_lineErrors = m_control.lineErrorCounts();
    m_modemPoll.start();
    return true;
}

void QtComPort::close()
{
    m_modemPoll.stop();
    m_rs485Poll.stop();
    if (m_port.isOpen()) {
        // The driver's mode has to be switched back while the device is still open.
        if (m_kernelRs485)
            m_control.setDriverRs485(false);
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
    if (on && !m_kernelRs485)
        m_kernelRs485 = m_control.setDriverRs485(true);
    else if (!on && m_kernelRs485)
        m_kernelRs485 = m_control.setDriverRs485(false);
    if (!on)
        m_rs485Poll.stop();
    // Puts the kept m_rts on the line again when the kernel no longer drives it.
    applyRts();
}

void QtComPort::setRTS(bool asserted)
{
    // Kept even while the port is closed or the kernel drives RTS, so that a later applyRts() can
    // use it.
    m_rts = asserted;
    applyRts();
}

void QtComPort::applyRts()
{
    if (!m_port.isOpen() || m_kernelRs485)
        return;
    m_control.setRts(m_rts);
}

QSerialPort::PinoutSignals QtComPort::modemLines() const
{
    if (!m_port.isOpen())
        return {};
    return m_control.modemLines();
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
    return m_control.outputUsed();
}

bool QtComPort::PutBlock(const QByteArray& data)
{
    if (!m_port.isOpen()) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return false;
    }
    // Emulated RS-485 raises RTS before the first byte goes out. Invalidating m_drainedSince drops
    // a wait begun after an earlier block, so RTS is not released in the middle of this one.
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

// Runs every millisecond after a block. While output is pending it keeps the wait reset; the first
// look that finds none starts the clock, and a later look drops RTS once a full character time has
// passed. With 10 bits at 9600 baud that is about 1.04 ms.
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
    return m_control.hungUp(devicePath());
}

void QtComPort::onError(QSerialPort::SerialPortError error)
{
    // A failed open() gives its own message, so errors on a closed port are not handled here.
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
        // A hang-up may arrive as a read, write or permission error, so hungUp() is asked before
        // those get their own wording.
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
    // Other errors do not end the connection; they are cleared and the port stays open.
    default:
        m_port.clearError();
        break;
    }
}

void QtComPort::lose(const QString& reason)
{
    // Closing may raise further errors; the first reason stands until open() succeeds again.
    if (m_losing)
        return;
    m_losing = true;
    setLost(true);
    m_error = reason.isEmpty() ? tr("COM%1 was lost").arg(ComNumber()) : reason;
    // Closing at once stops the read notifier, which would otherwise fire without end on
    // a device that has gone away. The report goes out after QSerialPort has returned.
    close();
    // The text is copied into the call because a new open() may clear m_error before it is
    // delivered.
    QMetaObject::invokeMethod(
        this, [this, why = m_error] { Q_EMIT PortLost(why); }, Qt::QueuedConnection);
}

// Looked at as bytes arrive, and with the modem lines every 100 ms (a break may bring no byte).
void QtComPort::pollLineErrors()
{
    if (!m_lineErrors)
        return;
    const std::optional<LineErrorCounts> now = m_control.lineErrorCounts();
    if (!now)
        return;
    const qint64 breaks = now->breaks - m_lineErrors->breaks;
    const qint64 framing = now->framing - m_lineErrors->framing;
    // Stored before the signal, so a slot that polls again does not report the same errors twice.
    // Counts going from 3 to 5 breaks with framing unchanged give LineErrors(2, 0).
    m_lineErrors = now;
    if (breaks > 0 || framing > 0)
        Q_EMIT LineErrors(qMax<qint64>(0, breaks), qMax<qint64>(0, framing));
}

void QtComPort::pollModemLines()
{
    if (!m_port.isOpen())
        return;
    pollLineErrors();
    const QSerialPort::PinoutSignals lines = modemLines();
    if (lines != m_lastModem) {
        m_lastModem = lines;
        Q_EMIT ModemStatusChanged();
    }
}

} // namespace serial
