/*
 * Parses text in one left-to-right pass: blanks, sign and base prefix each move a shared index on,
 * and the digits must then use up the rest.
 */
#include "modbus/IntegerText.h"

#include <limits>

namespace modbus {

namespace {

int digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= '0' && u <= '9')
        v = u - '0';
    else if (u >= 'a' && u <= 'f')
        v = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        v = u - 'A' + 10;
    // A hex letter in decimal text fails here: "a" gives 10, which is not below base 10.
    return v < base ? v : -1;
}

} // namespace

std::optional<qint64> textToInteger(const QString& text)
{
    qsizetype i = 0;
    const qsizetype size = text.size();
    while (i < size && text.at(i) == u' ')
        ++i;

    bool negative = false;
    if (i < size && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }

    int base = 10;
    if (i < size && (text.at(i) == u'$' || text.at(i) == u'x' || text.at(i) == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < size && text.at(i) == u'0' &&
               (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
        base = 16;
        i += 2;
    }

    // Blank text, a lone sign or a bare prefix such as "0x" ends here, so none of them reads as 0.
    if (i == size)
        return std::nullopt;

    // The magnitude may reach 2^31 only for a negative value.
    const qint64 limit = qint64(std::numeric_limits<qint32>::max()) + (negative ? 1 : 0);
    qint64 magnitude = 0;
    for (; i < size; ++i) {
        const int d = digitValue(text.at(i), base);
        if (d < 0)
            return std::nullopt;
        // Cannot overflow: the check below keeps magnitude within 2^31 before each step, and 16
        // times that fits 64 bits.
        magnitude = magnitude * base + d;
        if (magnitude > limit)
            return std::nullopt;
    }
    return negative ? -magnitude : magnitude;
}

} // namespace modbus
