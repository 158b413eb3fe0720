#pragma once

#include "serial/ComPort.h"
#include "serial/PortControl.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QTimer>

namespace serial {

class PortMap;

// The real port: QSerialPort for opening, reading and writing, plus the system calls that
// QSerialPort does not offer (driver output queue, transmitter-empty flag, kernel RS-485
// mode), through PortControl. On devices without modem lines (pseudo-terminals) the lines
// read as off and RTS changes are kept but not applied, without raising an error.
class QtComPort final : public ComPort
{
    Q_OBJECT

public:
    explicit QtComPort(const PortMap& map, QObject* parent = nullptr);
    ~QtComPort() override;

    // Takes effect at once on an open port too: the kernel's RS-485 mode is switched on or
    // off on the device, so that a listener can hold RTS at its receive level.
    void setRS485Mode(bool on) override;
    void setRTS(bool asserted) override;
    bool RTS() const override { return m_rts; }

    bool open() override;
    void close() override;
    bool isOpen() const override { return m_port.isOpen(); }
    QString errorString() const override { return m_error; }
    QString devicePath() const override;

    qint64 OutBuffUsed() const override;
    bool PutBlock(const QByteArray& data) override;
    void FlushOutBuffer() override;
    qint64 GetBlock(char* data, qint64 maxLen) override;
    qint64 InBuffUsed() const override;

    bool CTS() const override;
    bool DSR() const override;
    bool RI() const override;
    bool DCD() const override;

    // True when the kernel switches RTS itself; false when we emulate it.
    bool kernelRs485() const { return m_kernelRs485; }

private:
    QSerialPort::PinoutSignals modemLines() const;
    void applyRts();
    void onError(QSerialPort::SerialPortError error);
    // The device has gone or its far end has hung up (a pseudo-terminal's master closed).
    bool hungUp() const;
    void lose(const QString& reason);
    void pollModemLines();
    void pollLineErrors();
    void pollEmulatedRs485();

    const PortMap& m_map;
    QSerialPort m_port;
    PortControl m_control;
    QString m_error;
    bool m_rts = false;
    bool m_kernelRs485 = false;
    bool m_losing = false;
    QSerialPort::PinoutSignals m_lastModem;
    // The driver's counts at the last look; none where it keeps none.
    std::optional<LineErrorCounts> m_lineErrors;
    QTimer m_modemPoll;
    // Emulated automatic RTS: asserted for a block, released one character time
    // after the line has drained.
    QTimer m_rs485Poll;
    QElapsedTimer m_drainedSince;
};

} // namespace serial
