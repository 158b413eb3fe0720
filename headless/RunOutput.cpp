/*
 * Turns the results of a run or a scan into bytes in one of four formats and leaves the writing to
 * the caller. RunOutput and ScanOutput choose the format and keep the counts; the free functions
 * build a line, row or object from a single result, with the exchange's own columns and the
 * capture records taken from the monitor functions. Callers take begin(), then a piece per result,
 * then end(): the header must come first, and the summary reads the counts raised in between. CSV
 * headers and rows come from separate functions, so a column added to one needs its value at the
 * same place in the other.
 */
#include "headless/RunOutput.h"

#include "monitor/ExchangeCsv.h"
#include "monitor/PcapWriter.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace headless {

namespace {

// A negative value means there is no number and becomes JSON null; 0 stays a number, so slave 0 is
// written as 0.
QJsonValue optionalNumber(int value)
{
    return value < 0 ? QJsonValue() : QJsonValue(value);
}

// Microseconds, as the CSV export writes them: one character at 115200 baud lasts 87 us.
QJsonValue milliseconds(const std::optional<double>& ms)
{
    // 12.34567 ms becomes 12345.67, rounds to 12346 and is written as 12.346. A missing time gives
    // null, which keeps it apart from a measured 0.
    return ms ? QJsonValue(std::round(*ms * 1000.0) / 1000.0) : QJsonValue();
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace

std::optional<OutputFormat> outputFormatFromName(const QString& name)
{
    // The match is exact and case-sensitive: "CSV" or an empty name falls through to nullopt, and
    // the caller decides what that means.
    if (name == QLatin1String("text"))
        return OutputFormat::Text;
    if (name == QLatin1String("csv"))
        return OutputFormat::Csv;
    if (name == QLatin1String("json"))
        return OutputFormat::Json;
    if (name == QLatin1String("pcap"))
        return OutputFormat::Pcap;
    return std::nullopt;
}

QString textLine(const StepResult& r)
{
    QStringList fields{QString::number(r.step), r.request, r.record.outcome, r.record.verdict};
    // Left out when empty, so that no doubled separator appears; the four fields before it keep
    // their places even when one is empty.
    if (!r.status.isEmpty())
        fields << r.status;
    if (!r.met)
        fields << QStringLiteral("NOT MET: expected %1 (line %2)").arg(r.expected).arg(r.line);
    // The verdict holds no line break; a reply's stray bytes are quoted in hex.
    return fields.join(QLatin1String("  "));
}

QString summaryLine(qint64 steps, qint64 met)
{
    // The last number is derived: 12 steps with 11 met give 1 not met. Only exactly one step takes
    // the singular, so an empty run reads "0 steps".
    return QStringLiteral("%1 %2: %3 met, %4 not met")
        .arg(steps)
        .arg(steps == 1 ? QStringLiteral("step") : QStringLiteral("steps"))
        .arg(met)
        .arg(steps - met);
}

QStringList csvHeader()
{
    return monitor::exchangeCsvHeader()
           << QStringLiteral("Step") << QStringLiteral("Line") << QStringLiteral("Expectation met");
}

QStringList csvFields(const StepResult& r)
{
    // The three values follow the order in which csvHeader() appends its names.
    return monitor::exchangeCsvFields(r.record)
           << QString::number(r.step) << QString::number(r.line)
           << (r.met ? QStringLiteral("yes") : QStringLiteral("no"));
}

QString isoTimeWithOffset(const QDateTime& time)
{
    return monitor::isoTimeWithOffset(time);
}

QString portLineText(const QString& portName, qint64 baud, const QString& framing)
{
    // One arg() for all: a port named with a '%' (an IPv6 scope) must not take the rate.
    return QStringLiteral("%1, %2 %3").arg(portName, QString::number(baud), framing);
}

QJsonObject jsonObject(const StepResult& r)
{
    const monitor::ExchangeRecord& e = r.record;
    QJsonObject o;
    // An invalid time is written as null, so the key is present in every object.
    o.insert(QStringLiteral("time"),
             e.time.isValid() ? QJsonValue(isoTimeWithOffset(e.time)) : QJsonValue());
    o.insert(QStringLiteral("port"), e.port);
    o.insert(QStringLiteral("step"), r.step);
    o.insert(QStringLiteral("line"), r.line);
    o.insert(QStringLiteral("request"), r.request);
    o.insert(QStringLiteral("slave"), optionalNumber(e.slave));
    o.insert(QStringLiteral("function"), optionalNumber(e.function));
    o.insert(QStringLiteral("query"), hex(e.query));
    o.insert(QStringLiteral("reply"), hex(e.reply));
    o.insert(QStringLiteral("firstByteMs"), milliseconds(e.firstByteMs));
    o.insert(QStringLiteral("lastByteMs"), milliseconds(e.lastByteMs));
    o.insert(QStringLiteral("verdict"), e.outcome);
    o.insert(QStringLiteral("verdictText"), e.verdict);
    o.insert(QStringLiteral("statusText"), r.status);
    o.insert(QStringLiteral("extraBytes"), e.extraBytes);
    o.insert(QStringLiteral("expected"), r.expected);
    o.insert(QStringLiteral("met"), r.met);
    return o;
}

QByteArray RunOutput::begin() const
{
    if (m_format == OutputFormat::Csv)
        return monitor::csvRow(csvHeader()).toUtf8();
    if (m_format == OutputFormat::Pcap)
        return monitor::pcapFileHeader();
    return {};
}

QByteArray RunOutput::portLine(const QString& text) const
{
    if (m_format == OutputFormat::Text)
        return (text + u'\n').toUtf8();
    return {};
}

QByteArray RunOutput::step(const StepResult& result)
{
    // Counted before the format is looked at, so steps(), met() and exitCode() hold for the
    // formats without a summary too.
    ++m_steps;
    if (result.met)
        ++m_met;
    switch (m_format) {
    case OutputFormat::Text:
        return (textLine(result) + u'\n').toUtf8();
    case OutputFormat::Csv:
        return monitor::csvRow(csvFields(result)).toUtf8();
    case OutputFormat::Json:
        // Compact output has no line breaks of its own, so the added one separates the objects: a
        // reader can parse the report line by line.
        return QJsonDocument(jsonObject(result)).toJson(QJsonDocument::Compact) + '\n';
    case OutputFormat::Pcap: {
        // One exchange can give several frames, joined here into one piece. m_lastTimeUs is passed
        // by address and outlives the call, which carries the time of the last frame from one step
        // to the next; a local variable would lose it.
        QByteArray records;
        for (const monitor::PcapFrame& f :
             monitor::pcapFrames(result.record, m_charTimeUs, &m_lastTimeUs))
            records += monitor::pcapRecords(f);
        return records;
    }
    }
    return {};
}

QByteArray RunOutput::end() const
{
    if (m_format == OutputFormat::Text)
        return (summaryLine(m_steps, m_met) + u'\n').toUtf8();
    return {};
}

QString textLine(const FindResult& r)
{
    QStringList fields{QStringLiteral("address %1").arg(r.record.slave),
                       QStringLiteral("%1 %2").arg(r.baud).arg(r.framing), r.record.outcome,
                       r.record.verdict};
    if (!r.status.isEmpty())
        fields << r.status;
    return fields.join(QLatin1String("  "));
}

QString scanSummaryLine(qint64 found, qint64 tries)
{
    // Built first because both sentences below end with it: 2 finds in 1482 tries give "2 found in
    // 1482 tries".
    const QString inTries =
        tries == 1 ? QStringLiteral("1 try") : QStringLiteral("%1 tries").arg(tries);
    if (found == 0)
        return QStringLiteral("nothing answered in %1").arg(inTries);
    return QStringLiteral("%1 found in %2").arg(found).arg(inTries);
}

QStringList findCsvHeader()
{
    return monitor::exchangeCsvHeader()
           << QStringLiteral("Find") << QStringLiteral("Baud") << QStringLiteral("Framing");
}

QStringList csvFields(const FindResult& r)
{
    return monitor::exchangeCsvFields(r.record)
           << QString::number(r.find) << QString::number(r.baud) << r.framing;
}

QJsonObject jsonObject(const FindResult& r)
{
    // Borrows the StepResult object so that both reports write the exchange under the same keys.
    // Fields not set here keep their defaults, and their keys are taken out again below; otherwise
    // each find would claim step 0 and "met": false.
    StepResult step;
    step.record = r.record;
    step.status = r.status;
    QJsonObject o = jsonObject(step);
    for (const char* key : {"step", "line", "request", "expected", "met"})
        o.remove(QLatin1String(key));
    o.insert(QStringLiteral("find"), r.find);
    // The same number as "slave", but written as it is, whereas "slave" turns a negative value
    // into null.
    o.insert(QStringLiteral("address"), r.record.slave);
    o.insert(QStringLiteral("baud"), r.baud);
    o.insert(QStringLiteral("framing"), r.framing);
    return o;
}

QByteArray ScanOutput::begin() const
{
    if (m_format == OutputFormat::Csv)
        return monitor::csvRow(findCsvHeader()).toUtf8();
    return {};
}

QByteArray ScanOutput::find(const FindResult& result)
{
    // Counts in every format, including Pcap, for which no bytes are returned.
    ++m_finds;
    switch (m_format) {
    case OutputFormat::Text:
        return (textLine(result) + u'\n').toUtf8();
    case OutputFormat::Csv:
        return monitor::csvRow(csvFields(result)).toUtf8();
    case OutputFormat::Json:
        return QJsonDocument(jsonObject(result)).toJson(QJsonDocument::Compact) + '\n';
    case OutputFormat::Pcap: // a scan reports its finds only: no capture of the line
        break;
    }
    return {};
}

QByteArray ScanOutput::end(qint64 tries) const
{
    // The number of tries comes from the caller, since this class is told of finds only.
    if (m_format == OutputFormat::Text)
        return (scanSummaryLine(m_finds, tries) + u'\n').toUtf8();
    return {};
}

} // namespace headless
