// The program as the user starts it: the command line, and the runs without a window. Qt
// Core only; the window is a program of its own (window_main.cpp).

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/ProcessSystem.h"

#include "headless/Listener.h"
#include "headless/Runner.h"
#include "headless/Scan.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The options of a run without a window, in its own terms.
headless::RunOptions checklistOptions(const cli::CommandLine& options)
{
    headless::RunOptions run;
    run.checklistFile = options.runFile;
    run.steps = options.sendSteps;
    run.format = options.format;
    run.outputFile = options.output;
    run.statsFile = options.stats;
    run.stopOnFailure = options.stopOnFailure;
    run.port = options.port;
    run.settingsFile = options.settings;
    return run;
}

headless::ListenOptions listenOptions(const cli::CommandLine& options)
{
    headless::ListenOptions listen;
    listen.format = options.format;
    listen.outputFile = options.output;
    listen.statsFile = options.stats;
    listen.port = options.port;
    listen.settingsFile = options.settings;
    listen.durationMs = options.durationMs;
    return listen;
}

headless::ScanOptions scanOptions(const cli::CommandLine& options)
{
    headless::ScanOptions scan;
    scan.firstAddress = options.scanFirst;
    scan.lastAddress = options.scanLast;
    scan.allRates = options.scanAllRates;
    scan.allParities = options.scanAllParities;
    scan.request =
        options.scanStatus07 ? buslink::RequestKind::Status07 : buslink::RequestKind::Status03;
    scan.timeoutMs = options.scanTimeoutMs;
    scan.format = options.format;
    scan.port = options.port;
    scan.settingsFile = options.settings;
    return scan;
}

// A run without a window (a checklist, listening, a scan): an application object of Qt Core
// only, so that no display and no window-system platform is needed.
int runHeadless(int argc, char* argv[], const cli::CommandLine& options)
{
#ifndef _WIN32
    // Qt's own event loop rather than GLib's: a run waits on the port, a few timers and a
    // signal pipe, and GLib's loop wakes itself with a system call each time the port's
    // write notifier comes or goes, several times an exchange. Nothing else in this
    // process, nor anything it starts, needs GLib's.
    const bool userChose = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!userChose)
        qputenv("QT_NO_GLIB", "1");
#endif
    QCoreApplication app(argc, argv);
#ifndef _WIN32
    if (!userChose)
        qunsetenv("QT_NO_GLIB");
#endif
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    QCoreApplication::setApplicationVersion(QStringLiteral(MOS_VERSION));
    switch (options.mode) {
    case cli::Mode::Checklist:
        return headless::runChecklist(checklistOptions(options));
    case cli::Mode::Listen:
        return headless::runListen(listenOptions(options));
    case cli::Mode::Scan:
        return headless::runScan(scanOptions(options));
    case cli::Mode::Window:
        break;
    }
    return headless::BadInput;
}

// The window is a program of its own, so that a run without a window loads neither Qt
// Widgets nor Qt Gui. It is looked for beside this program's own file first. On POSIX this
// process becomes it, with the same arguments and the same process id (a port's holder is
// named as the user started it); on Windows it runs as a child and its exit code is ours.
int runWindow(char* argv[])
{
    const std::string file = std::string(kWindowProgram) + cli::kExecutableSuffix;
    std::vector<std::filesystem::path> candidates;
    if (const std::filesystem::path self = cli::ownExecutable(); !self.empty())
        candidates.push_back(self.parent_path() / file);
#ifdef MOS_WINDOW_DIR
    candidates.push_back(std::filesystem::path(MOS_WINDOW_DIR) / file);
#endif
    std::string reason = std::strerror(ENOENT);
    for (const std::filesystem::path& program : candidates) {
        if (const std::optional<int> code = cli::runInPlace(program, argv, reason))
            return *code;
    }
    const std::string tried = candidates.empty() ? kWindowProgram : candidates.back().string();
    std::fprintf(stderr,
                 "modbus-over-serial: the window cannot be started: %s (%s). Runs without a "
                 "window (--run, --send, --listen, --scan) work without it.\n",
                 tried.c_str(), reason.c_str());
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    cli::useBinaryStandardStreams();
    // The command line is read before the application object exists, so that --help,
    // --version and a bad option need no display.
    const cli::CommandLine options = cli::parseCommandLine(argc, argv);
    if (options.exit)
        return cli::answer(options);

    if (options.mode != cli::Mode::Window)
        return runHeadless(argc, argv, options);
    return runWindow(argv);
}
