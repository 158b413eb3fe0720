// How fast a frame heard on the bus reaches the screen, through the whole window: a writer
// thread plays a line controller and its two printers on a pseudo-terminal at the pace of
// 115200 baud (8N1, 86.8 us a character) with 3.5-character gaps, half of the frames written
// together with the next one (as an adapter's latency delivers a query and its reply); the
// window (TForm1, offscreen unless QT_QPA_PLATFORM says otherwise) listens with "Log >
// Timestamps" on. For each frame: the time from the write of its last byte to the end of the
// first paint of the log that shows it. Also: frames reconstructed, lost and wrongly split or
// merged; the window thread's CPU time per MB of bus traffic; the resident memory as the run
// goes on (the log keeps its newest 100,000 lines, the history its newest 100,000 exchanges).
// With --headless the same traffic goes to a listening run without a window (--listen, text
// lines, written nowhere): the time from the last byte to the frame's line, where a request's
// line waits for its reply. Not run by ctest.
//
//   bench_listen [frames, default 100000] [--headless] [--caps N]
//
// --caps N keeps N lines in the log and N exchanges in the history (instead of 100,000 each),
// so that a short run reaches the steady state of a long watch.

#include "BenchCommon.h"
#include "BusTraffic.h"

#include "app/Main_Unit1.h"

#include "buslink/Link.h"
#include "headless/Listener.h"
#include "monitor/ExchangeLog.h"
#include "monitor/ReplyMonitor.h"
#include "settings/Session.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Baud = 115200;
constexpr qint64 CharNs = 1'000'000'000LL * 10 / Baud;
constexpr qint64 GapNs = (CharNs * 7 + 1) / 2;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long residentKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// The master side of a pseudo-terminal, raw: what is written arrives at once at the other end.
struct Pty
{
    int fd = -1;
    QString slave;
    Pty()
    {
        fd = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0)
            return;
        slave = QString::fromLocal8Bit(::ptsname(fd));
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~Pty()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Writes the frames at the line's pace; each frame's last byte is stamped just before the
// write that carries it (so that the window never sees a frame before its stamp).
class Writer
{
public:
    Writer(int fd, std::vector<QByteArray> frames)
        : m_fd(fd), m_frames(std::move(frames)), m_stamps(m_frames.size())
    {
    }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 stamp(std::size_t frame) const
    {
        return m_stamps[frame].load(std::memory_order_acquire);
    }
    bool done() const { return m_done.load(); }
    qint64 lateWrites() const { return m_late; }

private:
    void run()
    {
        bench::Coin coin;
        qint64 due = nowNs() + 200'000'000; // the window is listening by then
        std::size_t i = 0;
        while (i < m_frames.size()) {
            QByteArray out = m_frames[i];
            std::size_t last = i;
            due += (i == 0 ? 0 : GapNs) + out.size() * CharNs;
            if (i + 1 < m_frames.size() && coin.flip()) {
                // The next frame comes out with this one.
                last = i + 1;
                out += m_frames[last];
                due += GapNs + m_frames[last].size() * CharNs;
            }
            const timespec at{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
            if (nowNs() > due + 1'000'000)
                ++m_late;
            else
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            const qint64 stamp = nowNs();
            for (std::size_t k = i; k <= last; ++k)
                m_stamps[k].store(stamp, std::memory_order_release);
            for (qsizetype written = 0; written < out.size();) {
                const ssize_t n =
                    ::write(m_fd, out.constData() + written, size_t(out.size() - written));
                if (n > 0)
                    written += n;
            }
            i = last + 1;
        }
        m_done = true;
    }

    int m_fd;
    std::vector<QByteArray> m_frames;
    std::vector<std::atomic<qint64>> m_stamps;
    std::atomic<bool> m_done{false};
    qint64 m_late = 0;
    std::thread m_thread;
};

// The paint of the log's view, timed: the frames in the document when it starts are on the
// screen when it ends.
class PaintWatch : public QObject
{
public:
    double cpuSeconds = 0;
    qint64 count = 0;
    std::function<void()> starting;
    std::function<void(qint64 end)> painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || m_inside)
            return false;
        m_inside = true;
        starting();
        const double cpu0 = bench::threadCpuSeconds();
        QCoreApplication::sendEvent(watched, event);
        cpuSeconds += bench::threadCpuSeconds() - cpu0;
        ++count;
        m_inside = false;
        painted(nowNs());
        return true;
    }

private:
    bool m_inside = false;
};

} // namespace

