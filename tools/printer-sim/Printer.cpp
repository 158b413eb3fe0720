/*
 * Plays one printer: it takes a request without CRC, acts on it and builds the reply, also without
 * CRC. Each request first brings the simulated print buffer up to date, then goes by function code
 * to a helper that checks the layout and returns either a normal reply or an exception. Prints add
 * to the buffer, and the status byte and input registers are worked out from it when asked for.
 * Printed text goes to stdout.
 */
#include "Printer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace printersim {

namespace {

enum : quint8 {
    IllegalFunction = 0x01,
    IllegalDataAddress = 0x02,
    IllegalDataValue = 0x03,
    SlaveBusy = 0x06,
};

// Bits added to the configured status while a buffer size is set.
enum : quint8 {
    StatusDataInBuffer = 0x40,
    StatusBufferFull = 0x04,
};

// The cast keeps bytes from 80h up positive where char is signed. The index must be within the
// array, so the helpers check the request's size before they read past the function code.
quint8 byteAt(const QByteArray& bytes, int i)
{
    return quint8(bytes.at(i));
}

QByteArray bytesOf(std::initializer_list<quint8> list)
{
    QByteArray bytes;
    for (quint8 b : list)
        bytes += char(b);
    return bytes;
}

} // namespace

// The backslash is doubled so that a printed "\r" cannot be confused with a real CR. Bytes 41 0D
// 07 come out as A\r\x07.
QString escaped(const QByteArray& bytes)
{
    QString text;
    for (const char c : bytes) {
        const quint8 b = quint8(c);
        switch (b) {
        case '\r':
            text += QLatin1String("\\r");
            break;
        case '\n':
            text += QLatin1String("\\n");
            break;
        case '\t':
            text += QLatin1String("\\t");
            break;
        case '\\':
            text += QLatin1String("\\\\");
            break;
        default:
            if (b >= 0x20 && b < 0x7F)
                text += QLatin1Char(char(b));
            else
                text +=
                    QLatin1String("\\x") + QString::number(b, 16).toUpper().rightJustified(2, u'0');
        }
    }
    return text;
}

Printer::Printer(PrinterConfig config) : m_config(std::move(config)), m_lastDrain(Clock::now()) {}

// The request needs at least two bytes, address and function. The address is only compared with 0;
// choosing the right printer is up to the caller.
std::optional<QByteArray> Printer::handle(const QByteArray& request, Clock::time_point now)
{
    // Must come first, so that the room for a print and the status reflect the time of this
    // request.
    drain(now);
    const bool broadcast = byteAt(request, 0) == 0;
    const quint8 function = byteAt(request, 1);
    QByteArray reply;
    switch (function) {
    case 0x10:
        reply = print(request);
        break;
    case 0x06:
        reply = writeRegister(request);
        break;
    case 0x03:
        reply = readStatusRegister(request);
        break;
    case 0x07:
        reply = request.size() == 2 ? bytesOf({m_config.address, 0x07, status()})
                                    : exception(function, IllegalDataValue);
        break;
    case 0x04:
        reply = readInputRegisters(request);
        break;
    case 0x01:
        reply = readCoils(request);
        break;
    default:
        reply = exception(function, IllegalFunction);
    }
    // Decided only after the work is done: a broadcast still prints, and an exception it causes is
    // dropped as well.
    if (broadcast)
        return std::nullopt;
    return reply;
}

QByteArray Printer::print(const QByteArray& request)
{
    // The data is 2R bytes, R being the register count; the byte count field may hold the
    // unpadded length n rather than 2R, and both counts only keep their low 8 bits for long
    // messages, so they are checked modulo 256.
    if (request.size() < 9 || request.size() % 2 == 0)
        return exception(0x10, IllegalDataValue);
    const QByteArray data = request.mid(7);
    const int registers = int(data.size() / 2);
    const int byteCount = byteAt(request, 6);
    // For 600 data bytes (300 registers) the low 8 bits are 44 for the register count, and 88 or,
    // with a pad, 87 for the byte count.
    if (byteAt(request, 5) != (registers & 0xFF) ||
        (byteCount != (data.size() & 0xFF) && byteCount != ((data.size() - 1) & 0xFF)))
        return exception(0x10, IllegalDataValue);

    if (m_config.busy)
        return exception(0x10, SlaveBusy);
    // The pad byte counts too. With a buffer of 100 and 60.5 bytes queued, 40 more are refused; a
    // print that fills it exactly is accepted.
    if (m_config.bufferBytes > 0 && m_queued + data.size() > m_config.bufferBytes)
        return exception(0x10, SlaveBusy);
    m_queued += data.size();
    ++m_prints;

    // An odd byte count means the last data byte is the pad.
    const bool padded = byteCount % 2 == 1;
    // Taking the count modulo 256 keeps its parity, so this holds for long messages too. "HELLO"
    // sent as 6 bytes with count 5 loses its pad; with count 6 all 6 bytes are shown.
    const QByteArray text = padded ? data.left(data.size() - 1) : data;
    std::printf("[%s] %s\n", qPrintable(m_config.name), qPrintable(escaped(text)));
    // Output to a pipe is block-buffered, so without the flush a reader would see the text late.
    std::fflush(stdout);
    return request.left(6);
}

