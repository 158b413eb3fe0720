#pragma once

#include "serial/ComPort.h"

namespace serial {

class NetComPort;
class PortMap;
class QtComPort;

// The port the tool uses: at each opening it looks at what ComNumber maps to and works
// through a serial device (QtComPort) or, for a tcp:// or rfc2217:// URL, through a network
// serial server (NetComPort). Settings, RTS and the signals pass through unchanged.
class RoutingComPort final : public ComPort
{
    Q_OBJECT

public:
    explicit RoutingComPort(const PortMap& map, QObject* parent = nullptr);
    ~RoutingComPort() override;

    void setRS485Mode(bool on) override;
    void setRTS(bool asserted) override;
    bool RTS() const override { return m_rts; }

    bool open() override;
    void close() override;
    bool isOpen() const override;
    QString errorString() const override;
    QString devicePath() const override;
    // The open port's; while closed, true as soon as ComNumber names a URL.
    bool isNetwork() const override;

    qint64 OutBuffUsed() const override;
    bool PutBlock(const QByteArray& data) override;
    void FlushOutBuffer() override;
    qint64 GetBlock(char* data, qint64 maxLen) override;
    qint64 InBuffUsed() const override;

    bool CTS() const override;
    bool DSR() const override;
    bool RI() const override;
    bool DCD() const override;

private:
    // The port that does the work now: the one that opened last, else the one that fits
    // the current mapping.
    ComPort& active() const;
    void route(ComPort* port);

    const PortMap& m_map;
    QtComPort* m_serial;
    NetComPort* m_net;
    ComPort* m_opened = nullptr;
    bool m_rts = false;
    QString m_error;
};

// The port for the window and the other users of the port map.
ComPort* makeComPort(const PortMap& map, QObject* parent = nullptr);

} // namespace serial
