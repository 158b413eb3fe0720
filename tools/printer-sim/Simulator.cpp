#include "Simulator.h"

#include "modbus/Crc16.h"
#include "modbus/Requests.h"

#include "monitor/PcapWriter.h"
#include "settings/FileAccess.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace printersim {

namespace {

using namespace std::chrono_literals;

// Stream bytes go out in small batches rather than one write per byte.
constexpr auto StreamTick = 10ms;
// A replay starts this long after the other end has opened the line.
constexpr auto ReplayLead = 100ms;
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

// "request 1 07 01 07 41 E2": what a listener should make of a frame the line controller wrote.
QByteArray frameLine(const char* kind, const QByteArray& frame)
{
    return QByteArray(kind) + ' ' + QByteArray::number(quint8(frame.at(0))) + ' ' +
           QByteArray::number(quint8(frame.at(1)), 16).toUpper().rightJustified(2, '0') + ' ' +
           hex(frame);
}

// Between exchanges with --noise: no slave, no function, and too short to be a frame.
const QByteArray NoiseBytes = QByteArray::fromHex("FF00FF");

// A read of `quantity` items from address 0: slave, function, address, quantity, CRC.
modbus::Frame readRequest(quint8 slave, quint8 function, quint16 quantity)
{
    modbus::Frame f;
    const quint8 body[] = {slave, function, 0x00, 0x00, quint8(quantity >> 8), quint8(quantity)};
    std::copy(std::begin(body), std::end(body), f.FrameBuffer.begin());
    f.FrameLength = qint32(std::size(body));
    modbus::calcule_CRC16(f, false);
    return f;
}

} // namespace

bool readReplay(const QString& path, std::vector<ReplayFrame>& frames, QString* error)
{
    // A capture of a day's traffic on a busy bus stays well below this.
    constexpr qint64 MaxCapture = qint64(1) << 30;
    const settings::FileContent file = settings::readSmallFile(path, MaxCapture);
    QString why;
    if (!file.exists)
        why = QStringLiteral("no such file");
    else if (file.refusal == settings::FileRefusal::NotRegularFile)
        why = QStringLiteral("not a regular file");
    else if (file.refusal == settings::FileRefusal::TooLarge)
        why = QStringLiteral("larger than 1 GiB");
    else if (!file.error.isEmpty())
        why = file.error;
    std::optional<QList<monitor::PcapFrame>> capture;
    if (why.isEmpty())
        capture = monitor::readPcap(file.data, &why);
    if (capture) {
        for (const monitor::PcapFrame& f : *capture) {
            if (f.direction == monitor::PcapDirection::Reply || f.bytes.isEmpty())
                continue;
            frames.push_back({std::chrono::microseconds(f.timeUs), f.bytes,
                              f.direction == monitor::PcapDirection::Request});
        }
        if (frames.empty())
            why = QStringLiteral("no request and no frame of unknown direction to play");
    }
    if (!why.isEmpty()) {
        if (error)
            *error = QStringLiteral("--replay %1: %2").arg(path, why);
        frames.clear();
        return false;
    }
    // Times from the first frame; a capture out of order plays in its order, each frame no
    // earlier than the one before.
    const auto origin = frames.front().at;
    auto last = std::chrono::microseconds(0);
    for (ReplayFrame& f : frames) {
        f.at = std::max(f.at - origin, last);
        last = f.at;
    }
    return true;
}

Simulator::Simulator(const Options& options, Line& line)
    : m_options(options), m_line(line), m_framer(options.baud), m_lastStream(Clock::now())
{
    const auto printer = [&options](const char* name, quint8 address, quint8 status) {
        return Printer(PrinterConfig{QString::fromLatin1(name), address, status, options.busy,
                                     options.bufferBytes, options.printRate});
    };
    m_printers.push_back(printer("Printer A", options.slaveA, options.statusA));
    m_printers.push_back(printer("Printer B", options.slaveB, options.statusB));
}

int Simulator::run(const volatile std::sig_atomic_t& stop)
{
    while (!stop) {
        Clock::time_point now = Clock::now();
        while (const auto frame = m_framer.take(now))
            handleFrame(*frame, now);
        if (m_options.master)
            poll(now);
        replay(now);
        writeDue(now);
        if (!m_replay.empty() && m_replayNext == m_replay.size() && m_output.empty()) {
            waitUntilRead();
            return 0;
        }
        if (m_options.quitAfter > 0 && m_handled >= m_options.quitAfter && m_output.empty()) {
            waitUntilRead();
            return 0;
        }
        stream(now);

        const bool writable = !m_output.empty() && m_output.front().due <= now;
        const auto wake = nextWake(now);
        Line::Events events;
        const Line::Wait r = m_line.wait(
            wake ? std::optional<Clock::duration>(*wake - now) : std::nullopt, writable, events);
        if (r == Line::Wait::Interrupted)
            continue;
        if (r == Line::Wait::Failed)
            return 1;
        now = Clock::now();
        if (events.readable)
            readInput(now);
        const bool hungUp = events.hungUp && !events.readable;
        if (hungUp != m_hungUp)
            clientChanged(hungUp, now);
        m_hungUp = hungUp;
        if (m_hungUp) {
            // Replies to a closed port would reach the next client as stale bytes.
            m_output.clear();
            m_line.nap(HangupNap);
        }
    }
    return 0;
}

