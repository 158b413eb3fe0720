#pragma once

// How the POSIX lines wait: the stop signals are let in only for the wait (Stop_posix.cpp).

#include "RtuFramer.h"

#include <optional>

#include <poll.h>

namespace printersim {

// ppoll() with the stop signals unblocked for its duration; -1 with errno EINTR when one came.
int pollWithStops(pollfd* fds, nfds_t count, std::optional<Clock::duration> timeout);

} // namespace printersim
