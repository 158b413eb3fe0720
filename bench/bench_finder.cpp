// The finder on a silent line: a pseudo-terminal whose far end reads every query and answers
// none, scanned from the tool's own window (offscreen) through "Find printers...". Prints the
// time each scan took against its ideal, the sum of every try's time-out, and the longest
// stall of the window's event loop meanwhile. Not run by ctest.
//
//   bench_finder [--addresses N] [--full]
//   xvfb-run -a bench_finder --shot docs/finder.png
//
// The one-rate scan asks the 247 addresses at 9600 8N1. The whole grid (247 addresses, the
// 8 rates of the Baud menu, 3 parities) takes more than five minutes on a silent line, so by
// default a subset of it runs (--addresses N of the 247 addresses, 10 by default, at every
// rate and parity) and the whole is extrapolated from it; --full runs the whole grid.
//
// --shot FILE takes the README's picture instead: the finder after a scan of the simulated
// printers (at 17 and 19, answering at 19200 baud only), drawn by the display's platform (run
// it under xvfb-run).

#include "BenchCommon.h"
#include "app/FinderDialog.h"
#include "app/Main_Unit1.h"
#include "ui_FinderDialog.h"

#include "buslink/Link.h"
#include "buslink/PrinterFinder.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// The far end of the line: reads and drops every query, answers nothing. The tool closes
// and opens its end at each new rate; meanwhile the master reads EIO, and waits.
class SilentLine
{
public:
    bool open()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return false;
        path = QString::fromLocal8Bit(::ptsname(m_master));
        termios t{};
        ::tcgetattr(m_master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_master, TCSANOW, &t);
        m_reader = std::thread([this] {
            char buf[4096];
            while (!m_stop) {
                pollfd p{m_master, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n > 0)
                    received += n;
                else
                    ::usleep(1000); // no reader open on the other side (EIO)
            }
        });
        return true;
    }
    ~SilentLine()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_master >= 0)
            ::close(m_master);
    }

    QString path;
    std::atomic<qint64> received{0};

private:
    int m_master = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

// The longest time the event loop went without turning, from a 1 ms timer.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const double cpu = bench::threadCpuSeconds();
            if (m_last >= 0 && now - m_last > m_longest) {
                m_longest = now - m_last;
                m_longestAt = m_last;
                m_longestCpu = cpu - m_lastCpu;
            }
            m_last = now;
            m_lastCpu = cpu;
        });
    }
    void start()
    {
        m_longest = 0;
        m_last = -1;
        m_clock.start();
        m_timer.start();
    }
    // When the longest stall began, in s from start().
    double longestAt() const { return double(m_longestAt) / 1e9; }
    // The processor time the loop's thread had during it, in ms: a stall far longer than
    // this is the machine's (other processes held the cores), not the loop's work.
    double longestCpuMs() const { return m_longestCpu * 1000.0; }
    double stop()
    {
        m_timer.stop();
        // A timer of 1 ms that fires after g ms means the loop stood g - 1 ms.
        return std::max(0.0, double(m_longest) / 1e6 - 1.0);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_longest = 0;
    qint64 m_longestAt = 0;
    double m_lastCpu = 0;
    double m_longestCpu = 0;
};

struct Figures
{
    qint64 tries = 0;
    double idealS = 0;
    double tookS = 0;
    double stallMs = 0;
    double stallAtS = 0;   // when the longest stall began, from the scan's start
    double stallCpuMs = 0; // the loop's own processor time in it
    double overheadPct() const { return idealS > 0 ? (tookS / idealS - 1.0) * 100.0 : 0; }
};