QByteArray Printer::writeRegister(const QByteArray& request)
{
    if (request.size() != 6)
        return exception(0x06, IllegalDataValue);
    std::printf("[%s] %s\n", qPrintable(m_config.name), qPrintable(escaped(request.mid(4, 2))));
    std::fflush(stdout);
    return request;
}

QByteArray Printer::readStatusRegister(const QByteArray& request) const
{
    if (request.size() != 6)
        return exception(0x03, IllegalDataValue);
    // The address is checked before the quantity, so a request wrong in both gets exception 02.
    if (byteAt(request, 2) != 0 || byteAt(request, 3) != 0)
        return exception(0x03, IllegalDataAddress);
    if (byteAt(request, 4) != 0 || byteAt(request, 5) != 1)
        return exception(0x03, IllegalDataValue);
    return bytesOf({m_config.address, 0x03, 0x02, 0x00, status()});
}

// Input registers 0 to 2: the status byte, the bytes waiting in the print buffer (0 without a
// buffer size, as the buffer then never fills) and the prints taken, modulo 65536.
QByteArray Printer::readInputRegisters(const QByteArray& request) const
{
    if (request.size() != 6)
        return exception(0x04, IllegalDataValue);
    const int address = byteAt(request, 2) << 8 | byteAt(request, 3);
    const int quantity = byteAt(request, 4) << 8 | byteAt(request, 5);
    if (quantity < 1 || quantity > 125)
        return exception(0x04, IllegalDataValue);
    // The queue is fractional; rounding up keeps a last part of a byte visible as 1, in step with
    // the data-in-buffer bit. The cap stops a large queue from wrapping.
    const quint16 registers[] = {
        status(), quint16(m_config.bufferBytes > 0 ? std::min(65535.0, std::ceil(m_queued)) : 0),
        quint16(m_prints)};
    // Address 1 with quantity 2 reads the last two registers; quantity 3 would end at 4, past the
    // table, and gets exception 02.
    if (address + quantity > int(std::size(registers)))
        return exception(0x04, IllegalDataAddress);
    QByteArray reply = bytesOf({m_config.address, 0x04, quint8(2 * quantity)});
    for (int i = address; i < address + quantity; ++i)
        reply += bytesOf({quint8(registers[i] >> 8), quint8(registers[i] & 0xFF)});
    return reply;
}

// Coils 0 to 7: the bits of the status byte, coil 0 the lowest.
QByteArray Printer::readCoils(const QByteArray& request) const
{
    if (request.size() != 6)
        return exception(0x01, IllegalDataValue);
    const int address = byteAt(request, 2) << 8 | byteAt(request, 3);
    const int quantity = byteAt(request, 4) << 8 | byteAt(request, 5);
    if (quantity < 1 || quantity > 2000)
        return exception(0x01, IllegalDataValue);
    if (address + quantity > 8)
        return exception(0x01, IllegalDataAddress);
    // With status 44h, address 2 and quantity 3, the shift gives 11h and the mask 07h leaves 01h.
    // The quantity is at most 8 here, so one data byte is enough.
    return bytesOf(
        {m_config.address, 0x01, 0x01, quint8((status() >> address) & ((1 << quantity) - 1))});
}

// The high bit marks the reply as an exception: function 10h comes back as 90h.
QByteArray Printer::exception(quint8 function, quint8 code) const
{
    return bytesOf({m_config.address, quint8(function | 0x80), code});
}

quint8 Printer::status() const
{
    quint8 s = m_config.status;
    if (m_config.bufferBytes > 0) {
        if (m_queued > 0)
            s |= StatusDataInBuffer;
        if (m_queued >= m_config.bufferBytes)
            s |= StatusBufferFull;
    }
    return s;
}

// No timer empties the buffer; the time since the last request is made up for here. At 100 bytes
// per second, 50 queued bytes are 30 after 0.2 s and 0 after a second. Time must not run
// backwards, or the queue would grow.
void Printer::drain(Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - m_lastDrain).count();
    m_lastDrain = now;
    m_queued = std::max(0.0, m_queued - seconds * m_config.printRate);
}

} // namespace printersim
