#include "Crc16.h"

#include <QDebug>

namespace modbus {

void step_CRC16(quint16& crc, quint8 b)
{
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
        if (crc & 1)
            crc = (crc >> 1) ^ 0xA001;
        else
            crc >>= 1;
    }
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
