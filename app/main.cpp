#include "CommandLine.h"
#include "Main_Unit1.h"

#include "headless/Listener.h"
#include "headless/Runner.h"
#include "headless/Scan.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>

#include <cstdio>

namespace {

QStringList rawArguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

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

int runWindow(int argc, char* argv[], const cli::CommandLine& options)
{
    QApplication app(argc, argv);
    // The application title shows in the taskbar and titles our message boxes. No
    // display name is set, so Qt does not append one to the window caption.
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    QApplication::setApplicationVersion(QStringLiteral(MOS_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(MOS_APP_ID));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral(MOS_APP_ID), QIcon(QStringLiteral(":/icon.png"))));

    TForm1Services services;
    services.portOverride = options.port;
    services.settingsPath = options.settings;
    services.freshSession = options.fresh;
    TForm1 form(std::move(services));
    form.show();
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // The command line is read before the application object exists, so that --help,
    // --version and a bad option need no display.
    const cli::CommandLine options = cli::parseCommandLine(rawArguments(argc, argv));
    if (options.exit) {
        std::fputs(qPrintable(options.out), stdout);
        std::fputs(qPrintable(options.err), stderr);
        return options.exitCode;
    }

    if (options.mode != cli::Mode::Window)
        return runHeadless(argc, argv, options);
    return runWindow(argc, argv, options);
}
