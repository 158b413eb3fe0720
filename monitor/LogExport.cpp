/*
 * Renders the log document as plain text or as an HTML page and saves it under a name whose suffix
 * can pick the format. Both renderings walk the document's blocks and turn the line separators
 * inside them into line feeds; the HTML one also goes through each block's fragments to keep their
 * colours.
 */
#include "monitor/LogExport.h"

#include "settings/FileAccess.h"

#include <QBrush>
#include <QFileInfo>
#include <QTextBlock>
#include <QTextDocument>

namespace monitor {

namespace {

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
    // An empty log stays empty, and a log that ends in a blank line gets no second line feed.
    if (!out.isEmpty() && !out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    return out;
}

// Both arg() calls pass their two strings together, so a "%1" in the log's own text is not taken
// for a place to fill.
QString logHtml(const QTextDocument& doc, const QString& title)
{
    QString body;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b != doc.begin())
            body += QLatin1Char('\n');
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            // Escaped before the span is put around it, so that the log's "<" and "&" show as
            // characters. The line feeds survive and work because the page uses pre.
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

std::optional<LogFormat> logFormatForFileName(const QString& path)
{
    // Only what follows the last dot counts: "log.txt.HTML" is HTML.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm"))
        return LogFormat::Html;
    if (suffix == QLatin1String("txt"))
        return LogFormat::Text;
    return std::nullopt;
}

QString suggestedFileName(const QString& stem, const QDateTime& when, const QString& suffix)
{
    // Hyphens part the time because Windows allows no colon in a file name.
    return stem + QLatin1Char('_') + when.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           QLatin1Char('.') + suffix;
}

std::optional<QString> saveLog(const QTextDocument& doc, const QString& path, LogFormat format,
                               const QString& title)
{
    // Written as UTF-8 below, which the page's charset line states.
    const QString content = format == LogFormat::Html ? logHtml(doc, title) : logText(doc);
    return settings::writeFileAtomically(path, content.toUtf8());
}

} // namespace monitor
