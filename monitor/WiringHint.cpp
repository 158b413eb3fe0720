/*
 * Turns what the received bytes and the port's error counts show into operator sentences that name
 * a likely wiring fault and what to check. strayBeforeReply() recognises the pattern in the bytes,
 * strayByteHint() words it, and withHint() joins such a sentence to a verdict. The functions keep
 * no state, so counting and avoiding repeats is left to the caller.
 */
#include "monitor/WiringHint.h"

#include "modbus/FrameRules.h"

namespace monitor {

QString strayByteHint(quint8 stray, bool beforeReply)
{
    const QString where = beforeReply ? QStringLiteral("reply") : QStringLiteral("request");
    if (stray == 0x00)
        return QStringLiteral("a stray 00h before the %1: a line without bias idles low; check "
                              "the bias resistors")
            .arg(where);
    // Any value other than 00h gets this wording, so pass a byte that isStrayValue() accepts.
    return QStringLiteral("a stray FFh before the %1: a line without bias floats and the "
                          "receiver takes a glitch for a character; check the bias resistors")
        .arg(where);
}

QString breakHint()
{
    return QStringLiteral("the port reports a break: the line was held low for longer than a "
                          "character; check the bias resistors and that A and B are not swapped");
}

QString framingHint(qint64 count)
{
    return (count == 1 ? QStringLiteral("the port reports a framing error")
                       : QStringLiteral("the port reports %1 framing errors").arg(count)) +
           QStringLiteral(": characters without their stop bit; check the baud rate, the bias "
                          "resistors and the termination");
}

QString idleNoiseHint()
{
    return QStringLiteral("noise on the idle bus: bytes that form no frame while no request "
                          "waits; check the termination, the shield and the ground");
}

std::optional<quint8> strayBeforeReply(const QByteArray& received, int slave, int function)
{
    if (received.size() < 3 || slave < 0 || function < 0)
        return std::nullopt;
    const auto stray = quint8(received.at(0));
    const auto address = quint8(received.at(1));
    const auto code = quint8(received.at(2));
    // With slave 5 and function 3, 00 05 03 yields 00h. For slave 255, a leading FFh may be the
    // address itself, so it is not reported.
    if (!isStrayValue(stray) || stray == slave || address != slave)
        return std::nullopt;
    if (code != function && !modbus::isExceptionOf(function, code))
        return std::nullopt;
    return stray;
}

QString withHint(const QString& verdict, const QString& hint)
{
    // An empty side adds no separator, so hints can be accumulated from an empty string.
    if (hint.isEmpty())
        return verdict;
    return verdict.isEmpty() ? hint : verdict + QStringLiteral("; ") + hint;
}

} // namespace monitor
