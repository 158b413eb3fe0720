#include "modbus/Crc16.h"

#include <QDebug>

#include <array>

namespace modbus {

namespace {

// The eight shifts of a byte, done once for each of the 256 values the low byte can take:
// a frame is checked byte by byte at every reply and, listening, at every place a frame may
// start.
constexpr std::array<quint16, 256> kCrcTable = [] {
    std::array<quint16, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        quint16 crc = quint16(n);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
        table[n] = crc;
    }
    return table;
}();

} // namespace

void step_CRC16(quint16& crc, quint8 b)
{
    crc = quint16((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
}

quint16 crc16(const quint8* data, int len)
{
    quint16 crc = 0xFFFF;
    for (int i = 0; i < len; ++i)
        step_CRC16(crc, data[i]);
    return crc;
}

void calcule_CRC16(Frame& f, bool checksumError)
{
    const int len = f.FrameLength;
    if (len < 0 || len > int(f.FrameBuffer.size()) - 2) {
        qWarning("calcule_CRC16: frame length %d leaves no room for the CRC; frame not sealed",
                 len);
        return;
    }
    const quint16 crc = crc16(f.FrameBuffer.data(), len);
    quint8 high = quint8(crc >> 8);
    if (checksumError)
        high = quint8(high + 3);
    f.FrameBuffer[len] = quint8(crc & 0xFF);
    f.FrameBuffer[len + 1] = high;
    f.FrameLength = len + 2;
}

} // namespace modbus