namespace {

// What the run saw, whichever listener heard it.
struct Run
{
    std::size_t matched = 0, wrong = 0;
    std::vector<double> latencyMs;
};

// Median, 99th percentile and maximum of a sorted list.
void printSpread(const char* name, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms.empty() ? 0.0 : ms[std::size_t(q * double(ms.size() - 1))];
    };
    const auto over20 = ms.end() - std::upper_bound(ms.begin(), ms.end(), 20.0);
    std::printf("  %s: median %.2f ms, 99%% %.2f ms, max %.2f ms; over 20 ms: %lld of %zu\n", name,
                at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), static_cast<long long>(over20),
                ms.size());
}

void report(const Run& run, const Writer& writer, qint64 count, double cpu, double mb,
            const char* latencyName)
{
    // Quarter by quarter: the log reaches its cap of lines (and the history its cap of
    // exchanges) along the way.
    for (int q = 0; q < 4; ++q) {
        const std::size_t from = run.latencyMs.size() * std::size_t(q) / 4;
        const std::size_t to = run.latencyMs.size() * std::size_t(q + 1) / 4;
        const std::string name = "frames " + std::to_string(from + 1) + " to " + std::to_string(to);
        printSpread(name.c_str(), std::vector<double>(run.latencyMs.begin() + qsizetype(from),
                                                      run.latencyMs.begin() + qsizetype(to)));
    }
    std::vector<double> latencyMs = run.latencyMs;
    std::sort(latencyMs.begin(), latencyMs.end());
    const auto at = [&](double q) {
        return latencyMs.empty() ? 0.0 : latencyMs[std::size_t(q * double(latencyMs.size() - 1))];
    };
    const auto over20 =
        latencyMs.end() - std::upper_bound(latencyMs.begin(), latencyMs.end(), 20.0);
    std::printf("frames %lld, reconstructed %zu, lost %lld, wrongly split or merged %zu; writes "
                "behind the line's pace %lld\n",
                static_cast<long long>(count), run.matched,
                static_cast<long long>(count) - static_cast<long long>(run.matched), run.wrong,
                static_cast<long long>(writer.lateWrites()));
    std::printf("last byte written -> %s: median %.2f ms, 99%% %.2f ms, 99.9%% %.2f ms, "
                "max %.2f ms; over 20 ms: %lld of %zu\n",
                latencyName, at(0.5), at(0.99), at(0.999),
                latencyMs.empty() ? 0.0 : latencyMs.back(), static_cast<long long>(over20),
                latencyMs.size());
    std::printf("listening thread CPU %.2f s for %.2f MB: %.0f ms per MB\n", cpu, mb,
                cpu * 1000.0 / mb);
}

} // namespace

