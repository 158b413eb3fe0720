#include "CommandLine.h"

#include "serial/PortMap.h"
#include "Environment.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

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
    for (const QCommandLineOption& o : {help, version, port, settings, fresh})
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
                  QStringLiteral("Usage: %1 [options]").arg(program));
    if (!parser.parse(arguments))
        return usageError(program, parser.errorText(), usage);

    CommandLine c;
    if (parser.isSet(help)) {
        c.exit = true;
        c.out = usage;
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

    c.fresh = parser.isSet(fresh);
    return c;
}

} // namespace cli
