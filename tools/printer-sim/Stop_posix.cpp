/*
 * Keeps the stop signals blocked except while ppoll() waits, as it swaps the signal mask
 * atomically. installStopHandlers() must run before pollWithStops(), because it saves the mask the
 * waits use. A stop signal then raises the flag and interrupts the wait.
 */
#include "PollWithStops.h"
#include "Stop.h"

#include <algorithm>
#include <csignal>
#include <ctime>

namespace printersim {

namespace {

volatile std::sig_atomic_t g_stop = 0;
// The signal mask of the waits: the one before the stop signals were blocked.
sigset_t g_waitMask;

void requestStop(int)
{
    g_stop = 1;
}

} // namespace

const volatile std::sig_atomic_t& installStopHandlers()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stopSignals, s);
        struct sigaction sa
        {
        };
        sa.sa_handler = requestStop;
        sigaction(s, &sa, nullptr);
    }
    sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    return g_stop;
}

int pollWithStops(pollfd* fds, nfds_t count, std::optional<Clock::duration> timeout)
{
    timespec t{};
    if (timeout) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::max(*timeout, Clock::duration{}))
                            .count();
        // 1.5 s becomes 1 s and 500,000,000 ns; an overdue, negative timeout was raised to zero
        // above.
        t = timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    }
    return ppoll(fds, count, timeout ? &t : nullptr, &g_waitMask);
}

} // namespace printersim
