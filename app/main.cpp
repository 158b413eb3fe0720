// The program as the user starts it: the command line, and the runs without a window. Qt
// Core only; the window is a program of its own (window_main.cpp).

#include "Application.h"
#include "CommandLine.h"

#include "headless/Listener.h"
#include "headless/Runner.h"
#include "headless/Scan.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
constexpr char kExecutableSuffix[] = ".exe";
#else
#include <unistd.h>
constexpr char kExecutableSuffix[] = "";
#endif

namespace {

// The options of a run without a window, in its own terms.
headless::RunOptions checklistOptions(const cli::CommandLine& options)
{
    headless::RunOptions run;
    run.checklistFile = options.runFile;
    run.steps = options.sendSteps;
    run.format = options.format;
    run.outputFile = options.output;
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
    QCoreApplication app(argc, argv);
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

// This program's own file: where the window's program is looked for first.
std::filesystem::path ownFile()
{
    std::error_code error;
#ifdef _WIN32
    std::filesystem::path self(_pgmptr ? _pgmptr : "");
#else
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
    return error ? std::filesystem::path() : self;
}

// The window is a program of its own, so that a run without a window loads neither Qt
// Widgets nor Qt Gui. On POSIX this process becomes it, with the same arguments and the same
// process id (a port's holder is named as the user started it); on Windows it runs as a
// child and its exit code is ours.
int runWindow(char* argv[])
{
    std::vector<std::string> candidates;
    if (const std::filesystem::path self = ownFile(); !self.empty())
        candidates.push_back((self.parent_path() / kWindowProgram).string() + kExecutableSuffix);
#ifdef MOS_WINDOW_DIR
    candidates.push_back(std::string(MOS_WINDOW_DIR) + "/" + kWindowProgram + kExecutableSuffix);
#endif
    int lastErrno = ENOENT;
    for (const std::string& program : candidates) {
#ifdef _WIN32
        const intptr_t code = ::_spawnv(_P_WAIT, program.c_str(), argv);
        if (code != -1)
            return int(code);
#else
        ::execv(program.c_str(), argv);
#endif
        lastErrno = errno;
    }
    const std::string tried = candidates.empty() ? kWindowProgram : candidates.back();
    std::fprintf(stderr,
                 "modbus-over-serial: the window cannot be started: %s (%s). Runs without a "
                 "window (--run, --send, --listen, --scan) work without it.\n",
                 tried.c_str(), std::strerror(lastErrno));
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // The command line is read before the application object exists, so that --help,
    // --version and a bad option need no display.
    const cli::CommandLine options = cli::parseCommandLine(argc, argv);
    if (options.exit)
        return cli::answer(options);

    if (options.mode != cli::Mode::Window)
        return runHeadless(argc, argv, options);
    return runWindow(argv);
}
