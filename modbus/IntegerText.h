#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace modbus {

// Reads an edit box the way the operator expects from a Delphi-era tool: leading blanks, an
// optional sign, then decimal digits or hexadecimal digits after "$", "x" or "0x" (x in any
// case). Nothing may follow. Values outside the 32-bit signed range are no integer.
std::optional<qint64> textToInteger(const QString& text);

// A byte field of a frame keeps the low 8 bits: 256 gives 00h, -1 gives FFh.
inline quint8 lowByte(qint64 value)
{
    return quint8(value & 0xFF);
}

} // namespace modbus
