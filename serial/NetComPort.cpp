#include "serial/NetComPort.h"

#include "serial/PortMap.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace serial {

using telnet::Codec;

namespace {

// RFC 2217 asks the server to report every change of the four lines (and their deltas,
// which we do not use): 255 is the RFC's default, sent in case an earlier client narrowed it.
constexpr quint8 kModemStateMask = 0xFF;
constexpr quint8 kModemLines =
    telnet::ModemCts | telnet::ModemDsr | telnet::ModemRi | telnet::ModemDcd;
// SET-CONTROL values (RFC 2217): outbound flow control none, XON/XOFF, hardware; DTR on, off.
constexpr quint8 kNoFlowControl = 1;
constexpr quint8 kXonXoff = 2;
constexpr quint8 kHardwareFlow = 3;
constexpr quint8 kDtrOn = 8;
constexpr quint8 kDtrOff = 9;

// The four line settings every opening sends and waits to see confirmed.
constexpr quint32 kLineSettings = (1u << telnet::SetBaudRate) | (1u << telnet::SetDataSize) |
                                  (1u << telnet::SetParity) | (1u << telnet::SetStopSize);

telnet::ParityValue parityValue(Parity p)
{
    switch (p) {
    case Parity::pOdd:
        return telnet::ParityOdd;
    case Parity::pEven:
        return telnet::ParityEven;
    case Parity::pNone:
        break;
    }
    return telnet::ParityNone;
}

QString parityName(quint8 value)
{
    switch (value) {
    case telnet::ParityNone:
        return QStringLiteral("no parity");
    case telnet::ParityOdd:
        return QStringLiteral("odd parity");
    case telnet::ParityEven:
        return QStringLiteral("even parity");
    default:
        return QStringLiteral("parity %1").arg(value);
    }
}

quint32 bigEndian32(const QByteArray& value)
{
    quint32 v = 0;
    for (qsizetype i = 0; i < qMin<qsizetype>(value.size(), 4); ++i)
        v = (v << 8) | quint8(value[i]);
    return v;
}

} // namespace

NetComPort::NetComPort(const PortMap& map, QObject* parent) : ComPort(parent), m_map(map)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &NetComPort::onReadyRead);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &NetComPort::onSocketError);
    connect(&m_socket, &QTcpSocket::disconnected, this, &NetComPort::onDisconnected);
    connect(&m_socket, &QTcpSocket::connected, this, &NetComPort::wake);
    // The set-up is timed from the end of the name look-up: one round trip to the server.
    connect(&m_socket, &QTcpSocket::hostFound, this, [this] { m_setUp.start(); });
}

