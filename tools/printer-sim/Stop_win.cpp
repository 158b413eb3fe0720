#include "Stop.h"
#include "StopEvent.h"

#include <windows.h>

namespace printersim {

namespace {

volatile std::sig_atomic_t g_stop = 0;
HANDLE g_stopEvent = nullptr;

// Called by the console on a thread of its own. For the console's close Windows ends the
// process once this returns, so it gives the simulator a moment to stop on its own.
BOOL WINAPI onConsoleEvent(DWORD type)
{
    g_stop = 1;
    ::SetEvent(g_stopEvent);
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        ::Sleep(2000);
    return TRUE;
}

} // namespace

const volatile std::sig_atomic_t& installStopHandlers()
{
    g_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return g_stop;
}

HANDLE stopEvent()
{
    return g_stopEvent;
}

} // namespace printersim
