/*
 * Turns the program's arguments into one CommandLine value, so that the caller can decide what to
 * do before an application object exists. QCommandLineParser splits the arguments;
 * parseCommandLine() then settles the mode, holds the given options against the scope table and
 * converts their values into typed fields. The helpers report a bad value through an error text,
 * which usageError() wraps into a result with the exit flag set. Checking stops at the first
 * complaint that is returned, so the user sees one message at a time. answer() prints such a
 * result and hands back its exit code.
 */
#include "app/CommandLine.h"

#include "app/ProcessSystem.h"
#include "serial/NetAddress.h"
#include "serial/PortMap.h"
#include "settings/Environment.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace cli {

namespace {

// Options that QGuiApplication and QApplication take for themselves; they are accepted
// here, hidden from the help, and removed from the arguments when the application object
// is created.
struct QtOption
{
    // Without dashes, as QCommandLineParser wants it; "-platform" and "--platform" both match it,
    // because the parser reads single-dash words as long options.
    const char* name;
    // Whether the option takes a value. With false for "display", the ":0" of "-display :0" would
    // be left over as a positional argument and refused.
    bool hasValue;
};
// These names share one parser with the program's own options, and addOption() refuses a name that
// is already taken, so a new option must not reuse one of them.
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
    // The mode that giving the option selects. Several rows may hold the same one.
    Mode mode;
};
// "run" and "send" share a mode, so the mode loop in parseCommandLine() lets the pair through and
// a separate check refuses it later. The order of the rows is also the order in which scopeName()
// lists the options.
constexpr ModeOption kModeOptions[] = {
    {"run", Mode::Checklist},
    {"send", Mode::Checklist},
    {"listen", Mode::Listen},
    {"scan", Mode::Scan},
};

// How a mode is named when an option does not belong to it.
QString modeName(Mode mode)
{
    // A value without a case falls out of the switch to an empty text, so a new Mode needs its
    // name here or the error messages would have a gap.
    switch (mode) {
    case Mode::Window:
        return QStringLiteral("the window");
    case Mode::Checklist:
        return QStringLiteral("--run and --send");
    case Mode::Listen:
        return QStringLiteral("--listen");
    case Mode::Scan:
        return QStringLiteral("--scan");
    }
    return {};
}

// Options that belong to some modes only; any other option goes with every mode.
struct ScopedOption
{
    const char* name;
    // A view of an array that lives as long as the table, so handing it to scopeName() by value
    // copies no elements. It must not be empty: scopeName() reads its first element when no option
    // name matches.
    std::initializer_list<Mode> modes;
};
// The names must be spelled as the parser knows them. isSet() is false for an unknown name, so a
// misspelled row would let its option through in every mode.
const ScopedOption kScopedOptions[] = {
    {"fresh", {Mode::Window}},
    {"format", {Mode::Checklist, Mode::Listen, Mode::Scan}},
    {"output", {Mode::Checklist, Mode::Listen}},
    {"stats", {Mode::Checklist, Mode::Listen}},
    {"stop-on-failure", {Mode::Checklist}},
    {"duration", {Mode::Listen}},
    {"scan-addresses", {Mode::Scan}},
    {"scan-baud", {Mode::Scan}},
    {"scan-parity", {Mode::Scan}},
    {"scan-request", {Mode::Scan}},
    {"scan-timeout", {Mode::Scan}},
};