void Simulator::readInput(Clock::time_point now)
{
    char buf[4096];
    for (;;) {
        const qint64 n = m_line.read(buf, sizeof buf);
        if (n > 0 && m_options.master) {
            // The line controller has the bus: whoever writes at the other end collides.
            const QByteArray bytes(buf, n);
            std::printf("received %s\n", hex(bytes).constData());
            std::fflush(stdout);
            note("the other end wrote on the line: %s\n", bytes);
            continue;
        }
        if (n > 0) {
            m_framer.feed(QByteArray(buf, n), now);
            continue;
        }
        // Drained, or the client has closed, which the wait reports.
        return;
    }
}

void Simulator::handleFrame(const QByteArray& frame, Clock::time_point now)
{
    if (m_options.verbose)
        note("rx %s\n", frame);
    // An adapter echoes what it sends, whatever it is.
    if (m_options.echo)
        m_output.push_back({now, frame, {}});
    if (!rateMatches(frame))
        return;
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

// A printer at another rate than the one the other end set sees only noise.
bool Simulator::rateMatches(const QByteArray& frame) const
{
    if (m_options.anyBaud)
        return true;
    const auto rate = m_line.rate();
    if (!rate || *rate == m_options.baud)
        return true;
    std::fprintf(stderr, "request at %d baud ignored, the printers listen at %d baud: %s\n", *rate,
                 m_options.baud, hex(frame).constData());
    std::fflush(stderr);
    return false;
}

QByteArray Simulator::seal(const QByteArray& reply) const
{
    quint16 crc =
        modbus::crc16(reinterpret_cast<const quint8*>(reply.constData()), int(reply.size()));
    if (m_options.badCrc)
        crc = ~crc;
    return reply + char(crc & 0xFF) + char(crc >> 8);
}

void Simulator::queueReply(const QByteArray& reply, Clock::time_point now)
{
    const QByteArray frame = seal(reply) + m_options.trailing;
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
        m_output.push_back({due, frame.mid(i, step), {}});
        due += std::chrono::milliseconds(m_options.pauseMs);
    }
}

