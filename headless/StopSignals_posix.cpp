#include "headless/StopSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace headless {

namespace {

// The pipe's ends; -1 while no StopSignals exists. Read by the handler, so plain ints.
int g_pipe[2] = {-1, -1};

void onSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe (hundreds of signals unread) loses only repeats of what is already there.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

// The handler only writes the signal's number into a pipe (write() is async-signal-safe);
// the event loop reads it.
struct StopSignals::Hook
{
    QSocketNotifier* notifier = nullptr;
    struct sigaction oldInt
    {
    };
    struct sigaction oldTerm
    {
    };
};

StopSignals::StopSignals(QObject* parent) : QObject(parent)
{
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return;
    }
    m_hook = std::make_unique<Hook>();
    m_hook->notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_hook->notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char bytes[16];
        ssize_t n = 0;
        while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                Q_EMIT caught(int(bytes[i]));
        }
    });

    struct sigaction sa
    {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // A blocking call interrupted by the signal goes on; the event loop sees the pipe.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &m_hook->oldInt);
    ::sigaction(SIGTERM, &sa, &m_hook->oldTerm);
}

StopSignals::~StopSignals()
{
    if (!m_hook)
        return;
    ::sigaction(SIGINT, &m_hook->oldInt, nullptr);
    ::sigaction(SIGTERM, &m_hook->oldTerm, nullptr);
    delete m_hook->notifier;
    m_hook.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

} // namespace headless
