#include "CommandLine.h"

#include "serial/PortMap.h"
#include "Environment.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

namespace cli {

namespace {

// Options that QGuiApplication and QApplication take for themselves; they are accepted
// here, hidden from the help, and removed from the arguments when the application object
// is created.
struct QtOption
{
    const char* name;
    bool hasValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"geometry", true},
    {"qwindowtitle", true},    {"title", true},
    {"qwindowicon", true},     {"icon", true},
    {"display", true},         {"name", true},
    {"session", true},         {"style", true},
    {"stylesheet", true},      {"reverse", false},
    {"widgetcount", false},    {"nograb", false},
    {"dograb", false},         {"sync", false},
};

// The options that choose a mode; none chooses the window.
struct ModeOption
{
    const char* name;
    Mode mode;
};
constexpr ModeOption kModeOptions[] = {
    {"run", Mode::Checklist},
    {"send", Mode::Checklist},
    {"listen", Mode::Listen},
};

// How a mode is named when an option does not belong to it.
QString modeName(Mode mode)
{
    switch (mode) {
    case Mode::Window:
        return QStringLiteral("the window");
    case Mode::Checklist:
        return QStringLiteral("--run and --send");
    case Mode::Listen:
        return QStringLiteral("--listen");
    }
    return {};
}

// Options that belong to some modes only; any other option goes with every mode.
struct ScopedOption
{
    const char* name;
    std::initializer_list<Mode> modes;
};
const ScopedOption kScopedOptions[] = {
    {"fresh", {Mode::Window}},
    {"format", {Mode::Checklist, Mode::Listen}},
    {"output", {Mode::Checklist, Mode::Listen}},
    {"stop-on-failure", {Mode::Checklist}},
    {"duration", {Mode::Listen}},
};

// The modes an option goes with: "the window", "--run and --send", "--run, --send and
// --listen".
QString scopeName(std::initializer_list<Mode> modes)
{
    QStringList names;
    for (const ModeOption& m : kModeOptions) {
        if (std::find(modes.begin(), modes.end(), m.mode) != modes.end())
            names << QStringLiteral("--") + QLatin1String(m.name);
    }
    if (names.isEmpty())
        return modeName(*modes.begin());
    const QString last = names.takeLast();
    return names.isEmpty() ? last
                           : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// A listening run lasts at most what a timer can count: 24 days in ms.
constexpr qint64 MaxDurationSeconds = 2'147'483;

const char* const kExitCodes =
    "\n"
    "Exit codes of --run and --send:\n"
    "  0         every step met its expectation\n"
    "  1         at least one step did not\n"
    "  2         a bad option or value, a checklist that does not parse (nothing is sent),\n"
    "            or a report that could not be written\n"
    "  3         the port could not be opened\n"
    "  4         the port was lost during the run\n"
    "  130, 143  the run was ended by SIGINT or SIGTERM\n"
    "\n"
    "Exit codes of --listen:\n"
    "  0         the duration has passed, or SIGINT or SIGTERM ended it (what was heard is\n"
    "            written out first)\n"
    "  2         a bad option or value, or a report that could not be written\n"
    "  3         the port could not be opened\n"
    "  4         the port was lost while listening\n";

CommandLine usageError(const QString& program, const QString& message, const QString& usage)
{
    CommandLine c;
    c.exit = true;
    c.exitCode = UsageExitCode;
    c.err = program + QStringLiteral(": ") + message + QLatin1Char('\n') + usage;
    return c;
}

} // namespace

int comNumberFromText(const QString& text)
{
    return serial::PortMap::comNumberFromText(text);
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    const QString program = arguments.isEmpty() ? QStringLiteral("modbus-over-serial")
                                                : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    // "-platform offscreen" and "-style=fusion" as Qt programs take them.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Sorventa Modbus Over Serial: a Modbus RTU master for two printers on an RS-485 bus."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the name and version and exit."));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Use this port for this run only: COM1 to COM255, or a device path such "
                       "as /dev/ttyUSB0. The settings file keeps its own port."),
        QStringLiteral("COMn|DEVICE"));
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        QStringLiteral("Use this settings file instead of the default one (%1); it is created "
                       "if missing, in a folder that must exist.")
            .arg(QDir::toNativeSeparators(settings::settingsFilePath())),
        QStringLiteral("FILE"));
    const QCommandLineOption fresh(
        QStringLiteral("fresh"),
        QStringLiteral("Start the kept session (what the window held when it last closed) from "
                       "the defaults."));
    const QCommandLineOption run(
        QStringLiteral("run"),
        QStringLiteral("Run the checklist FILE without a window and exit with a code that says "
                       "whether every step met its expectation (see Exit codes)."),
        QStringLiteral("FILE"));
    const QCommandLineOption send(
        QStringLiteral("send"),
        QStringLiteral("Run one checklist step, such as 'B status03 expect ready', without a "
                       "window. Repeatable: the steps run in the order given."),
        QStringLiteral("STEP"));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("How --run and --send report each step, and --listen each frame: text "
                       "(the default, for a person), csv or json (one object a line)."),
        QStringLiteral("text|csv|json"));
    const QCommandLineOption output(
        QStringLiteral("output"),
        QStringLiteral("Write the report to FILE instead of standard output: for --run and "
                       "--send replaced whole when the run ends, for --listen written line by "
                       "line as frames are heard."),
        QStringLiteral("FILE"));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Listen only, without a window: never send, and write one line per frame "
                       "heard on the bus (time, silence before it in ms, request, reply or "
                       "noise, slave, function, bytes, CRC, and the exchange's verdict and "
                       "response time on a reply or an unanswered request) until SIGINT or "
                       "--duration."));
    const QCommandLineOption duration(
        QStringLiteral("duration"),
        QStringLiteral("End --listen after S seconds (decimals allowed)."), QStringLiteral("S"));
    const QCommandLineOption stopOnFailure(
        QStringLiteral("stop-on-failure"),
        QStringLiteral("End --run or --send at the first step that does not meet its "
                       "expectation."));
    for (const QCommandLineOption& o : {help, version, port, settings, fresh, run, send, format,
                                        output, stopOnFailure, listen, duration})
        parser.addOption(o);
    for (const QtOption& q : kQtOptions) {
        QCommandLineOption o(QString::fromLatin1(q.name));
        if (q.hasValue)
            o.setValueName(QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }

    // Qt names the program in the usage line from the application object, which does not
    // exist yet (a placeholder then); the line is written here from the arguments.
    QString usage = parser.helpText();
    usage.replace(0, usage.indexOf(QLatin1Char('\n')),
                  QStringLiteral("Usage: %1 [options]\n"
                                 "       %1 --run FILE | --send STEP ... [options]\n"
                                 "       %1 --listen [--duration S] [options]")
                      .arg(program));
    if (!parser.parse(arguments))
        return usageError(program, parser.errorText(), usage);

    CommandLine c;
    if (parser.isSet(help)) {
        c.exit = true;
        c.out = usage + QLatin1String(kExitCodes);
        return c;
    }
    if (parser.isSet(version)) {
        c.exit = true;
        c.out = QStringLiteral("%1 (Sorventa Modbus Over Serial) %2\n")
                    .arg(program, QStringLiteral(MOS_VERSION));
        return c;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            program,
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()),
            usage);

    if (parser.isSet(port)) {
        const QStringList values = parser.values(port);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--port is given more than once."), usage);
        const QString value = values.first();
        if (comNumberFromText(value) > 0)
            c.port = value.toUpper();
        else if (value.contains(QLatin1Char('/')))
            c.port = QFileInfo(value).absoluteFilePath();
        else
            return usageError(program,
                              QStringLiteral("--port wants COM1 to COM255 or a device path such "
                                             "as /dev/ttyUSB0, not '%1'.")
                                  .arg(value),
                              usage);
    }

    if (parser.isSet(settings)) {
        const QStringList values = parser.values(settings);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--settings is given more than once."),
                              usage);
        const QString value = values.first();
        const QFileInfo file(value);
        if (value.isEmpty())
            return usageError(program, QStringLiteral("--settings wants a file name."), usage);
        if (file.isDir())
            return usageError(
                program, QStringLiteral("--settings: '%1' is a folder, not a file.").arg(value),
                usage);
        if (!file.absoluteDir().exists())
            return usageError(
                program,
                QStringLiteral("--settings: the folder of '%1' does not exist.").arg(value), usage);
        c.settings = file.absoluteFilePath();
    }

    // The mode: at most one, however many of its options are given.
    for (const ModeOption& m : kModeOptions) {
        const QString name = QString::fromLatin1(m.name);
        if (!parser.isSet(name))
            continue;
        if (c.mode != Mode::Window && c.mode != m.mode)
            return usageError(
                program,
                QStringLiteral("--%1 cannot be combined with %2.").arg(name, modeName(c.mode)),
                usage);
        c.mode = m.mode;
    }
    for (const ScopedOption& o : kScopedOptions) {
        const QString name = QString::fromLatin1(o.name);
        if (parser.isSet(name) &&
            std::find(o.modes.begin(), o.modes.end(), c.mode) == o.modes.end())
            return usageError(
                program, QStringLiteral("--%1 goes with %2 only.").arg(name, scopeName(o.modes)),
                usage);
    }

    if (parser.isSet(run)) {
        const QStringList values = parser.values(run);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--run is given more than once."), usage);
        if (parser.isSet(send))
            return usageError(program,
                              QStringLiteral("--run and --send cannot be combined: put the steps "
                                             "in the file."),
                              usage);
        if (values.first().isEmpty())
            return usageError(program, QStringLiteral("--run wants a checklist file."), usage);
        c.runFile = values.first();
    }
    c.sendSteps = parser.values(send);

    if (parser.isSet(format)) {
        const QStringList values = parser.values(format);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--format is given more than once."), usage);
        const auto f = headless::outputFormatFromName(values.first());
        if (!f)
            return usageError(
                program,
                QStringLiteral("--format wants text, csv or json, not '%1'.").arg(values.first()),
                usage);
        c.format = *f;
    }
    if (parser.isSet(output)) {
        const QStringList values = parser.values(output);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--output is given more than once."), usage);
        const QFileInfo file(values.first());
        if (values.first().isEmpty())
            return usageError(program, QStringLiteral("--output wants a file name."), usage);
        if (file.isDir())
            return usageError(
                program,
                QStringLiteral("--output: '%1' is a folder, not a file.").arg(values.first()),
                usage);
        if (!file.absoluteDir().exists())
            return usageError(
                program,
                QStringLiteral("--output: the folder of '%1' does not exist.").arg(values.first()),
                usage);
        c.output = file.absoluteFilePath();
    }
    if (parser.isSet(duration)) {
        const QStringList values = parser.values(duration);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--duration is given more than once."),
                              usage);
        bool ok = false;
        const double seconds = values.first().toDouble(&ok);
        if (!ok || !(seconds > 0) || seconds > MaxDurationSeconds)
            return usageError(program,
                              QStringLiteral("--duration wants a number of seconds from 0.001 to "
                                             "%1, not '%2'.")
                                  .arg(MaxDurationSeconds)
                                  .arg(values.first()),
                              usage);
        c.durationMs = std::max<qint64>(1, qint64(seconds * 1000.0 + 0.5));
    }
    c.stopOnFailure = parser.isSet(stopOnFailure);
    c.fresh = parser.isSet(fresh);
    return c;
}

} // namespace cli
