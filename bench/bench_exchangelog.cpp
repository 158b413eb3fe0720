// Feeds the exchange log, shown in a QPlainTextEdit, with a sustained stream and prints the
// throughput, the memory it takes and how long a byte takes to reach the screen. Not run by
// ctest.
//
//   bench_exchangelog
//       every case, 2 MB each, as one table
//   bench_exchangelog <megabytes per case> [only: hex1, hex16, hex256, ascii1, ascii16,
//                     ascii256, pairs, latency, paced]
//       the cases one line each, as earlier versions printed them

#include "BenchCommon.h"
#include "BenchLogWindow.h"
#include "monitor/ExchangeLog.h"
#include "monitor/ExchangeLogView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

qint64 statusKiB(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The log's edit, telling after each paint the position at the bottom right of its view: the
// last character shown.
class WatchedEdit : public QPlainTextEdit
{
public:
    std::function<void(int lastShown)> painted;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QPlainTextEdit::paintEvent(e);
        if (painted)
            painted(cursorForPosition(QPoint(viewport()->width() - 1, viewport()->height() - 1))
                        .position());
    }
};

struct Window : bench::LogWindow
{
    WatchedEdit* watched;

    Window() : Window(new WatchedEdit) {}

private:
    explicit Window(WatchedEdit* e) : LogWindow(e), watched(e) { show(700, 500); }
};

int lineCount(Window& w)
{
    return int(w.log.lineCount());
}

struct Figures
{
    QByteArray mode;
    QByteArray chunk;
    qint64 bytes = 0;
    double seconds = 0;
    int lines = 0;
    qint64 rss = 0;
    qint64 hwm = 0;
};

bool tablePrinted = false;

void report(const Figures& f, bool table)
{
    if (table) {
        if (!tablePrinted)
            std::printf("%-6s %6s %12s %11s %8s\n", "mode", "chunk", "bytes/s", "VmRSS KiB",
                        "lines");
        tablePrinted = true;
        std::printf("%-6s %6s %12.0f %11lld %8d\n", f.mode.constData(), f.chunk.constData(),
                    f.bytes / f.seconds, qlonglong(f.rss), f.lines);
    } else if (f.mode == "pairs") {
        std::printf("pairs  q8+r7     : %9lld bytes in %6.2f s = %9.0f bytes/s  lines %6d  "
                    "VmRSS %6lld KiB  VmHWM %6lld KiB\n",
                    qlonglong(f.bytes), f.seconds, f.bytes / f.seconds, f.lines, qlonglong(f.rss),
                    qlonglong(f.hwm));
    } else {
        std::printf("%-6s chunk %4s: %9lld bytes in %6.2f s = %9.0f bytes/s  lines %6d  "
                    "VmRSS %6lld KiB  VmHWM %6lld KiB\n",
                    f.mode.constData(), f.chunk.constData(), qlonglong(f.bytes), f.seconds,
                    f.bytes / f.seconds, f.lines, qlonglong(f.rss), qlonglong(f.hwm));
    }
    std::fflush(stdout);
}

// Events are processed every 10 ms, as the window's event loop would between two reads.
Figures run(Window& w, const char* name, bool ascii, qsizetype chunk, qsizetype total)
{
    w.ascii = ascii;
    const QByteArray source = bench::pattern(chunk * 251);
    QElapsedTimer clock, sinceEvents;
    clock.start();
    sinceEvents.start();
    // A query first, so the stream is one response run from then on.
    w.log.DispatchExchange(QByteArray::fromHex("010300000001840a"), 1);
    qsizetype sent = 0, offset = 0;
    while (sent < total) {
        w.log.DispatchExchange(QByteArray::fromRawData(source.constData() + offset, chunk), 0);
        sent += chunk;
        offset = (offset + chunk) % source.size();
        if (sinceEvents.elapsed() >= 10) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
    }
    QCoreApplication::processEvents();
    Figures f;
    f.seconds = clock.nsecsElapsed() / 1e9;
    f.mode = name;
    f.chunk = QByteArray::number(qlonglong(chunk));
    f.bytes = sent;
    f.lines = lineCount(w);
    f.rss = statusKiB("VmRSS:");
    f.hwm = statusKiB("VmHWM:");
    return f;
}

// Query and reply pairs, the tool's everyday traffic: 8-byte status request, 7-byte reply.
Figures runExchanges(Window& w, int pairs)
{
    w.ascii = false;
    const QByteArray query = QByteArray::fromHex("010300000001840a");
    const QByteArray reply = QByteArray::fromHex("0103020000b844");
    QElapsedTimer clock, sinceEvents;
    clock.start();
    sinceEvents.start();
    for (int i = 0; i < pairs; ++i) {
        w.log.DispatchExchange(query, 1);
        w.log.DispatchExchange(reply, 0);
        if (sinceEvents.elapsed() >= 10) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
    }
    QCoreApplication::processEvents();
    Figures f;
    f.seconds = clock.nsecsElapsed() / 1e9;
    f.mode = "pairs";
    f.chunk = "q8+r7";
    f.bytes = qint64(pairs) * (query.size() + reply.size());
    f.lines = lineCount(w);
    f.rss = statusKiB("VmRSS:");
    f.hwm = statusKiB("VmHWM:");
    return f;
}

