// What the exchange history holds in memory at its bounds: the supervisor's verdicts fed into
// an ExchangeHistory as the window feeds them, until the oldest records go. Figures are the
// process's resident memory added by the history (VmRSS), the history's own count of the bytes
// its records hold, and the records kept. Not run by ctest.
//
//   bench_history [records per scenario, default ExchangeHistory::MaxRecords + 1000]

#include "monitor/ExchangeHistory.h"
#include "monitor/ReplySupervisor.h"

#include <QByteArray>
#include <QFile>

#include <cstdio>
#include <functional>
#include <malloc.h>
#include <memory>

using monitor::ExchangeHistory;
using monitor::ReplySupervisor;

namespace {

constexpr qint64 kMs = 1'000'000;

double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

struct Scenario
{
    const char* name;
    QByteArray query;
    QByteArray reply;
    QByteArray stray; // after every reply, in chunks of 4 KB
};

void run(const Scenario& s, int records)
{
    malloc_trim(0);
    const double before = residentMegabytes();
    {
        auto history = std::make_unique<ExchangeHistory>();
        ReplySupervisor sup;
        const QDateTime time = QDateTime::currentDateTime();
        // One port text for all records, as the window's supervision shares it.
        const QString port = QStringLiteral("COM33 (/dev/ttyUSB0)");
        sup.setHandlers([&](const monitor::Settlement& st) { history->settle(st, time, port); },
                        [&](const monitor::StrayBytes& st) { history->addStray(st); });
        qint64 now = 1000 * kMs;
        for (int i = 0; i < records; ++i) {
            sup.requestSent(s.query, now);
            history->countSent();
            sup.lineClear(now);
            sup.received(s.reply, now += kMs);
            for (qsizetype at = 0; at < s.stray.size(); at += 4096)
                sup.received(s.stray.mid(at, 4096), now += kMs);
            history->foldStray();
            sup.poll(now += 2000 * kMs);
        }
        const double after = residentMegabytes();
        std::printf("%-34s %9lld %12.1f %12.1f\n", s.name, qlonglong(history->records().size()),
                    after - before, double(history->memoryUsed()) / (1024 * 1024));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int records = argc > 1 ? QByteArray(argv[1]).toInt() : ExchangeHistory::MaxRecords + 1000;
    QByteArray largest(254, '\x41');
    largest.prepend("\x01\x41", 2); // 256 bytes, a function of unknown reply length
    const Scenario scenarios[] = {
        {"status polls",
         QByteArray::fromHex("010300000001840A"),
         QByteArray::fromHex("0103020000B844"),
         {}},
        {"status polls, 4 KB stray after each", QByteArray::fromHex("010300000001840A"),
         QByteArray::fromHex("0103020000B844"), QByteArray(4096, '\x55')},
        {"256-byte frames, 16 KB stray after", largest, largest, QByteArray(16384, '\x55')},
    };
    std::printf("%d requests per scenario; bounds: %d records, %lld MB.\n", records,
                ExchangeHistory::MaxRecords, qlonglong(ExchangeHistory::MaxMemory / (1024 * 1024)));
    std::printf("%-34s %9s %12s %12s\n", "scenario", "records", "RSS MB", "counted MB");
    for (const Scenario& s : scenarios)
        run(s, records);
    return 0;
}
