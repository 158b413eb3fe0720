#pragma once

#include "Line.h"

#include <memory>

namespace printersim {

// The printers behind a TCP port, raw bytes both ways, one client at a time as a network
// serial server's raw mode serves them: a second client is closed at once. address is
// "[HOST:]PORT" (HOST 127.0.0.1 when left out, PORT 0 for any free one). Null with the reason
// in error when the port cannot be had. TcpLine_posix.cpp, TcpLine_win.cpp.
std::unique_ptr<Line> openTcpLine(const QString& address, QString* error);

// "[HOST:]PORT" split; false when PORT is no number from 0 to 65535 or HOST is empty.
bool splitTcpAddress(const QString& address, QString* host, quint16* port);

} // namespace printersim