// One-byte reads arriving from the event loop at a line's pace: every millisecond a timer
// hands over, one call per byte, the bytes the line has brought since the last tick (at
// 100,000 bytes/s, 100 calls). For every byte, the time from its call to the end of the
// first paint that shows its line, or a line below it: median and maximum.
void runLatency(Window& w, int bytesPerSecond, int milliseconds)
{
    w.ascii = false;
    w.log.clear();
    // An 8-byte query fills line 0; reply byte n is then in line 1 + n / 8, column 3 (n % 8).
    w.log.DispatchExchange(QByteArray::fromHex("010300000001840a"), 1);
    // The first paints after clearing a full log are not part of a steady stream.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    const qint64 total = qint64(bytesPerSecond) * milliseconds / 1000;
    std::vector<qint64> calledAt(size_t(total), 0);
    std::vector<qint64> delay;
    delay.reserve(size_t(total));
    qint64 sent = 0, shown = 0;
    int paints = 0, paintsAtEnd = 0;
    QElapsedTimer clock;
    clock.start();

    // Reply byte n ends at 25 + 3 (n + 1) + n / 8: after the query's line and its separator,
    // " xx" per byte and a separator after every eighth.
    const auto endOf = [](qint64 n) { return 25 + 3 * (n + 1) + n / 8; };
    QTextDocument* doc = w.edit->document();
    w.watched->painted = [&](int lastShown) {
        const qint64 now = clock.nsecsElapsed();
        ++paints;
        const QString tail = doc->lastBlock().text();
        const int lastLineStart =
            doc->lastBlock().position() + int(tail.lastIndexOf(QChar::LineSeparator)) + 1;
        if (lastShown >= lastLineStart)
            ++paintsAtEnd;
        for (; shown < sent && endOf(shown) <= lastShown; ++shown)
            delay.push_back(now - calledAt[size_t(shown)]);
    };

    QTimer line;
    line.setTimerType(Qt::PreciseTimer);
    line.setInterval(1);
    QObject::connect(&line, &QTimer::timeout, [&] {
        const qint64 due = qMin(total, clock.nsecsElapsed() * bytesPerSecond / 1'000'000'000);
        for (; sent < due; ++sent) {
            calledAt[size_t(sent)] = clock.nsecsElapsed();
            w.log.DispatchExchange(QByteArray(1, char(sent * 7)), 0);
        }
        if (sent == total)
            line.stop();
    });
    // Ends once every byte has been shown, or 20 s after the line fell silent.
    QEventLoop loop;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if ((!line.isActive() && shown >= total) || clock.elapsed() > milliseconds + 20000)
            loop.quit();
    });
    line.start();
    watch.start(5);
    loop.exec();
    line.stop();
    w.watched->painted = nullptr;

    std::vector<qint64> sorted = delay;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&sorted](double q) {
        return sorted.empty() ? 0 : sorted[size_t(q * double(sorted.size() - 1))] / 1e6;
    };
    std::printf("latency chunk 1 at %6d bytes/s: median %5.1f ms  99%% %5.1f ms  max %5.1f ms  "
                "(%lld of %lld bytes shown; view at the end in %d of %d paints)\n",
                bytesPerSecond, at(0.5), at(0.99), at(1.0), qlonglong(shown), qlonglong(total),
                paintsAtEnd, paints);
    std::fflush(stdout);
}

// Memory at the line cap when every line has been laid out for the view, as with a steady
// line rather than a burst: one-byte calls paced at bytesPerSecond until `total` bytes.
void runPaced(Window& w, int bytesPerSecond, qint64 total)
{
    w.ascii = false;
    w.log.clear();
    w.log.DispatchExchange(QByteArray::fromHex("010300000001840a"), 1);
    qint64 sent = 0;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer line;
    line.setTimerType(Qt::PreciseTimer);
    line.setInterval(1);
    QObject::connect(&line, &QTimer::timeout, [&] {
        const qint64 due = qMin(total, clock.nsecsElapsed() * bytesPerSecond / 1'000'000'000);
        for (; sent < due; ++sent)
            w.log.DispatchExchange(QByteArray(1, char(sent * 7)), 0);
        if (sent == total)
            loop.quit();
    });
    line.start();
    loop.exec();
    QCoreApplication::processEvents();
    std::printf("paced  chunk 1 at %6d bytes/s: %lld bytes in %.1f s, lines %lld, "
                "VmRSS %lld KiB\n",
                bytesPerSecond, qlonglong(total), clock.elapsed() / 1e3, qlonglong(lineCount(w)),
                qlonglong(statusKiB("VmRSS:")));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    bench::defaultToOffscreen();
    QApplication app(argc, argv);
    const bool table = argc < 2;
    const double megabytes = argc > 1 ? QByteArray(argv[1]).toDouble() : 2.0;
    const auto total = qsizetype(megabytes * 1000 * 1000);
    const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();

    std::printf("line cap %d lines (+%d before trimming); %lld bytes per scenario\n",
                monitor::ExchangeLog::MaxLines, monitor::ExchangeLog::TrimBatch, qlonglong(total));
    std::printf("start: VmRSS %lld KiB\n", statusKiB("VmRSS:"));

    Window w;
    QCoreApplication::processEvents();
    for (const bool ascii : {false, true}) {
        for (const qsizetype chunk : {1, 16, 256}) {
            const char* name = ascii ? "ascii" : "hex";
            if (only.isEmpty() || only == name + QByteArray::number(chunk))
                report(run(w, name, ascii, chunk, total), table);
        }
    }
    if (only.isEmpty() || only == "pairs")
        report(runExchanges(w, int(total / 15)), table);
    std::printf("peak: VmHWM %lld KiB\n", statusKiB("VmHWM:"));
    if (only.isEmpty() || only == "latency") {
        for (const int rate : {10'000, 100'000})
            runLatency(w, rate, 2000);
    }
    if (only.isEmpty() || only == "paced")
        runPaced(w, 100'000, table ? 1'000'000 : total);
    return 0;
}
