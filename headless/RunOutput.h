#pragma once

#include "monitor/ExchangeRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace headless {

// Exit codes of a headless run.
enum ExitCode : int {
    AllMet = 0,        // every step met its expectation
    NotMet = 1,        // at least one did not
    BadInput = 2,      // a bad option, or a checklist that does not parse: nothing was sent
    PortNotOpened = 3, // the port could not be opened
    PortLost = 4,      // the port went away during the run
    Interrupted = 130, // SIGINT (128 + 2)
    Terminated = 143,  // SIGTERM (128 + 15)
};

// Pcap: a capture for Wireshark (monitor/PcapWriter.h), one record per frame; it needs a file.
enum class OutputFormat { Text, Csv, Json, Pcap };

// "text", "csv", "json", "pcap"; none for any other name.
std::optional<OutputFormat> outputFormatFromName(const QString& name);

// One exchange of a run: the record the supervision settled, and the checklist's view of it.
struct StepResult
{
    qint64 step = 0; // 1 for the first exchange; each repetition counts
    int line = 0;    // the checklist line it came from
    QString request; // "B status03", as requestText() writes it
    // Time, port, slave, function, query, reply, response times, outcome ("OK", "No reply",
    // ...) and verdict ("reply in 12.4 ms") as the supervision settled them.
    monitor::ExchangeRecord record;
    QString status;   // statusText(record): "Status is OK", empty when the reply has none
    QString expected; // expectationText(): "ok", "exception 06"
    bool met = false;
};

// For a person: "3  B status03  OK  reply in 12.4 ms  Status is OK", and for a step that
// missed its expectation "...  NOT MET: expected ready (line 7)". No line end.
QString textLine(const StepResult& result);
// "12 steps: 11 met, 1 not met". No line end.
QString summaryLine(qint64 steps, qint64 met);

// The columns of the window's CSV export, then "Step", "Line" and "Expectation met" (yes/no).
QStringList csvHeader();
QStringList csvFields(const StepResult& result);

// time (local, ISO 8601 with milliseconds and the zone offset), port, step, line, request,
// slave, function (null when the query had none), query and reply (lowercase hex, blanks
// between bytes; the reply with the first of its extra bytes), firstByteMs and lastByteMs
// (null when no byte came), verdict (the outcome), verdictText, statusText, extraBytes (after
// the reply or in its stead), expected, met.
QJsonObject jsonObject(const StepResult& result);

// "2024-05-01T14:03:22.045+05:45": local time and its offset from UTC.
QString isoTimeWithOffset(const QDateTime& time);

// "COM1 (/dev/ttyS0), 9600 8N1": the port as the link names it, the rate, and the framing
// (data bits, parity, stop bits).
QString portLineText(const QString& portName, qint64 baud, const QString& framing);

// Writes a run in one format, a step at a time, and counts the steps and those met.
// Every piece is UTF-8 and ends with its line end (CR LF for CSV, LF otherwise), so that it
// can be written out as soon as it is made.
class RunOutput
{
public:
    explicit RunOutput(OutputFormat format) : m_format(format) {}

    // Before the first step: the CSV header row, the capture's file header; nothing for text
    // and JSON.
    QByteArray begin() const;
    // One character on the line the next steps are made on, in microseconds: a capture
    // places each query's first byte by it.
    void setCharTimeUs(qint64 us) { m_charTimeUs = us; }
    // Where the run opens its port, and again where the port or its line changes: the text
    // report names them (portLineText) in a line of their own before the steps made there;
    // nothing for CSV and JSON, whose rows name the port each.
    QByteArray portLine(const QString& text) const;
    // One line (text, JSON), row (CSV), or the records of its frames (a capture: the query,
    // the reply and the extra bytes kept behind it).
    QByteArray step(const StepResult& result);
    // After the last step: the summary line for text; nothing for CSV and JSON, whose lines
    // are all steps.
    QByteArray end() const;

    qint64 steps() const { return m_steps; }
    qint64 met() const { return m_met; }
    // 0 while every step met its expectation, 1 otherwise.
    int exitCode() const { return m_met == m_steps ? AllMet : NotMet; }

private:
    OutputFormat m_format;
    qint64 m_steps = 0;
    qint64 m_met = 0;
    qint64 m_charTimeUs = 0;
    qint64 m_lastTimeUs = 0; // of the last frame of a capture
};

// Something a scan (--scan) found: the exchange that answered, and the line it answered on.
struct FindResult
{
    qint64 find = 0; // 1 for the first
    qint64 baud = 0;
    QString framing; // "8E1": data bits, parity, stop bits
    // As the supervision settled it; slave is the address asked.
    monitor::ExchangeRecord record;
    QString status; // statusText(record)
};

// For a person: "address 17  19200 8N1  OK  reply in 3.1 ms  Status is OK". No line end.
QString textLine(const FindResult& result);
// "2 found in 1482 tries", "nothing answered in 1482 tries". No line end.
QString scanSummaryLine(qint64 found, qint64 tries);
// The columns of the window's CSV export, then "Find", "Baud" and "Framing".
QStringList findCsvHeader();
QStringList csvFields(const FindResult& result);
// address, baud, framing, find, and the exchange as jsonObject(StepResult) writes it: time,
// port, slave, function, query, reply, firstByteMs, lastByteMs, verdict, verdictText,
// statusText.
QJsonObject jsonObject(const FindResult& result);

// Writes a scan in one format, a find at a time, as RunOutput writes a run.
class ScanOutput
{
public:
    explicit ScanOutput(OutputFormat format) : m_format(format) {}

    // Before the first find: the CSV header row; nothing for text and JSON.
    QByteArray begin() const;
    QByteArray find(const FindResult& result);
    // After the scan: the summary line for text; nothing for CSV and JSON.
    QByteArray end(qint64 tries) const;

    qint64 finds() const { return m_finds; }

private:
    OutputFormat m_format;
    qint64 m_finds = 0;
};

} // namespace headless
