#include "TcpLine.h"

#include "StopEvent.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <mmsystem.h>

namespace printersim {

namespace {

using namespace std::chrono_literals;

QString socketError(int code)
{
    return qt_error_string(code);
}

DWORD milliseconds(std::optional<Clock::duration> d)
{
    if (!d)
        return INFINITE;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*d, Clock::duration{}));
    return DWORD(std::min<qint64>(ms.count(), INFINITE - 1));
}

// Sockets signal an event each (WSAEventSelect), so that one wait covers them and the stop
// request. Their events are edge-triggered: reading re-arms FD_READ, and FD_WRITE comes only
// after a send that found no room.
class TcpLine final : public Line
{
public:
    ~TcpLine() override
    {
        dropClient();
        if (m_listener != INVALID_SOCKET)
            ::closesocket(m_listener);
        if (m_listenerEvent)
            ::WSACloseEvent(m_listenerEvent);
        if (m_clientEvent)
            ::WSACloseEvent(m_clientEvent);
        if (m_started) {
            ::timeEndPeriod(1);
            ::WSACleanup();
        }
    }

    QString name() const override { return m_name; }

    bool listen(const QString& address, QString* error)
    {
        WSADATA data{};
        if (const int r = ::WSAStartup(MAKEWORD(2, 2), &data); r != 0) {
            *error = QStringLiteral("WSAStartup: %1").arg(socketError(r));
            return false;
        }
        m_started = true;
        // The frame gap at 9600 baud is 4 ms: the waits need the 1 ms timer, not the 15.6 ms
        // default.
        ::timeBeginPeriod(1);
        m_listenerEvent = ::WSACreateEvent();
        m_clientEvent = ::WSACreateEvent();

        QString host;
        quint16 port = 0;
        if (!splitTcpAddress(address, &host, &port)) {
            *error = QStringLiteral("--tcp wants [HOST:]PORT, not %1").arg(address);
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const QByteArray service = QByteArray::number(port);
        if (const int r =
                ::getaddrinfo(host.toLocal8Bit().constData(), service.constData(), &hints, &found);
            r != 0) {
            *error = QStringLiteral("%1: %2").arg(host, socketError(r));
            return false;
        }
        int lastError = 0;
        for (addrinfo* a = found; a && m_listener == INVALID_SOCKET; a = a->ai_next) {
            const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (s == INVALID_SOCKET) {
                lastError = ::WSAGetLastError();
                continue;
            }
            // Not SO_REUSEADDR: on Windows it lets a second program take a port in use.
            if (::bind(s, a->ai_addr, int(a->ai_addrlen)) == 0 && ::listen(s, 4) == 0) {
                m_listener = s;
            } else {
                lastError = ::WSAGetLastError();
                ::closesocket(s);
            }
        }
        ::freeaddrinfo(found);
        if (m_listener == INVALID_SOCKET) {
            *error = QStringLiteral("listening on %1: %2").arg(address, socketError(lastError));
            return false;
        }
        ::WSAEventSelect(m_listener, m_listenerEvent, FD_ACCEPT);

        sockaddr_storage bound{};
        int length = sizeof bound;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length);
        char numeric[NI_MAXHOST] = {};
        char boundPort[NI_MAXSERV] = {};
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, numeric, sizeof numeric,
                      boundPort, sizeof boundPort, NI_NUMERICHOST | NI_NUMERICSERV);
        const QString shownHost = QString::fromLatin1(numeric).contains(QLatin1Char(':'))
                                      ? QStringLiteral("[%1]").arg(QLatin1String(numeric))
                                      : QString::fromLatin1(numeric);
        m_name = QStringLiteral("tcp://%1:%2").arg(shownHost, QLatin1String(boundPort));
        return true;
    }

    Wait wait(std::optional<Clock::duration> timeout, bool wantWrite, Events& events) override
    {
        // FD_WRITE comes only after a send that found no room: a partial send without one
        // is looked at again shortly.
        if (wantWrite && (!timeout || *timeout > 10ms))
            timeout = 10ms;
        const HANDLE handles[] = {stopEvent(), m_listenerEvent, m_clientEvent};
        const DWORD count = m_client != INVALID_SOCKET ? 3 : 2;
        const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, milliseconds(timeout));
        if (r == WAIT_FAILED) {
            std::fprintf(stderr, "printer-sim: wait: %s\n",
                         qPrintable(socketError(int(::GetLastError()))));
            return Wait::Failed;
        }
        if (r == WAIT_OBJECT_0)
            return Wait::Interrupted;
        acceptPending();
        // A client that took over from one that had gone is a new client: the simulator drops
        // what it still had for the old one.
        events.hungUp = m_client == INVALID_SOCKET || std::exchange(m_replaced, false);
        if (m_client != INVALID_SOCKET) {
            WSANETWORKEVENTS happened{};
            if (::WSAEnumNetworkEvents(m_client, m_clientEvent, &happened) == 0) {
                m_readable |= bool(happened.lNetworkEvents & (FD_READ | FD_CLOSE));
                m_writable |= bool(happened.lNetworkEvents & FD_WRITE);
            }
            events.readable = m_readable;
            events.writable = m_writable;
        }
        return Wait::Ready;
    }

    void nap(Clock::duration d) override
    {
        const HANDLE handles[] = {stopEvent(), m_listenerEvent};
        if (::WaitForMultipleObjects(2, handles, FALSE, milliseconds(d)) == WAIT_OBJECT_0 + 1)
            acceptPending();
    }

    qint64 read(char* data, qint64 maxSize) override
    {
        if (m_client == INVALID_SOCKET)
            return -1;
        const int n = ::recv(m_client, data, int(std::min<qint64>(maxSize, INT_MAX)), 0);
        if (n > 0)
            return n;
        m_readable = false;
        if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK)
            dropClient(); // the client has gone: the next wait reports it
        return n;
    }

    qint64 write(const char* data, qint64 size) override
    {
        if (m_client == INVALID_SOCKET)
            return -1;
        const int n = ::send(m_client, data, int(std::min<qint64>(size, INT_MAX)), 0);
        if (n >= 0)
            return n;
        if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            m_writable = false;
            return 0;
        }
        dropClient();
        return -1;
    }

    std::optional<int> rate() const override { return std::nullopt; }

    // What was sent is on its way; ending our side first and reading on until the client
    // ends its own (or 2 s) keeps a close from resetting the connection over unread input.
    void waitUntilRead() override
    {
        if (m_client == INVALID_SOCKET)
            return;
        ::shutdown(m_client, SD_SEND);
        const auto end = Clock::now() + 2s;
        char sink[4096];
        while (m_client != INVALID_SOCKET && Clock::now() < end) {
            const HANDLE handles[] = {stopEvent(), m_clientEvent};
            if (::WaitForMultipleObjects(2, handles, FALSE, milliseconds(end - Clock::now())) !=
                WAIT_OBJECT_0 + 1)
                break;
            WSANETWORKEVENTS happened{};
            ::WSAEnumNetworkEvents(m_client, m_clientEvent, &happened);
            while (m_client != INVALID_SOCKET && read(sink, sizeof sink) > 0) {
            }
        }
    }

