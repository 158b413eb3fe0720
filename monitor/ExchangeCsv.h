#pragma once

#include "monitor/ExchangeRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// The exchange records as CSV: Qt Core only, for the window's export and the runs without a
// window alike.
namespace monitor {

// RFC 4180: a header row, then one row per record; fields quoted where they must be; CRLF
// after every row. Times are local ISO 8601 with milliseconds and the offset from UTC, bytes
// lowercase hex separated by blanks, response times in ms with a decimal point. Beside the
// verdict line: its outcome ("OK", "No reply", "CRC error", ...), the printer's status read
// from the reply ("Status is OK", empty when it has none) and the count of extra bytes (those
// after the reply or in its stead, of which the reply column holds the first
// ExchangeRecord::ExtraBytesKept).
QByteArray exchangesCsv(const QList<ExchangeRecord>& records);

// "2024-05-01T14:03:22.045+05:45": local time and its offset from UTC; empty when invalid.
QString isoTimeWithOffset(const QDateTime& time);

// The pieces of exchangesCsv, for files that add columns of their own: the header's fields,
// one record's fields in the same order, and one row of fields (quoted where they must be,
// CRLF at the end).
QStringList exchangeCsvHeader();
QStringList exchangeCsvFields(const ExchangeRecord& record);
QString csvRow(const QStringList& fields);

} // namespace monitor
