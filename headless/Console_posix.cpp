/*
 * Wraps isatty() and a process-wide SIGPIPE setting, one POSIX call each.
 */
#include "headless/Console.h"

#include <csignal>
#include <unistd.h>

namespace headless {

bool isTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

void writesFailOnClosedPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace headless
