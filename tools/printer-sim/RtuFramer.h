#pragma once

#include <QByteArray>

#include <chrono>
#include <optional>

namespace printersim {

using Clock = std::chrono::steady_clock;

// Cuts the received byte stream into RTU frames. A frame ends after 3.5 silent character
// times; since a pseudo-terminal delivers a whole write at once, a frame is also taken as soon
// as it has the length its function implies and a valid CRC.
class RtuFramer
{
public:
    explicit RtuFramer(int baud);

    void feed(const QByteArray& bytes, Clock::time_point now);
    std::optional<QByteArray> take(Clock::time_point now);
    // When the silent gap will end the frame being received, if any.
    std::optional<Clock::time_point> deadline() const;

    static bool crcOk(const QByteArray& frame);

private:
    qsizetype completeLength() const;

    std::chrono::nanoseconds m_gap;
    QByteArray m_buffer;
    Clock::time_point m_lastByte;
};

} // namespace printersim
