#include "RtuFramer.h"

#include "Crc16.h"

namespace printersim {

std::chrono::nanoseconds charTime(int baud)
{
    return std::chrono::nanoseconds(qint64(11 * 1e9 / baud));
}

std::chrono::nanoseconds frameGap(int baud)
{
    // 3.5 characters at 9600 baud -> 4.01 ms.
    if (baud > 19200)
        return std::chrono::microseconds(1750);
    return std::chrono::nanoseconds(qint64(3.5 * 11 * 1e9 / baud));
}

RtuFramer::RtuFramer(int baud) : m_gap(frameGap(baud)) {}

void RtuFramer::feed(const QByteArray& bytes, Clock::time_point now)
{
    if (bytes.isEmpty())
        return;
    m_buffer += bytes;
    m_lastByte = now;
}

bool RtuFramer::crcOk(const QByteArray& frame)
{
    return frame.size() >= 4 && modbus::crc16(reinterpret_cast<const quint8*>(frame.constData()),
                                              int(frame.size())) == 0;
}

qsizetype RtuFramer::completeLength() const
{
    if (m_buffer.size() < 2)
        return 0;
    const auto at = [this](int i) { return quint8(m_buffer.at(i)); };
    switch (at(1)) {
    case 0x07:
        return crcOk(m_buffer.left(4)) ? 4 : 0;
    case 0x03:
    case 0x06:
        return crcOk(m_buffer.left(8)) ? 8 : 0;
    case 0x10: {
        if (m_buffer.size() < 7)
            return 0;
        // A long print carries its register count modulo 256 (the high byte stays 0), so
        // try each length that count can stand for.
        const int quantity = at(4) << 8 | at(5);
        for (int registers = quantity; 9 + 2 * registers <= m_buffer.size(); registers += 256) {
            if (crcOk(m_buffer.left(9 + 2 * registers)))
                return 9 + 2 * registers;
            if (at(4) != 0)
                break;
        }
        return 0;
    }
    default:
        return 0;
    }
}

std::optional<QByteArray> RtuFramer::take(Clock::time_point now)
{
    if (m_buffer.isEmpty())
        return std::nullopt;
    if (const qsizetype n = completeLength()) {
        const QByteArray frame = m_buffer.left(n);
        m_buffer.remove(0, n);
        return frame;
    }
    if (now - m_lastByte < m_gap)
        return std::nullopt;
    QByteArray frame;
    frame.swap(m_buffer);
    return frame;
}

std::optional<Clock::time_point> RtuFramer::deadline() const
{
    if (m_buffer.isEmpty())
        return std::nullopt;
    return m_lastByte + m_gap;
}

} // namespace printersim
