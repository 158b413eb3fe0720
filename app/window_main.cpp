// The window's program. The program the user starts (main.cpp) becomes this one when no run
// without a window is asked for, with the same arguments.

#include "app/CommandLine.h"
#include "app/Main_Unit1.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>

namespace {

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
    // Started on its own, it reads the command line as the user's program does.
    const cli::CommandLine options = cli::parseCommandLine(argc, argv);
    if (options.exit)
        return cli::answer(options);
    if (options.mode != cli::Mode::Window) {
        std::fputs("This is the window's program: runs without a window go through "
                   "modbus-over-serial.\n",
                   stderr);
        return 2;
    }
    return runWindow(argc, argv, options);
}