NetComPort::~NetComPort()
{
    // An opening waiting in its local event loop must learn that the object is gone.
    *m_alive = false;
    for (QEventLoop* loop : std::as_const(m_waits))
        loop->quit();
    // The socket's own destructor aborts the connection and would call back into members
    // that are already gone.
    QObject::disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

QString NetComPort::devicePath() const
{
    return m_map.devicePath(ComNumber());
}

QString NetComPort::portName() const
{
    return tr("COM%1 (%2)").arg(ComNumber()).arg(devicePath());
}

bool NetComPort::fail(const QString& text)
{
    m_error = text;
    m_socket.abort();
    return false;
}

bool NetComPort::cancelled()
{
    // The socket belongs to whatever closed or reopened the port meanwhile: leave it alone.
    if (!m_open)
        m_error = tr("Opening COM%1 was cancelled: the port was closed meanwhile").arg(ComNumber());
    return false;
}

void NetComPort::wake()
{
    if (!m_waits.isEmpty())
        m_waits.last()->quit();
}

bool NetComPort::open()
{
    close();
    m_error.clear();
    const QString url = devicePath();
    if (url.isEmpty())
        return fail(tr("No serial device is mapped to COM%1").arg(ComNumber()));
    QString why;
    const std::optional<NetAddress> address = parseNetAddress(url, &why);
    if (!address) {
        return fail(tr("\"%1\" is not a valid network port: %2. Write it as tcp://HOST:PORT or "
                       "rfc2217://HOST:PORT in the [Ports] section of the settings file.")
                        .arg(url, why));
    }
    if (Baud() <= 0 || Baud() > UINT32_MAX)
        return fail(tr("Invalid baud rate %1").arg(Baud()));
    m_address = *address;
    m_telnet = address->protocol == NetAddress::Protocol::Rfc2217;
    m_codec = Codec();
    m_in.clear();
    m_modem = 0;
    m_confirmed = 0;
    for (QByteArray& reply : m_settingReplies)
        reply.clear();
    m_socketError.reset();
    m_losing = false;

    // After a wait that ended with the object destroyed, these return false at once without
    // touching it.
    if (!connectToServer())
        return false;
    if (m_telnet ? !negotiate() : !awaitTurnAway())
        return false;
    // Bytes that came in before the line was set up belong to no exchange.
    m_in.clear();
    m_open = true;
    return true;
}

bool NetComPort::connectToServer()
{
    m_connecting = true;
    m_setUp.start();
    m_socket.connectToHost(m_address.host, m_address.port);
    const Wait wait = waitUntil(
        [this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kOpenTimeoutMs);
    if (wait == Wait::Destroyed)
        return false;
    m_connecting = false;
    if (wait == Wait::Done) {
        m_connectMs = m_setUp.elapsed();
        // Modbus frames are small and each one waits for its reply: no Nagle delay.
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return true;
    }
    if (wait == Wait::Cancelled)
        return cancelled();
    if (wait == Wait::TimedOut)
        return fail(describe(QAbstractSocket::SocketTimeoutError));
    return fail(describe(m_socketError.value_or(QAbstractSocket::UnknownSocketError)));
}

bool NetComPort::waitFailed(Wait wait, const QString& timedOut, const QString& closed)
{
    switch (wait) {
    case Wait::Done:
        return true;
    case Wait::Destroyed:
        return false;
    case Wait::Cancelled:
        return cancelled();
    case Wait::TimedOut:
        return fail(timedOut);
    case Wait::Failed:
        break;
    }
    if (m_socketError == QAbstractSocket::RemoteHostClosedError) {
        // Servers that turn a client away often say why first (ser2net: "Port already in
        // use"); the line cannot have sent anything yet, so any text is the server's.
        const QString said = QString::fromLatin1(m_in.left(200)).simplified();
        const bool printable =
            std::all_of(said.cbegin(), said.cend(), [](QChar c) { return c.isPrint(); });
        if (!said.isEmpty() && printable)
            return fail(closed + tr(" The server said: \"%1\"").arg(said));
        return fail(closed);
    }
    return fail(tr("The connection to %1 failed (%2). Check the network between this computer "
                   "and the server.")
                    .arg(m_address.hostAndPort(), m_socket.errorString()));
}

QString NetComPort::closedAtOnce() const
{
    return tr("The server at %1 closed the connection at once. Another client may hold the "
              "server's port (most servers take one client per port): close that client or wait "
              "for it to finish, then try again.")
        .arg(m_address.hostAndPort());
}

int NetComPort::turnAwayWaitMs() const
{
    return int(
        std::clamp<qint64>(kTurnAwayRoundTrips * m_connectMs, kTurnAwayMinMs, kTurnAwayMaxMs));
}

// A raw server has no negotiation that would show whether it took us: one that serves its
// port to another client (ser2net) says so in plain text and closes at once. Connected is not
// yet open: the port opens only once the server has kept the connection for a while, so that
// its words never reach the line's reader as a reply, and no request goes out meanwhile. The
// wait delays the opening, never a reply. The server cannot have answered before a round trip
// after the connection, which the connection's own set-up (after the name look-up) measures.
bool NetComPort::awaitTurnAway()
{
    const Wait wait = waitUntil([] { return false; }, turnAwayWaitMs());
    if (wait == Wait::Destroyed)
        return false;
    if (wait == Wait::TimedOut)
        return true;
    return waitFailed(wait, QString(), closedAtOnce());
}

bool NetComPort::negotiate()
{
    m_socket.write(m_codec.start());
    Wait wait = waitUntil([this] { return m_codec.comPortEnabled() || m_codec.comPortRefused(); },
                          kOpenTimeoutMs);
    if (wait == Wait::Destroyed)
        return false;
    const QString where = m_address.hostAndPort();
    const QString closed = closedAtOnce();
    if (!waitFailed(wait,
                    tr("The server at %1 did not agree to COM port control (RFC 2217) within "
                       "%2 s. Check that the server's port speaks telnet with RFC 2217 "
                       "(ser2net: telnet(rfc2217)), or use tcp://%1 for a raw port.")
                        .arg(where, QString::number(kOpenTimeoutMs / 1000)),
                    closed))
        return false;
    if (m_codec.comPortRefused()) {
        return fail(tr("The server at %1 refused COM port control (RFC 2217). Enable it on the "
                       "server's port (ser2net: telnet(rfc2217)), or use tcp://%1 for a raw "
                       "port.")
                        .arg(where));
    }

    const quint8 flow = HWFlow() ? kHardwareFlow : SWFlow() ? kXonXoff : kNoFlowControl;
    QByteArray settings = Codec::setBaudRate(quint32(Baud())) + Codec::setDataSize(DataBits()) +
                          Codec::setParity(parityValue(parity())) + Codec::setStopSize(StopBits()) +
                          Codec::setControl(flow) + Codec::setControl(DTR() ? kDtrOn : kDtrOff);
    if (!RS485Mode())
        settings += Codec::setControl(m_rts ? telnet::RtsOn : telnet::RtsOff);
    settings += Codec::setModemStateMask(kModemStateMask);
    m_socket.write(settings);
    m_socket.flush();
    wait = waitUntil([this] { return (m_confirmed & kLineSettings) == kLineSettings; },
                     kOpenTimeoutMs);
    if (wait == Wait::Destroyed)
        return false;
    if (!waitFailed(wait,
                    tr("The server at %1 did not confirm the line settings within %2 s. Check "
                       "that the server's port speaks RFC 2217.")
                        .arg(where, QString::number(kOpenTimeoutMs / 1000)),
                    closed))
        return false;
    return checkConfirmed();
}

// RFC 2217 servers answer each setting with the value they applied: a line that runs at
// some other rate or framing than the window shows would garble every exchange.
bool NetComPort::checkConfirmed()
{
    const QString where = m_address.hostAndPort();
    auto mismatch = [&](const QString& got, const QString& wanted) {
        return fail(tr("The server at %1 set its line to %2 instead of %3. Check that its "
                       "serial port supports the settings chosen.")
                        .arg(where, got, wanted));
    };
    const quint32 baud = bigEndian32(m_settingReplies[telnet::SetBaudRate]);
    if (baud != 0 && baud != quint32(Baud()))
        return mismatch(tr("%1 baud").arg(baud), tr("%1 baud").arg(Baud()));
    auto byteOf = [this](int command) {
        const QByteArray& v = m_settingReplies[command];
        return v.isEmpty() ? 0 : quint8(v[0]);
    };
    const quint8 dataBits = byteOf(telnet::SetDataSize);
    if (dataBits != 0 && dataBits != DataBits())
        return mismatch(tr("%1 data bits").arg(dataBits), tr("%1 data bits").arg(DataBits()));
    const quint8 par = byteOf(telnet::SetParity);
    if (par != 0 && par != parityValue(parity()))
        return mismatch(parityName(par), parityName(parityValue(parity())));
    const quint8 stop = byteOf(telnet::SetStopSize);
    if (stop != 0 && stop != StopBits())
        return mismatch(
            tr("%1 stop bits").arg(stop == 3 ? QStringLiteral("1.5") : QString::number(stop)),
            tr("%1 stop bits").arg(StopBits()));
    return true;
}

NetComPort::Wait NetComPort::waitUntil(const std::function<bool()>& done, int ms)
{
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    m_waits.append(&loop);
    Wait result = Wait::TimedOut;
    for (;;) {
        if (m_generation != generation) {
            result = Wait::Cancelled;
            break;
        }
        // The failure first: a server may agree to something and close in the same breath
        // (ser2net's telnet agrees before it finds its port taken), and nothing more can be
        // asked of it then.
        if (m_socketError) {
            result = Wait::Failed;
            break;
        }
        if (done()) {
            result = Wait::Done;
            break;
        }
        const qint64 left = ms - elapsed.elapsed();
        if (left <= 0)
            break;
        timer.start(int(left));
        // Drawing, timers and sockets go on; clicks and keys wait for the opening to end,
        // so that nobody changes the port while it is half open.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!*alive)
            return Wait::Destroyed;
    }
    m_waits.removeOne(&loop);
    return result;
}

void NetComPort::close()
{
    // An opening still waiting gives up: the port has been closed (or opened anew) under it.
    ++m_generation;
    for (QEventLoop* loop : std::as_const(m_waits))
        loop->quit();
    m_open = false;
    m_connecting = false;
    m_socket.abort();
    m_in.clear();
    m_modem = 0;
}

void NetComPort::setRTS(bool asserted)
{
    m_rts = asserted;
    // Under automatic RTS the server's hardware switches the direction: leave its RTS alone.
    if (m_open && m_telnet && !RS485Mode()) {
        m_socket.write(Codec::setControl(asserted ? telnet::RtsOn : telnet::RtsOff));
        m_socket.flush();
    }
}

qint64 NetComPort::OutBuffUsed() const
{
    return m_open ? m_socket.bytesToWrite() : 0;
}

bool NetComPort::PutBlock(const QByteArray& data)
{
    if (!m_open) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return false;
    }
    // Modbus CRCs often hold FFh, which telnet reads as a command unless doubled.
    const QByteArray wire = m_telnet ? Codec::escape(data) : data;
    if (m_socket.write(wire) != wire.size()) {
        m_error = m_socket.errorString();
        return false;
    }
    // To the system now rather than at the next event-loop pass: the send ends when the
    // socket has taken the frame.
    m_socket.flush();
    if (!m_open)
        return false; // lost while writing; m_error says why
    return true;
}

qint64 NetComPort::GetBlock(char* data, qint64 maxLen)
{
    if (!m_open) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return -1;
    }
    const qint64 n = qMin<qint64>(qMax<qint64>(maxLen, 0), m_in.size());
    std::memcpy(data, m_in.constData(), size_t(n));
    m_in.remove(0, n);
    return n;
}

