// The checklist panel with many steps: a checklist of 10,000 exchanges (--steps N) run from the
// tool's own window (offscreen) on the simulated printers at 115200 baud. Prints the steps, the
// time they took, and the longest stall of the window's event loop meanwhile, with the
// processor time the loop had in it (a stall far longer than that is the machine's). Not run by
// ctest.
//
//   bench_checklistpanel [--steps N]

#include "BenchCommon.h"
#include "SimPrinters.h"
#include "app/ChecklistPanel.h"
#include "app/Main_Unit1.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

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
            if (m_last >= 0 && now - m_last > 100'000'000)
                ++m_over100;
            m_last = now;
            m_lastCpu = cpu;
        });
    }
    void start()
    {
        m_clock.start();
        m_timer.start();
    }
    // A timer of 1 ms that fires after g ms means the loop stood g - 1 ms.
    double longestMs() const { return std::max(0.0, double(m_longest) / 1e6 - 1.0); }
    double longestAtS() const { return double(m_longestAt) / 1e9; }
    double longestCpuMs() const { return m_longestCpu * 1000.0; }
    int over100() const { return m_over100; }
    void stop() { m_timer.stop(); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_longest = 0;
    qint64 m_longestAt = 0;
    double m_lastCpu = 0;
    double m_longestCpu = 0;
    int m_over100 = 0;
};

void wait(int ms)
{
    QEventLoop settle;
    QTimer::singleShot(ms, &settle, &QEventLoop::quit);
    settle.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    bench::defaultToOffscreen();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    int steps = 10'000;
    if (const qsizetype i = args.indexOf(QStringLiteral("--steps")); i > 0)
        steps = std::max(2, args.value(i + 1).toInt());
    if (qEnvironmentVariableIsEmpty("MOS_SIM"))
        qputenv("MOS_SIM", MOS_SIM_DEFAULT);

    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("Sorventa"));
    const QString link = home.filePath(QStringLiteral("printers"));
    Printers printers(link, {QStringLiteral("--baud"), QStringLiteral("115200")});
    if (!printers.start()) {
        std::fprintf(stderr, "bench_checklistpanel: the simulated printers did not start\n");
        return 1;
    }
    QFile ini(home.filePath(QStringLiteral("Sorventa/ModbusSerial.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return 1;
    ini.write("[Ports]\nCOM1=" + link.toLocal8Bit() + "\n[SERIAL]\nCom=1\nBaud=115200\n");
    ini.close();
    qputenv("APPDATA", home.path().toLocal8Bit());

    TForm1Services services;
    services.portProbe = [] { return QStringList(); };
    services.freshSession = true;
    services.showMessage = [](const QString&, const QString& text) {
        std::fprintf(stderr, "bench_checklistpanel: message: %s\n", qPrintable(text));
    };
    TForm1 w(std::move(services));
    w.show();
    if (!w.PortOpen) {
        std::fprintf(stderr, "bench_checklistpanel: the port did not open\n");
        return 1;
    }
    w.ChecklistClick();
    ChecklistPanel* panel = w.checklistPanel();
    // Both printers, each step a repeat of thousands: the table holds every exchange.
    panel->setText(QStringLiteral("repeat %1 A status03 expect ready\nrepeat %2 B status07\n")
                       .arg(steps / 2)
                       .arg(steps - steps / 2));
    // The panel's first layout and paint (fonts, style) are its opening's, not the run's.
    wait(300);

    StallMeter stalls;
    QElapsedTimer took;
    QEventLoop done;
    QObject::connect(panel, &ChecklistPanel::runningChanged, &done, [&](bool running) {
        if (!running)
            done.quit();
    });
    stalls.start();
    took.start();
    if (!panel->run()) {
        std::fprintf(stderr, "bench_checklistpanel: %s\n", qPrintable(panel->errorText()));
        return 1;
    }
    done.exec();
    const double seconds = double(took.elapsed()) / 1000.0;
    stalls.stop();

    const qint64 reported = panel->lastRun().steps().size();
    std::printf("checklist panel, %lld of %d steps at 115200 baud: %s\n", reported, steps,
                qPrintable(panel->footerText()));
    std::printf("  took %.1f s (%.0f steps/s, %.2f ms a step)\n", seconds,
                double(reported) / seconds,
                seconds * 1000.0 / double(std::max<qint64>(1, reported)));
    std::printf("  longest event-loop stall %.1f ms at %.1f s (%.1f ms of it the loop's processor "
                "time); stalls over 100 ms: %d\n",
                stalls.longestMs(), stalls.longestAtS(), stalls.longestCpuMs(), stalls.over100());
    return 0;
}
