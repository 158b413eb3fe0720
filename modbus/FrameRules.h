#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>

namespace modbus {

// The longest frame this system sends or reads: a print of 2038 bytes fills the 2048-byte
// frame buffer.
inline constexpr int MaxFrameLength = 2048;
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

// Length of the normal reply to a request (CRC included), from the request's own fields; -1
// when the function is unknown or the request malformed (the slave then answers with an
// exception, whose length is ExceptionLength).
// 10h and 06h: 8; 03h: 5 + 2 x the register count; 07h: 5.
int expectedReplyLength(const QByteArray& request);

// A reply with function `replyFunction` refuses a request of `requestFunction` (below 80h).
inline bool isExceptionOf(int requestFunction, int replyFunction)
{
    return requestFunction >= 0 && requestFunction < 0x80 &&
           replyFunction == (requestFunction | 0x80);
}

// The lengths a frame can have, from its first bytes, ascending. Knows the requests and
// replies of 03h, 06h, 07h and 10h and the exceptions (any function from 80h).
struct FrameLengths
{
    std::array<int, 12> at{};
    int count = 0;
    // Some length depends on a byte not yet there (the byte count of a 03h reply, the
    // quantity and byte count of a 10h request).
    bool partial = false;

    bool contains(int length) const;
    int max() const { return count ? at[count - 1] : 0; }
    void add(int length);
};

enum class FrameRole { Request, Reply, Either };

// Lengths a frame starting at `head` (with `available` bytes there) can have in `role`, up
// to MaxFrameLength. A print (10h) carries its register count and byte count modulo 256 in
// long messages, so it may be 512 bytes longer per wrap of the count.
FrameLengths frameLengths(const quint8* head, int available, FrameRole role);

// The frame has the length of a request of its function (03h, 06h, 07h or 10h).
bool requestShaped(const quint8* frame, int length);

} // namespace modbus
