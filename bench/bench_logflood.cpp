// A flood on a pseudo-terminal into the tool's own window: 2 MB written in 4 KB pieces as fast
// as the reader takes them, shown in hex view. Prints how fast the window drains the line and
// whether its view ends at the last bytes. Not run by ctest.
//
//   bench_logflood [--megabytes N] [--rounds N] [--tool-shot tool.png]
//                  [--peer cutecom [--shot cutecom.png]]
//
// With --peer cutecom the same flood then goes into CuteCom, a serial terminal, for comparison.
// CuteCom needs a display and xdotool (to switch on its hex view and open the port), so run
// that form under xvfb-run. Neither is part of the product; the peer run is skipped when they
// are missing.

#include "BenchCommon.h"
#include "app/Main_Unit1.h"
#include "monitor/ExchangeLog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0, Clock::time_point t)
{
    return std::chrono::duration<double>(t - t0).count();
}

// The writing end of a pseudo-terminal, in raw mode, and a second opening of the reader's end
// that never reads: its TIOCINQ tells how much the reader has not taken yet. It is opened
// before the reader opens the device, which then holds it exclusively.
struct Pty
{
    int master = -1;
    int watch = -1;
    QString path;

    bool open()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return false;
        path = QString::fromLocal8Bit(::ptsname(master));
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        watch = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return watch >= 0;
    }
    ~Pty()
    {
        if (watch >= 0)
            ::close(watch);
        if (master >= 0)
            ::close(master);
    }
    int unread() const
    {
        int n = 0;
        return ::ioctl(watch, TIOCINQ, &n) == 0 ? n : -1;
    }
};

// Writes the flood on its own thread, blocking whenever the reader is behind, then waits until
// the reader has taken everything: the reader's queue stays empty for 20 ms.
struct Flood
{
    QByteArray bytes;
    qsizetype piece = 4096;
    Clock::time_point start;
    Clock::time_point written;
    Clock::time_point drained;
    std::atomic<bool> done{false};
    bool failed = false;
    std::thread thread;

