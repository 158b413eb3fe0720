#include "Simulator.h"

#include "Crc16.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace printersim {

namespace {

using namespace std::chrono_literals;

// Stream bytes go out in small batches rather than one write per byte.
constexpr auto StreamTick = 10ms;
// With no client the master reports POLLHUP at once on every poll; this keeps that from
// spinning while still noticing a new client quickly.
constexpr auto HangupNap = 20ms;

QByteArray hex(const QByteArray& bytes)
{
    return bytes.toHex(' ').toUpper();
}

void note(const char* format, const QByteArray& bytes)
{
    std::fprintf(stderr, format, hex(bytes).constData());
    std::fflush(stderr);
}

timespec toTimespec(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, {})).count();
    return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

} // namespace

Simulator::Simulator(const Options& options, int fd)
    : m_options(options), m_fd(fd), m_framer(options.baud), m_lastStream(Clock::now())
{
    const auto printer = [&options](const char* name, quint8 address, quint8 status) {
        return Printer(PrinterConfig{QString::fromLatin1(name), address, status, options.busy,
                                     options.bufferBytes, options.printRate});
    };
    m_printers.push_back(printer("Printer A", options.slaveA, options.statusA));
    m_printers.push_back(printer("Printer B", options.slaveB, options.statusB));
}

int Simulator::run(const volatile std::sig_atomic_t& stop, const sigset_t& waitMask)
{
    while (!stop) {
        Clock::time_point now = Clock::now();
        while (const auto frame = m_framer.take(now))
            handleFrame(*frame, now);
        writeDue(now);
        if (m_options.quitAfter > 0 && m_handled >= m_options.quitAfter && m_output.empty())
            return 0;
        stream(now);

        const bool writable = !m_output.empty() && m_output.front().due <= now;
        pollfd p{m_fd, short(POLLIN | (writable ? POLLOUT : 0)), 0};
        const auto wake = nextWake(now);
        timespec timeout{};
        if (wake)
            timeout = toTimespec(*wake - now);
        const int r = ppoll(&p, 1, wake ? &timeout : nullptr, &waitMask);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            std::perror("printer-sim: poll");
            return 1;
        }
        now = Clock::now();
        if (p.revents & POLLIN)
            readInput(now);
        const bool hungUp = (p.revents & POLLHUP) && !(p.revents & POLLIN);
        if (hungUp != m_hungUp && m_options.verbose)
            std::fprintf(stderr, hungUp ? "client closed the port\n" : "client opened the port\n");
        m_hungUp = hungUp;
        if (m_hungUp) {
            // Replies to a closed port would reach the next client as stale bytes.
            m_output.clear();
            const timespec nap = toTimespec(HangupNap);
            ppoll(nullptr, 0, &nap, &waitMask);
        }
    }
    return 0;
}

void Simulator::readInput(Clock::time_point now)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n > 0) {
            m_framer.feed(QByteArray(buf, n), now);
            continue;
        }
        // EAGAIN: drained; EIO: the client has closed, which the poll loop handles.
        return;
    }
}

void Simulator::handleFrame(const QByteArray& frame, Clock::time_point now)
{
    if (m_options.verbose)
        note("rx %s\n", frame);
    if (!RtuFramer::crcOk(frame)) {
        note("bad CRC or too short, no answer: %s\n", frame);
        return;
    }
    const QByteArray request = frame.chopped(2);
    const quint8 address = quint8(request.at(0));
    if (address == 0) {
        for (Printer& p : m_printers)
            p.handle(request, now);
        ++m_handled;
        return;
    }
    for (Printer& p : m_printers) {
        if (p.address() != address)
            continue;
        ++m_handled;
        if (const auto reply = p.handle(request, now))
            queueReply(*reply, now);
        return;
    }
    std::fprintf(stderr, "address %d is not a printer here, ignored\n", address);
    std::fflush(stderr);
}

void Simulator::queueReply(const QByteArray& reply, Clock::time_point now)
{
    quint16 crc =
        modbus::crc16(reinterpret_cast<const quint8*>(reply.constData()), int(reply.size()));
    if (m_options.badCrc)
        crc = ~crc;
    const QByteArray frame = reply + char(crc & 0xFF) + char(crc >> 8);
    if (m_options.silent) {
        if (m_options.verbose)
            note("silent, not sent: %s\n", frame);
        return;
    }
    if (m_options.verbose)
        note("tx %s\n", frame);

    Clock::time_point due = now + std::chrono::milliseconds(m_options.delayMs);
    const int step = m_options.split > 0 ? m_options.split : int(frame.size());
    for (int i = 0; i < frame.size(); i += step) {
        m_output.push_back({due, frame.mid(i, step)});
        due += std::chrono::milliseconds(m_options.pauseMs);
    }
}

void Simulator::writeDue(Clock::time_point now)
{
    while (!m_output.empty() && m_output.front().due <= now) {
        QByteArray& bytes = m_output.front().bytes;
        const ssize_t n = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                m_output.clear(); // EIO: nobody is listening any more
            return;
        }
        bytes.remove(0, n);
        if (!bytes.isEmpty())
            return; // the rest when the master is writable again
        m_output.pop_front();
    }
}

void Simulator::stream(Clock::time_point now)
{
    if (m_options.streamRate <= 0)
        return;
    const double elapsed = std::chrono::duration<double>(now - m_lastStream).count();
    if (now - m_lastStream < StreamTick)
        return;
    m_lastStream = now;
    if (m_hungUp) {
        m_streamCredit = 0;
        return;
    }
    m_streamCredit += elapsed * m_options.streamRate;
    QByteArray bytes;
    while (m_streamCredit >= 1) {
        bytes += char(m_streamByte++);
        m_streamCredit -= 1;
    }
    // Bytes the pty cannot take are dropped: a stream has no reply to keep whole.
    if (!bytes.isEmpty() && ::write(m_fd, bytes.constData(), size_t(bytes.size())) < 0 &&
        errno != EAGAIN)
        m_streamCredit = 0;
}

std::optional<Clock::time_point> Simulator::nextWake(Clock::time_point now) const
{
    std::optional<Clock::time_point> wake = m_framer.deadline();
    const auto earliest = [&wake](Clock::time_point t) {
        if (!wake || t < *wake)
            wake = t;
    };
    if (!m_output.empty() && m_output.front().due > now)
        earliest(m_output.front().due);
    if (m_options.streamRate > 0)
        earliest(m_lastStream + StreamTick);
    return wake;
}

} // namespace printersim
