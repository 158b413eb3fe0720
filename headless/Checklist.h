#pragma once

#include "headless/Expectation.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <optional>
#include <utility>
#include <variant>

namespace headless {

enum class Printer { A, B };

// The printers' addresses until a "slave" step changes them.
inline constexpr int DefaultSlaveA = 1;
inline constexpr int DefaultSlaveB = 2;
inline constexpr int MaxSlave = 247;
// A pause of an hour is as long as any check needs.
inline constexpr int MaxWait = 3'600'000; // ms

// A request to send: one of the window's request buttons, or a raw frame.
struct Request
{
    enum class Kind { Print, CrLf, Status03, Status07, Raw };
    Kind kind = Kind::Status03;
    Printer printer = Printer::A; // all but Raw
    // Print: what stood between the first and the last double quote of the line, as written;
    // the message language compiles it as the window compiles a message box of one line.
    QString text;
    // Raw: the frame without its CRC, 1 to modbus::MaxRawFrame bytes.
    QByteArray frame;
    Expectation expect;
    // "repeat N": sent N times, each a step of its own.
    int repeat = 1;

    friend bool operator==(const Request&, const Request&) = default;
};

// Settings a checklist changes from its line on.
struct SetSlave
{
    Printer printer = Printer::A;
    int address = 0; // 0 to MaxSlave
    friend bool operator==(const SetSlave&, const SetSlave&) = default;
};
struct SetUser
{
    int field = 1; // 1: "user U" (\U), 2: "user u" (\u)
    QString text;
    friend bool operator==(const SetUser&, const SetUser&) = default;
};
struct SetCounter
{
    qint32 value = 0; // 0 to 2147483647: the running counter (\C, \c)
    friend bool operator==(const SetCounter&, const SetCounter&) = default;
};
struct SetPort
{
    // "COM3" (upper case, COM1 to COM255), a device path ("/dev/ttyUSB0"), or a network
    // address as written ("tcp://host:4001", "rfc2217://host:2217").
    QString port;
    friend bool operator==(const SetPort&, const SetPort&) = default;
};
struct SetBaud
{
    qint32 rate = 9600; // one of serial::MenuRates, the window's Baud menu
    friend bool operator==(const SetBaud&, const SetBaud&) = default;
};
struct SetParity
{
    char parity = 'N'; // 'N', 'E' or 'O'
    friend bool operator==(const SetParity&, const SetParity&) = default;
};
struct SetTimeout
{
    int ms = 1000; // settings::MinReplyTimeout to settings::MaxReplyTimeout
    friend bool operator==(const SetTimeout&, const SetTimeout&) = default;
};
struct Wait
{
    int ms = 0; // 0 to MaxWait
    friend bool operator==(const Wait&, const Wait&) = default;
};

using Action = std::variant<Request, SetSlave, SetUser, SetCounter, SetPort, SetBaud, SetParity,
                            SetTimeout, Wait>;

struct Step
{
    int line = 0; // 1 for the file's first line
    Action action;
    friend bool operator==(const Step&, const Step&) = default;
};

struct ParseError
{
    QString file;
    int line = 0;   // 0: the file as a whole
    int column = 0; // characters from 1; 0 with line 0
    QString message;

    // "checks.txt:4:9: unknown request 'stat03'; expected print, crlf, status03 or status07",
    // or "checks.txt: ..." for the file as a whole.
    QString text() const;
};

struct Checklist
{
    QList<Step> steps;               // empty when error is set
    std::optional<ParseError> error; // the first fault; nothing is to be sent then
};

// Reads a checklist: UTF-8 (a leading byte-order mark is skipped), lines ended by LF or
// CR LF. One step a line; a line whose first non-blank character is '#' is a comment; blank
// lines are skipped. Keywords are read in any case ("A STATUS03", "Expect OK"); the printer
// letters A and B and the user fields U and u are read as written. A checklist that sends
// no request at all is an error too: a script would take its empty run for a pass.
Checklist parseChecklist(const QByteArray& utf8, const QString& fileName);

// A checklist file read whole (16 MB at most, far more than a checklist holds); what keeps it
// from being read, as the operator reads it ("no such file", ...), in problem.
struct ChecklistFile
{
    QByteArray data;
    QString problem;
};
ChecklistFile readChecklistFile(const QString& path);

// Steps given on the command line, one a string, read as the lines of a file named `name`
// ("--send"): the line of an error is the position of the step among them. A string that
// holds a line break is an error.
Checklist parseSteps(const QStringList& lines, const QString& name);

// "B status03", "A print \"Hello \\C\"", "A crlf", "raw 01 07": the request as a checklist
// writes it, without repeat or expectation.
QString requestText(const Request& request);

// How many exchanges the steps make, each repetition counted.
qint64 requestCount(const QList<Step>& steps);

} // namespace headless

namespace headless {

// A request step of a checklist as it will be made: the expectation for the slave of the
// step's point, and where its exchanges (repeatCount of them) fall among all of the steps'.
struct PlannedRequest
{
    int line = 0;
    QString request;     // requestText()
    QString expectation; // expectationText()
    int repeatCount = 1;
    qint64 first = 0; // its first exchange among all, counted from 0
};

// The request steps in order. A repeat is not expanded: a checklist may repeat a step
// billions of times.
QList<PlannedRequest> plannedRequests(const QList<Step>& steps);

// The planned request that makes exchange `index` (from 0) and which of its repetitions
// it is (from 1); none beyond the last.
std::optional<std::pair<qsizetype, int>> exchangeAt(const QList<PlannedRequest>& plan,
                                                    qint64 index);

} // namespace headless
