/*
 * Turns exchange records into CSV text encoded as UTF-8. exchangesCsv() passes the header and then
 * each record through csvRow(), which does the quoting, the joining and the line ends, so the
 * functions that supply fields return raw text. Header and record fields are matched by position
 * alone: a column added, moved or removed in one list needs the same change in the other.
 */
#include "monitor/ExchangeCsv.h"

#include "monitor/ReplyAnalyser.h"

#include <cstdlib>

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
    // Inner quotes are doubled before the outer pair goes on, else the outer pair would be doubled
    // too: a "b", c becomes "a ""b"", c".
    QString out = text;
    out.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString number(int value)
{
    // A negative number stands for no value and leaves the field empty; 0 is still written.
    return value < 0 ? QString() : QString::number(value);
}

QString milliseconds(const std::optional<double>& ms)
{
    // Microseconds: one character at 115200 baud lasts 87 us.
    return ms ? QString::number(*ms, 'f', 3) : QString();
}

} // namespace

QString isoTimeWithOffset(const QDateTime& time)
{
    if (!time.isValid())
        return {};
    const int offset = time.offsetFromUtc(); // seconds east of UTC
    // The sign is written from the offset itself, the digits from its absolute value: -12600 s
    // gives 210 minutes and "-03:30". Signed division would put a second minus into the minutes,
    // and -1800 s would lose its sign in the hour.
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
           QString::number(minutes / 60).rightJustified(2, u'0') + u':' +
           QString::number(minutes % 60).rightJustified(2, u'0');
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
            QStringLiteral("Verdict"),
            QStringLiteral("Outcome"),
            QStringLiteral("Status"),
            QStringLiteral("Extra bytes")};
}

QStringList exchangeCsvFields(const ExchangeRecord& r)
{
    return {
        isoTimeWithOffset(r.time),
        r.port,
        number(r.slave),
        number(r.function),
        QString::fromLatin1(r.query.toHex(' ')),
        QString::fromLatin1(r.reply.toHex(' ')),
        milliseconds(r.firstByteMs),
        milliseconds(r.lastByteMs),
        r.verdict,
        r.outcome,
        replyStatusText(r.judgedReply()),
        QString::number(r.extraBytes),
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

} // namespace monitor
