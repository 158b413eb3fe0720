#pragma once

#include <QByteArray>

#include <chrono>
#include <optional>

namespace printersim {

using Clock = std::chrono::steady_clock;

// One character of RTU, 11 bits (start, 8 data, parity or a second stop bit, stop), at `baud`.
std::chrono::nanoseconds charTime(int baud);
// The silence between two frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
std::chrono::nanoseconds frameGap(int baud);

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
