#include "modbus/Requests.h"

#include "modbus/Crc16.h"
#include "modbus/IntegerText.h"

#include <algorithm>
#include <optional>

namespace modbus {

namespace {

std::optional<quint8> slaveByte(const QString& slaveText)
{
    const auto value = textToInteger(slaveText);
    if (!value)
        return std::nullopt;
    return lowByte(*value);
}

// Requests that are a fixed header: write it from byte 0 and seal.
BuildResult sealFixed(Frame& f, const QString& slaveText, std::initializer_list<quint8> tail,
                      bool checksumError)
{
    const auto slave = slaveByte(slaveText);
    if (!slave)
        return {BuildError::SlaveNotInteger};
    f.FrameBuffer[0] = *slave;
    std::copy(tail.begin(), tail.end(), f.FrameBuffer.begin() + 1);
    f.FrameLength = qint32(1 + tail.size());
    calcule_CRC16(f, checksumError);
    return {};
}

// Message length of the length-prefixed block: FrameLength less the two count bytes, 0 for
// a block of 0 or 1 byte; nothing for a negative FrameLength.
std::optional<int> blockMessageLength(const Frame& f)
{
    if (f.FrameLength < 0)
        return std::nullopt;
    return std::max(0, f.FrameLength - 2);
}

} // namespace

BuildResult PrepareToSend(Frame& f, const QString& slaveText, bool invertBytes, bool checksumError)
{
    constexpr int header = 7;
    const auto length = blockMessageLength(f);
    if (!length)
        return {BuildError::NegativeLength};
    const int n = *length;
    if (n > MaxPrintMessage)
        return {BuildError::MessageTooLong, MaxPrintMessage};

    auto* buf = f.FrameBuffer.data();
    // The message moves up by five over the two count bytes; copy_backward takes the last
    // byte first so that nothing is overwritten before it has moved.
    std::copy_backward(buf + 2, buf + 2 + n, buf + header + n);
    f.FrameLength = n;
    // Checked before the slave text is read: an empty box must say so even with a bad slave.
    if (n == 0)
        return {BuildError::EmptyMessage};

    const auto slave = slaveByte(slaveText);
    if (!slave)
        return {BuildError::SlaveNotInteger};

    const int registers = (n + 1) / 2;
    buf[0] = *slave;
    buf[1] = 0x10;
    buf[2] = 0x00;
    buf[3] = 0x00;
    buf[4] = 0x00;
    buf[5] = lowByte(registers);
    buf[6] = lowByte(n);
    if (n % 2) {
        buf[header + n] = 0x00;
        ++f.FrameLength;
    }
    if (invertBytes) {
        for (int k = 0; k < registers; ++k)
            std::swap(buf[header + 2 * k], buf[header + 2 * k + 1]);
    }
    f.FrameLength += header;
    calcule_CRC16(f, checksumError);
    return {};
}

BuildResult RawToSend(Frame& f, bool checksumError)
{
    const auto length = blockMessageLength(f);
    if (!length)
        return {BuildError::NegativeLength};
    const int n = *length;
    if (n > MaxRawFrame)
        return {BuildError::RawTooLong, MaxRawFrame};
    auto* buf = f.FrameBuffer.data();
    std::copy(buf + 2, buf + 2 + n, buf);
    f.FrameLength = n;
    calcule_CRC16(f, checksumError);
    return {};
}

BuildResult PrepareToSend1word(Frame& f, quint16 value, const QString& slaveText,
                               bool checksumError)
{
    return sealFixed(f, slaveText, {0x06, 0x00, 0x00, quint8(value >> 8), quint8(value & 0xFF)},
                     checksumError);
}

BuildResult PrepareToStatusFn03(Frame& f, const QString& slaveText, bool checksumError)
{
    return sealFixed(f, slaveText, {0x03, 0x00, 0x00, 0x00, 0x01}, checksumError);
}

BuildResult PrepareToStatusFn07(Frame& f, const QString& slaveText, bool checksumError)
{
    return sealFixed(f, slaveText, {0x07}, checksumError);
}

BuildResult PrepareToFake(Frame& f, const QString& slaveText, const FakeOptions& options,
                          bool checksumError)
{
    const auto slave = slaveByte(slaveText);
    if (!slave)
        return {BuildError::SlaveNotInteger};

    quint8 command = 0x03;
    if (options.commandError)
        command = lowByte(textToInteger(options.commandValue).value_or(0x04));

    int length = 6;
    if (options.lengthError) {
        const qint64 asked = textToInteger(options.sizeText).value_or(5);
        if (asked < 0)
            return {BuildError::NegativeFakeLength, 0};
        if (asked > MaxFakeLength)
            return {BuildError::FakeLengthTooLong, MaxFakeLength};
        length = int(asked);
    }

    const quint8 header[] = {*slave, command, 0x00, 0x00, 0x00, 0x01};
    std::copy(std::begin(header), std::end(header), f.FrameBuffer.begin());
    // A length below 6 lets the CRC overwrite the header's tail; above 6 the bytes from
    // position 6 on go out as earlier requests left them.
    f.FrameLength = length;
    calcule_CRC16(f, checksumError);
    return {};
}

QString longWriteText(const QByteArray& frame)
{
    constexpr int header = 7;
    const qsizetype data = frame.size() - header - 2;
    if (frame.size() < header + 2 || quint8(frame.at(1)) != 0x10 || data <= MaxWriteBytes)
        return {};
    const auto at = [&frame](int i) { return quint8(frame.at(i)); };
    // The data is 2R bytes, the pad byte of an odd message included; the byte count tells
    // which of the two lengths the message had.
    qsizetype message = data;
    if (data % 2 == 0 && at(6) == ((data - 1) & 0xFF))
        message = data - 1;
    const qsizetype registers = (data + 1) / 2;
    const int registerField = at(4) << 8 | at(5);
    const bool registersWrap = registerField != registers && registerField == (registers & 0xFF);
    const bool bytesWrap = at(6) != message && at(6) == (message & 0xFF);
    const QString wraps = registersWrap && bytesWrap
                              ? QStringLiteral("register and byte counts wrap; ")
                          : registersWrap ? QStringLiteral("the register count wraps; ")
                          : bytesWrap     ? QStringLiteral("the byte count wraps; ")
                                          : QString();
    return QStringLiteral("message of %1 bytes: %2one Modbus write holds at most %3 bytes")
        .arg(message)
        .arg(wraps)
        .arg(MaxWriteBytes);
}

QString emptyMessageText()
{
    return QStringLiteral("Empty message...") + u'\n' + u'\r' +
           QStringLiteral("There is nothing to send !");
}

} // namespace modbus
