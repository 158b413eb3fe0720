#pragma once

#include <csignal>

namespace printersim {

// Sets up the stop requests and returns the flag they raise: SIGINT, SIGTERM and SIGHUP on
// POSIX, kept blocked except inside the lines' waits, so that none can slip in between the
// check of the flag and a wait (Stop_posix.cpp); Ctrl+C, Ctrl+Break and closing the console
// on Windows (Stop_win.cpp).
const volatile std::sig_atomic_t& installStopHandlers();

} // namespace printersim
