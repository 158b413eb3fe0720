#pragma once

#include "headless/RunOutput.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace cli {

// What the program does this time: open the window, or one of the runs without a window.
// A mode of its own takes a value here, its line in the parser's table of mode options, and
// a case in main().
enum class Mode {
    Window,
    Checklist, // --run FILE or --send STEP ...
    Listen,    // --listen
    Scan,      // --scan: find printers whose address or line settings are unknown
};

// The program's command line as a plain value, read before any window (or display) exists.
struct CommandLine
{
    Mode mode = Mode::Window;

    // --port: "COM3" (COM1 to COM255, any case) or a device path, for this run only.
    QString port;
    // --settings: the settings file to use instead of the default one, as an absolute path.
    QString settings;
    // --fresh: start the kept session from the design's defaults.
    bool fresh = false;

    // Runs without a window: the report's format and file (empty: standard output).
    headless::OutputFormat format = headless::OutputFormat::Text;
    QString output;
    // --stats: the statistics as CSV, as an absolute path; empty: none.
    QString stats;
    // --run: the checklist file as given; --send: the steps, in order.
    QString runFile;
    QStringList sendSteps;
    // --stop-on-failure
    bool stopOnFailure = false;
    // --duration S of --listen, in ms; none: until stopped.
    std::optional<qint64> durationMs;

    // --scan: the addresses (--scan-addresses FROM-TO), every rate of the Baud menu
    // (--scan-baud all) or the settings file's, all three parities (--scan-parity all) or
    // the settings file's, the request (--scan-request status03|status07) and the time-out
    // of each try in ms (--scan-timeout; 0: the line time of the frames plus 20 ms).
    int scanFirst = 1;
    int scanLast = 247;
    bool scanAllRates = false;
    bool scanAllParities = false;
    bool scanStatus07 = false;
    int scanTimeoutMs = 0;

    // Set when the program ends here (--help, --version, a bad command line): what to
    // print on standard output or standard error, and the exit code.
    bool exit = false;
    int exitCode = 0;
    QString out;
    QString err;
};

// Exit code of a bad command line.
inline constexpr int UsageExitCode = 2;

// Parses the arguments (the program's name first). Qt's own window-system options
// (-platform, -style, -display, ...) are accepted and left to the application object.
// Needs no application object.
CommandLine parseCommandLine(const QStringList& arguments);
// The same from main()'s arguments, in the system's encoding.
CommandLine parseCommandLine(int argc, char* argv[]);
// For a command line that ends the program: writes its texts to standard output and error
// and returns its exit code.
int answer(const CommandLine& c);

// "COM3" -> 3; 0 when the text names no COM port from COM1 to COM255.
int comNumberFromText(const QString& text);

} // namespace cli
