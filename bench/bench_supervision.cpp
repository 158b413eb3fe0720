// What reply supervision costs: the exchange log's workload (a sustained response stream in
// chunks of 1, 16 and 256 bytes, hex and ASCII, and status query/reply pairs), once with the
// log alone and once with the window's ReplyMonitor fed the same bytes the way the window
// feeds it (a clock reading per chunk, the time-out timer re-armed, the verdict and
// stray-byte handlers updating a record, the counters and the status label). Figures are bytes per
// second of the thread's CPU time. Not run by ctest.
//
//   bench_supervision [megabytes per run, default 1] [runs, default 5] [only: hex1, ..., alone]

#include "BenchCommon.h"
#include "BenchLogWindow.h"
#include "monitor/ExchangeLog.h"
#include "monitor/ExchangeLogView.h"
#include "monitor/ReplyMonitor.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

qint64 clockNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The window's side of supervision: the ReplyMonitor it uses, fed as it feeds it, with its
// status texts drawn into two labels when they are due.
struct Supervision
{
    monitor::ReplyMonitor replies{clockNow};
    QLabel* verdict;
    QLabel* counters;
    quint64 settled = 0;
    const QString port = QStringLiteral("COM33 (/dev/ttyUSB0)");

    Supervision(QLabel* verdictLabel, QLabel* countersLabel)
        : verdict(verdictLabel), counters(countersLabel)
    {
        QObject::connect(&replies, &monitor::ReplyMonitor::exchangeFinished, &replies,
                         [this] { ++settled; });
        QObject::connect(&replies, &monitor::ReplyMonitor::statusDue, &replies, [this] {
            const monitor::ReplyMonitor::Status st = replies.status();
            verdict->setText(st.verdict);
            verdict->setToolTip(st.verdictTip);
            counters->setText(st.counters);
        });
    }

    void query(const QByteArray& frame)
    {
        replies.query(frame, port, 1000'000'000, 50'000'000);
        replies.sent(true, clockNow());
    }

    void received(const QByteArray& chunk) { replies.received(chunk); }
};

struct Window : bench::LogWindow
{
    QLabel* verdict = new QLabel;
    QLabel* counters = new QLabel;
    std::unique_ptr<Supervision> supervision;

    explicit Window(bool supervised) : LogWindow(new QPlainTextEdit)
    {
        auto* bar = new QHBoxLayout;
        bar->addWidget(verdict, 1);
        bar->addWidget(counters);
        layout->addLayout(bar);
        verdict->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        if (supervised)
            supervision = std::make_unique<Supervision>(verdict, counters);
        show(825, 560);
    }

    // What TForm1 does with a query and with a received chunk.
    bool logged = true;
    void sendQuery(const QByteArray& frame)
    {
        if (logged)
            log.DispatchExchange(frame, 1);
        if (supervision)
            supervision->query(frame);
    }
    void receive(const QByteArray& chunk)
    {
        if (logged)
            log.DispatchExchange(chunk, 0);
        if (supervision)
            supervision->received(chunk);
    }
};

// One workload fed to two windows side by side, the log alone and the log with supervision,
// in alternating blocks of about 10 ms of work each (a block ends with the window's events,
// as the event loop would run them between two reads). Alternating this finely puts the
// busy moments of a shared machine on both sides alike.
struct Figures
{
    double plain = 0;      // bytes per CPU second
    double supervised = 0; // bytes per CPU second
    double cost() const { return (plain / supervised - 1) * 100; }
};

template <typename Step>
Figures alternate(Window& plain, Window& supervised, qsizetype total, qsizetype blockBytes,
                  Step step)
{
    double cpu[2] = {0, 0};
    qsizetype done[2] = {0, 0};
    Window* windows[2] = {&plain, &supervised};
    while (done[0] < total || done[1] < total) {
        for (int side = 0; side < 2; ++side) {
            const double start = bench::threadCpuSeconds();
            const qsizetype end = qMin(total, done[side] + blockBytes);
            while (done[side] < end)
                done[side] += step(*windows[side], done[side]);
            QCoreApplication::processEvents();
            cpu[side] += bench::threadCpuSeconds() - start;
        }
    }
    return {done[0] / cpu[0], done[1] / cpu[1]};
}

