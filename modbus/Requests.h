#pragma once

#include "Frame.h"

#include <QString>
#include <QtGlobal>

namespace modbus {

// Largest print message whose request (7 header bytes, 2R data bytes, CRC) still fits in the
// 2048-byte buffer, and largest raw frame that leaves room for its CRC.
inline constexpr int MaxPrintMessage = 2038;
inline constexpr int MaxRawFrame = 2046;
inline constexpr int MaxFakeLength = 2046;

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

} // namespace modbus
