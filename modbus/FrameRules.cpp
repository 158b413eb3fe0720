#include "modbus/FrameRules.h"

#include "modbus/Crc16.h"

#include <algorithm>

namespace modbus {

namespace {

int word(const QByteArray& bytes, int i)
{
    return quint8(bytes.at(i)) << 8 | quint8(bytes.at(i + 1));
}

int word(const quint8* bytes)
{
    return bytes[0] << 8 | bytes[1];
}

} // namespace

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
    const qsizetype body = query.size() - 2; // without the CRC
    switch (quint8(query.at(1))) {
    case 0x01: // slave, function, byte count, one bit per coil or input, CRC
    case 0x02:
        return body == 6 ? 5 + (word(query, 4) + 7) / 8 : -1;
    case 0x03: // slave, function, byte count, 2 bytes per register, CRC
    case 0x04:
        return body == 6 ? 5 + 2 * word(query, 4) : -1;
    case 0x05: // echo of the request
    case 0x06:
        return body == 6 ? 8 : -1;
    case 0x07: // slave, function, status, CRC
        return body == 2 ? 5 : -1;
    case 0x0F: // slave, function, start address, quantity, CRC
    case 0x10:
        return body >= 6 ? 8 : -1;
    case 0x16: // echo of the request
        return body == 8 ? 10 : -1;
    case 0x17: // slave, function, byte count, 2 bytes per register read, CRC
        return body >= 10 ? 5 + 2 * word(query, 4) : -1;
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
    if (length < 4 || length > MaxFrameLength || count == int(at.size()))
        return;
    int k = count;
    for (; k > 0 && at[k - 1] >= length; --k) {
        if (at[k - 1] == length)
            return;
    }
    std::copy_backward(at.begin() + k, at.begin() + count, at.begin() + count + 1);
    at[k] = length;
    ++count;
}

bool FrameLengths::crcLowByteRight(const quint8* head, int length)
{
    return length >= 4 && head[length - 2] == (crc16(head, length - 2) & 0xFF);
}

void FrameLengths::need(int bytes)
{
    needed = partial ? std::min(needed, bytes) : bytes;
    partial = true;
}

namespace {

// A read's reply: slave, function, byte count N, N bytes, CRC (01h to 04h, 17h).
void countedReply(const quint8* head, int available, FrameLengths& out)
{
    if (available < 3)
        out.need(3);
    else
        out.add(5 + head[2]);
}

// A write of several coils (0Fh): slave, function, start address (2), quantity Q (2), byte
// count N = Q / 8 rounded up, N bytes, CRC.
void coilsWriteLengths(const quint8* head, int available, FrameLengths& out)
{
    if (available < 7) {
        out.need(7);
        return;
    }
    const int quantity = word(head + 4);
    if (quantity > 0 && head[6] == (quantity + 7) / 8)
        out.add(9 + head[6]);
}

// A print (10h): slave, 10h, start address (2), quantity R (2), byte count, data, CRC. The data
// is 2R bytes; the byte count holds 2R or, when the message is odd, the unpadded 2R - 1 (the
// frame is 9 + 2R long all the same). Long prints keep only the low byte of R and of the byte
// count, and the counts still agree with each other modulo 256.
void printLengths(const quint8* head, int available, FrameLengths& out)
{
    if (available < 7) {
        out.need(7);
        return;
    }
    const int quantity = word(head + 4);
    const int byteCount = head[6];
    const bool countsAgree =
        byteCount == (2 * head[5]) % 256 || byteCount == (2 * head[5] + 255) % 256;
    if (quantity == 0 || !countsAgree)
        return;
    out.alternativesFrom = 9 + 2 * quantity;
    out.add(9 + 2 * quantity);
    if (head[4] == 0) {
        for (int registers = quantity + 256; 9 + 2 * registers <= MaxFrameLength; registers += 256)
            out.add(9 + 2 * registers);
    }
}

// A read and write (17h): slave, 17h, read address (2), read quantity (2), write address (2),
// write quantity W (2), byte count 2W, 2W bytes, CRC.
void readWriteLengths(const quint8* head, int available, FrameLengths& out)
{
    if (available < 11) {
        out.need(11);
        return;
    }
    const int quantity = word(head + 8);
    if (quantity > 0 && head[10] == 2 * quantity)
        out.add(13 + head[10]);
}

// A device identification's reply (2Bh / 0Eh): slave, 2Bh, 0Eh, read code, conformity level,
// more follows, next object, number of objects, then each object's id, length L and L bytes;
// CRC. Each length is known when the object's length byte has come.
void deviceIdReplyLengths(const quint8* head, int available, FrameLengths& out)
{
    if (available < 8) {
        out.need(8);
        return;
    }
    int end = 8;
    for (int object = 0; object < head[7]; ++object) {
        if (end + 2 + 2 > MaxStandardFrame)
            return;
        if (available < end + 2) {
            out.need(end + 2);
            return;
        }
        end += 2 + head[end + 1];
    }
    if (end + 2 <= MaxStandardFrame)
        out.add(end + 2);
}

} // namespace

FrameLengths frameLengths(const quint8* head, int available, FrameRole role)
{
    FrameLengths out;
    if (available < 2) {
        out.need(2);
        return out;
    }
    const bool request = role != FrameRole::Reply;
    const bool reply = role != FrameRole::Request;
    const quint8 function = head[1];
    if (function > 0x80) {
        if (reply)
            out.add(ExceptionLength);
        return out;
    }
    switch (function) {
    case 0x01: // read coils, discrete inputs, holding registers, input registers
    case 0x02:
    case 0x03:
    case 0x04:
        if (request)
            out.add(8);
        if (reply)
            countedReply(head, available, out);
        break;
    case 0x05: // write one coil, one register: the reply is the request's echo
    case 0x06:
        out.add(8);
        break;
    case 0x07: // exception status
        if (request)
            out.add(4);
        if (reply)
            out.add(5);
        break;
    case 0x0F:
        if (reply)
            out.add(8);
        if (request)
            coilsWriteLengths(head, available, out);
        break;
    case 0x10:
        if (reply)
            out.add(8);
        if (request)
            printLengths(head, available, out);
        break;
    case 0x16: // mask write: the reply is the request's echo
        out.add(10);
        break;
    case 0x17:
        if (reply)
            countedReply(head, available, out);
        if (request)
            readWriteLengths(head, available, out);
        break;
    case 0x2B:
        if (available < 3) {
            out.need(3);
        } else if (head[2] == 0x0E) {
            if (request)
                out.add(7); // slave, 2Bh, 0Eh, read code, object id, CRC
            if (reply)
                deviceIdReplyLengths(head, available, out);
        }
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
