#include "LogExport.h"

#include "FileAccess.h"

#include <QBrush>
#include <QFileInfo>
#include <QTextBlock>
#include <QTextDocument>

namespace monitor {

namespace {

QString csvField(const QString& text)
{
    // Blanks at either end are quoted too: some spreadsheets trim them from a bare field.
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) ||
                       text.startsWith(QLatin1Char(' ')) || text.endsWith(QLatin1Char(' '));
    if (!quote)
        return text;
    QString out = text;
    out.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString number(int value)
{
    return value < 0 ? QString() : QString::number(value);
}

QString milliseconds(const std::optional<double>& ms)
{
    // Microseconds: one character at 115200 baud lasts 87 us.
    return ms ? QString::number(*ms, 'f', 3) : QString();
}

// The log puts several lines in one block, separated by U+2028; a file gets line breaks.
QString withLineBreaks(QString text)
{
    return text.replace(QChar::LineSeparator, QLatin1Char('\n'));
}

} // namespace

QString logText(const QTextDocument& doc)
{
    QString out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b != doc.begin())
            out += QLatin1Char('\n');
        out += withLineBreaks(b.text());
    }
    if (!out.isEmpty() && !out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    return out;
}

QString logHtml(const QTextDocument& doc, const QString& title)
{
    QString body;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b != doc.begin())
            body += QLatin1Char('\n');
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QString text = withLineBreaks(f.text()).toHtmlEscaped();
            const QBrush brush = f.charFormat().foreground();
            if (brush.style() == Qt::NoBrush)
                body += text;
            else
                body += QStringLiteral("<span style=\"color:%1\">%2</span>")
                            .arg(brush.color().name(), text);
        }
    }
    // No line break after </html>: Qt's own HTML reader would add it to the last line as a
    // blank.
    return QStringLiteral("<!DOCTYPE html>\n"
                          "<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%1</title>\n</head>\n"
                          "<body>\n<pre style=\"font-family:'Courier New','Liberation Mono',"
                          "monospace;font-size:8pt\">%2</pre>\n</body>\n</html>")
        .arg(title.toHtmlEscaped(), body);
}

QStringList exchangeCsvHeader()
{
    return {QStringLiteral("Time"),
            QStringLiteral("Port"),
            QStringLiteral("Slave"),
            QStringLiteral("Function"),
            QStringLiteral("Query"),
            QStringLiteral("Reply"),
            QStringLiteral("Response time (ms)"),
            QStringLiteral("Reply complete (ms)"),
            QStringLiteral("Verdict")};
}

QStringList exchangeCsvFields(const ExchangeRecord& r)
{
    return {
        r.time.isValid() ? r.time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) : QString(),
        r.port,
        number(r.slave),
        number(r.function),
        QString::fromLatin1(r.query.toHex(' ')),
        QString::fromLatin1(r.reply.toHex(' ')),
        milliseconds(r.firstByteMs),
        milliseconds(r.lastByteMs),
        r.verdict,
    };
}

QString csvRow(const QStringList& fields)
{
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += QLatin1Char(',');
        out += csvField(fields.at(i));
    }
    return out + QLatin1String("\r\n");
}

QByteArray exchangesCsv(const QList<ExchangeRecord>& records)
{
    QString out = csvRow(exchangeCsvHeader());
    for (const ExchangeRecord& r : records)
        out += csvRow(exchangeCsvFields(r));
    return out.toUtf8();
}

std::optional<LogFormat> logFormatForFileName(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm"))
        return LogFormat::Html;
    if (suffix == QLatin1String("txt"))
        return LogFormat::Text;
    return std::nullopt;
}

QString suggestedFileName(const QString& stem, const QDateTime& when, const QString& suffix)
{
    return stem + QLatin1Char('_') + when.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           QLatin1Char('.') + suffix;
}

std::optional<QString> saveLog(const QTextDocument& doc, const QString& path, LogFormat format,
                               const QString& title)
{
    const QString content = format == LogFormat::Html ? logHtml(doc, title) : logText(doc);
    return settings::writeFileAtomically(path, content.toUtf8());
}

} // namespace monitor
