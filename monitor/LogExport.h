#pragma once

#include "monitor/ExchangeCsv.h"
#include "monitor/ExchangeRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QTextDocument;

namespace monitor {

// Files the exchange log and the exchange records are handed on in.
enum class LogFormat { Text, Html };

// The log's text as it is shown: its lines joined by line feeds, every character as it stands
// (a no-break space stays one), and the last line ended unless it is empty.
QString logText(const QTextDocument& doc);

// A complete HTML page that shows the log with the colour of every character, in a
// fixed-pitch font, lines as in the log.
QString logHtml(const QTextDocument& doc, const QString& title);

// HTML for ".html" and ".htm", text for ".txt" (case ignored); nothing for any other name.
std::optional<LogFormat> logFormatForFileName(const QString& path);

// stem_yyyy-MM-dd_HH-mm-ss.suffix: sorts by time and is a valid name on every file system.
QString suggestedFileName(const QString& stem, const QDateTime& when, const QString& suffix);

// The log as text (UTF-8) or HTML, written whole or not at all (settings::writeFileAtomically).
std::optional<QString> saveLog(const QTextDocument& doc, const QString& path, LogFormat format,
                               const QString& title);

} // namespace monitor
