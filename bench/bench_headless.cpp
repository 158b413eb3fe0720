// Runs without a window, measured from outside as a script meets them, against peers on the
// same simulated printers and the same kind of line (a pseudo-terminal):
//
//   oneshot     wall and CPU time from process start to exit of --send "A status03", against
//               mbpoll -1 reading the same register: medians of interleaved runs, and the
//               same figures round by round as pairs (this tool's over mbpoll's)
//   throughput  exchanges per second and CPU time an exchange of "repeat N A status03",
//               against libmodbus's modbus_read_registers in a tight loop (modbus_read_loop):
//               each program runs once with one exchange and once with N, and the difference
//               is taken, so that start-up counts for neither
//   memory      maximum resident memory of runs of 10,000 and 100,000 steps
//
//   bench_headless [oneshot] [throughput] [memory] [--runs N] [--count N]
//                  [--before PROGRAM] [--busy]                  (all three parts by default)
//
//   --count N          exchanges of a throughput run (default 2000)
//   --before PROGRAM   an earlier build of modbus-over-serial, measured beside this one in
//                      every round (keep a copy of its file before rebuilding)
//   --busy             one process spinning on every core for the whole run: a loaded machine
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
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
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

    QStringList run(const QString& mode, const QString& step, const QStringList& more = {},
                    const QString& program = QStringLiteral(MOS_PROGRAM)) const
    {
        return QStringList{program, QStringLiteral("--settings"), settings(mode),
                           QStringLiteral("--send"), step} +
               more;
    }

private:
    QString m_link;
    QProcess m_sim;
};

// The measured programs of a round, each a command line with the figures it gathers.
struct Candidate
{
    QString name;
    QStringList command;
    std::vector<double> wall, cpu;
    int failed = 0;

    Sample measure()
    {
        const Sample s = spawnAndWait(command);
        if (s.exitCode != 0)
            ++failed;
        wall.push_back(s.wallMs);
        cpu.push_back(s.cpuMs);
        return s;
    }
    QString failures() const
    {
        return failed ? QStringLiteral("  (%1 failed)").arg(failed) : QString();
    }
};

QStringList mbpollCommand(const QString& mbpoll, const Line& line)
{
    return {mbpoll,
            QStringLiteral("-m"),
            QStringLiteral("rtu"),
            QStringLiteral("-a"),
            QStringLiteral("1"),
            QStringLiteral("-r"),
            QStringLiteral("1"),
            QStringLiteral("-c"),
            QStringLiteral("1"),
            QStringLiteral("-t"),
            QStringLiteral("4"),
            QStringLiteral("-b"),
            QStringLiteral("9600"),
            QStringLiteral("-P"),
            QStringLiteral("none"),
            QStringLiteral("-1"),
            line.link()};
}

// Round by round against the peer: the median of this tool's CPU over the peer's, of the
// wall-time difference, and how many rounds it took longer.
void printPairs(const QString& label, const Candidate& ours, const Candidate& peer)
{
    std::vector<double> cpuRatio, wallDiff;
    int slower = 0;
    for (size_t i = 0; i < ours.wall.size() && i < peer.wall.size(); ++i) {
        cpuRatio.push_back(ours.cpu[i] / std::max(0.001, peer.cpu[i]));
        wallDiff.push_back(ours.wall[i] - peer.wall[i]);
        if (ours.wall[i] > peer.wall[i])
            ++slower;
    }
    std::printf("  %-60s CPU x%.2f, wall %+.1f ms, longer in %d of %zu rounds\n",
                qPrintable(QStringLiteral("  pairs: %1 over mbpoll").arg(label)), median(cpuRatio),
                median(wallDiff), slower, wallDiff.size());
}

void oneShot(const Line& line, int runs, const QString& before)
{
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    std::vector<Candidate> candidates{
        {QStringLiteral("modbus-over-serial --send \"A status03\" (RTS=AUTO)"),
         line.run(QStringLiteral("AUTO"), QStringLiteral("A status03"))},
        {QStringLiteral("modbus-over-serial --send \"A status03\" (RTS=UP)"),
         line.run(QStringLiteral("UP"), QStringLiteral("A status03"))},
    };
    if (!before.isEmpty())
        candidates.push_back(
            {QStringLiteral("before: the same (RTS=AUTO)"),
             line.run(QStringLiteral("AUTO"), QStringLiteral("A status03"), {}, before)});
    candidates.push_back({QStringLiteral("modbus-over-serial --version (start-up alone)"),
                          {QStringLiteral(MOS_PROGRAM), QStringLiteral("--version")}});
    candidates.push_back({QStringLiteral("an empty Qt Core program (start-up of any Qt tool)"),
                          {QStringLiteral(MOS_QT_CORE_START)}});
    const bool havePeer = !mbpoll.isEmpty();
    if (havePeer)
        candidates.push_back(
            {QStringLiteral("mbpoll -1, one holding register"), mbpollCommand(mbpoll, line)});
    else
        std::printf("mbpoll not found: install Debian's mbpoll to compare\n");

    // Interleaved, so that a burst of load elsewhere hits every candidate alike.
    for (int i = 0; i < runs; ++i) {
        for (Candidate& c : candidates)
            c.measure();
    }
    std::printf("One-shot, process start to exit, 9600 baud, medians of %d interleaved runs:\n",
                runs);
    for (const Candidate& c : candidates)
        std::printf("  %-60s %7.1f ms wall  %6.1f ms CPU%s\n", qPrintable(c.name), median(c.wall),
                    median(c.cpu), qPrintable(c.failures()));
    if (havePeer) {
        printPairs(QStringLiteral("this build"), candidates[0], candidates.back());
        if (!before.isEmpty())
            printPairs(QStringLiteral("before"), candidates[2], candidates.back());
    }
}

