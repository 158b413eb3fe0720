#pragma once

#include "headless/RunOutput.h"

#include "monitor/ExchangeStatistics.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace headless {

// The statistics table for a person: a title line, a header row, one row per slave and one for
// the whole line, fields aligned in columns two blanks apart (the last fault last: its time and
// verdict line), then the rule of the suggested time-out. Each line ends with LF.
QString statisticsText(const monitor::ExchangeStatistics& statistics);

// slave (null for the whole line), requests, ok, noReply, crcErrors, exceptions, otherFaults,
// notSent, minMs, medianMs, p95Ms, maxMs, suggestedTimeoutMs, lastFaultTime (ISO 8601 with the
// zone offset), lastFault; null where there is none.
QJsonObject summaryJson(const monitor::StatisticsRow& row);

// What a report ends with: the table for text, one {"summary": {...}} line per slave and one
// for the whole line for JSON, nothing for CSV (its statistics go to a file of their own).
QByteArray statisticsReport(OutputFormat format, const monitor::ExchangeStatistics& statistics);

// Writes the statistics as CSV to path (--stats) through the checked writer, replaced whole or
// not at all; the reason when it fails.
std::optional<QString> writeStatisticsFile(const QString& path,
                                           const monitor::ExchangeStatistics& statistics);

} // namespace headless
