/*
 * Buffers received bytes and cuts them into request frames, by length and CRC first and by silence
 * otherwise. feed() appends bytes and restarts the silence; take() removes at most one frame, so
 * callers repeat it until it returns nothing. deadline() then tells when the silence will release
 * what is left.
 */
#include "RtuFramer.h"

#include "modbus/Crc16.h"
#include "modbus/FrameRules.h"

#include <algorithm>

namespace printersim {

std::chrono::nanoseconds charTime(int baud)
{
    // At 9600 baud this gives about 1.146 ms; baud must be positive.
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
    // An empty read must not restart the silence and delay the pending frame.
    if (bytes.isEmpty())
        return;
    m_buffer += bytes;
    m_lastByte = now;
}

bool RtuFramer::crcOk(const QByteArray& frame)
{
    // A CRC run over a frame including its own CRC, low byte first, leaves 0.
    return frame.size() >= 4 && modbus::crc16(reinterpret_cast<const quint8*>(frame.constData()),
                                              int(frame.size())) == 0;
}

// The shortest length the request's fields allow that checks out: a long print carries its
// register count modulo 256, so each length that count can stand for is tried.
qsizetype RtuFramer::completeLength() const
{
    const auto* bytes = reinterpret_cast<const quint8*>(m_buffer.constData());
    const int size = int(std::min<qsizetype>(m_buffer.size(), modbus::MaxFrameLength));
    const modbus::FrameLengths lengths =
        modbus::frameLengths(bytes, size, modbus::FrameRole::Request);
    for (int k = 0; k < lengths.count && lengths.at[k] <= size; ++k) {
        if (modbus::crcValid(bytes, lengths.at[k]))
            return lengths.at[k];
    }
    return 0;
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
    // Nothing checks out yet, so more bytes may follow. Once the gap has passed, the whole buffer
    // goes out, even with a bad CRC, leaving none of it to corrupt the next frame.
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
