#include "headless/StopSignals.h"

#include <QMetaObject>

#include <mutex>

#include <qt_windows.h>

namespace headless {

namespace {

// The console calls the handler on a thread of its own; the lock keeps the instance alive
// while the handler posts to it.
std::mutex g_lock;
StopSignals* g_instance = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type)
{
    const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        if (!g_instance)
            return FALSE; // the system's default: the process ends
        StopSignals* stops = g_instance;
        const int signal = interrupt ? SIGINT : SIGTERM;
        QMetaObject::invokeMethod(
            stops, [stops, signal] { Q_EMIT stops->caught(signal); }, Qt::QueuedConnection);
    }
    if (interrupt)
        return TRUE;
    // Closing the console, logging off or shutting down: Windows ends the process as soon as
    // this returns (at the latest after 5 s). Meanwhile the run stops, writes out what it has
    // and returns from main, which ends the process with the run's own exit code.
    ::Sleep(INFINITE);
    return TRUE;
}

} // namespace

// Nothing to keep: the handler and the instance are all there is.
struct StopSignals::Hook
{
};

StopSignals::StopSignals(QObject* parent) : QObject(parent)
{
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        if (g_instance)
            return;
        g_instance = this;
    }
    if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        const std::lock_guard<std::mutex> lock(g_lock);
        g_instance = nullptr;
        return;
    }
    m_hook = std::make_unique<Hook>();
}

StopSignals::~StopSignals()
{
    if (!m_hook)
        return;
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    const std::lock_guard<std::mutex> lock(g_lock);
    g_instance = nullptr;
}

} // namespace headless
