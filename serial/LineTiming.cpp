/*
 * Derives frame sizes, character times and label texts from the one-character line settings. The
 * bit count normalises its input first, while the label prints the characters exactly as passed.
 */
#include "serial/LineTiming.h"

namespace serial {

LineChars normalised(LineChars in)
{
    LineChars out;
    out.parity = (in.parity == 'E' || in.parity == 'O') ? in.parity : 'N';
    out.dataBits = in.dataBits == '7' ? '7' : '8';
    out.stopBits = in.stopBits == '1' ? '1' : '2';
    return out;
}

int bitsPerChar(const LineChars& c)
{
    const LineChars n = normalised(c);
    const int parityBit = n.parity == 'N' ? 0 : 1;
    // Normalising leaves only digits here, so subtracting '0' gives their value: 8E2 is 1 + 8 + 2
    // + 1 = 12 bits.
    return 1 + (n.dataBits - '0') + (n.stopBits - '0') + parityBit;
}

qint64 charTicks(qint64 perfFrequency, int bitsPerChar, qint64 baudRate)
{
    if (baudRate <= 0)
        return 0;
    // Exact in 64-bit integers: 1e9 ticks/s * 12 bits stays far below 2^63.
    return perfFrequency * bitsPerChar / baudRate;
}

QString speedLabelText(int portNumber, qint64 baudRate, const LineChars& c)
{
    return QStringLiteral("Com%1: %2 baud ,%3,%4,%5")
        .arg(portNumber)
        .arg(baudRate)
        .arg(QLatin1Char(c.parity))
        .arg(QLatin1Char(c.dataBits))
        .arg(QLatin1Char(c.stopBits));
}

QString unavailableText(int portNumber)
{
    return QStringLiteral("Com%1: unavailable").arg(portNumber);
}

} // namespace serial