// The modes an option goes with: "the window", "--run and --send", "--run, --send and
// --listen".
QString scopeName(std::initializer_list<Mode> modes)
{
    // For {Checklist, Listen} the loop collects --run, --send and --listen; the last is taken off
    // and the rest joined, which gives "--run, --send and --listen".
    QStringList names;
    for (const ModeOption& m : kModeOptions) {
        // One mode can add several names: Checklist matches two rows of the table.
        if (std::find(modes.begin(), modes.end(), m.mode) != modes.end())
            names << QStringLiteral("--") + QLatin1String(m.name);
    }
    // The window has no option that selects it, so {Window} leaves the list empty and the text
    // comes from modeName().
    if (names.isEmpty())
        return modeName(*modes.begin());
    // takeLast() also shortens the list, so an empty list afterwards means that there was just one
    // name and no "and" is needed.
    const QString last = names.takeLast();
    return names.isEmpty() ? last
                           : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// A listening run lasts at most what a timer can count: 24 days in ms.
constexpr qint64 MaxDurationSeconds = 2'147'483;

// Appended to the help through QLatin1String, so the text must stay within Latin-1. The numbers
// are a promise to scripts; the 2 for a bad option is UsageExitCode.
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
    "  4         the port was lost while listening\n"
    "\n"
    "Exit codes of --scan:\n"
    "  0         something answered (a printer, or a device with a fault)\n"
    "  1         nothing answered\n"
    "  2         a bad option or value, or a report that could not be written\n"
    "  3         the port could not be opened\n"
    "  4         the port was lost (or stopped taking frames) during the scan\n"
    "  130, 143  the scan was ended by SIGINT or SIGTERM\n";

// The one value of an option given at most once; none when it is not given. A second value
// is an error.
std::optional<QString> single(const QCommandLineParser& parser, const QString& name, QString& error)
{
    // No value can mean "not given" or "given twice". Callers tell the two apart by error, which
    // is left untouched here.
    if (!parser.isSet(name))
        return std::nullopt;
    const QStringList values = parser.values(name);
    if (values.size() > 1) {
        error = QStringLiteral("--%1 is given more than once.").arg(name);
        return std::nullopt;
    }
    // An option that is set and takes a value has at least one entry, so first() has something to
    // return. The entry itself may be an empty string, as after "--output=".
    return values.first();
}

// A file the run writes (--output, --stats): as an absolute path, in a folder that exists;
// empty when the option is not given. A message in error otherwise.
QString outputFileOption(const QCommandLineParser& parser, const QString& name, QString& error)
{
    // error must be empty on entry: the last line reads any text in it as a failure of this
    // option.
    const std::optional<QString> value = single(parser, name, error);
    if (!value)
        return {};
    // A relative name is resolved against the current folder at this point, so a later change of
    // folder does not move the report.
    const QFileInfo file(*value);
    // The empty name is tested first, so that it gets its own message rather than one about a
    // folder. The file itself may be missing; only its folder must exist.
    if (value->isEmpty())
        error = QStringLiteral("--%1 wants a file name.").arg(name);
    else if (file.isDir())
        error = QStringLiteral("--%1: '%2' is a folder, not a file.").arg(name, *value);
    else if (!file.absoluteDir().exists())
        error = QStringLiteral("--%1: the folder of '%2' does not exist.").arg(name, *value);
    // An empty path stands for both "not given" and "refused", so the caller has to look at error
    // before it uses the result.
    return error.isEmpty() ? file.absoluteFilePath() : QString();
}

// "current" or "all": whether all is chosen; none for anything else.
std::optional<bool> currentOrAll(const QString& value)
{
    // The comparison is case-sensitive: "All" yields none and is refused by the caller.
    if (value == QLatin1String("current"))
        return false;
    if (value == QLatin1String("all"))
        return true;
    return std::nullopt;
}

// The --scan-* options into c; the error text, empty when they are sound.
QString readScanOptions(const QCommandLineParser& parser, CommandLine& c)
{
    // Fields of c are written as the options are read, so c may be half filled when an error comes
    // back. The caller then drops it and returns a fresh result.
    QString error;
    if (const auto v = single(parser, QStringLiteral("scan-addresses"), error)) {
        // One number or two with a dash, blanks allowed around each. At most three digits keep
        // toInt() far from overflow, and static compiles the pattern once.
        static const QRegularExpression range(
            QStringLiteral("^\\s*(\\d{1,3})\\s*(?:-\\s*(\\d{1,3})\\s*)?$"));
        const auto m = range.match(*v);
        const int from = m.hasMatch() ? m.captured(1).toInt() : 0;
        // A single address is a range of one: "12" leaves the second group empty and gives 12 to
        // 12, while "5-20" gives 5 to 20.
        const int to = m.hasMatch() ? (m.captured(2).isEmpty() ? from : m.captured(2).toInt()) : 0;
        // "0-5" fails on its start, "240-300" on its end and "20-5" on the order. With from at
        // least 1, to at most 247 and from not above to, both ends lie within 1 to 247.
        if (!m.hasMatch() || from < 1 || to > 247 || from > to)
            return QStringLiteral("--scan-addresses wants FROM-TO, two addresses from 1 to 247 "
                                  "with FROM not above TO, not '%1'.")
                .arg(*v);
        c.scanFirst = from;
        c.scanLast = to;
    }
    // Both options take the same two words, so one loop serves them; target points into c and is
    // written only after the value has been accepted.
    const struct
    {
        const char* name;
        bool* target;
    } choices[] = {{"scan-baud", &c.scanAllRates}, {"scan-parity", &c.scanAllParities}};
    for (const auto& choice : choices) {
        const QString name = QString::fromLatin1(choice.name);
        if (const auto v = single(parser, name, error)) {
            const auto all = currentOrAll(*v);
            if (!all)
                return QStringLiteral("--%1 wants current or all, not '%2'.").arg(name, *v);
            *choice.target = *all;
        }
    }
    // Without the option scanStatus07 keeps its default, false, which means status03.
    if (const auto v = single(parser, QStringLiteral("scan-request"), error)) {
        if (*v != QLatin1String("status03") && *v != QLatin1String("status07"))
            return QStringLiteral("--scan-request wants status03 or status07, not '%1'.").arg(*v);
        c.scanStatus07 = *v == QLatin1String("status07");
    }
    if (const auto v = single(parser, QStringLiteral("scan-timeout"), error)) {
        // toInt() gives 0 for text that is no number, so ok decides first. "250ms" is refused, as
        // the whole text has to be a number.
        bool ok = false;
        const int ms = v->toInt(&ok);
        // The 0 that stands for the computed time-out in CommandLine cannot be asked for by value,
        // since anything below 10 is refused; leaving the option out is the way to get it.
        if (!ok || ms < 10 || ms > 60000)
            return QStringLiteral("--scan-timeout wants a number of ms from 10 to 60000, not "
                                  "'%1'.")
                .arg(*v);
        c.scanTimeoutMs = ms;
    }
    // What can be left in error is single()'s complaint about a repeated option. It does not end
    // the function at once, so a bad value in another --scan-* option is reported before it.
    return error;
}

// Starts from a new CommandLine, so nothing read before the error reaches the caller: it sees the
// exit flag, the code and the text for standard error, with the usage below the message.
CommandLine usageError(const QString& program, const QString& message, const QString& usage)
{
    CommandLine c;
    c.exit = true;
    c.exitCode = UsageExitCode;
    c.err = program + QStringLiteral(": ") + message + QLatin1Char('\n') + usage;
    return c;
}

} // namespace

