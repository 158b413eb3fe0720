#include "TcpLine.h"

#include "PollWithStops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace printersim {

namespace {

using namespace std::chrono_literals;

class TcpLine final : public Line
{
public:
    ~TcpLine() override
    {
        dropClient();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    QString name() const override { return m_name; }

    bool listen(const QString& address, QString* error)
    {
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
                getaddrinfo(host.toLocal8Bit().constData(), service.constData(), &hints, &found);
            r != 0) {
            *error = QStringLiteral("%1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(r)));
            return false;
        }
        for (addrinfo* a = found; a && m_listener < 0; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                    a->ai_protocol);
            if (fd < 0)
                continue;
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0)
                m_listener = fd;
            else
                ::close(fd);
        }
        freeaddrinfo(found);
        if (m_listener < 0) {
            const int err = errno;
            *error = QStringLiteral("listening on %1: %2")
                         .arg(address, QString::fromLocal8Bit(std::strerror(err)));
            return false;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length);
        char numeric[NI_MAXHOST] = {};
        char service2[NI_MAXSERV] = {};
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, numeric, sizeof numeric,
                      service2, sizeof service2, NI_NUMERICHOST | NI_NUMERICSERV);
        const QString shownHost = QString::fromLatin1(numeric).contains(QLatin1Char(':'))
                                      ? QStringLiteral("[%1]").arg(QLatin1String(numeric))
                                      : QString::fromLatin1(numeric);
        m_name = QStringLiteral("tcp://%1:%2").arg(shownHost, QLatin1String(service2));
        return true;
    }

    Wait wait(std::optional<Clock::duration> timeout, bool wantWrite, Events& events) override
    {
        pollfd p[2] = {{m_listener, POLLIN, 0}, {m_client, short(POLLIN), 0}};
        if (wantWrite)
            p[1].events |= POLLOUT;
        if (pollWithStops(p, m_client >= 0 ? 2 : 1, timeout) < 0) {
            if (errno == EINTR)
                return Wait::Interrupted;
            std::perror("printer-sim: poll");
            return Wait::Failed;
        }
        if (p[0].revents & POLLIN)
            accept();
        // A client that took over from one that had gone is a new client: the simulator drops
        // what it still had for the old one.
        events.hungUp = m_client < 0 || std::exchange(m_replaced, false);
        if (m_client >= 0 && p[1].fd == m_client) {
            events.readable = p[1].revents & (POLLIN | POLLHUP | POLLERR);
            events.writable = p[1].revents & POLLOUT;
        }
        return Wait::Ready;
    }

    // Waits on the listening socket, so that a new client ends it early.
    void nap(Clock::duration d) override
    {
        pollfd p{m_listener, POLLIN, 0};
        if (pollWithStops(&p, 1, d) == 1)
            accept();
    }

    qint64 read(char* data, qint64 maxSize) override
    {
        if (m_client < 0)
            return -1;
        const ssize_t n = ::recv(m_client, data, size_t(maxSize), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            dropClient(); // the client has gone: the next wait reports it
        return n;
    }

    qint64 write(const char* data, qint64 size) override
    {
        if (m_client < 0)
            return -1;
        const ssize_t n = ::send(m_client, data, size_t(size), MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        dropClient();
        return -1;
    }

    std::optional<int> rate() const override { return std::nullopt; }

    // What was sent is on its way; ending our side first and reading on until the client
    // ends its own (or 2 s) keeps a close from resetting the connection over unread input.
    void waitUntilRead() override
    {
        if (m_client < 0)
            return;
        ::shutdown(m_client, SHUT_WR);
        const auto end = Clock::now() + 2s;
        char sink[4096];
        while (m_client >= 0 && Clock::now() < end) {
            pollfd p{m_client, POLLIN, 0};
            if (pollWithStops(&p, 1, end - Clock::now()) <= 0)
                break;
            read(sink, sizeof sink); // drops the client at its end
        }
    }

private:
    void accept()
    {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // The client may have closed its end just before the next one came: both show in the
        // same wait.
        if (m_client >= 0 && clientHasClosed()) {
            dropClient();
            m_replaced = true;
        }
        if (m_client >= 0) {
            ::close(fd); // one client at a time
            return;
        }
        // Each reply (and each piece of a split one) leaves at once.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_client = fd;
    }

    bool clientHasClosed() const
    {
        char c = 0;
        const ssize_t n = ::recv(m_client, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }

    void dropClient()
    {
        if (m_client >= 0)
            ::close(m_client);
        m_client = -1;
    }

    int m_listener = -1;
    int m_client = -1;
    bool m_replaced = false;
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
