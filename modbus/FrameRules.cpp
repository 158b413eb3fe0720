#include "FrameRules.h"

#include "Crc16.h"

#include <algorithm>

namespace modbus {

bool crcValid(const quint8* bytes, int length)
{
    if (length < 4)
        return false;
    const quint16 crc = crc16(bytes, length - 2);
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

bool crcValid(const QByteArray& bytes, qsizetype length)
{
    if (length > bytes.size())
        return false;
    return crcValid(reinterpret_cast<const quint8*>(bytes.constData()), int(length));
}

int expectedReplyLength(const QByteArray& query)
{
    if (query.size() < 4)
        return -1;
    const auto at = [&query](int i) { return quint8(query.at(i)); };
    const qsizetype body = query.size() - 2; // without the CRC
    switch (at(1)) {
    case 0x10: // slave, function, start address, quantity, CRC
        return body >= 6 ? 8 : -1;
    case 0x06: // echo of the request
        return body == 6 ? 8 : -1;
    case 0x03: // slave, function, byte count, 2 bytes per register, CRC
        return body == 6 ? 5 + 2 * ((at(4) << 8) | at(5)) : -1;
    case 0x07: // slave, function, status, CRC
        return body == 2 ? 5 : -1;
    default:
        return -1;
    }
}

bool FrameLengths::contains(int length) const
{
    return std::find(at.begin(), at.begin() + count, length) != at.begin() + count;
}

void FrameLengths::add(int length)
{
    if (length < 4 || length > MaxFrameLength || contains(length) || count == int(at.size()))
        return;
    at[count++] = length;
    std::sort(at.begin(), at.begin() + count);
}

namespace {

// A print: slave, 10h, start address (2), quantity R (2), byte count, data, CRC. The data is
// 2R bytes; the byte count holds 2R or, when the message is odd, the unpadded 2R - 1.
void printLengths(const quint8* head, int available, FrameLengths& out)
{
    if (available < 7) {
        out.partial = true;
        return;
    }
    const int quantity = head[4] << 8 | head[5];
    const int byteCount = head[6];
    out.add(9 + 2 * quantity);
    // A byte count of 2R - 1 announces a padded odd message: its frame is 9 + 2R long, and
    // 9 + byteCount would end on the pad byte. That shorter frame checks out whenever the CRC
    // of the bytes before the pad has a low byte of 00 (one print in 256): the CRC of those
    // bytes followed by 00 is then the first CRC shifted right by 8.
    if (byteCount != (2 * quantity + 255) % 256)
        out.add(9 + byteCount);
    // Long prints wrap both counts at 256: accepted only where the byte count agrees with the
    // register count, so that noise after a 10h does not hold framing for 2 KB.
    const bool countsAgree =
        byteCount == (2 * head[5]) % 256 || byteCount == (2 * head[5] + 255) % 256;
    if (head[4] == 0 && countsAgree) {
        for (int registers = quantity + 256; 9 + 2 * registers <= MaxFrameLength; registers += 256)
            out.add(9 + 2 * registers);
    }
}

} // namespace

FrameLengths frameLengths(const quint8* head, int available, FrameRole role)
{
    FrameLengths out;
    if (available < 2) {
        out.partial = true;
        return out;
    }
    const bool request = role != FrameRole::Reply;
    const bool reply = role != FrameRole::Request;
    const quint8 function = head[1];
    if (function >= 0x80) {
        if (reply)
            out.add(ExceptionLength);
        return out;
    }
    switch (function) {
    case 0x03:
        if (request)
            out.add(8);
        if (reply) {
            if (available < 3)
                out.partial = true;
            else
                out.add(5 + head[2]);
        }
        break;
    case 0x06:
        out.add(8);
        break;
    case 0x07:
        if (request)
            out.add(4);
        if (reply)
            out.add(5);
        break;
    case 0x10:
        if (reply)
            out.add(8);
        if (request)
            printLengths(head, available, out);
        break;
    default:
        break;
    }
    return out;
}

bool requestShaped(const quint8* frame, int length)
{
    return frameLengths(frame, length, FrameRole::Request).contains(length);
}

} // namespace modbus
