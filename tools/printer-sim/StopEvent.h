#pragma once

// How the Windows lines wait: on this event besides their sockets (Stop_win.cpp).

#include <winsock2.h>

namespace printersim {

// Signalled, and left so, once a stop request has come.
HANDLE stopEvent();

} // namespace printersim
