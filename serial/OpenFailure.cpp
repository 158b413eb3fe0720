/*
 * Turns a failed opening into the text the user reads, in two steps that the caller runs in order.
 * The diagnosis comes first: a URL is settled here, while a device path goes on to the system's
 * own checks. The text is then built from that diagnosis without looking at the device again, so
 * it is only as right as the diagnosis passed in. Nothing is kept between calls.
 */
#include "serial/OpenFailure.h"

#include "serial/NetAddress.h"

#include <QStringList>

namespace serial {

// The URL test has to come before the device checks: those look the path up in the file system,
// where a URL does not exist, and would report a missing adapter.
OpenDiagnosis diagnoseOpenFailure(const QString& path, const QString& reason)
{
    if (looksLikeUrl(path)) {
        OpenDiagnosis d;
        d.problem = OpenProblem::Network;
        return d;
    }
    return diagnoseDeviceFailure(path, reason);
}

QString openFailureText(int comNumber, const QString& path, const QString& reason,
                        const OpenDiagnosis& diagnosis, Audience audience)
{
    const bool window = audience == Audience::Window;
    QStringList lines;
    lines << (window ? QStringLiteral("Com%1 Port Error") : QStringLiteral("COM%1 Port Error"))
                 .arg(comNumber);
    lines << (path.isEmpty() ? QStringLiteral("No device is mapped to COM%1.").arg(comNumber)
                             : path);
    if (!reason.isEmpty())
        lines << reason;
    lines << QString();
    // This is the tail of a sentence, so the advice it completes has to end in "or " before it is
    // appended.
    const QString pickAnother = window
                                    ? QStringLiteral("pick another port in the \"Com port\" menu.")
                                    : QStringLiteral("name another port with --port.");
    // There is no default branch: a new kind of problem without a case here would give a message
    // that ends after the blank line, with no advice.
    switch (diagnosis.problem) {
    case OpenProblem::Missing:
        lines << QStringLiteral("The device is not there, or no working port is behind it. "
                                "Plug the adapter in, or ") +
                     pickAnother;
        break;
    case OpenProblem::Permission:
        // The group stays empty when the device's owner could not be read; memberOfGroup says
        // nothing then, so this test goes first.
        if (diagnosis.group.isEmpty()) {
            lines << QStringLiteral("Your user may not open this device. Ask the "
                                    "administrator for access, or ") +
                         pickAnother;
        } else if (diagnosis.memberOfGroup) {
            lines << QStringLiteral("The device belongs to the group \"%1\". You are in that "
                                    "group, but this session started before you were added: "
                                    "log out and log in again.")
                         .arg(diagnosis.group);
        } else {
            lines << QStringLiteral("The device belongs to the group \"%1\", and your user is "
                                    "not in it. Add yourself with:")
                         .arg(diagnosis.group);
            lines << QStringLiteral("    sudo usermod -aG %1 $USER").arg(diagnosis.group);
            lines << QStringLiteral("then log out and log in again: the group counts only from a "
                                    "new login.");
        }
        break;
    case OpenProblem::Busy:
        // Tested before the list, which is empty in this case too and would otherwise lead to the
        // shorter advice below.
        if (diagnosis.holdersUnnamed)
            lines << QStringLiteral(
                         "Another program holds this port; the system cannot tell which. "
                         "Close other serial tools (terminal programs, the adapter's "
                         "utilities, another copy of this tool), or ") +
                         pickAnother;
        else if (diagnosis.holders.isEmpty())
            lines << QStringLiteral("Another program holds this port. Close it, or ") + pickAnother;
        else
            lines << QStringLiteral("Another program holds this port: %1. Close it, or ")
                             .arg(diagnosis.holders.join(QStringLiteral(", "))) +
                         pickAnother;
        break;
    case OpenProblem::Network:
        lines << (window ? QStringLiteral("Choose the port again in the \"Com port\" menu to "
                                          "retry, or ")
                         : QStringLiteral("Run again to retry, or ")) +
                     pickAnother;
        break;
    case OpenProblem::NotSerial:
        // The path is filled in last, so a percent marker inside it is not taken for a place to
        // fill.
        lines << QStringLiteral("COM%1 (%2) is not a serial port. Check the [Ports] section of "
                                "the settings file, or ")
                         .arg(comNumber)
                         .arg(path) +
                     pickAnother;
        break;
    case OpenProblem::Other:
        lines << QStringLiteral("Check the device and its cable, or ") + pickAnother;
        break;
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace serial