// A response stream in chunks of `chunk` bytes after one query.
Figures runStream(bool ascii, qsizetype chunk, qsizetype total)
{
    Window plain(false), supervised(true);
    plain.ascii = supervised.ascii = ascii;
    QCoreApplication::processEvents();
    const QByteArray source = bench::pattern(chunk * 251);
    for (Window* w : {&plain, &supervised})
        w->sendQuery(QByteArray::fromHex("010300000001840a"));
    // About 10 ms of the log's work per block: 1-byte chunks run near 100 kB/s.
    const qsizetype block = chunk == 1 ? 1000 : chunk * 400;
    return alternate(plain, supervised, total, block, [&](Window& w, qsizetype done) {
        w.receive(QByteArray::fromRawData(source.constData() + done % source.size(), chunk));
        return chunk;
    });
}

// Query and reply pairs: 8-byte status request, 7-byte reply, each settled as it completes.
Figures runPairs(qsizetype total)
{
    Window plain(false), supervised(true);
    QCoreApplication::processEvents();
    const QByteArray query = QByteArray::fromHex("010300000001840a");
    const QByteArray reply = QByteArray::fromHex("0103020000b844");
    const Figures f = alternate(plain, supervised, total, 15 * 250, [&](Window& w, qsizetype) {
        w.sendQuery(query);
        w.receive(reply);
        return query.size() + reply.size();
    });
    if (supervised.supervision->settled * 15 < quint64(total))
        std::printf("  (warning: only %llu pairs settled)\n",
                    qulonglong(supervised.supervision->settled));
    return f;
}

// The supervision alone, without the log: microseconds per query/reply pair.
double supervisionAlone(int pairs)
{
    Window w(true);
    w.logged = false;
    QCoreApplication::processEvents();
    const QByteArray query = QByteArray::fromHex("010300000001840a");
    const QByteArray reply = QByteArray::fromHex("0103020000b844");
    const double start = bench::threadCpuSeconds();
    for (int i = 0; i < pairs; ++i) {
        w.sendQuery(query);
        w.receive(reply);
        if (i % 250 == 0)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return (bench::threadCpuSeconds() - start) * 1e6 / pairs;
}

} // namespace

int main(int argc, char** argv)
{
    bench::defaultToOffscreen();
    // The offscreen platform warns at every window; the figures are what matters here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QApplication app(argc, argv);
    const double megabytes = argc > 1 ? QByteArray(argv[1]).toDouble() : 1.0;
    const int rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 5;
    const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    const auto total = qsizetype(megabytes * 1000 * 1000);

    std::printf("%lld bytes per run, %d runs. Bytes per CPU second of the log alone and with "
                "supervision (best run); cost: the median over the runs of the extra time.\n",
                qlonglong(total), rounds);
    std::printf("%-10s %14s %14s %9s\n", "scenario", "log bytes/s", "supervised", "cost");

    struct Scenario
    {
        QByteArray name;
        std::function<Figures()> run;
    };
    QList<Scenario> scenarios;
    for (const bool ascii : {false, true}) {
        for (const qsizetype chunk : {1, 16, 256}) {
            const QByteArray name = QByteArray(ascii ? "ascii" : "hex") + QByteArray::number(chunk);
            scenarios.append({name, [=] { return runStream(ascii, chunk, total); }});
        }
    }
    scenarios.append({"pairs", [=] { return runPairs(total); }});

    for (const Scenario& s : scenarios) {
        if (!only.isEmpty() && only != s.name)
            continue;
        Figures best;
        std::vector<double> costs;
        for (int r = 0; r < rounds; ++r) {
            const Figures f = s.run();
            best.plain = qMax(best.plain, f.plain);
            best.supervised = qMax(best.supervised, f.supervised);
            costs.push_back(f.cost());
        }
        std::sort(costs.begin(), costs.end());
        std::printf("%-10s %14.0f %14.0f %8.1f%%\n", s.name.constData(), best.plain,
                    best.supervised, costs[costs.size() / 2]);
        std::fflush(stdout);
    }
    if (only.isEmpty() || only == "alone") {
        double best = std::numeric_limits<double>::max();
        for (int r = 0; r < rounds; ++r)
            best = qMin(best, supervisionAlone(int(total / 15)));
        std::printf("supervision alone: %.2f us per query/reply pair\n", best);
    }
    return 0;
}
