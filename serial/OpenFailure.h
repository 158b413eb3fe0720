#pragma once

#include <QString>
#include <QStringList>

namespace serial {

// Why a port did not open, as far as the system can tell.
enum class OpenProblem {
    Missing,    // no device at the path, or no working port behind it
    Permission, // the user may not open the device
    Busy,       // another program holds it: the opening met a lock or an exclusive hold
    NotSerial,  // the path leads to something that is no terminal (a plain file, /dev/null)
    Network,    // a network port (a URL): the reason already says what to check
    Other,
};

struct OpenDiagnosis
{
    OpenProblem problem = OpenProblem::Other;
    QString group;              // Permission: the group that owns the device
    bool memberOfGroup = false; // Permission: the user is in that group, but not this session
    // Busy: "minicom (pid 1234)", where /proc or a lock file tells; never this process.
    QStringList holders;
    // Busy: the system has no way to name the holder (Windows).
    bool holdersUnnamed = false;
};

// Looks at the device after a failed opening. reason is the port's error text. A network
// port's URL gets Network without looking further: no local process can hold it.
OpenDiagnosis diagnoseOpenFailure(const QString& path, const QString& reason);
// The system's side of it, for a device path (OpenFailure_posix.cpp, OpenFailure_win.cpp).
OpenDiagnosis diagnoseDeviceFailure(const QString& path, const QString& reason);

// Who reads a port's messages: the window's operator, who picks ports in the "Com port"
// menu, or the user of a run or a scan, who names them with --port.
enum class Audience { Window, CommandLine };

// The operator's message for a failed opening: "ComN Port Error" ("COMN Port Error" on the
// command line, as the port is named there), the device path, the system's reason and what
// to do.
QString openFailureText(int comNumber, const QString& path, const QString& reason,
                        const OpenDiagnosis& diagnosis, Audience audience = Audience::Window);

} // namespace serial