// A program measured by difference: one run of a single exchange and one of count.
struct Throughput
{
    QString name;
    QStringList one, many;
    std::vector<double> rates, cpuPerExchange;
    int failed = 0;

    void measure(int count)
    {
        const Sample a = spawnAndWait(one);
        const Sample b = spawnAndWait(many);
        if (a.exitCode != 0 || b.exitCode != 0) {
            ++failed;
            return;
        }
        rates.push_back((count - 1) * 1e3 / std::max(0.001, b.wallMs - a.wallMs));
        cpuPerExchange.push_back((b.cpuMs - a.cpuMs) * 1e3 / (count - 1));
    }
};

void throughput(const Line& line, int runs, int count, const QString& before)
{
    const QString repeat = QStringLiteral("repeat %1 A status03").arg(count);
    std::vector<Throughput> programs{
        {QStringLiteral("modbus-over-serial repeat (RTS=AUTO)"),
         line.run(QStringLiteral("AUTO"), QStringLiteral("A status03")),
         line.run(QStringLiteral("AUTO"), repeat)},
    };
    if (!before.isEmpty())
        programs.push_back(
            {QStringLiteral("before: the same"),
             line.run(QStringLiteral("AUTO"), QStringLiteral("A status03"), {}, before),
             line.run(QStringLiteral("AUTO"), repeat, {}, before)});
#ifdef MOS_MODBUS_LOOP
    const auto loop = [&](int n) {
        return QStringList{QStringLiteral(MOS_MODBUS_LOOP), line.link(), QStringLiteral("9600"),
                           QString::number(n)};
    };
    programs.push_back(
        {QStringLiteral("libmodbus modbus_read_registers loop"), loop(1), loop(count)});
#endif
    for (int i = 0; i < runs; ++i) {
        for (Throughput& p : programs)
            p.measure(count);
    }
    std::printf("Throughput, %d x status 03h, 9600 baud, medians of %d interleaved runs "
                "(a run of 1 taken off a run of %d):\n",
                count, runs, count);
    for (const Throughput& p : programs)
        std::printf("  %-60s %7.0f exchanges/s  %6.1f us CPU an exchange%s\n", qPrintable(p.name),
                    median(p.rates), median(p.cpuPerExchange),
                    p.failed ? qPrintable(QStringLiteral("  (%1 failed)").arg(p.failed)) : "");
#ifdef MOS_MODBUS_LOOP
    const Throughput& peer = programs.back();
    for (size_t i = 0; i + 1 < programs.size(); ++i)
        std::printf(
            "  %-60s rate x%.2f, CPU x%.2f\n",
            qPrintable(QStringLiteral("  %1 over libmodbus")
                           .arg(i == 0 ? QStringLiteral("this build") : QStringLiteral("before"))),
            median(programs[i].rates) / std::max(1.0, median(peer.rates)),
            median(programs[i].cpuPerExchange) / std::max(0.001, median(peer.cpuPerExchange)));
#else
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

// One process spinning on every core until the bench ends: a machine under full load.
class BusyCores
{
public:
    void start()
    {
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                std::atomic<unsigned long> n{0};
                for (;;)
                    n.fetch_add(1, std::memory_order_relaxed);
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
        std::printf("Busy machine: %zu spinning processes, one a core\n", m_pids.size());
    }
    ~BusyCores()
    {
        for (const pid_t pid : m_pids)
            kill(pid, SIGKILL);
        for (const pid_t pid : m_pids)
            waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

// The value of "--name VALUE", taken out of args.
std::optional<QString> takeOption(QStringList& args, const QString& name)
{
    const qsizetype i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.size())
        return std::nullopt;
    const QString value = args.at(i + 1);
    args.remove(i, 2);
    return value;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const int runs = std::max(1, takeOption(args, QStringLiteral("--runs")).value_or("20").toInt());
    const int count =
        std::max(2, takeOption(args, QStringLiteral("--count")).value_or("2000").toInt());
    QString before = takeOption(args, QStringLiteral("--before")).value_or(QString());
    if (!before.isEmpty())
        before = QFileInfo(before).absoluteFilePath();
    const bool busy = args.removeAll(QStringLiteral("--busy")) > 0;
    if (args.isEmpty())
        args = QStringList{QStringLiteral("oneshot"), QStringLiteral("throughput"),
                           QStringLiteral("memory")};

    QTemporaryDir dir;
    Line line;
    if (!dir.isValid() || !line.start(dir.path())) {
        std::fprintf(stderr, "bench_headless: the simulated printers did not start\n");
        return 1;
    }
    BusyCores hogs;
    if (busy)
        hogs.start();
    for (const QString& what : args) {
        if (what == QLatin1String("oneshot"))
            oneShot(line, runs, before);
        else if (what == QLatin1String("throughput"))
            throughput(line, std::min(runs, 10), count, before);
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
