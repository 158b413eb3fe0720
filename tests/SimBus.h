#pragma once

// The line controller of the simulated printers (printer-sim --master): what it put on the
// bus and what it read from the other end, from its standard output, in its own words:
// "request 1 10 01 10 00 ...", "reply 1 10 ...", "noise - - FF 00 FF", "received 01 03 ...".

#include <QByteArray>
#include <QString>
#include <QStringList>

struct SimTraffic
{
    QStringList frames;   // request, reply and noise lines, in the order they went out
    QStringList received; // what the other end wrote on the line
    QStringList kinds() const
    {
        QStringList out;
        for (const QString& f : frames)
            out << f.section(u' ', 0, 0);
        return out;
    }
};

inline SimTraffic simTraffic(const QByteArray& stdoutText)
{
    SimTraffic t;
    for (const QByteArray& raw : stdoutText.split('\n')) {
        const QString line = QString::fromLatin1(raw.trimmed());
        if (line.startsWith(QLatin1String("request ")) ||
            line.startsWith(QLatin1String("reply ")) || line.startsWith(QLatin1String("noise ")))
            t.frames << line;
        else if (line.startsWith(QLatin1String("received")))
            t.received << line;
    }
    return t;
}

// A frame heard, written as the simulator writes the frames it sends.
inline QString simLine(const QString& kind, int slave, int function, const QByteArray& bytes)
{
    const QString hex = QString::fromLatin1(bytes.toHex(' ').toUpper());
    if (kind == QLatin1String("noise"))
        return QStringLiteral("noise - - ") + hex;
    return QStringLiteral("%1 %2 %3 %4")
        .arg(kind)
        .arg(slave)
        .arg(QString::number(function, 16).toUpper().rightJustified(2, u'0'), hex);
}
