#pragma once

namespace headless {

// True when fd (STDOUT_FILENO, STDERR_FILENO) is a terminal that takes the progress line's
// control sequences ("\r", "\x1b[K"): isatty() on POSIX (Console_posix.cpp); on Windows a
// console that accepts virtual-terminal sequences, which this switches on (Console_win.cpp).
bool isTerminal(int fd);

// A reader that goes away (a pipe into head) makes a write fail instead of ending the
// process: SIGPIPE ignored on POSIX; Windows already does so.
void writesFailOnClosedPipe();

} // namespace headless