void NetComPort::onReadyRead()
{
    const QByteArray bytes = m_socket.readAll();
    if (bytes.isEmpty())
        return;
    const qsizetype before = m_in.size();
    if (m_telnet) {
        const Codec::Decoded d = m_codec.decode(bytes);
        // What came before the server closed is still read; there is nobody to answer.
        if (!d.answer.isEmpty() && m_socket.state() == QAbstractSocket::ConnectedState) {
            m_socket.write(d.answer);
            m_socket.flush();
        }
        for (const telnet::ComPortReply& reply : d.comPort)
            applyReply(reply);
        m_in += d.data;
    } else {
        m_in += bytes;
    }
    wake();
    if (m_open && m_in.size() > before)
        Q_EMIT TriggerAvail(int(qMin<qsizetype>(m_in.size(), INT_MAX)));
}

void NetComPort::applyReply(const telnet::ComPortReply& reply)
{
    switch (reply.command) {
    case telnet::NotifyModemState: {
        if (reply.value.isEmpty())
            break;
        const quint8 lines = quint8(reply.value[0]) & kModemLines;
        if (lines != m_modem) {
            m_modem = lines;
            if (m_open)
                Q_EMIT ModemStatusChanged();
        }
        break;
    }
    case telnet::SetBaudRate:
    case telnet::SetDataSize:
    case telnet::SetParity:
    case telnet::SetStopSize:
    case telnet::SetControl:
        m_settingReplies[reply.command] = reply.value;
        m_confirmed |= 1u << reply.command;
        break;
    default:
        break; // line state, flow control and signature requests: nothing to show
    }
}

