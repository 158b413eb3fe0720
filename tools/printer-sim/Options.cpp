/*
 * Turns the command line into a filled Options, or ends the process with a message. It works in
 * one pass: the options are declared with their help and defaults, QCommandLineParser reads the
 * arguments, small helpers convert and range-check the values, and last come the combinations that
 * contradict each other. The helpers give up through one exit function, so a value they return is
 * within its range. The checks on dependent options ask whether an option was typed, not what it
 * holds, because defaults supply values for options nobody gave.
 */
#include "Options.h"

#include "TcpLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace printersim {

namespace {

// Being noreturn, it lets the callers go straight on after a failed check without a return of
// their own. std::exit does not unwind the stack, so destructors of the callers' local objects do
// not run.
[[noreturn]] void fail(const QString& message)
{
    // Goes to stderr because readers of stdout expect the device or URL as the first line there.
    std::fprintf(stderr, "printer-sim: %s\n", qPrintable(message));
    std::exit(2);
}

// Both limits are inclusive. Text that is empty, has trailing letters or overflows an int clears
// ok and ends in the same message as a number out of range, so "12x" and "99999999999" are both
// refused.
int intValue(const QCommandLineParser& parser, const QString& name, int min, int max)
{
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < min || value > max)
        fail(QStringLiteral("--%1 wants a number from %2 to %3").arg(name).arg(min).arg(max));
    return value;
}

// "41", "$41" and "0x41" all give 41h (65). The digits are read as hexadecimal even without a
// prefix, so "10" means 16.
quint8 hexByte(const QCommandLineParser& parser, const QString& name)
{
    QString text = parser.value(name);
    if (text.startsWith(u'$'))
        text.remove(0, 1);
    else if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        text.remove(0, 2);
    bool ok = false;
    // Parsed into a uint, wider than the result, so that "100" (256) is seen as too large and
    // refused rather than cut down to 00h by the cast.
    const uint value = text.toUInt(&ok, 16);
    if (!ok || value > 0xFF)
        fail(QStringLiteral("--%1 wants a hexadecimal byte such as 41").arg(name));
    return quint8(value);
}

// "00FF", "00 ff": whole bytes in hexadecimal, blanks allowed between them.
QByteArray hexBytes(const QCommandLineParser& parser, const QString& name)
{
    QString text = parser.value(name);
    text.remove(u' ');
    // QByteArray::fromHex skips characters that are not hexadecimal instead of reporting them, so
    // the text is checked here first. all_of is true for an empty text, which therefore needs its
    // own test below, and an odd number of digits would leave half a byte.
    const bool hex = std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c.toLower() >= u'a' && c.toLower() <= u'f');
    });
    if (text.isEmpty() || text.size() % 2 != 0 || !hex)
        fail(QStringLiteral("--%1 wants bytes in hexadecimal such as 00FF").arg(name));
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