    void run(const Pty& pty)
    {
        thread = std::thread([this, &pty] {
            start = Clock::now();
            for (qsizetype at = 0; at < bytes.size();) {
                const qsizetype n = qMin(piece, bytes.size() - at);
                const ssize_t w = ::write(pty.master, bytes.constData() + at, size_t(n));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    failed = true;
                    break;
                }
                at += w;
            }
            written = Clock::now();
            Clock::time_point emptySince{};
            for (;;) {
                const auto now = Clock::now();
                if (pty.unread() == 0) {
                    if (emptySince == Clock::time_point{})
                        emptySince = now;
                    else if (now - emptySince >= std::chrono::milliseconds(20))
                        break;
                } else {
                    emptySince = {};
                }
                if (secondsSince(written, now) > 120) {
                    failed = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            drained = emptySince;
            done = true;
        });
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    double mbPerSecond() const { return bytes.size() / 1e6 / secondsSince(start, drained); }
};

QString hexLine(const QByteArray& bytes)
{
    QString line;
    for (const char c : bytes)
        line += QStringLiteral(" %1").arg(quint8(c), 2, 16, QLatin1Char('0'));
    return line;
}

// The tool's window, offscreen, with COM1 mapped to the pseudo-terminal.
double floodTool(const QByteArray& bytes, const QString& shot)
{
    Pty pty;
    if (!pty.open()) {
        std::printf("tool: no pseudo-terminal\n");
        return 0;
    }
    QTemporaryDir appData;
    qputenv("APPDATA", appData.path().toLocal8Bit());
    QDir().mkpath(appData.filePath(QStringLiteral("Sorventa")));
    QFile ini(appData.filePath(QStringLiteral("Sorventa/ModbusSerial.ini")));
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    ini.write("[Ports]\nCOM1=" + pty.path.toLocal8Bit() + "\n[SERIAL]\nCom=1\n");
    ini.close();

    QStringList messages;
    TForm1Services services;
    services.portProbe = [] { return QStringList{}; };
    services.showMessage = [&messages](const QString&, const QString& text) { messages << text; };
    TForm1 w(services);
    w.resize(1000, 700);
    w.show();
    QCoreApplication::processEvents();
    if (!w.PortOpen) {
        std::printf("tool: COM1 did not open: %s\n", qPrintable(messages.join(u'|')));
        return 0;
    }

    // Found by its object name, as the window's tests reach the form.
    auto* edit = w.findChild<QPlainTextEdit*>(QStringLiteral("ExchangeRichEdit"));
    qint64 received = 0, reads = 0;
    Clock::time_point allReceived;
    QEventLoop loop;
    QObject::connect(w.exchangeLog(), &monitor::ExchangeLog::analysisChanged, &loop,
                     [&] { ++reads; });
    QObject::connect(w.link(), &buslink::Link::bytes, &loop,
                     [&](const QByteArray& data, monitor::Direction direction, qint64) {
                         if (direction != monitor::Direction::Received)
                             return;
                         received += data.size();
                         if (received >= bytes.size()) {
                             allReceived = Clock::now();
                             loop.quit();
                         }
                     });
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;
    edit->viewport()->installEventFilter(&counter);

    Flood flood;
    flood.bytes = bytes;
    flood.run(pty);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    // Let the last insertion and paint happen, and the drain check finish.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300 || !flood.done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    flood.join();

    // The last line that holds something: lines end at block ends and at U+2028 inside them.
    const QTextDocument* doc = edit->document();
    QString lastLine;
    for (QTextBlock b = doc->lastBlock(); b.isValid() && lastLine.isEmpty(); b = b.previous()) {
        const QStringList lines = b.text().split(QChar::LineSeparator);
        for (qsizetype i = lines.size() - 1; i >= 0 && lastLine.isEmpty(); --i)
            lastLine = lines.at(i);
    }
    // " xx" per byte; where the lines break depends on the reads (the first read begins a
    // run that the second begins anew), so the line is compared with as many last bytes.
    const bool lastBytes = lastLine == hexLine(bytes.right(lastLine.size() / 3));
    const QScrollBar* bar = edit->verticalScrollBar();
    // The last line shown is the log's last line, or the one above it when that is the empty
    // current line.
    const int bottom = edit->cursorForPosition(QPoint(edit->viewport()->width() - 1,
                                                      edit->viewport()->height() - 1))
                           .position();
    const int end = doc->characterCount() - 1;
    const bool atEnd = bar->value() == bar->maximum() && bottom >= end - lastLine.size() - 1;

    const double seconds = secondsSince(flood.start, allReceived);
    std::printf("tool    : %lld bytes in %lld reads (%.0f bytes per read), all logged after "
                "%.2f s = %.2f MB/s; reader's queue empty after %.2f s = %.2f MB/s; "
                "%d paints; view at the end: %s, last line \"%s\"%s\n",
                qlonglong(received), qlonglong(reads), reads ? double(received) / reads : 0.0,
                seconds, bytes.size() / 1e6 / seconds, secondsSince(flood.start, flood.drained),
                flood.mbPerSecond(), counter.paints, atEnd ? "yes" : "NO", qPrintable(lastLine),
                lastBytes ? "" : " (NOT the last bytes)");
    std::fflush(stdout);
    if (!shot.isEmpty())
        w.grab().save(shot);
    edit->viewport()->removeEventFilter(&counter);
    return flood.failed ? 0 : bytes.size() / 1e6 / seconds;
}

bool runQuiet(const QString& program, const QStringList& args, QByteArray* out = nullptr,
              int ms = 10000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(ms) || p.exitCode() != 0)
        return false;
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    return true;
}

// CuteCom under the caller's display: a session naming the pseudo-terminal, its hex view
// switched on (Alt+X, "He&x output") and the port opened (Alt+O) through xdotool. On a
// pseudo-terminal CuteCom reports the failed modem-line ioctl in a message box and goes on
// reading; the box is left open, as closing it closes the port.
double floodCuteCom(const QByteArray& bytes, const QString& shot)
{
    const QString cutecom = QStandardPaths::findExecutable(QStringLiteral("cutecom"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (cutecom.isEmpty() || xdotool.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::printf("cutecom : skipped (needs cutecom, xdotool and a display: run under "
                    "xvfb-run)\n");
        return 0;
    }
    Pty pty;
    if (!pty.open())
        return 0;
    QTemporaryDir config;
    QDir().mkpath(config.filePath(QStringLiteral("CuteCom")));
    QFile conf(config.filePath(QStringLiteral("CuteCom/CuteCom5.conf")));
    conf.open(QIODevice::WriteOnly);
    conf.write(
        "[sessions]\n1\\BaudRate=115200\n1\\DataBits=8\n1\\Device=" + pty.path.toLocal8Bit() +
        "\n1\\FlowControl=0\n1\\OpenMode=3\n1\\Parity=0\n1\\StopBits=1\n"
        "1\\name=Default\n1\\showCtrlCharacters=false\n1\\showTimestamp=false\n"
        "size=1\n");
    conf.close();

    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    peer.setProcessEnvironment(env);
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(cutecom, {});
    if (!peer.waitForStarted(10000))
        return 0;
    auto stop = qScopeGuard([&peer] {
        peer.terminate();
        if (!peer.waitForFinished(5000))
            peer.kill();
        peer.waitForFinished(5000);
    });

    QByteArray window;
    if (!runQuiet(xdotool,
                  {QStringLiteral("search"), QStringLiteral("--sync"),
                   QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                   QString::number(peer.processId()), QStringLiteral("--name"),
                   QStringLiteral("CuteCom")},
                  &window, 20000)) {
        std::printf("cutecom : no window\n");
        return 0;
    }
    window = window.split('\n').value(0);
    QThread::msleep(500);
    const QString id = QString::fromLatin1(window);
    runQuiet(xdotool, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    runQuiet(xdotool, {QStringLiteral("key"), QStringLiteral("--window"), id,
                       QStringLiteral("alt+x"), QStringLiteral("alt+o")});

    // Open once one of its descriptors is the pseudo-terminal.
    const QString fds = QStringLiteral("/proc/%1/fd").arg(peer.processId());
    bool opened = false;
    for (int i = 0; i < 200 && !opened; ++i) {
        for (const QFileInfo& fd : QDir(fds).entryInfoList(QDir::System | QDir::Files)) {
            if (fd.symLinkTarget() == pty.path)
                opened = true;
        }
        if (!opened)
            QThread::msleep(50);
    }
    if (!opened) {
        std::printf("cutecom : did not open %s\n", qPrintable(pty.path));
        return 0;
    }
    QThread::msleep(300);

    Flood flood;
    flood.bytes = bytes;
    flood.run(pty);
    flood.join();
    if (!shot.isEmpty()) {
        // What CuteCom shows once the flood is through, taken by this program on the display.
        QThread::msleep(500);
        QProcess grab;
        QProcessEnvironment genv = QProcessEnvironment::systemEnvironment();
        genv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        grab.setProcessEnvironment(genv);
        grab.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--grab"), shot});
        grab.waitForFinished(10000);
    }
    std::printf("cutecom : reader's queue empty after %.2f s = %.2f MB/s%s\n",
                secondsSince(flood.start, flood.drained), flood.mbPerSecond(),
                flood.failed ? " (FAILED)" : "");
    std::fflush(stdout);
    return flood.failed ? 0 : flood.mbPerSecond();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--grab") == 0) {
        QGuiApplication grab(argc, argv);
        return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[2]))
                   ? 0
                   : 1;
    }
    bench::defaultToOffscreen();
    QApplication app(argc, argv);
    double megabytes = 2.0;
    int rounds = 1;
    QString peer;
    QString shot;
    QString toolShot;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--megabytes" && i + 1 < args.size())
            megabytes = args[++i].toDouble();
        else if (args[i] == u"--peer" && i + 1 < args.size())
            peer = args[++i];
        else if (args[i] == u"--rounds" && i + 1 < args.size())
            rounds = qMax(1, args[++i].toInt());
        else if (args[i] == u"--shot" && i + 1 < args.size())
            shot = args[++i];
        else if (args[i] == u"--tool-shot" && i + 1 < args.size())
            toolShot = args[++i];
    }
    const QByteArray bytes = bench::pattern(qsizetype(megabytes * 1e6));
    std::printf("flood: %lld bytes in 4096-byte writes on a pseudo-terminal, hex view\n",
                qlonglong(bytes.size()));

    // Rounds alternate between the two readers, so that both meet the same load of the machine.
    QList<double> tool, other;
    for (int round = 0; round < rounds; ++round) {
        tool << floodTool(bytes, round == 0 ? toolShot : QString());
        if (peer == u"cutecom")
            other << floodCuteCom(bytes, round == 0 ? shot : QString());
    }
    const auto median = [](QList<double> v) {
        std::sort(v.begin(), v.end());
        return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
    };
    if (rounds > 1 || !other.isEmpty()) {
        std::printf("median of %d: tool %.2f MB/s", rounds, median(tool));
        if (median(other) > 0)
            std::printf(", cutecom %.2f MB/s, tool / cutecom %.1f x", median(other),
                        median(tool) / median(other));
        std::printf("\n");
    }
    return median(tool) > 0 ? 0 : 1;
}
