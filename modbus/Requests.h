#pragma once

#include "modbus/Frame.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace modbus {

// Largest print message whose request (7 header bytes, 2R data bytes, CRC) still fits in the
// 2048-byte buffer, and largest raw frame that leaves room for its CRC.
inline constexpr int MaxPrintMessage = 2038;
inline constexpr int MaxRawFrame = 2046;
inline constexpr int MaxFakeLength = 2046;

// What one write multiple registers request (10h) carries at most: 123 registers, 246 bytes.
// A print of a longer message goes out all the same, its register count and byte count
// reduced to their low byte as the print request's layout has them.
inline constexpr int MaxWriteRegisters = 123;
inline constexpr int MaxWriteBytes = 2 * MaxWriteRegisters;

enum class BuildError {
    None,
    EmptyMessage,
    SlaveNotInteger,
    MessageTooLong,
    RawTooLong,
    NegativeFakeLength,
    FakeLengthTooLong,
    NegativeLength, // FrameLength below zero: no length-prefixed block
};

// On any error nothing is sealed and the frame must not be sent. `limit` is the bound that
// was broken (for the too-long and negative-length errors), so the message can quote it.
struct BuildResult
{
    BuildError error = BuildError::None;
    int limit = 0;
};

// Print (10h). Expects the length-prefixed block: n = FrameLength - 2 message bytes from
// byte 2. The byte count field carries n, not the padded 2R.
BuildResult PrepareToSend(Frame& f, const QString& slaveText, bool invertBytes, bool checksumError);

// Raw frame from the same length-prefixed block; only the CRC is added.
BuildResult RawToSend(Frame& f, bool checksumError);

// Write single register 0 (06h); the CR-LF buttons pass 0D0Ah.
BuildResult PrepareToSend1word(Frame& f, quint16 value, const QString& slaveText,
                               bool checksumError);

BuildResult PrepareToStatusFn03(Frame& f, const QString& slaveText, bool checksumError);
BuildResult PrepareToStatusFn07(Frame& f, const QString& slaveText, bool checksumError);

// The developer panel's faulty status request. The panel's own fields never fail: a command
// text that is no integer gives 04h, a size text that is no integer gives 5.
struct FakeOptions
{
    bool commandError = false;
    QString commandValue;
    bool lengthError = false;
    QString sizeText;
};
BuildResult PrepareToFake(Frame& f, const QString& slaveText, const FakeOptions& options,
                          bool checksumError);

QString emptyMessageText();

// For a 10h request (CRC included) that carries more than MaxWriteBytes: what is wrong with
// it, as "message of 1000 bytes: register and byte counts wrap; one Modbus write holds at most
// 246 bytes" ("the byte count wraps" from 256 bytes, neither below). The message length is
// read back from the frame: the data less its pad byte where the byte count says so. Empty
// for any other frame.
QString longWriteText(const QByteArray& frame);

} // namespace modbus