// The order matters: options must be declared before process() runs, and values can be read only
// after it. Range checks come before combination checks, so "--master-interval 0" without --master
// complains about the range, not about the missing --master.
Options parseOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays two Modbus RTU printers on a pseudo-terminal. The first line on stdout is the\n"
        "device to open (/dev/pts/N); each printed text follows as \"[Printer A] text\", with\n"
        "control bytes escaped. Notes (bad CRC, other addresses) go to stderr.\n"
        "Functions: 10h print (reply: address and quantity), 06h write register (echo),\n"
        "03h status register (reply: 02 00 status), 07h status (reply: status byte), 04h input\n"
        "registers 0-2 (status, bytes in the print buffer, prints taken), 01h coils 0-7 (the\n"
        "status bits); any other function gets exception 01, an address beyond those\n"
        "exception 02, a malformed request exception 03, a print that does not fit exception\n"
        "06 (busy). Address 0 is a broadcast: executed, never answered.\n"
        "The printers answer only at their own rate (--baud), which the simulator sets on the\n"
        "pseudo-terminal at start: a request made at another rate is ignored.\n"
        "With --tcp the printers are served over TCP instead, raw bytes both ways as a network\n"
        "serial server's raw mode, one client at a time; the first line on stdout is then the\n"
        "URL to open (tcp://127.0.0.1:N), and the printers answer at any rate.\n"
        "With --master the simulator is the line controller instead: it polls its printers\n"
        "(print, CR-LF, 03h, 07h, 04h and 01h to Printer A, then to Printer B, over and over)\n"
        "and writes both sides of the traffic; each frame it puts on the line goes to stdout as\n"
        "\"request|reply|noise SLAVE FUNCTION BYTES\" (hex; - for noise).\n"
        "With --replay FILE.pcap it plays the master side of a capture (as the modbus-over-serial\n"
        "--format pcap or the window's Log > Save capture for Wireshark... write it) onto the\n"
        "line at its recorded times: the requests, and the frames of unknown direction (noise,\n"
        "stray bytes), which belong to the line rather than to a printer. The capture's replies\n"
        "are left out: the printers answer the requests addressed to them, as with --master.\n"
        "Each frame goes to stdout as with --master; the simulator exits once the last has\n"
        "been read."));
    parser.addHelpOption();

    // Declares an option that takes a value. The default is given once and used twice, in the help
    // text and as what parser.value() returns when the option is absent. Without a default, an
    // absent option reads as empty text. A default does not make isSet() true, which the checks
    // further down depend on.
    const auto value = [&parser](const char* name, const char* help, const char* valueName,
                                 const char* def = nullptr) {
        QString text = QString::fromLatin1(help);
        if (def)
            text += QStringLiteral(" Default: %1.").arg(QLatin1String(def));
        QCommandLineOption option(QString::fromLatin1(name), text, QString::fromLatin1(valueName));
        if (def)
            option.setDefaultValue(QString::fromLatin1(def));
        parser.addOption(option);
    };
    // Having no value name, such an option takes no value: it is either present or not, and is
    // read with isSet().
    const auto flag = [&parser](const char* name, const char* help) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help)));
    };

    value("link", "Also reach the device through a symlink at <path> (removed on exit).", "path");
    value("tcp",
          "Serve over TCP at [HOST:]PORT instead of a pseudo-terminal (HOST defaults to "
          "127.0.0.1; PORT 0 takes a free port).",
          "[host:]port");
    value("baud",
          "Line speed: the 3.5-character frame gap, the rate set on the pseudo-terminal at "
          "start, and the only rate the printers answer at.",
          "rate", "9600");
    value("slave-a", "Address of Printer A.", "address", "1");
    value("slave-b", "Address of Printer B.", "address", "2");
    value("status-a", "Status byte of Printer A, in hexadecimal.", "hex", "00");
    value("status-b", "Status byte of Printer B, in hexadecimal.", "hex", "00");
    value("delay-ms", "Answer <ms> milliseconds late.", "ms", "0");
    value("split", "Send each reply in chunks of <bytes> bytes.", "bytes", "0");
    value("pause-ms", "Pause between the chunks of a split reply.", "ms", "5");
    flag("bad-crc", "Corrupt the CRC of every reply.");
    value("trailing",
          "Send these bytes (hexadecimal, such as 00FF) behind every reply's CRC, as a slave "
          "that adds garbage to its replies; with --split they may come in a write of their own.",
          "hex");
    flag("silent", "Receive and print, but never answer.");
    flag("busy", "Refuse every print with exception 06 (busy).");
    value("buffer",
          "Print buffer of <bytes> bytes per printer (0: unlimited); a print that "
          "does not fit gets exception 06, and the status shows 40h while the buffer "
          "holds data and 04h while it is full.",
          "bytes", "0");
    value("print-rate", "Speed at which a printer empties its buffer.", "bytes/s", "100");
    value("stream",
          "Also send the bytes 00h to FFh, over and over, at <rate> bytes per "
          "second.",
          "rate", "0");
    value("quit-after",
          "Exit after <n> requests addressed to the printers (with --master: put on the "
          "line), once the other end has read what was written (2 s at most).",
          "n", "0");
    flag("once", "Same as --quit-after 1.");
    flag("verbose", "Show every frame received and sent on stderr.");
    flag("echo", "Copy every request back before its reply, as an adapter that echoes.");
    flag("any-baud", "Answer at whatever rate the other end has set.");
    flag("master", "Play the line controller: poll both printers and put the queries and the "
                   "replies on the line, for a listener.");
    value("master-interval", "With --master, start a query every <ms> milliseconds.", "ms", "100");
    flag("merge", "With --master, send each reply with no gap after its query.");
    flag("noise", "With --master, put three garbage bytes on the line after each exchange.");
    value("replay",
          "Play the requests and the frames of unknown direction of a pcap capture onto the "
          "line, with the recorded timing, once the other end has opened it.",
          "file.pcap");
    value("speed", "With --replay, play <x> times as fast (0.01 to 1000).", "x", "1");

    // Does not return after --help or an unknown option: the parser prints its text and exits by
    // itself. The first element of arguments is taken as the program name and skipped.
    parser.process(arguments);
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    // The numeric options all have a default above, so their conversions also succeed when the
    // option is absent. Those defaults overwrite the initial values in the Options struct; a
    // default changed there alone has no effect here.
    Options o;
    o.link = parser.value(QStringLiteral("link"));
    o.tcp = parser.value(QStringLiteral("tcp"));
    // An empty o.tcp stands for "use a pseudo-terminal", so an explicit but empty --tcp must be
    // refused here or it would pass for an absent one.
    if (parser.isSet(QStringLiteral("tcp")) && o.tcp.isEmpty())
        fail(QStringLiteral("--tcp wants [HOST:]PORT"));
    QString tcpHost;
    quint16 tcpPort = 0;
    // Split only to check the form while a bad address can still be reported as a command line
    // error. The host and port are dropped afterwards; Options carries the text as it was typed.
    if (!o.tcp.isEmpty() && !splitTcpAddress(o.tcp, &tcpHost, &tcpPort))
        fail(QStringLiteral("--tcp wants [HOST:]PORT, not %1").arg(o.tcp));
    if (!o.tcp.isEmpty() && !o.link.isEmpty())
        fail(QStringLiteral("--link names a pseudo-terminal, which --tcp does not use"));
    o.baud = intValue(parser, QStringLiteral("baud"), 50, 4000000);
    // The range keeps out address 0, which is the broadcast address, and makes the narrowing to
    // quint8 lossless.
    o.slaveA = quint8(intValue(parser, QStringLiteral("slave-a"), 1, 255));
    o.slaveB = quint8(intValue(parser, QStringLiteral("slave-b"), 1, 255));
    // The address is all that tells the printers apart on the line, so a shared one would leave a
    // request without a single addressee.
    if (o.slaveA == o.slaveB)
        fail(QStringLiteral("the two printers need different addresses"));
    o.statusA = hexByte(parser, QStringLiteral("status-a"));
    o.statusB = hexByte(parser, QStringLiteral("status-b"));
    o.delayMs = intValue(parser, QStringLiteral("delay-ms"), 0, 600000);
    o.split = intValue(parser, QStringLiteral("split"), 0, 4096);
    o.pauseMs = intValue(parser, QStringLiteral("pause-ms"), 0, 60000);
    o.badCrc = parser.isSet(QStringLiteral("bad-crc"));
    // Read only when given: hexBytes() refuses empty text, which is what an absent --trailing
    // would hand it.
    if (parser.isSet(QStringLiteral("trailing")))
        o.trailing = hexBytes(parser, QStringLiteral("trailing"));
    o.silent = parser.isSet(QStringLiteral("silent"));
    o.busy = parser.isSet(QStringLiteral("busy"));
    o.bufferBytes = intValue(parser, QStringLiteral("buffer"), 0, 1 << 24);
    // At least 1, since at 0 bytes per second the print buffer would never empty.
    o.printRate = intValue(parser, QStringLiteral("print-rate"), 1, 1 << 24);
    o.streamRate = intValue(parser, QStringLiteral("stream"), 0, 1 << 24);
    o.quitAfter = intValue(parser, QStringLiteral("quit-after"), 0, 1 << 30);
    // Comes after --quit-after has been read, so --once wins: "--quit-after 5 --once" stops after
    // 1 request. A malformed --quit-after is still refused.
    if (parser.isSet(QStringLiteral("once")))
        o.quitAfter = 1;
    o.verbose = parser.isSet(QStringLiteral("verbose"));
    o.echo = parser.isSet(QStringLiteral("echo"));
    o.anyBaud = parser.isSet(QStringLiteral("any-baud"));
    o.master = parser.isSet(QStringLiteral("master"));
    o.masterIntervalMs = intValue(parser, QStringLiteral("master-interval"), 1, 3600000);
    o.merge = parser.isSet(QStringLiteral("merge"));
    o.noise = parser.isSet(QStringLiteral("noise"));
    o.replay = parser.value(QStringLiteral("replay"));
    if (parser.isSet(QStringLiteral("replay")) && o.replay.isEmpty())
        fail(QStringLiteral("--replay wants a capture file"));
    bool speedOk = false;
    o.speed = parser.value(QStringLiteral("speed")).toDouble(&speedOk);
    if (!speedOk || !(o.speed >= 0.01 && o.speed <= 1000))
        fail(QStringLiteral("--speed wants a number from 0.01 to 1000, not %1")
                 .arg(parser.value(QStringLiteral("speed"))));
    // o.speed is 1 by default, so only isSet() can tell whether the user asked for a speed.
    if (o.replay.isEmpty() && parser.isSet(QStringLiteral("speed")))
        fail(QStringLiteral("--speed needs --replay"));
    // A replay already supplies the requests on the line, so a second source of requests, copies
    // of requests or a running byte stream would mix with the recorded traffic.
    if (!o.replay.isEmpty()) {
        for (const char* name : {"master", "echo", "stream"}) {
            if (parser.isSet(QString::fromLatin1(name)))
                fail(QStringLiteral("--%1 cannot be used with --replay").arg(QLatin1String(name)));
        }
    }
    // These options only shape the line controller's own traffic. Since --replay has just ruled
    // out --master, they are refused together with --replay too. --master-interval has a default
    // of 100, so again the test is whether it was typed.
    if (!o.master) {
        for (const char* name : {"master-interval", "merge", "noise"}) {
            if (parser.isSet(QString::fromLatin1(name)))
                fail(QStringLiteral("--%1 needs --master").arg(QLatin1String(name)));
        }
    } else {
        // The line controller writes all the traffic itself: nobody sends to be echoed, and a
        // byte stream would run across its frames.
        for (const char* name : {"echo", "stream"}) {
            if (parser.isSet(QString::fromLatin1(name)))
                fail(QStringLiteral("--%1 cannot be used with --master").arg(QLatin1String(name)));
        }
    }
    return o;
}

} // namespace printersim
