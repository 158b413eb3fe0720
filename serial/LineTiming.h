#pragma once

#include <QString>
#include <QtGlobal>

namespace serial {

// Line settings as the window keeps them: one character each, normalised on every
// configuration so that the label and the settings file show exactly what is used.
struct LineChars
{
    char parity = 'N';   // 'N', 'E' or 'O'
    char dataBits = '8'; // '7' or '8'
    char stopBits = '1'; // '1' or '2'

    bool operator==(const LineChars&) const = default;
};

// 'E' and 'O' keep their letter, anything else becomes 'N'; '7' stays, anything else is
// '8'; '1' stays, anything else is '2'.
LineChars normalised(LineChars in);

// Start bit + data bits + stop bits + a parity bit for even or odd: 9 (7N1) to 12 (8E2).
int bitsPerChar(const LineChars& c);

// Duration of one character in counter ticks, truncated toward zero. 0 when the rate
// cannot be used (zero or negative), so callers never divide by it.
// 8N1 at 9600 baud with a 10 MHz counter: 10 bits / 9600 -> 1.0417 ms -> 10416 ticks.
qint64 charTicks(qint64 perfFrequency, int bitsPerChar, qint64 baudRate);

// "Com3: 9600 baud ,N,8,1"
QString speedLabelText(int portNumber, qint64 baudRate, const LineChars& c);
// "Com3: unavailable"
QString unavailableText(int portNumber);

} // namespace serial
