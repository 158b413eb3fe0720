// Response time of a status request (function 03h, printer B) through ser2net on the
// loopback against the same exchange on a pseudo-terminal directly.
//
// Each path has its own simulated printers, started alike, so that the rounds can
// interleave: one exchange on every path per round, 200 rounds after 20 for warming up.
// The time runs from handing the request to the port to the last byte of the reply read
// by the application, through the event loop as the window reads. Automatic RTS (mode 2)
// on every path: the software modes would add the pty's turnaround wait (10 characters),
// which a network port does not have, and hide the transport's own cost.
//
// Paths: the pty directly; ser2net raw TCP and telnet(rfc2217), both with chardelay off;
// ser2net raw TCP with its default chardelay, to show what that batching costs.
// ser2net's connector is "serialdev,<pty>,115200n81,local" for all.

#include "../tests/Ser2net.h"
#include "../tests/SimPrinters.h"
#include "serial/LineTiming.h"
#include "serial/PortMap.h"
#include "serial/RoutingComPort.h"
#include "serial/Turnaround.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace serial;

namespace {

constexpr int kRounds = 200;
constexpr int kWarmUp = 20;
constexpr qint64 kBaud = 115200;

struct Path
{
    const char* name;
    bool network;
    Ser2net::Accepter accepter;
    bool charDelay;
    std::unique_ptr<Printers> sim;
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<ComPort> port;
    std::vector<qint64> ns;
};

// One exchange: -1 when the reply did not come whole within 2 s.
qint64 exchange(ComPort& port, const QByteArray& request, qsizetype replySize)
{
    SteadyClock clock;
    TurnaroundSettings settings;
    settings.rtsMode = 2;
    settings.charTicks = charTicks(Clock::Frequency, 10, kBaud);
    const qint64 start = clock.now();
    FrameSender sender(port, clock);
    if (sender.start(request, settings)) {
        QEventLoop loop;
        QObject::connect(&sender, &FrameSender::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const SendResult sent = sender.result();
    if (sent.outcome != SendOutcome::Sent)
        return -1;
    QByteArray reply;
    while (reply.size() < replySize) {
        if (clock.now() - start > 2 * Clock::Frequency || !port.isOpen())
            return -1;
        if (port.InBuffUsed() == 0) {
            // Sleeps until the reply's socket notifier fires (or a 100 ms guard timer).
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            continue;
        }
        char buf[64];
        const qint64 n = port.GetBlock(buf, sizeof buf);
        if (n > 0)
            reply.append(buf, n);
    }
    return clock.now() - start;
}

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

qint64 percentile(std::vector<qint64> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("MOS_SIM"))
        qputenv("MOS_SIM", MOS_SIM_DEFAULT);
    if (Ser2net::program().isEmpty()) {
        std::fprintf(stderr, "ser2net not found (Debian package ser2net)\n");
        return 1;
    }
    QTemporaryDir dir;
    PortMap map([] { return QStringList{}; });
    QMap<int, QString> overrides;

    Path paths[] = {
        {"pty directly", false, Ser2net::Accepter::Raw, false, {}, {}, {}, {}},
        {"ser2net raw, chardelay false", true, Ser2net::Accepter::Raw, false, {}, {}, {}, {}},
        {"ser2net rfc2217, chardelay false",
         true,
         Ser2net::Accepter::Rfc2217,
         false,
         {},
         {},
         {},
         {}},
        {"ser2net raw, chardelay true (default)",
         true,
         Ser2net::Accepter::Raw,
         true,
         {},
         {},
         {},
         {}},
    };
    int com = 120;
    for (Path& p : paths) {
        const QString link = dir.filePath(QStringLiteral("line%1").arg(com));
        p.sim = std::make_unique<Printers>(link);
        if (!p.sim->start({QStringLiteral("--baud"), QString::number(kBaud),
                           QStringLiteral("--status-b"), QStringLiteral("85")})) {
            std::fprintf(stderr, "printer-sim did not start\n");
            return 1;
        }
        QString target = link;
        if (p.network) {
            p.server = std::make_unique<Ser2net>();
            QString error;
            if (!p.server->start(link, p.accepter, &error, p.charDelay)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
            target = p.server->url(p.accepter);
        }
        overrides.insert(com, target);
        map.setOverrides(overrides);
        p.port.reset(makeComPort(map));
        p.port->setComNumber(com);
        p.port->setBaud(kBaud);
        p.port->setRS485Mode(true);
        if (!p.port->open()) {
            std::fprintf(stderr, "%s: %s\n", p.name, qPrintable(p.port->errorString()));
            return 1;
        }
        ++com;
    }

    const QByteArray request = QByteArray::fromHex("0203000000018439");
    const qsizetype replySize = 7;
    for (int round = 0; round < kWarmUp + kRounds; ++round) {
        for (Path& p : paths) {
            const qint64 ns = exchange(*p.port, request, replySize);
            if (ns < 0) {
                std::fprintf(stderr, "%s: no reply in round %d\n", p.name, round);
                return 1;
            }
            if (round >= kWarmUp)
                p.ns.push_back(ns);
        }
    }

    std::printf("status 03h exchange, %d interleaved rounds, %lld baud 8N1, RTS mode 2\n", kRounds,
                kBaud);
    QProcess version;
    version.start(Ser2net::program(), {QStringLiteral("-v")});
    version.waitForFinished(5000);
    std::printf("%s on 127.0.0.1, connector serialdev,<pty>,115200n81,local\n",
                version.readAllStandardOutput().trimmed().constData());
    // On a busy machine the times split into the exchanges that found the cores free and
    // those that waited for one: p10 shows the first kind; the median of the per-round
    // differences to the pty cancels much of the load that a round's exchanges share.
    std::printf("%-38s %9s %9s %9s %11s %12s\n", "path", "p10 ms", "median ms", "p90 ms",
                "+median ms", "median of +");
    const Path& direct = paths[0];
    const qint64 base = percentile(direct.ns, 0.5);
    for (const Path& p : paths) {
        std::vector<qint64> added(p.ns.size());
        for (size_t i = 0; i < p.ns.size(); ++i)
            added[i] = p.ns[i] - direct.ns[i];
        const qint64 median = percentile(p.ns, 0.5);
        std::printf("%-38s %9.3f %9.3f %9.3f %11.3f %12.3f\n", p.name,
                    double(percentile(p.ns, 0.1)) / 1e6, double(median) / 1e6,
                    double(percentile(p.ns, 0.9)) / 1e6, double(median - base) / 1e6,
                    double(percentile(added, 0.5)) / 1e6);
    }
    std::printf("load average at the end: %s\n", loadAverage().constData());
    return 0;
}
