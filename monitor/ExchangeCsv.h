#pragma once

#include "ExchangeRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The exchange records as CSV: Qt Core only, for the window's export and the runs without a
// window alike.
namespace monitor {

// RFC 4180: a header row, then one row per record; fields quoted where they must be; CRLF
// after every row. Times are local ISO 8601 with milliseconds, bytes lowercase hex separated
// by blanks, response times in ms with a decimal point.
QByteArray exchangesCsv(const QList<ExchangeRecord>& records);

// The pieces of exchangesCsv, for files that add columns of their own: the header's fields,
// one record's fields in the same order, and one row of fields (quoted where they must be,
// CRLF at the end).
QStringList exchangeCsvHeader();
QStringList exchangeCsvFields(const ExchangeRecord& record);
QString csvRow(const QStringList& fields);

} // namespace monitor
