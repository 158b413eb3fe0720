#pragma once

#include "serial/ComPort.h"
#include "serial/NetAddress.h"
#include "serial/TelnetCodec.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>

class QEventLoop;

namespace serial {

class PortMap;

// A port behind a network serial server, named in the port map by a URL:
//   tcp://HOST:PORT      the socket carries the line's bytes unchanged; the line settings
//                        are the server's own, ours only time the exchanges;
//   rfc2217://HOST:PORT  telnet with the COM port option: every opening sets the server's
//                        rate, data bits, parity, stop bits, flow control and DTR, RTS
//                        where we drive it, and the server reports CTS, DSR, RI and DCD.
// Opening waits for the connection (3 s at most) in a local event loop, so the window goes
// on drawing and timers keep running; user input waits until the opening has ended. There
// is no turnaround to drive: the server switches the RS-485 direction, and a block has gone
// once the socket has taken it.
class NetComPort final : public ComPort
{
    Q_OBJECT

public:
    // Each wait of an opening (connecting, the telnet negotiation, the server's answer to
    // the line settings) lasts this long at most.
    static constexpr int kOpenTimeoutMs = 3000;
    // A raw port opens once the server has kept the connection this long: four times the
    // connection's set-up, 200 ms at least, 1 s at most. A server that turns clients away
    // closes within a round trip.
    static constexpr int kTurnAwayMinMs = 200;
    static constexpr int kTurnAwayMaxMs = 1000;
    static constexpr int kTurnAwayRoundTrips = 4;

    explicit NetComPort(const PortMap& map, QObject* parent = nullptr);
    ~NetComPort() override;

    bool isNetwork() const override { return true; }

    void setRTS(bool asserted) override;
    bool RTS() const override { return m_rts; }

    bool open() override;
    void close() override;
    bool isOpen() const override { return m_open; }
    QString errorString() const override { return m_error; }
    QString devicePath() const override;

    // Bytes the socket has not handed to the system yet.
    qint64 OutBuffUsed() const override;
    bool PutBlock(const QByteArray& data) override;
    // What the socket has accepted cannot be taken back; PutBlock hands every block to the
    // system at once, so there is normally nothing left to discard.
    void FlushOutBuffer() override {}
    qint64 GetBlock(char* data, qint64 maxLen) override;
    qint64 InBuffUsed() const override { return m_in.size(); }

    // From the server's notifications (RFC 2217); off on a raw port.
    bool CTS() const override { return m_modem & telnet::ModemCts; }
    bool DSR() const override { return m_modem & telnet::ModemDsr; }
    bool RI() const override { return m_modem & telnet::ModemRi; }
    bool DCD() const override { return m_modem & telnet::ModemDcd; }

private:
    enum class Wait { Done, TimedOut, Failed, Cancelled, Destroyed };

    bool fail(const QString& text);
    bool connectToServer();
    bool negotiate();
    bool awaitTurnAway();
    int turnAwayWaitMs() const;
    QString closedAtOnce() const;
    // Runs a local event loop until done() holds, the socket fails or closes, close() is
    // called, or ms have passed.
    Wait waitUntil(const std::function<bool()>& done, int ms);
    void onReadyRead();
    void onSocketError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void applyReply(const telnet::ComPortReply& reply);
    void lose(const QString& reason);
    QString portName() const;
    QString describe(QAbstractSocket::SocketError error) const;
    bool waitFailed(Wait wait, const QString& timedOut, const QString& closed);
    bool checkConfirmed();
    bool cancelled();
    void wake();

    const PortMap& m_map;
    QTcpSocket m_socket;
    NetAddress m_address;
    telnet::Codec m_codec;
    bool m_telnet = false;
    bool m_open = false;
    bool m_connecting = false;
    bool m_losing = false;
    bool m_rts = false;
    quint8 m_modem = 0;
    QElapsedTimer m_setUp;
    qint64 m_connectMs = 0; // how long the last connection took to set up
    QByteArray m_in;
    QString m_error;
    // Settings the server has confirmed during this opening, one bit per COM port command.
    quint32 m_confirmed = 0;
    // A close() while an opening waits ends the wait; the destructor does the same and
    // tells the waiting opening not to touch the object any more.
    QList<QEventLoop*> m_waits;
    quint64 m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<QAbstractSocket::SocketError> m_socketError;
    QByteArray m_settingReplies[telnet::SetControl + 1];
};

} // namespace serial