Figures scan(TForm1& w, int last, bool allRates, bool allParities)
{
    FinderDialog* d = w.finderDialog();
    auto* ui = d->ui();
    ui->FromAddress->setValue(1);
    ui->ToAddress->setValue(last);
    (allRates ? ui->RatesAll : ui->RatesCurrent)->setChecked(true);
    (allParities ? ui->ParitiesAll : ui->ParitiesCurrent)->setChecked(true);
    ui->TryTimeout->setValue(0);
    Figures f;
    const buslink::FinderPlan plan = d->plan();
    f.tries = plan.tries();
    f.idealS = double(buslink::idealScanMs(plan, w.link()->line())) / 1000.0;

    StallMeter stalls;
    QEventLoop loop;
    QObject::connect(&d->finder(), &buslink::PrinterFinder::finished, &loop, &QEventLoop::quit);
    stalls.start();
    QElapsedTimer took;
    took.start();
    if (!d->startScan())
        return f;
    loop.exec();
    f.tookS = double(took.nsecsElapsed()) / 1e9;
    f.stallMs = stalls.stop();
    f.stallAtS = stalls.longestAt();
    f.stallCpuMs = stalls.longestCpuMs();
    return f;
}

void print(const char* what, const Figures& f)
{
    std::printf("%-42s %5lld tries  ideal %7.2f s  took %7.2f s  %+5.1f %%  longest stall "
                "%5.1f ms (at %.1f s, %.1f ms of it the loop's own work)\n",
                what, static_cast<long long>(f.tries), f.idealS, f.tookS, f.overheadPct(),
                f.stallMs, f.stallAtS, f.stallCpuMs);
    std::fflush(stdout);
}

