#pragma once

#include <QtGlobal>

#include <array>

namespace modbus {

// The shared request buffer: a builder rebuilds the frame from byte 0, and bytes beyond
// FrameLength keep whatever earlier requests left there (a falsified length sends them).
struct Frame
{
    std::array<quint8, 2048> FrameBuffer{};
    qint32 FrameLength = 0;
};

} // namespace modbus