void NetComPort::onSocketError(QAbstractSocket::SocketError error)
{
    if (m_open) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            lose(tr("%1: the server closed the connection").arg(portName()));
        else
            lose(tr("%1: the connection failed (%2)").arg(portName(), m_socket.errorString()));
        return;
    }
    m_socketError = error;
    wake();
}

void NetComPort::onDisconnected()
{
    if (m_open)
        lose(tr("%1: the server closed the connection").arg(portName()));
    else if (!m_socketError && !m_connecting)
        m_socketError = QAbstractSocket::RemoteHostClosedError;
    wake();
}

void NetComPort::lose(const QString& reason)
{
    if (m_losing)
        return;
    m_losing = true;
    m_error = reason;
    // Closing drops the socket, so nothing is left to notify us again.
    close();
    QMetaObject::invokeMethod(
        this, [this, why = m_error] { Q_EMIT PortLost(why); }, Qt::QueuedConnection);
}

QString NetComPort::describe(QAbstractSocket::SocketError error) const
{
    const QString where = m_address.hostAndPort();
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return tr("%1 refused the connection: nothing accepts connections on port %2 there. "
                  "Check the port number, that the server's serial service is running, that no "
                  "firewall rejects the port, and whether another client holds the server's port.")
            .arg(where, QString::number(m_address.port));
    case QAbstractSocket::HostNotFoundError:
        return tr("The host \"%1\" is unknown. Check the server's name or address, and this "
                  "computer's name service (DNS).")
            .arg(m_address.host);
    case QAbstractSocket::NetworkError:
        return tr("%1 cannot be reached (%2). Check the server's address, this computer's "
                  "network connection and any firewall in between.")
            .arg(where, m_socket.errorString());
    case QAbstractSocket::SocketTimeoutError:
        return tr("%1 did not answer within %2 s. Check that the server is on and its address "
                  "and port are right, and that no firewall drops the connection.")
            .arg(where, QString::number(kOpenTimeoutMs / 1000));
    default:
        return tr("Connecting to %1 failed (%2). Check the server's address and port, and any "
                  "firewall in between.")
            .arg(where, m_socket.errorString());
    }
}

} // namespace serial