// Forwards to PortMap, so the command line and the port map agree on what counts as a COM port
// name.
int comNumberFromText(const QString& text)
{
    return serial::PortMap::comNumberFromText(text);
}

// The order of the steps matters: syntax first, then help and version, then the port and settings
// values, then the mode, and after it the options that depend on the mode. Each failure returns at
// once through usageError(), so later steps can rely on what earlier ones have established.
CommandLine parseCommandLine(const QStringList& arguments)
{
    // Messages and the usage text show the file name without its folder; a fixed name stands in
    // when there are no arguments at all.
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
        QStringLiteral("Use this port for this run only: COM1 to COM255, a device path such "
                       "as /dev/ttyUSB0, or a network serial server as tcp://HOST:PORT or "
                       "rfc2217://HOST:PORT. The settings file keeps its own port."),
        QStringLiteral("COMn|DEVICE|URL"));
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        QStringLiteral("Use this settings file instead of the default one (%1); it is created "
                       "if missing, in a folder that must exist.")
            .arg(QDir::toNativeSeparators(settings::settingsFilePath())),
        QStringLiteral("FILE"));
    // Without a value name the parser treats the option as a plain flag, so a word after --fresh
    // is not taken as its value.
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
    // The value name is only shown in the help and checks nothing; the word is checked further
    // down by outputFormatFromName().
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral(
            "How --run and --send report each step, --listen each frame and --scan "
            "each find: text (the default, for a person), csv or json (one object a line). "
            "pcap (--run, --send and --listen, with --output) writes a capture for Wireshark, "
            "one packet per frame; set Modbus/RTU's UDP port to 5020 in Wireshark's "
            "preferences to decode it (tshark: -o mbrtu.udp.port:5020)."),
        QStringLiteral("text|csv|json|pcap"));
    const QCommandLineOption output(
        QStringLiteral("output"),
        QStringLiteral("Write the report to FILE instead of standard output: for --run and "
                       "--send replaced whole when the run ends, for --listen written line by "
                       "line as frames are heard."),
        QStringLiteral("FILE"));
    const QCommandLineOption stats(
        QStringLiteral("stats"),
        QStringLiteral("Write the statistics per slave address and for the whole line (counts "
                       "by outcome, response times, the suggested time-out, the last fault) to "
                       "FILE as CSV when --run, --send or --listen ends. The text report ends "
                       "with the same table, and JSON with a summary object per slave."),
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
    const QCommandLineOption scan(
        QStringLiteral("scan"),
        QStringLiteral("Find printers without a window: ask each address for its status at the "
                       "settings file's rate and parity (or at all, see below), one line per "
                       "address that answers, even with a fault."));
    const QCommandLineOption scanAddresses(
        QStringLiteral("scan-addresses"),
        QStringLiteral("The addresses --scan asks, from 1 to 247 (the default: 1-247)."),
        QStringLiteral("FROM-TO"));
    const QCommandLineOption scanBaud(
        QStringLiteral("scan-baud"),
        QStringLiteral("The rates --scan tries: the settings file's (current, the default) or "
                       "every rate of the Baud menu (all)."),
        QStringLiteral("current|all"));
    const QCommandLineOption scanParity(
        QStringLiteral("scan-parity"),
        QStringLiteral("The parities --scan tries: the settings file's (current, the default) "
                       "or none, even and odd (all)."),
        QStringLiteral("current|all"));
    const QCommandLineOption scanRequest(
        QStringLiteral("scan-request"),
        QStringLiteral("The request --scan asks with: status03 (the default) or status07."),
        QStringLiteral("status03|status07"));
    const QCommandLineOption scanTimeout(
        QStringLiteral("scan-timeout"),
        QStringLiteral("How long each address has to answer, from the end of the query, in ms "
                       "(10 to 60000). Default: the line time of the query and of its reply "
                       "at each rate, plus 20 ms."),
        QStringLiteral("MS"));
    // An option has to be in this list to be known: one that is built above but left out here
    // would be reported as unknown.
    for (const QCommandLineOption& o :
         {help, version, port, settings, fresh, run, send, format, output, stats, stopOnFailure,
          listen, duration, scan, scanAddresses, scanBaud, scanParity, scanRequest, scanTimeout})
        parser.addOption(o);
    // Declared only so that parse() does not refuse them. Their values are not copied into
    // CommandLine; the application object reads them from the arguments itself.
    for (const QtOption& q : kQtOptions) {
        QCommandLineOption o(QString::fromLatin1(q.name));
        // A value name is what makes the parser expect a value; its wording does not show, as the
        // option is hidden.
        if (q.hasValue)
            o.setValueName(QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }

    // Qt names the program in the usage line from the application object, which does not
    // exist yet (a placeholder then); the line is written here from the arguments. Only a
    // request for help or a bad command line needs the text.
    const auto usage = [&parser, &program] {
        QString text = parser.helpText();
        // Replaces everything up to the first line break, which is the usage line Qt has written,
        // and keeps the description and the option list below it.
        text.replace(0, text.indexOf(QLatin1Char('\n')),
                     QStringLiteral("Usage: %1 [options]\n"
                                    "       %1 --run FILE | --send STEP ... [options]\n"
                                    "       %1 --listen [--duration S] [options]\n"
                                    "       %1 --scan [--scan-addresses FROM-TO] [--scan-baud "
                                    "current|all]\n"
                                    "            [--scan-parity current|all] [options]")
                         .arg(program));
        return text;
    };
    // parse() only reports, where process() would print and end the program itself and needs an
    // application object. It fails on unknown options and on missing values.
    if (!parser.parse(arguments))
        return usageError(program, parser.errorText(), usage());

    CommandLine c;
    // Asked before the values are checked, so "--help --port nonsense" still shows the help. With
    // both --help and --version the help wins.
    if (parser.isSet(help)) {
        c.exit = true;
        c.out = usage() + QLatin1String(kExitCodes);
        return c;
    }
    if (parser.isSet(version)) {
        c.exit = true;
        c.out = QStringLiteral("%1 (Sorventa Modbus Over Serial) %2\n")
                    .arg(program, QStringLiteral(MOS_VERSION));
        return c;
    }
    // The program takes no bare words; this also catches a value that was split by a missing
    // quote, as in --send B status03.
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            program,
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()),
            usage());

    if (parser.isSet(port)) {
        const QStringList values = parser.values(port);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--port is given more than once."), usage());
        const QString value = values.first();
        QString urlError;
        // The kinds of port are tried from the most to the least specific. A COM name is stored in
        // capitals, so "com3" becomes "COM3".
        if (comNumberFromText(value) > 0)
            c.port = value.toUpper();
        else if (serial::looksLikeUrl(value) && serial::parseNetAddress(value, &urlError))
            c.port = value;
        else if (serial::looksLikeUrl(value))
            return usageError(program, QStringLiteral("--port %1: %2").arg(value, urlError),
                              usage());
        else if (value.contains(QLatin1Char('/')))
            c.port = QFileInfo(value).absoluteFilePath();
        else
            return usageError(program,
                              QStringLiteral("--port wants COM1 to COM255, a device path such "
                                             "as /dev/ttyUSB0 or a network port such as "
                                             "tcp://10.0.0.5:4001, not '%1'.")
                                  .arg(value),
                              usage());
    }

    if (parser.isSet(settings)) {
        const QStringList values = parser.values(settings);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--settings is given more than once."),
                              usage());
        const QString value = values.first();
        // The same three checks as for the report files: a name, no folder, and an existing parent
        // folder. The file may be missing, because it is created on first use.
        const QFileInfo file(value);
        if (value.isEmpty())
            return usageError(program, QStringLiteral("--settings wants a file name."), usage());
        if (file.isDir())
            return usageError(
                program, QStringLiteral("--settings: '%1' is a folder, not a file.").arg(value),
                usage());
        if (!file.absoluteDir().exists())
            return usageError(
                program,
                QStringLiteral("--settings: the folder of '%1' does not exist.").arg(value),
                usage());
        c.settings = file.absoluteFilePath();
    }

    // The mode: at most one, however many of its options are given.
    for (const ModeOption& m : kModeOptions) {
        const QString name = QString::fromLatin1(m.name);
        if (!parser.isSet(name))
            continue;
        // Window is the starting value and so means "none chosen yet". With --listen and --scan,
        // the first sets Listen, and the second is refused as "--scan cannot be combined with
        // --listen."
        if (c.mode != Mode::Window && c.mode != m.mode)
            return usageError(
                program,
                QStringLiteral("--%1 cannot be combined with %2.").arg(name, modeName(c.mode)),
                usage());
        c.mode = m.mode;
    }
    // Runs after the mode is final, because the mode decides which options fit. "--fresh --listen"
    // ends here with "--fresh goes with the window only."
    for (const ScopedOption& o : kScopedOptions) {
        const QString name = QString::fromLatin1(o.name);
        if (parser.isSet(name) &&
            std::find(o.modes.begin(), o.modes.end(), c.mode) == o.modes.end())
            return usageError(
                program, QStringLiteral("--%1 goes with %2 only.").arg(name, scopeName(o.modes)),
                usage());
    }

    if (parser.isSet(run)) {
        const QStringList values = parser.values(run);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--run is given more than once."), usage());
        // Both options select Checklist, so the mode loop has let the pair pass; it is refused
        // here because the steps would have two sources.
        if (parser.isSet(send))
            return usageError(program,
                              QStringLiteral("--run and --send cannot be combined: put the steps "
                                             "in the file."),
                              usage());
        if (values.first().isEmpty())
            return usageError(program, QStringLiteral("--run wants a checklist file."), usage());
        // Kept as given, without the checks made for report files, so a relative name still
        // depends on the current folder when the file is opened.
        c.runFile = values.first();
    }
    // Empty when --send is not given. Repeats are wanted here, so the count is not checked, and
    // values() keeps the order of the command line.
    c.sendSteps = parser.values(send);

    if (parser.isSet(format)) {
        const QStringList values = parser.values(format);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--format is given more than once."),
                              usage());
        const auto f = headless::outputFormatFromName(values.first());
        if (!f)
            return usageError(program,
                              QStringLiteral("--format wants text, csv, json or pcap, not '%1'.")
                                  .arg(values.first()),
                              usage());
        c.format = *f;
    }
    // The pair is copied, but into is a pointer, so the assignment reaches the field of c. error
    // is new in each turn, as outputFileOption() requires.
    for (auto [name, into] : {std::pair{QStringLiteral("output"), &c.output},
                              std::pair{QStringLiteral("stats"), &c.stats}}) {
        QString error;
        *into = outputFileOption(parser, name, error);
        if (!error.isEmpty())
            return usageError(program, error, usage());
    }
    // Has to follow the loop above, which fills c.output.
    if (c.format == headless::OutputFormat::Pcap) {
        // The scope table allows --format for a scan, so this one format is excluded here. The
        // test comes before the one for --output, since a scan cannot take --output and could not
        // follow that advice.
        if (c.mode == Mode::Scan)
            return usageError(program,
                              QStringLiteral("--format pcap goes with --run, --send and --listen "
                                             "only."),
                              usage());
        if (c.output.isEmpty())
            return usageError(program,
                              QStringLiteral("--format pcap needs --output FILE: a capture is "
                                             "no text for a terminal."),
                              usage());
    }
    if (parser.isSet(duration)) {
        const QStringList values = parser.values(duration);
        if (values.size() > 1)
            return usageError(program, QStringLiteral("--duration is given more than once."),
                              usage());
        bool ok = false;
        const double seconds = values.first().toDouble(&ok);
        // Written as !(seconds > 0) so that "nan" is refused too, as any comparison with it is
        // false; "inf" fails the upper limit. The largest value gives 2147483000 ms, just below
        // the 2147483647 of a signed 32-bit count.
        if (!ok || !(seconds > 0) || seconds > MaxDurationSeconds)
            return usageError(program,
                              QStringLiteral("--duration wants a number of seconds from 0.001 to "
                                             "%1, not '%2'.")
                                  .arg(MaxDurationSeconds)
                                  .arg(values.first()),
                              usage());
        // Rounds to the nearest ms: 1.2346 s gives 1235. A tiny value such as 0.0001 s would round
        // to 0, so it is raised to 1 ms.
        c.durationMs = std::max<qint64>(1, qint64(seconds * 1000.0 + 0.5));
    }
    c.stopOnFailure = parser.isSet(stopOnFailure);
    c.fresh = parser.isSet(fresh);
    // Called in every mode: the scope check has already refused --scan-* options outside a scan,
    // so c keeps its defaults there.
    if (const QString error = readScanOptions(parser, c); !error.isEmpty())
        return usageError(program, error, usage());
    return c;
}

// Only converts the arguments; the rules are those of the overload for a list, so both entry
// points behave alike.
CommandLine parseCommandLine(int argc, char* argv[])
{
    return parseCommandLine(programArguments(argc, argv));
}

int answer(const CommandLine& c)
{
    // The converted bytes are a temporary that lives until fputs() returns, so the pointer must
    // not be kept. The text that is not set is empty and prints nothing.
    std::fputs(c.out.toLocal8Bit().constData(), stdout);
    std::fputs(c.err.toLocal8Bit().constData(), stderr);
    return c.exitCode;
}

} // namespace cli
