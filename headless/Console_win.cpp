#include "headless/Console.h"

#include <io.h>

#include <qt_windows.h>

namespace headless {

// _isatty() also says yes for NUL; only a console has a console mode. The console of Windows
// 10 and later draws "\x1b[K" once asked to; an older one would print it, so no progress line
// there.
bool isTerminal(int fd)
{
    const intptr_t osHandle = ::_get_osfhandle(fd);
    if (osHandle == -1)
        return false;
    const HANDLE h = reinterpret_cast<HANDLE>(osHandle);
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void writesFailOnClosedPipe() {}

} // namespace headless