void Simulator::writeDue(Clock::time_point now)
{
    while (!m_output.empty() && m_output.front().due <= now) {
        QByteArray& bytes = m_output.front().bytes;
        const qint64 n = m_line.write(bytes.constData(), bytes.size());
        if (n < 0) {
            m_output.clear(); // nobody is listening any more
            return;
        }
        bytes.remove(0, n);
        if (!bytes.isEmpty())
            return; // the rest when the master is writable again
        for (const QByteArray& line : m_output.front().lines)
            std::printf("%s\n", line.constData());
        if (!m_output.front().lines.isEmpty())
            std::fflush(stdout);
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
    if (!bytes.isEmpty() && m_line.write(bytes.constData(), bytes.size()) < 0)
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
    if (m_nextPoll)
        earliest(*m_nextPoll);
    if (m_replayStart && m_replayNext < m_replay.size())
        earliest(replayTime(m_replay[m_replayNext]));
    // A pty master reports no event when the other end is opened: look again shortly.
    if (m_hungUp)
        earliest(now + HangupNap);
    return wake;
}

void Simulator::clientChanged(bool hungUp, Clock::time_point now)
{
    if (m_options.verbose)
        std::fprintf(stderr, hungUp ? "client closed the port\n" : "client opened the port\n");
    // The line controller talks while someone listens, starting one interval after they came.
    if (m_options.master) {
        m_nextPoll.reset();
        if (!hungUp)
            m_nextPoll = now + std::chrono::milliseconds(m_options.masterIntervalMs);
    }
    // A replay plays once, from the first opening.
    if (!hungUp && !m_replay.empty() && !m_replayStart) {
        m_replayStart = now + ReplayLead;
        m_replayFree = *m_replayStart;
    }
}

void Simulator::setReplay(std::vector<ReplayFrame> frames)
{
    m_replay = std::move(frames);
}

Clock::time_point Simulator::replayTime(const ReplayFrame& frame) const
{
    const std::chrono::duration<double, std::micro> scaled = frame.at / m_options.speed;
    return *m_replayStart + std::chrono::duration_cast<Clock::duration>(scaled);
}

// Each frame of the capture goes on the line when its last byte would have crossed it, its
// first byte at its time in the capture (divided by --speed) from the start, or once the line
// is free. A request addressed to a printer gets its reply 3.5 characters later, as with
// --master; the line is then free 3.5 characters after the reply.
void Simulator::replay(Clock::time_point now)
{
    if (!m_replayStart)
        return;
    const auto perChar = charTime(m_options.baud);
    const auto gap = frameGap(m_options.baud);
    while (m_replayNext < m_replay.size()) {
        const ReplayFrame& f = m_replay[m_replayNext];
        const Clock::time_point at = replayTime(f);
        if (at > now)
            return;
        ++m_replayNext;
        Clock::time_point end = std::max(at, m_replayFree) + perChar * f.bytes.size();
        const bool request = f.request && f.bytes.size() >= 2;
        m_output.push_back(
            {end,
             f.bytes,
             {request ? frameLine("request", f.bytes) : "noise - - " + hex(f.bytes)}});
        m_replayFree = end;
        if (!request || !RtuFramer::crcOk(f.bytes))
            continue;
        ++m_handled;
        // A broadcast is executed by both, and answered by neither.
        const quint8 address = quint8(f.bytes.at(0));
        std::optional<QByteArray> reply;
        for (Printer& p : m_printers) {
            if (address == 0)
                p.handle(f.bytes.chopped(2), end);
            else if (p.address() == address)
                reply = p.handle(f.bytes.chopped(2), end);
        }
        if (!reply || m_options.silent)
            continue;
        const QByteArray frame = seal(*reply) + m_options.trailing;
        end += gap + std::chrono::milliseconds(m_options.delayMs) + perChar * frame.size();
        m_output.push_back({end, frame, {frameLine("reply", frame)}});
        m_replayFree = end + gap;
    }
}

// One exchange of the line controller: the query on the line when its last byte would have
// crossed it, the reply 3.5 characters later (at once with --merge, in the same write),
// then the garbage of --noise. The next query waits for the interval and for the line.
void Simulator::poll(Clock::time_point now)
{
    if (!m_nextPoll || now < *m_nextPoll)
        return;
    if (m_options.quitAfter > 0 && m_handled >= m_options.quitAfter) {
        m_nextPoll.reset();
        return;
    }
    const auto perChar = charTime(m_options.baud);
    const auto gap = frameGap(m_options.baud);
    const QByteArray query = masterRequest();
    ++m_handled;

    std::vector<Chunk> chunks;
    Clock::time_point end = now + perChar * query.size();
    chunks.push_back({end, query, {frameLine("request", query)}});
    std::optional<QByteArray> reply;
    for (Printer& p : m_printers) {
        if (p.address() == quint8(query.at(0)))
            reply = p.handle(query.chopped(2), end);
    }
    if (reply && !m_options.silent) {
        const QByteArray frame = seal(*reply);
        Clock::time_point t = end + (m_options.merge ? Clock::duration{} : Clock::duration{gap}) +
                              std::chrono::milliseconds(m_options.delayMs);
        const int step = m_options.split > 0 ? m_options.split : int(frame.size());
        for (int i = 0; i < frame.size(); i += step) {
            const QByteArray part = frame.mid(i, step);
            if (i > 0)
                t += std::chrono::milliseconds(m_options.pauseMs);
            t += perChar * part.size();
            const QList<QByteArray> lines =
                i == 0 ? QList<QByteArray>{frameLine("reply", frame)} : QList<QByteArray>{};
            if (i == 0 && m_options.merge) {
                chunks.back().due = t;
                chunks.back().bytes += part;
                chunks.back().lines += lines;
            } else {
                chunks.push_back({t, part, lines});
            }
            end = t;
        }
    }
    if (m_options.noise) {
        end += gap + perChar * NoiseBytes.size();
        chunks.push_back({end, NoiseBytes, {"noise - - " + hex(NoiseBytes)}});
    }
    for (Chunk& c : chunks)
        m_output.push_back(std::move(c));
    m_nextPoll = std::max(now + std::chrono::milliseconds(m_options.masterIntervalMs), end + gap);
}

// The round: print "Batch N", CR-LF, status 03h and 07h, the three input registers (04h) and
// the eight coils (01h), to Printer A then Printer B.
QByteArray Simulator::masterRequest()
{
    const quint8 slave = m_pollStep < RoundSteps / 2 ? m_options.slaveA : m_options.slaveB;
    const QString slaveText = QString::number(slave);
    modbus::Frame f;
    switch (m_pollStep % (RoundSteps / 2)) {
    case 0: {
        // The print builder takes its message as a length-prefixed block from byte 2.
        const QByteArray text = "Batch " + QByteArray::number(m_round + 1);
        std::copy(text.begin(), text.end(), f.FrameBuffer.begin() + 2);
        f.FrameLength = qint32(text.size() + 2);
        modbus::PrepareToSend(f, slaveText, false, false);
        break;
    }
    case 1:
        modbus::PrepareToSend1word(f, 0x0D0A, slaveText, false);
        break;
    case 2:
        modbus::PrepareToStatusFn03(f, slaveText, false);
        break;
    case 3:
        modbus::PrepareToStatusFn07(f, slaveText, false);
        break;
    case 4:
        f = readRequest(slave, 0x04, 3);
        break;
    default:
        f = readRequest(slave, 0x01, 8);
        break;
    }
    if (++m_pollStep == RoundSteps) {
        m_pollStep = 0;
        ++m_round;
    }
    return QByteArray(reinterpret_cast<const char*>(f.FrameBuffer.data()), f.FrameLength);
}

// Before quitting: bytes the other end has not read yet would go with the line.
void Simulator::waitUntilRead() const
{
    if (!m_hungUp)
        m_line.waitUntilRead();
}

} // namespace printersim
