// Runs without a window, measured from outside as a script meets them, against peers on the
// same simulated printers and the same kind of line (a pseudo-terminal):
//
//   oneshot     wall time from process start to exit of --send "A status03", against
//               mbpoll -1 reading the same register; medians of interleaved runs
//   throughput  exchanges per second of "repeat 1000 A status03", against libmodbus's
//               modbus_read_registers in a tight loop (modbus_read_loop)
//   memory      maximum resident memory of runs of 10,000 and 100,000 steps
//
//   bench_headless [oneshot] [throughput] [memory] [--runs N]   (all three by default)
//
// A pseudo-terminal has no line rate: the figures are the programs' own costs plus the
// simulator's, on a machine that may be shared (CPU time is printed beside wall time).

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <vector>

extern char** environ;

namespace {

struct Sample
{
    double wallMs = 0;
    double cpuMs = 0;  // user + system of the child
    long maxRssKb = 0; // the child's peak resident memory
    int exitCode = -1;
};

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Starts the command with its standard output into outFile and its standard error into
// /dev/null, waits for it, and reads its resource use.
Sample spawnAndWait(const QStringList& command,
                    const QString& outFile = QStringLiteral("/dev/null"))
{
    std::vector<QByteArray> args;
    for (const QString& a : command)
        args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = QFile::encodeName(outFile);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    Sample s;
    const double start = nowMs();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return s;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    s.wallMs = nowMs() - start;
    posix_spawn_file_actions_destroy(&actions);
    s.cpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    s.maxRssKb = usage.ru_maxrss;
    s.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The simulated printers on a pseudo-terminal, reached through a link in the bench's folder,
// and settings files that map COM1 to it.
class Line
{
public:
    bool start(const QString& dir)
    {
        m_link = dir + QStringLiteral("/printers");
        m_sim.start(QStringLiteral(MOS_SIM), {QStringLiteral("--link"), m_link});
        if (!m_sim.waitForStarted(10000) || !m_sim.waitForReadyRead(10000))
            return false;
        if (!m_sim.readLine().startsWith("/dev/"))
            return false;
        // RTS=AUTO: the adapter turns the line around, as libmodbus and mbpoll expect by
        // default. RTS=UP: the tool holds RTS for the frame's own line time.
        for (const char* mode : {"AUTO", "UP"}) {
            QFile f(settings(QString::fromLatin1(mode)));
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.write(QStringLiteral("[SERIAL]\nCom=1\nBaud=9600\nParity=N\n[MODBUS]\nRTS=%1\n"
                                   "[Ports]\nCOM1=%2\n")
                        .arg(QString::fromLatin1(mode), m_link)
                        .toLocal8Bit());
        }
        return true;
    }
    ~Line()
    {
        m_sim.terminate();
        m_sim.waitForFinished(5000);
    }

    QString link() const { return m_link; }
    QString settings(const QString& mode) const
    {
        return QFileInfo(m_link).absolutePath() + QStringLiteral("/%1.ini").arg(mode);
    }

    QStringList run(const QString& mode, const QString& step, const QStringList& more = {}) const
    {
        return QStringList{QStringLiteral(MOS_PROGRAM), QStringLiteral("--settings"),
                           settings(mode), QStringLiteral("--send"), step} +
               more;
    }

private:
    QString m_link;
    QProcess m_sim;
};

void oneShot(const Line& line, int runs)
{
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    struct Candidate
    {
        QString name;
        QStringList command;
        std::vector<double> wall, cpu;
        int failed = 0;
    };
    std::vector<Candidate> candidates{
        {QStringLiteral("modbus-over-serial --send \"A status03\" (RTS=AUTO)"),
         line.run(QStringLiteral("AUTO"), QStringLiteral("A status03")),
         {},
         {}},
        {QStringLiteral("modbus-over-serial --send \"A status03\" (RTS=UP)"),
         line.run(QStringLiteral("UP"), QStringLiteral("A status03")),
         {},
         {}},
        {QStringLiteral("modbus-over-serial --version (start-up alone)"),
         {QStringLiteral(MOS_PROGRAM), QStringLiteral("--version")},
         {},
         {}},
        {QStringLiteral("an empty Qt Core program (start-up of any Qt tool)"),
         {QStringLiteral(MOS_QT_CORE_START)},
         {},
         {}},
    };
    if (!mbpoll.isEmpty())
        candidates.push_back(
            {QStringLiteral("mbpoll -1, one holding register"),
             {mbpoll, QStringLiteral("-m"), QStringLiteral("rtu"), QStringLiteral("-a"),
              QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("1"), QStringLiteral("-c"),
              QStringLiteral("1"), QStringLiteral("-t"), QStringLiteral("4"), QStringLiteral("-b"),
              QStringLiteral("9600"), QStringLiteral("-P"), QStringLiteral("none"),
              QStringLiteral("-1"), line.link()},
             {},
             {}});
    else
        std::printf("mbpoll not found: install Debian's mbpoll to compare\n");

    // Interleaved, so that a burst of load elsewhere hits every candidate alike.
    for (int i = 0; i < runs; ++i) {
        for (Candidate& c : candidates) {
            const Sample s = spawnAndWait(c.command);
            if (s.exitCode != 0)
                ++c.failed;
            c.wall.push_back(s.wallMs);
            c.cpu.push_back(s.cpuMs);
        }
    }
    std::printf("One-shot, process start to exit, 9600 baud, medians of %d interleaved runs:\n",
                runs);
    for (const Candidate& c : candidates)
        std::printf("  %-60s %7.1f ms wall  %6.1f ms CPU%s\n", qPrintable(c.name), median(c.wall),
                    median(c.cpu),
                    c.failed ? qPrintable(QStringLiteral("  (%1 failed)").arg(c.failed)) : "");
}

void throughput(const Line& line, int runs, const QString& dir)
{
    constexpr int count = 1000;
    std::vector<double> rates, whole, cpuPerExchange;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        // The start-up, measured beside each run, is taken off it.
        const Sample one =
            spawnAndWait(line.run(QStringLiteral("AUTO"), QStringLiteral("A status03")));
        const Sample many = spawnAndWait(
            line.run(QStringLiteral("AUTO"), QStringLiteral("repeat %1 A status03").arg(count)));
        if (one.exitCode != 0 || many.exitCode != 0)
            ++failed;
        rates.push_back((count - 1) * 1e3 / std::max(1.0, many.wallMs - one.wallMs));
        whole.push_back(many.wallMs);
        cpuPerExchange.push_back((many.cpuMs - one.cpuMs) * 1e3 / (count - 1));
    }
    std::printf("Throughput, %d x status 03h, 9600 baud, medians of %d runs:\n", count, runs);
    std::printf("  %-60s %7.0f exchanges/s  (%.0f ms whole run, %.0f us CPU an exchange)%s\n",
                "modbus-over-serial repeat 1000 (RTS=AUTO, start-up taken off)", median(rates),
                median(whole), median(cpuPerExchange),
                failed ? qPrintable(QStringLiteral("  (%1 failed)").arg(failed)) : "");

#ifdef MOS_MODBUS_LOOP
    std::vector<double> peer, peerCpu;
    int peerFailed = 0;
    const QString out = dir + QStringLiteral("/loop.txt");
    static const QRegularExpression figures(
        QStringLiteral("([0-9.]+) exchanges/s, cpu ([0-9.]+) s"));
    for (int i = 0; i < runs; ++i) {
        const Sample s = spawnAndWait({QStringLiteral(MOS_MODBUS_LOOP), line.link(),
                                       QStringLiteral("9600"), QString::number(count)},
                                      out);
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        const auto m = figures.match(QString::fromLocal8Bit(f.readAll()));
        if (s.exitCode != 0 || !m.hasMatch()) {
            ++peerFailed;
            continue;
        }
        peer.push_back(m.captured(1).toDouble());
        peerCpu.push_back(m.captured(2).toDouble() * 1e6 / count);
    }
    std::printf("  %-60s %7.0f exchanges/s  (%.0f us CPU an exchange)%s\n",
                "libmodbus modbus_read_registers loop", median(peer), median(peerCpu),
                peerFailed ? qPrintable(QStringLiteral("  (%1 failed)").arg(peerFailed)) : "");
#else
    Q_UNUSED(dir);
    std::printf("  libmodbus not found at build time: install libmodbus-dev to compare\n");
#endif
}

void memory(const Line& line, const QString& dir)
{
    std::printf("Memory, maximum resident set of whole runs (RTS=AUTO):\n");
    for (const QString& format : {QStringLiteral("text"), QStringLiteral("csv")}) {
        long previous = 0;
        for (const int steps : {10'000, 100'000}) {
            QStringList extra{QStringLiteral("--format"), format};
            // Text to standard output, CSV through --output (the file replaced at the end).
            if (format == QLatin1String("csv"))
                extra << QStringLiteral("--output") << dir + QStringLiteral("/report.csv");
            const Sample s = spawnAndWait(line.run(
                QStringLiteral("AUTO"), QStringLiteral("repeat %1 A status03").arg(steps), extra));
            std::printf("  %-8s %7d steps: %7ld KB max RSS  %7.1f s  exit %d", qPrintable(format),
                        steps, s.maxRssKb, s.wallMs / 1e3, s.exitCode);
            if (previous > 0)
                std::printf("  (%+ld KB, x%.3f)", s.maxRssKb - previous,
                            double(s.maxRssKb) / double(previous));
            std::printf("\n");
            std::fflush(stdout);
            previous = s.maxRssKb;
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int runs = 20;
    if (const qsizetype i = args.indexOf(QStringLiteral("--runs")); i >= 0 && i + 1 < args.size()) {
        runs = std::max(1, args.at(i + 1).toInt());
        args.remove(i, 2);
    }
    if (args.isEmpty())
        args = QStringList{QStringLiteral("oneshot"), QStringLiteral("throughput"),
                           QStringLiteral("memory")};

    QTemporaryDir dir;
    Line line;
    if (!dir.isValid() || !line.start(dir.path())) {
        std::fprintf(stderr, "bench_headless: the simulated printers did not start\n");
        return 1;
    }
    for (const QString& what : args) {
        if (what == QLatin1String("oneshot"))
            oneShot(line, runs);
        else if (what == QLatin1String("throughput"))
            throughput(line, std::min(runs, 10), dir.path());
        else if (what == QLatin1String("memory"))
            memory(line, dir.path());
        else {
            std::fprintf(stderr,
                         "bench_headless: unknown part '%s' (oneshot, throughput, memory)\n",
                         qPrintable(what));
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
