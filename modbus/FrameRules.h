#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <optional>

namespace modbus {

// The longest frame this system sends or reads: a print of 2038 bytes fills the 2048-byte
// frame buffer.
inline constexpr int MaxFrameLength = 2048;
// The longest frame of the serial line standard: slave, 253 bytes of function and data, CRC.
inline constexpr int MaxStandardFrame = 256;
// Slave, function + 80h, exception code, CRC.
inline constexpr int ExceptionLength = 5;

// True when the last two of the first `length` bytes are the CRC of the bytes before them, low
// byte first. Needs at least 4 bytes: slave, function and the CRC.
bool crcValid(const quint8* bytes, int length);
bool crcValid(const QByteArray& bytes, qsizetype length);
inline bool crcValid(const QByteArray& frame)
{
    return crcValid(frame, frame.size());
}

// The functions the printers' requests use.
inline constexpr int FnReadHoldingRegisters = 0x03;   // the status register
inline constexpr int FnWriteSingleRegister = 0x06;    // CR-LF
inline constexpr int FnReadExceptionStatus = 0x07;    // the status byte
inline constexpr int FnWriteMultipleRegisters = 0x10; // a print

// Replies of 03h and 07h carry the printer's status: the register's low byte (slave, 03h, byte
// count, high, low, ...) or the exception status (slave, 07h, status, ...).
inline bool carriesStatus(int function)
{
    return function == FnReadHoldingRegisters || function == FnReadExceptionStatus;
}

// The status bits of a reply that carries them; nothing for another function or a short reply.
inline std::optional<quint8> statusBits(const QByteArray& reply)
{
    if (reply.size() < 2)
        return std::nullopt;
    const int function = quint8(reply.at(1));
    if (function == FnReadHoldingRegisters && reply.size() >= 5)
        return quint8(reply.at(4));
    if (function == FnReadExceptionStatus && reply.size() >= 3)
        return quint8(reply.at(2));
    return std::nullopt;
}

// A function code (01h to 7Fh); an exception answers one with the function + 80h.
inline bool isFunctionCode(int function)
{
    return function > 0 && function < 0x80;
}

// Length of the normal reply to a request (CRC included), from the request's own fields; -1
// when it does not follow from them (an unknown function, a malformed request, the objects
// of a device identification) and the slave then answers with an exception, whose length is
// ExceptionLength.
// 01h, 02h: 5 + one byte per 8 coils or inputs; 03h, 04h: 5 + 2 x the register count;
// 05h, 06h, 0Fh, 10h: 8; 07h: 5; 16h: 10; 17h: 5 + 2 x the registers read.
int expectedReplyLength(const QByteArray& request);

// A reply with function `replyFunction` refuses a request of `requestFunction` (below 80h).
inline bool isExceptionOf(int requestFunction, int replyFunction)
{
    return requestFunction >= 0 && requestFunction < 0x80 &&
           replyFunction == (requestFunction | 0x80);
}

// The lengths a frame can have, from its first bytes, ascending. Knows the requests and
// replies of the public functions of the serial line (01h to 07h, 0Fh, 10h, 16h, 17h, and
// 2Bh / 0Eh, read device identification) and the exceptions (any function from 81h).
struct FrameLengths
{
    std::array<int, 12> at{};
    int count = 0;
    // Some length depends on a byte not yet there (the byte count of a read's reply, the
    // quantity and byte count of a write of several coils or registers, the objects of a
    // device identification): `needed` bytes tell more.
    bool partial = false;
    int needed = 0;
    // Lengths from this one up are the readings of one print whose register and byte counts
    // wrap at 256: the shortest that checks out is the print. 0: none.
    int alternativesFrom = 0;

    bool contains(int length) const;
    int max() const { return count ? at[count - 1] : 0; }
    // No rule knows the function (nor the device identification's type).
    bool none() const { return count == 0 && !partial; }
    void add(int length);
    void need(int bytes);

    // Which frame the rules make of the `available` bytes at `head`, told which lengths check
    // out (a right CRC): the longest, as a longer frame that checks out holds a shorter one in
    // its data (a print's wrapped readings count up to the first that checks out). 0 when
    // none does; -1 while a byte still to come may decide otherwise. `ended`: no more bytes
    // will come. Once a shorter length checks out, a length one byte away is out when its
    // CRC's first byte is wrong.
    template <typename ChecksOut>
    int decide(const quint8* head, int available, bool ended, ChecksOut checksOut) const
    {
        if (partial && !ended)
            return -1;
        int frame = 0;
        bool printFound = false;
        for (int k = 0; k < count; ++k) {
            const int length = at[k];
            const bool print = alternativesFrom > 0 && length >= alternativesFrom;
            if (print && printFound)
                continue;
            if (length > available) {
                if (ended)
                    break;
                if (frame > 0 && length == available + 1 && !crcLowByteRight(head, length))
                    continue;
                return -1;
            }
            if (checksOut(length)) {
                frame = length;
                printFound = printFound || print;
            }
        }
        return frame;
    }

    // How many bytes decide() needs before it may answer otherwise than for `available`.
    int decidesAt(int available) const
    {
        int bytes = partial ? needed : MaxFrameLength + 1;
        for (int k = 0; k < count; ++k) {
            if (at[k] > available) {
                bytes = std::min(bytes, at[k] - 1 > available ? at[k] - 1 : at[k]);
                break;
            }
        }
        return bytes;
    }

    // The first of the two CRC bytes of a frame of `length` bytes is there and right.
    static bool crcLowByteRight(const quint8* head, int length);
};

enum class FrameRole { Request, Reply, Either };

// Lengths a frame starting at `head` (with `available` bytes there) can have in `role`, up
// to MaxFrameLength. A print (10h) carries its register count and byte count modulo 256 in
// long messages, so it may be 512 bytes longer per wrap of the count; the counts of a write
// of several coils or registers (0Fh, 10h, 17h) agree with each other, or it has no length.
FrameLengths frameLengths(const quint8* head, int available, FrameRole role);

// The frame has the length of a request of its function.
bool requestShaped(const quint8* frame, int length);

} // namespace modbus
