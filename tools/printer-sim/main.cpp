/*
 * Loads an optional replay, opens a TCP or pty line, prints its name and runs the simulator on it,
 * whose result becomes the exit code.
 */
#include "Options.h"
#include "PtyLine.h"
#include "Simulator.h"
#include "Stop.h"
#include "TcpLine.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("printer-sim"));
    const printersim::Options options = printersim::parseOptions(app.arguments());
    std::vector<printersim::ReplayFrame> replay;
    // Loaded before the line opens, so a bad replay ends with 1 and no name on stdout.
    if (!options.replay.isEmpty()) {
        QString error;
        if (!printersim::readReplay(options.replay, replay, &error)) {
            std::fprintf(stderr, "printer-sim: %s\n", qPrintable(error));
            return 1;
        }
    }

    const volatile std::sig_atomic_t& stop = printersim::installStopHandlers();
    QString error;
    const std::unique_ptr<printersim::Line> line =
        options.tcp.isEmpty() ? printersim::openPtyLine(options, &error)
                              : printersim::openTcpLine(options.tcp, &error);
    if (!line) {
        std::fprintf(stderr, "printer-sim: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s\n", qPrintable(line->name()));
    // Piped stdout is fully buffered: unflushed, the name could stay unseen while the simulator
    // runs.
    std::fflush(stdout);

    // Declared after line, so it is destroyed first.
    printersim::Simulator simulator(options, *line);
    simulator.setReplay(std::move(replay));
    return simulator.run(stop);
}
