#pragma once

#include "serial/Clock.h"
#include "serial/LineTiming.h"

#include <QtGlobal>

#include <array>

namespace serial {

// Who turns the RS-485 direction around: we drive RTS high or low for the frame, or the
// port's automatic RTS does. The numbers are the ones the settings file and the window keep.
enum class RtsMode : quint8 {
    High = 0, // RTS high while sending (low at rest)
    Low = 1,  // RTS low while sending (high at rest)
    Auto = 2, // the driver's RS-485 mode, or our emulation of it
};

// 0 and 1 name a mode; anything else is the automatic one.
constexpr RtsMode rtsModeFromNumber(int n)
{
    return n == 0 ? RtsMode::High : n == 1 ? RtsMode::Low : RtsMode::Auto;
}

// The rates the tool offers (the window's Baud menu, the finder's "every rate"), in order,
// and the parities (the Parity menu's order: none, even, odd).
inline constexpr std::array<qint64, 8> MenuRates = {1200,  2400,  4800,  9600,
                                                    19200, 38400, 57600, 115200};
inline constexpr std::array<char, 3> MenuParities = {'N', 'E', 'O'};

// The port and its line as one value: what a configuration applies and what a save keeps.
struct LineSettings
{
    int com = 0; // 0: no port
    qint64 baud = 9600;
    LineChars chars;
    bool usbAdapter = true;
    RtsMode rts = RtsMode::High;

    // RTS at rest and while sending, for the two modes we drive ourselves.
    bool rtsIdleLevel() const { return rts == RtsMode::Low; }
    bool rtsSendLevel() const { return rts == RtsMode::High; }
    // One character on the line in Clock ticks (ns): 8N1 at 9600 baud is 1,041,666.
    qint64 charTicks() const
    {
        return serial::charTicks(Clock::Frequency, bitsPerChar(chars), baud);
    }

    bool operator==(const LineSettings&) const = default;
};

} // namespace serial
