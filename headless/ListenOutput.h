#pragma once

#include "headless/RunOutput.h"

#include "monitor/BusFramer.h"
#include "monitor/ExchangeRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace headless {

// One frame heard on the bus, as a listening run reports it.
struct HeardLine
{
    QDateTime time; // local time of the frame's first byte
    monitor::BusFrame frame;
    // The judged exchange, on a reply and on a request that got none (no reply, broadcast).
    std::optional<monitor::ExchangeRecord> exchange;
    qint64 timeUs = 0; // the same instant as time in microseconds since 1970 UTC
};

// For a person, fields two blanks apart: time, silence before the frame in ms (- for the
// first bytes heard), kind, slave, function, the bytes in hex, the CRC, and the exchange's
// outcome and verdict where there is one:
//   "14:03:22.061  +3.6  reply  1  10h  01 10 00 00 00 01 01 c9  CRC right  OK  reply in 5.2 ms"
//   "14:03:22.161  +95.0  noise  -  -  ff 00 ff  -"
// The frame's hints of the wiring (BusFrame::hint) follow the verdict, or stand in its place
// on a line without one. No line end.
QString listenTextLine(const HeardLine& line);

// Time, Silence before (ms), Kind, Slave, Function, Bytes, CRC (right, wrong; empty for
// noise), Exchange (its number, the same on a request and its reply), Verdict, Verdict text,
// Response time (ms). The verdict text ends with the frame's hints of the wiring, if any.
QStringList listenCsvHeader();
QStringList listenCsvFields(const HeardLine& line);

// time (ISO 8601 with the zone offset), silenceMs, kind, slave, function, bytes, crc ("right",
// "wrong", null for noise), exchange, verdict, verdictText, responseMs; null where a field
// does not apply.
QJsonObject listenJsonObject(const HeardLine& line);

// "right", "wrong"; empty for noise.
QString crcWord(const monitor::BusFrame& frame);

// A listening run's report in one format, a line at a time; UTF-8, each piece ending with its
// line end (CR LF for CSV, LF otherwise).
class ListenOutput
{
public:
    explicit ListenOutput(OutputFormat format) : m_format(format) {}

    // The CSV header row, the capture's file header; nothing for text and JSON.
    QByteArray begin() const;
    QByteArray line(const HeardLine& line);
    qint64 lines() const { return m_lines; }

private:
    OutputFormat m_format;
    qint64 m_lines = 0;
};

// Puts each exchange's verdict on the line of its frame, in the order the frames were heard.
// A BusFramer judges an exchange when its reply comes (the verdict goes on the reply's line),
// or when the time-out passes or the next request comes first (on the request's line): so a
// request's line waits until its exchange is judged, and the lines after it wait behind it,
// at most the reply time-out.
class HeardLines
{
public:
    using Sink = std::function<void(const HeardLine&)>;

    explicit HeardLines(Sink sink) : m_sink(std::move(sink)) {}

    // time and timeUs: the frame's first byte, as a local date-time and in microseconds
    // since 1970 UTC.
    void frame(const monitor::BusFrame& frame, const QDateTime& time, qint64 timeUs = 0);
    void exchange(const monitor::BusExchange& exchange);
    // Everything waiting goes out as it stands (the listening stops).
    void flush();
    // Lines waiting for a verdict, and those behind them.
    std::size_t waiting() const { return m_held.size(); }

private:
    struct Held
    {
        HeardLine line;
        bool awaitingVerdict = false;
    };
    void release();

    Sink m_sink;
    std::deque<Held> m_held;
    // Verdicts that came before the frame they go with (a reply's; a broadcast's), by the
    // exchange's number.
    std::map<quint64, monitor::ExchangeRecord> m_early;
};

} // namespace headless
