#pragma once

#include <QObject>
#include <QString>

namespace serial {

enum class Parity { pNone, pOdd, pEven };

// The serial port as the window uses it: line settings that take effect at the next
// opening, one block write, block reads, output counts, RTS and the modem input lines.
// The real port (QtComPort), a port behind a network serial server (NetComPort) and the
// simulated line (SimComPort) implement it, so the turnaround and the window run unchanged
// against any of them.
class ComPort : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~ComPort() override = default;

    // Line settings; applied when the port opens.
    void setComNumber(int n) { m_comNumber = n; }
    int ComNumber() const { return m_comNumber; }
    void setBaud(qint64 baud) { m_baud = baud; }
    qint64 Baud() const { return m_baud; }
    void setParity(Parity p) { m_parity = p; }
    Parity parity() const { return m_parity; }
    void setDataBits(int bits) { m_dataBits = bits == 7 ? 7 : 8; }
    int DataBits() const { return m_dataBits; }
    void setStopBits(int bits) { m_stopBits = bits == 1 ? 1 : 2; }
    int StopBits() const { return m_stopBits; }
    void setDTR(bool on) { m_dtr = on; }
    bool DTR() const { return m_dtr; }
    void setHWFlow(bool on) { m_hwFlow = on; }
    bool HWFlow() const { return m_hwFlow; }
    void setSWFlow(bool on) { m_swFlow = on; }
    bool SWFlow() const { return m_swFlow; }
    void setInSize(int size) { m_inSize = size; }
    int InSize() const { return m_inSize; }
    void setOutSize(int size) { m_outSize = size; }
    int OutSize() const { return m_outSize; }

    // Turning the kernel's (or our emulated) automatic RTS on also drops RTS, as the
    // line must rest at the receive level between frames.
    virtual void setRS485Mode(bool on)
    {
        m_rs485 = on;
        if (on)
            setRTS(false);
    }
    bool RS485Mode() const { return m_rs485; }

    // RTS may be set while closed; it is applied at the next opening.
    virtual void setRTS(bool asserted) = 0;
    virtual bool RTS() const = 0;

    // Opens with the current settings; false with errorString() on failure.
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual QString errorString() const = 0;
    // Device behind ComNumber, for the operator's information.
    virtual QString devicePath() const = 0;

    // Bytes still waiting to leave: our buffer, the driver's queue and the character in
    // the transmitter. A closed port reports none.
    virtual qint64 OutBuffUsed() const = 0;
    qint64 OutBuffFree() const { return m_outSize - OutBuffUsed(); }

    // Queues the whole block; false with errorString() when the port refuses it.
    virtual bool PutBlock(const QByteArray& data) = 0;
    // Discards every byte still waiting to leave: ours and the driver's.
    virtual void FlushOutBuffer() = 0;
    // Reads up to maxLen waiting bytes; -1 with errorString() on failure.
    virtual qint64 GetBlock(char* data, qint64 maxLen) = 0;
    virtual qint64 InBuffUsed() const = 0;

    // True for a port behind a network serial server: the server drives the line and its
    // direction, so a send has nothing to turn around (see FrameSend).
    virtual bool isNetwork() const { return false; }

    // Modem input lines; a device without them reports them off.
    virtual bool CTS() const = 0;
    virtual bool DSR() const = 0;
    virtual bool RI() const = 0;
    virtual bool DCD() const = 0;

    // True from the moment the port closed itself on a lost device until it opens again:
    // the PortLost report may still be on its way.
    bool wasLost() const { return m_lost; }

Q_SIGNALS:
    // Received bytes are waiting; count is how many.
    void TriggerAvail(int count);
    // One of CTS, DSR, RI, DCD changed while open.
    void ModemStatusChanged();
    // The device went away or failed while open; the port is already closed.
    void PortLost(const QString& reason);
    // The port counted breaks or framing errors on the characters it received, these many
    // since the last report. Only ports whose driver keeps such counts report them.
    void LineErrors(qint64 breaks, qint64 framing);

protected:
    void setLost(bool lost) { m_lost = lost; }

private:
    bool m_lost = false;
    int m_comNumber = 0;
    qint64 m_baud = 9600;
    Parity m_parity = Parity::pNone;
    int m_dataBits = 8;
    int m_stopBits = 1;
    bool m_dtr = false;
    bool m_hwFlow = false;
    bool m_swFlow = false;
    bool m_rs485 = false;
    int m_inSize = 4096;
    int m_outSize = 4096;
};

} // namespace serial
