#include "PtyLine.h"

#include "LineRate.h"
#include "PollWithStops.h"
#include "Pty.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace printersim {

namespace {

class PtyLine final : public Line
{
public:
    QString name() const override { return m_pty.slavePath(); }

    bool open(const Options& options, QString* error)
    {
        if (!m_pty.open(error))
            return false;
        // The printers' own rate: a program that never sets one talks at it, and one that sets
        // another is not answered.
        if (!setLineRate(m_pty.fd(), options.baud))
            std::fprintf(stderr, "printer-sim: cannot set %d baud on the pseudo-terminal\n",
                         options.baud);
        return options.link.isEmpty() || m_link.create(options.link, m_pty.slavePath(), error);
    }

    Wait wait(std::optional<Clock::duration> timeout, bool wantWrite, Events& events) override
    {
        pollfd p{m_pty.fd(), short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
        if (pollWithStops(&p, 1, timeout) < 0) {
            if (errno == EINTR)
                return Wait::Interrupted;
            std::perror("printer-sim: poll");
            return Wait::Failed;
        }
        events.readable = p.revents & POLLIN;
        events.writable = p.revents & POLLOUT;
        // With no client the master reports POLLHUP at once on every poll.
        events.hungUp = p.revents & POLLHUP;
        return Wait::Ready;
    }

    void nap(Clock::duration d) override { pollWithStops(nullptr, 0, d); }

    // EAGAIN: drained; EIO: the client has closed, which the wait reports.
    qint64 read(char* data, qint64 maxSize) override
    {
        return ::read(m_pty.fd(), data, size_t(maxSize));
    }

    qint64 write(const char* data, qint64 size) override
    {
        const ssize_t n = ::write(m_pty.fd(), data, size_t(size));
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? 0 : -1; // EIO: nobody is listening
        return n;
    }

    std::optional<int> rate() const override { return lineRate(m_pty.fd()); }

    // Bytes the other end has not read yet would go with the pseudo-terminal. Its input queue
    // is seen through a descriptor of our own on its side; where the program there holds the
    // device for itself (TIOCEXCL), a short grace has to do. The kernel moves written bytes to
    // that queue a moment later, so the queue must stay empty for a while.
    void waitUntilRead() override
    {
        const timespec tick{0, 10'000'000};
        const int fd =
            ::open(m_pty.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            const timespec grace{0, 200'000'000};
            nanosleep(&grace, nullptr);
            return;
        }
        int emptyTicks = 0;
        for (int i = 0; i < 200 && emptyTicks < 10; ++i) { // empty for 100 ms, 2 s at most
            nanosleep(&tick, nullptr);
            int queued = 0;
            if (ioctl(fd, FIONREAD, &queued) != 0)
                break;
            emptyTicks = queued == 0 ? emptyTicks + 1 : 0;
        }
        ::close(fd);
    }

private:
    Pty m_pty;
    Link m_link;
};

} // namespace

std::unique_ptr<Line> openPtyLine(const Options& options, QString* error)
{
    auto line = std::make_unique<PtyLine>();
    if (!line->open(options, error))
        return nullptr;
    return line;
}

} // namespace printersim