private:
    void acceptPending()
    {
        WSANETWORKEVENTS happened{};
        if (::WSAEnumNetworkEvents(m_listener, m_listenerEvent, &happened) != 0 ||
            !(happened.lNetworkEvents & FD_ACCEPT))
            return;
        for (;;) {
            const SOCKET s = ::accept(m_listener, nullptr, nullptr);
            if (s == INVALID_SOCKET)
                return;
            // The client may have closed its end just before the next one came.
            if (m_client != INVALID_SOCKET && clientHasClosed()) {
                dropClient();
                m_replaced = true;
            }
            if (m_client != INVALID_SOCKET) {
                ::closesocket(s); // one client at a time
                continue;
            }
            // Each reply (and each piece of a split one) leaves at once.
            const BOOL on = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                         sizeof on);
            // Also makes the socket non-blocking.
            ::WSAEventSelect(s, m_clientEvent, FD_READ | FD_WRITE | FD_CLOSE);
            m_client = s;
            m_readable = false;
            m_writable = true;
        }
    }

    bool clientHasClosed() const
    {
        char c = 0;
        const int n = ::recv(m_client, &c, 1, MSG_PEEK);
        return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
    }

    void dropClient()
    {
        if (m_client != INVALID_SOCKET) {
            ::WSAEventSelect(m_client, m_clientEvent, 0);
            ::closesocket(m_client);
            ::WSAResetEvent(m_clientEvent);
        }
        m_client = INVALID_SOCKET;
        m_readable = false;
    }

    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_client = INVALID_SOCKET;
    WSAEVENT m_listenerEvent = nullptr;
    WSAEVENT m_clientEvent = nullptr;
    bool m_started = false;
    bool m_replaced = false;
    bool m_readable = false;
    bool m_writable = false;
    QString m_name;
};

} // namespace

std::unique_ptr<Line> openTcpLine(const QString& address, QString* error)
{
    auto line = std::make_unique<TcpLine>();
    if (!line->listen(address, error))
        return nullptr;
    return line;
}

} // namespace printersim
