#pragma once

#include "modbus/Frame.h"

#include <QtGlobal>

namespace modbus {

// CRC-16/MODBUS: reflected polynomial A001h, initial FFFFh, no final XOR.
void step_CRC16(quint16& crc, quint8 b);
quint16 crc16(const quint8* data, int len);

// Appends the CRC of the first FrameLength bytes, low byte first, and adds 2 to FrameLength.
// With checksumError the high byte goes out 3 higher (mod 256) so that a slave sees a bad
// frame whose low byte is still right. Needs 0 <= FrameLength <= 2046: anything else would
// write outside the buffer, so the frame is left untouched and a warning is logged.
void calcule_CRC16(Frame& f, bool checksumError);

} // namespace modbus