// The finder as the README shows it: a scan of the simulated printers from the window.
int takeShot(const QString& file)
{
    QTemporaryDir home;
    const QString link = home.filePath(QStringLiteral("printers"));
    QProcess sim;
    sim.start(QStringLiteral(MOS_SIM),
              {QStringLiteral("--link"), link, QStringLiteral("--slave-a"), QStringLiteral("17"),
               QStringLiteral("--slave-b"), QStringLiteral("19"), QStringLiteral("--baud"),
               QStringLiteral("19200"), QStringLiteral("--status-b"), QStringLiteral("40")});
    if (!sim.waitForReadyRead(5000)) {
        std::fprintf(stderr, "bench_finder: the simulated printers did not start\n");
        return 1;
    }
    QDir(home.path()).mkpath(QStringLiteral("Sorventa"));
    QFile ini(home.filePath(QStringLiteral("Sorventa/ModbusSerial.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return 1;
    ini.write("[Ports]\nCOM1=" + link.toLocal8Bit() + "\n[SERIAL]\nCom=1\nBaud=9600\n");
    ini.close();
    qputenv("APPDATA", home.path().toLocal8Bit());

    TForm1Services services;
    services.portProbe = [] { return QStringList(); };
    services.freshSession = true;
    TForm1 w(std::move(services));
    w.show();
    w.FindPrintersClick();
    FinderDialog* d = w.finderDialog();
    auto* ui = d->ui();
    ui->FromAddress->setValue(15);
    ui->ToAddress->setValue(20);
    ui->RatesAll->setChecked(true);
    QEventLoop loop;
    QObject::connect(&d->finder(), &buslink::PrinterFinder::finished, &loop, &QEventLoop::quit);
    if (!d->startScan())
        return 1;
    loop.exec();
    ui->Results->setCurrentItem(ui->Results->topLevelItem(0));
    ui->Results->setFocus();
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    if (!d->grab().save(file)) {
        std::fprintf(stderr, "bench_finder: cannot write %s\n", qPrintable(file));
        return 1;
    }
    std::printf("bench_finder: %s: %d found\n", qPrintable(file), ui->Results->topLevelItemCount());
    d->reject();
    w.close();
    sim.terminate();
    sim.waitForFinished(3000);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    bool takingShot = false;
    for (int i = 1; i < argc; ++i)
        takingShot = takingShot || QByteArray(argv[i]) == "--shot";
    // The picture is drawn by the display's platform; the figures need none.
    if (!takingShot)
        bench::defaultToOffscreen();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (takingShot)
        return takeShot(args.value(args.indexOf(QStringLiteral("--shot")) + 1));
    const bool full = args.contains(QStringLiteral("--full"));
    int subset = 10;
    if (const qsizetype i = args.indexOf(QStringLiteral("--addresses")); i > 0)
        subset = std::clamp(args.value(i + 1).toInt(), 1, 247);

    SilentLine line;
    if (!line.open()) {
        std::fprintf(stderr, "bench_finder: no pseudo-terminal\n");
        return 1;
    }
    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("Sorventa"));
    QFile ini(home.filePath(QStringLiteral("Sorventa/ModbusSerial.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return 1;
    ini.write("[Ports]\nCOM1=" + line.path.toLocal8Bit() + "\n[SERIAL]\nCom=1\nBaud=9600\n");
    ini.close();
    qputenv("APPDATA", home.path().toLocal8Bit());

    TForm1Services services;
    services.portProbe = [] { return QStringList(); };
    services.freshSession = true;
    services.showMessage = [](const QString&, const QString& text) {
        std::fprintf(stderr, "bench_finder: message: %s\n", qPrintable(text));
    };
    TForm1 w(std::move(services));
    w.show();
    if (!w.PortOpen) {
        std::fprintf(stderr, "bench_finder: the pseudo-terminal did not open\n");
        return 1;
    }
    w.FindPrintersClick();
    // The dialog's first layout and paint (fonts, style) are its opening's, not the scan's.
    {
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
    }

    std::printf("bench_finder: scans of a silent pseudo-terminal from the window (offscreen)\n");
    const Figures oneRate = scan(w, 247, false, false);
    print("247 addresses at 9600 8N1", oneRate);

    if (full) {
        const Figures grid = scan(w, 247, true, true);
        print("whole grid: 247 addresses x 8 rates x 3", grid);
    } else {
        const Figures part = scan(w, subset, true, true);
        char what[64];
        std::snprintf(what, sizeof what, "grid subset: %d addresses x 8 rates x 3", subset);
        print(what, part);
        // The whole grid: its own ideal, and the same overhead per try as the subset's.
        buslink::FinderPlan plan = w.finderDialog()->plan();
        plan.lastAddress = 247;
        Figures whole;
        whole.tries = plan.tries();
        whole.idealS = double(buslink::idealScanMs(plan, w.link()->line())) / 1000.0;
        const double perTry = (part.tookS - part.idealS) / double(part.tries);
        whole.tookS = whole.idealS + perTry * double(whole.tries);
        whole.stallMs = part.stallMs;
        whole.stallAtS = part.stallAtS;
        whole.stallCpuMs = part.stallCpuMs;
        print("whole grid, extrapolated from the subset", whole);
    }
    // A pseudo-terminal takes each query at once; a real line first carries it.
    {
        buslink::FinderPlan plan = w.finderDialog()->plan();
        plan.lastAddress = 247;
        std::printf("on a real line the queries' own line time comes on top: the whole grid's "
                    "ideal is then %.1f s\n",
                    double(buslink::lineScanMs(plan, w.link()->line())) / 1000.0);
    }
    // What a change of rate or parity costs the loop: the port is closed and opened again.
    {
        const serial::LineSettings base = w.link()->line();
        QList<double> ms;
        for (int i = 0; i < 48; ++i) {
            serial::LineSettings line = base;
            line.baud = buslink::MenuRates[size_t(i % 8)];
            line.chars.parity = buslink::Parities[size_t(i % 3)];
            QElapsedTimer t;
            t.start();
            w.link()->configure(line);
            ms << double(t.nsecsElapsed()) / 1e6;
            QCoreApplication::processEvents();
        }
        w.link()->configure(base);
        std::sort(ms.begin(), ms.end());
        std::printf("port closed and opened at another line: median %.2f ms, longest %.2f ms "
                    "(48 times)\n",
                    ms.at(ms.size() / 2), ms.last());
    }
    std::printf("queries read by the silent end: %lld bytes\n",
                static_cast<long long>(line.received.load()));
    w.close();
    return 0;
}
