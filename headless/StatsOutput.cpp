/*
 * Shapes the statistics of a run for each output format: an aligned table for text, one JSON
 * object per line for JSON, and nothing for CSV and Pcap. statisticsReport() makes that choice and
 * returns bytes which the run and the transcript append after the end of their report.
 * writeStatisticsFile() is a separate path that writes the CSV table to a file whatever the
 * report's format. The figures come ready from ExchangeStatistics; only rounding and layout happen
 * here.
 */
#include "headless/StatsOutput.h"

#include "monitor/ExchangeCsv.h"
#include "settings/FileAccess.h"

#include <QJsonDocument>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace headless {

QString statisticsText(const monitor::ExchangeStatistics& statistics)
{
    // The headings are the table's first row, so they count in the column widths.
    // statisticsTextFields() must give its fields in this order and at least as many, since the
    // loops below index each row by the heading's columns.
    QList<QStringList> table{
        {QStringLiteral("Slave"), QStringLiteral("Requests"), QStringLiteral("OK"),
         QStringLiteral("No reply"), QStringLiteral("CRC errors"), QStringLiteral("Exceptions"),
         QStringLiteral("Other faults"), QStringLiteral("Not sent"), QStringLiteral("Min"),
         QStringLiteral("Median"), QStringLiteral("95%"), QStringLiteral("Max"),
         QStringLiteral("Suggested time-out"), QStringLiteral("Last fault")}};
    for (const monitor::StatisticsRow& r : statistics.rows())
        table << monitor::statisticsTextFields(r);
    const qsizetype columns = table.first().size();
    // The widest cell of each column: under "Requests", 8 characters, a count of 12 gets six
    // spaces in front.
    QList<qsizetype> widths(columns, 0);
    for (const QStringList& row : table)
        for (qsizetype c = 0; c < columns; ++c)
            widths[c] = std::max(widths[c], row.at(c).size());
    QString out = QStringLiteral("Statistics per slave (times in ms, to the reply's last byte):\n");
    for (const QStringList& row : table) {
        QStringList cells;
        // Numbers to the right; the last fault, last, as it stands.
        for (qsizetype c = 0; c + 1 < columns; ++c)
            cells << row.at(c).rightJustified(widths[c]);
        cells << row.last();
        out += cells.join(QLatin1String("  ")) + u'\n';
    }
    return out + monitor::suggestedTimeoutRule() + u'\n';
}

namespace {

QJsonValue msValue(const std::optional<double>& ms)
{
    // Tenths of a ms, as the report's other times.
    return ms ? QJsonValue(std::round(*ms * 10.0) / 10.0) : QJsonValue();
}

} // namespace

QJsonObject summaryJson(const monitor::StatisticsRow& r)
{
    // Missing values are written as null instead of dropping their key, so every summary has the
    // same keys. The row StatisticsRow::Line belongs to no slave and gets a null there. An empty
    // lastFault makes its time null too, so a time never stands without a fault.
    return {
        {QStringLiteral("slave"),
         r.slave == monitor::StatisticsRow::Line ? QJsonValue() : QJsonValue(r.slave)},
        {QStringLiteral("requests"), qint64(r.requests)},
        {QStringLiteral("ok"), qint64(r.ok)},
        {QStringLiteral("noReply"), qint64(r.noReply)},
        {QStringLiteral("crcErrors"), qint64(r.crcErrors)},
        {QStringLiteral("exceptions"), qint64(r.exceptions)},
        {QStringLiteral("otherFaults"), qint64(r.otherFaults)},
        {QStringLiteral("notSent"), qint64(r.notSent)},
        {QStringLiteral("minMs"), msValue(r.minMs)},
        {QStringLiteral("medianMs"), msValue(r.medianMs)},
        {QStringLiteral("p95Ms"), msValue(r.p95Ms)},
        {QStringLiteral("maxMs"), msValue(r.maxMs)},
        {QStringLiteral("suggestedTimeoutMs"),
         r.suggestedTimeoutMs ? QJsonValue(*r.suggestedTimeoutMs) : QJsonValue()},
        {QStringLiteral("lastFaultTime"),
         r.lastFault.isEmpty() ? QJsonValue() : QJsonValue(isoTimeWithOffset(r.lastFaultTime))},
        {QStringLiteral("lastFault"),
         r.lastFault.isEmpty() ? QJsonValue() : QJsonValue(r.lastFault)},
    };
}

QByteArray statisticsReport(OutputFormat format, const monitor::ExchangeStatistics& statistics)
{
    switch (format) {
    case OutputFormat::Text:
        return statisticsText(statistics).toUtf8();
    case OutputFormat::Json: {
        QByteArray out;
        // Each row is a document on a line of its own, under the key "summary". Without rows the
        // result is empty.
        for (const monitor::StatisticsRow& r : statistics.rows())
            out += QJsonDocument(QJsonObject{{QStringLiteral("summary"), summaryJson(r)}})
                       .toJson(QJsonDocument::Compact) +
                   '\n';
        return out;
    }
    case OutputFormat::Csv:  // the table goes to --stats FILE
    case OutputFormat::Pcap: // a capture holds frames only
        break;
    }
    // Empty bytes, which callers can append without asking for the format.
    return {};
}

std::optional<QString> writeStatisticsFile(const QString& path,
                                           const monitor::ExchangeStatistics& statistics)
{
    // The table is built whole in memory and handed over in one call; the result goes back to the
    // caller as it is.
    return settings::writeFileAtomically(path, monitor::statisticsCsv(statistics));
}

} // namespace headless
