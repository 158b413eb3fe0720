// How late RTS returns to the receive level after the earliest instant the turnaround
// rules allow, on the simulated line with the real clock, the send driven from the event loop
// as in the application (FrameSender), and what its looks cost in CPU time. "held" is the
// longest gap between two ticks of a 1 ms timer during a send (median and worst of the
// sends): about 1 ms plus the longest the send kept the event loop to itself, plus whatever
// time the system gave to other processes meanwhile.
//
// Earliest instant: max(T0 + budget, the moment the line really emptied + one character),
// T0 being the end of the first wait as the send saw it. The line's emptying time comes
// from the simulation, not from the send's own readings, so a late busy reading counts.

#include "serial/SimComPort.h"
#include "serial/Turnaround.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <vector>

using namespace serial;

namespace {

qint64 cpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long involuntarySwitches()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nivcsw;
}

double us(qint64 ns)
{
    return double(ns) / 1000.0;
}

struct Case
{
    qint64 baud;
    qint64 length;
    int sends; // fewer for the long frame at 9600: each send lasts about 270 ms
};

bool run(const Case& c)
{
    SteadyClock clock;
    SimComPort port(clock);
    port.setBaud(c.baud);
    TurnaroundSettings settings; // mode 0: send level true, idle level false
    port.setRTS(settings.rtsIdleLevel);
    if (!port.open()) {
        std::fprintf(stderr, "open failed: %s\n", qPrintable(port.errorString()));
        return false;
    }
    settings.charTicks = port.charTime();
    const qint64 budget = turnaroundBudget(c.length, settings.charTicks);

    QByteArray frame(c.length, '\0');
    for (qint64 i = 0; i < c.length; ++i)
        frame[i] = char(i);

    FrameSender sender(port, clock);
    QEventLoop loop;
    QObject::connect(&sender, &FrameSender::finished, &loop, &QEventLoop::quit);
    // A tick every millisecond: a longer gap between two is the send holding the loop.
    qint64 lastPass = 0;
    qint64 held = 0;
    QTimer ticker;
    ticker.setInterval(1);
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.now();
        if (lastPass)
            held = std::max(held, now - lastPass);
        lastPass = now;
    });

    std::vector<qint64> late;
    late.reserve(size_t(c.sends));
    std::vector<qint64> holds;
    const long switchesBefore = involuntarySwitches();
    const qint64 cpuBefore = cpuNs();
    const qint64 wallBefore = clock.now();
    for (int i = 0; i < c.sends; ++i) {
        port.clearRecords();
        if (sender.start(frame, settings)) {
            lastPass = 0;
            held = 0;
            ticker.start();
            loop.exec();
            ticker.stop();
            holds.push_back(held);
        }
        const SendResult& r = sender.result();
        if (r.outcome != SendOutcome::Sent || port.rtsWrites().size() != 2) {
            std::fprintf(stderr, "send %d failed: %s\n", i, qPrintable(r.error));
            return false;
        }
        const qint64 released = port.rtsWrites().last().time;
        const qint64 earliest =
            qMax(r.firstWaitEnd + budget, port.drainedAt() + settings.charTicks);
        late.push_back(released - earliest);
    }
    const qint64 wall = clock.now() - wallBefore;
    const qint64 cpu = cpuNs() - cpuBefore;
    const long switches = involuntarySwitches() - switchesBefore;

    std::sort(late.begin(), late.end());
    const qint64 median = late[late.size() / 2];
    const qint64 p99 = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    std::sort(holds.begin(), holds.end());
    std::printf("%6lld baud %4lld bytes %4d sends | late median %6.2f us  p99 %7.2f us  worst "
                "%7.2f us  best %6.2f us | held median %5.2f ms worst %6.2f ms | CPU %5.1f%% "
                "of wall, %ld preemptions\n",
                static_cast<long long>(c.baud), static_cast<long long>(c.length), c.sends,
                us(median), us(p99), us(late.back()), us(late.front()),
                double(holds[holds.size() / 2]) / 1e6, double(holds.back()) / 1e6,
                100.0 * double(cpu) / double(wall), switches);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("RTS release after the earliest allowed instant; software RTS, 8N1, simulated "
                "line, steady clock, driven from the event loop. Goal: within 20 us.\n");
    const Case cases[] = {
        {9600, 8, 200},     {9600, 256, 60}, {115200, 8, 200},
        {115200, 256, 200}, {1200, 8, 50},   {1200, 256, 3},
    };
    bool ok = true;
    for (const Case& c : cases)
        ok = run(c) && ok;
    return ok ? 0 : 1;
}
