#pragma once

#include "monitor/ExchangeStatistics.h"

#include "buslink/Link.h"
#include "serial/LineSettings.h"
#include "settings/FileAccess.h"
#include "settings/IniSettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMap>
#include <QString>
#include <QStringList>

// What every run without a window shares: where its report goes, how it speaks on standard
// error, the settings it starts from and how it finds and opens its port.
namespace headless {

// The line, the time-out and the byte order a run starts with: the settings file's, read and
// normalised as the window reads them (the port number in the low byte of Com, a refused
// rate replaced by 9600, the line characters normalised, the RTS mode from its word).
struct RunSetup
{
    serial::LineSettings line;
    int replyTimeout = settings::DefaultReplyTimeout; // ms
    bool invertBytes = false;                         // BYTEORDER: print bytes swapped pairwise
    bool adapterEchoes = false;                       // ECHO: the adapter echoes each query
    QMap<int, QString> ports;                         // [Ports]
    QStringList warnings;                             // what the window would have shown in a box
};
RunSetup setupFromSettings(const settings::StoredSettings& stored, const QString& path);

// The program's name as it was started, for messages: "modbus-over-serial".
QString programName();
// The text on standard error, ending with a line end.
void printError(const QString& text);
// "modbus-over-serial: text" on standard error.
void printProgramError(const QString& text);
// Writes everything or reports why not; standard output may be a pipe taking it in pieces.
bool writeFd(int fd, const QByteArray& data);
// Both name the same existing file.
bool sameFile(const QString& a, const QString& b);

// Where a report goes: standard output, a piece at a time as it is made, or a file. Every
// piece goes through settings::FileWriter, which checks each write: a device or a FIFO given
// as the file is written straight through, never replaced.
class ReportSink
{
public:
    enum class FileMode {
        // Written to a temporary file beside it, renamed over it when the run ends: a run
        // whose report cannot be written whole (a full disk) leaves the earlier report in
        // place.
        ReplacedWhenDone,
        // Replaced once its first piece is written, then written as the report grows, each
        // piece at once, so that it can be followed while the run goes on and keeps what came
        // before a crash. A failed write leaves the pieces written whole before it.
        Streamed,
    };

    ReportSink();

    // No path: standard output.
    bool open(const QString& path, QString& error, FileMode mode = FileMode::ReplacedWhenDone);
    bool write(const QByteArray& data);
    // Why the last write failed.
    QString error() const { return m_writer.error(); }
    // A write, or the end of the report, failed.
    bool failed() const { return m_writer.failed(); }
    // The report finished: false with the reason, and what became of the file, in error.
    bool commit(QString& error);
    bool toStandardOutput() const { return m_path.isEmpty(); }

private:
    settings::FileWriter m_writer;
    QString m_path;
};

// A line of progress on standard error ("step 12 of 100: ..."), rewritten in place while it
// is a terminal; nothing otherwise. Redrawn at most every 100 ms: a fast run makes thousands
// of steps a second.
class ProgressLine
{
public:
    ProgressLine();
    bool enabled() const { return m_enabled; }
    // Whether a new text is drawn if given now; force: whenever the line is enabled.
    bool due(bool force = false) const;
    void show(const QString& text);
    void clear();

private:
    bool m_enabled;
    bool m_shown = false;
    QElapsedTimer m_sinceDrawn;
};

// The end of a run: its failure on standard error, then the report committed. A report that
// could not be written is said once, with why and what became of the file, and makes the exit
// code BadInput; otherwise it is code.
int endRun(int code, const QString& failure, ReportSink& sink, const QString& outputFile);

// --stats FILE that would replace one of the files the run reads or writes (named by their
// option, "--output"): false, with the reason on standard error.
bool statisticsFileAllowed(const QString& statsFile,
                           const QList<std::pair<QString, QString>>& otherFiles);
// Writes the statistics to --stats FILE, if given, once the run has ended with code: the code,
// or BadInput with the reason on standard error when the file cannot be written and the run
// had not ended for a graver reason (the port, a signal).
int withStatisticsFile(int code, const QString& statsFile,
                       const monitor::ExchangeStatistics& statistics);

// The services of a run, a scan or a listener without a window: the system's serial devices
// are listed (tens of milliseconds: udev walks every tty) only once listSystem holds, which
// the caller sets when a COM number is not found otherwise; failed openings are worded for
// the command line (--port, not the "Com port" menu).
buslink::LinkServices withLazyPortList(buslink::LinkServices services, const bool& listSystem);

// --port or a checklist's port: "COM3" -> 3 (0 beyond COM255); a device path gets a number
// of its own for this run, as --port gives the window one.
int comNumberOf(serial::PortMap& ports, const QString& port);

// Configures and opens the link on line. A number of the fixed blocks is its device wherever
// that exists (COM33 is /dev/ttyUSB0); any other number needs the system's list, which is
// then read once (listSystem set). False with the operator's text in failure.
bool openLine(buslink::Link& link, const serial::LineSettings& line, bool& listSystem,
              QString& failure);

} // namespace headless
