#include "LineRate.h"
#include "Options.h"
#include "Pty.h"
#include "Simulator.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void requestStop(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("printer-sim"));
    const printersim::Options options = printersim::parseOptions(app.arguments());

    // The stop signals stay blocked except inside the simulator's waits, so a signal can
    // never slip in between the check of g_stop and the wait and leave us sleeping.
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
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);

    QString error;
    printersim::Pty pty;
    if (!pty.open(&error)) {
        std::fprintf(stderr, "printer-sim: %s\n", qPrintable(error));
        return 1;
    }
    // The printers' own rate: a program that never sets one talks at it, and one that sets
    // another is not answered.
    if (!printersim::setLineRate(pty.fd(), options.baud))
        std::fprintf(stderr, "printer-sim: cannot set %d baud on the pseudo-terminal\n",
                     options.baud);
    printersim::Link link;
    if (!options.link.isEmpty() && !link.create(options.link, pty.slavePath(), &error)) {
        std::fprintf(stderr, "printer-sim: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s\n", qPrintable(pty.slavePath()));
    std::fflush(stdout);

    printersim::Simulator simulator(options, pty.fd(), pty.slavePath());
    return simulator.run(g_stop, waitMask);
}