int main(int argc, char* argv[])
{
    bench::defaultToOffscreen();
    QApplication app(argc, argv);
    qint64 count = 100'000;
    bool headlessRun = false;
    int caps = 0; // lines of the log and exchanges kept; 0: the window's own
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0)
            headlessRun = true;
        else if (std::strcmp(argv[i], "--caps") == 0 && i + 1 < argc)
            caps = std::atoi(argv[++i]);
        else
            count = std::max(2LL, std::atoll(argv[i]));
    }

    std::vector<QByteArray> frames;
    qint64 busBytes = 0;
    bench::Traffic traffic;
    for (qint64 i = 0; i < count; ++i) {
        frames.push_back(traffic.next());
        busBytes += frames.back().size();
    }
    const double mb = double(busBytes) / (1024.0 * 1024.0);

    Pty pty;
    if (pty.slave.isEmpty()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    Writer writer(pty.fd, frames);
    Run run;
    run.latencyMs.reserve(frames.size());
    const auto countHeard = [&](const monitor::BusFrame& f) {
        if (run.matched < frames.size() && f.bytes == frames[run.matched])
            ++run.matched;
        else
            ++run.wrong;
    };
    std::printf("Listening %s, %d baud, 8N1 (%lld ns a character), 3.5-character gaps (%lld "
                "ns), half the frames written with the next; %lld frames, %.2f MB\n",
                headlessRun ? "without a window (--listen, text lines)"
                            : "in the window, Log > Timestamps on",
                Baud, static_cast<long long>(CharNs), static_cast<long long>(GapNs),
                static_cast<long long>(count), mb);
    std::printf("resident memory at the start: %ld KB\n", residentKb());
    std::fflush(stdout);
    QTimer progress;
    std::size_t nextReport = frames.size() / 4;
    QObject::connect(&progress, &QTimer::timeout, &app, [&] {
        if (run.matched >= nextReport && nextReport > 0) {
            std::printf("  %zu frames heard: resident memory %ld KB\n", run.matched, residentKb());
            std::fflush(stdout);
            nextReport += frames.size() / 4;
        }
    });
    progress.start(100);

    if (headlessRun) {
        // Each line as a script reads it: a request's line waits for its reply.
        std::size_t lines = 0;
        headless::RunSetup setup;
        setup.line.baud = Baud;
        headless::Listener listener(setup, settings::DefaultSilenceGap,
                                    headless::OutputFormat::Text, [&](const QByteArray& line) {
                                        if (line.isEmpty())
                                            return true; // the text format has no header
                                        if (lines < frames.size())
                                            run.latencyMs.push_back(
                                                double(nowNs() - writer.stamp(lines)) / 1e6);
                                        ++lines;
                                        return true;
                                    });
        listener.setPort(pty.slave);
        QObject::connect(&listener.link(), &buslink::Link::frameHeard, &app, countHeard);
        QTimer until;
        qint64 quietSince = 0;
        QObject::connect(&until, &QTimer::timeout, &app, [&] {
            if (!writer.done())
                return;
            if (quietSince == 0)
                quietSince = nowNs();
            if (run.matched + run.wrong >= frames.size() || nowNs() - quietSince > 30'000'000'000)
                listener.stop();
        });
        until.start(20);
        const double cpu0 = bench::threadCpuSeconds();
        QTimer::singleShot(0, &app, [&] { writer.start(); });
        const int code = listener.run();
        const double cpu = bench::threadCpuSeconds() - cpu0;
        writer.join();
        if (code != 0)
            std::fprintf(stderr, "the listener ended with %d: %s\n", code,
                         qPrintable(listener.failure()));
        report(run, writer, count, cpu, mb, "its line written");
        std::printf("resident memory at the end: %ld KB\n", residentKb());
        return 0;
    }

    QTemporaryDir dir;
    qputenv("APPDATA", dir.path().toLocal8Bit());
    const QString ini = dir.filePath(QStringLiteral("bench.ini"));
    QFile file(ini);
    if (!file.open(QIODevice::WriteOnly) || file.write("[SERIAL]\nBaud=115200\n") < 0)
        return 1;
    file.close();
    TForm1Services services;
    services.portOverride = pty.slave;
    services.settingsPath = ini;
    services.freshSession = true;
    services.showMessage = [](const QString&, const QString& text) {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    };
    TForm1 w(std::move(services));
    w.show();
    for (QAction* a : w.findChildren<QAction*>()) {
        if (a->text() == QLatin1String("Timestamps"))
            a->setChecked(true);
    }
    if (caps > 0) {
        w.exchangeLog()->setLineCap(caps, std::max(1, caps / 100));
        w.link()->replies()->keepRecords(caps);
    }
    w.findChild<QAction*>(QStringLiteral("ListenOnlyItem"))->trigger();
    if (!w.link()->listenOnly() || !w.PortOpen) {
        std::fprintf(stderr, "the window does not listen on %s\n", qPrintable(pty.slave));
        return 1;
    }

    // Frames in the log's document, and those painted.
    std::size_t inDocument = 0, painted = 0;
    QObject::connect(w.link(), &buslink::Link::frameHeard, &app, countHeard);
    // The window's log took the frame before this counts it: a frame inserted at once is known
    // to be in the document at the next paint, when nothing is left pending.
    QObject::connect(w.exchangeLog(), &monitor::ExchangeLog::appended, &app,
                     [&] { inDocument = run.matched; });
    PaintWatch watch;
    watch.starting = [&] {
        if (w.exchangeLog()->pendingLength() == 0)
            inDocument = run.matched;
    };
    watch.painted = [&](qint64 end) {
        for (; painted < inDocument; ++painted)
            run.latencyMs.push_back(double(end - writer.stamp(painted)) / 1e6);
    };
    w.findChild<QPlainTextEdit*>(QStringLiteral("ExchangeRichEdit"))
        ->viewport()
        ->installEventFilter(&watch);

    const double cpu0 = bench::threadCpuSeconds();
    writer.start();
    // Until everything written has been heard and painted, or 30 s after the last write. The
    // window's own event loop waits for events: processEvents() with a time limit would poll
    // without ever sleeping, and its spinning would count as the window's CPU.
    qint64 quietSince = 0;
    QEventLoop loop;
    QTimer until;
    QObject::connect(&until, &QTimer::timeout, &loop, [&] {
        if (painted >= frames.size())
            loop.quit();
        if (writer.done()) {
            if (quietSince == 0)
                quietSince = nowNs();
            if (nowNs() - quietSince > 30'000'000'000)
                loop.quit();
        }
    });
    until.start(20);
    loop.exec();
    const double cpu = bench::threadCpuSeconds() - cpu0;
    writer.join();
    report(run, writer, count, cpu, mb, "painted");
    std::printf("of which the log view's %lld paints: %.2f s\n",
                static_cast<long long>(watch.count), watch.cpuSeconds);
    std::printf("resident memory at the end: %ld KB; log lines %lld, exchanges kept %lld\n",
                residentKb(), static_cast<long long>(w.exchangeLog()->lineCount()),
                static_cast<long long>(w.exchangeRecords().size()));
    return 0;
}
