#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace monitor {

// One request and what came back for it, as the reply supervision closes it. The CSV export
// writes one row per record; the status bar shows the newest.
struct ExchangeRecord
{
    QDateTime time; // local time at which the query's last byte left the line
    QString port;   // "COM3" (device path beside it where known)
    int slave = -1; // from the query's first byte; -1 when the query was empty
    int function = -1;
    QByteArray query; // as sent, CRC included
    QByteArray reply; // every byte received for it, extra bytes included
    // From the end of the query on the line to the first and to the last reply byte, in ms.
    std::optional<double> firstByteMs;
    std::optional<double> lastByteMs;
    bool ok = false; // a complete, sound reply (or a broadcast)
    QString verdict; // one line: "reply in 12.4 ms", "no reply within 1000 ms", ...

    // The verdict's name: "OK", "No reply", "CRC error", "Exception", ..., "Echo differs".
    QString outcome;
    // What came of the adapter's echo of the query when it was not as the settings say:
    // "echo differs from the query at byte 5: sent 41, received 43", "no echo of the query
    // came back", "The adapter echoes the query: tick ...". Empty otherwise. The verdict
    // begins with it.
    QString echo;
    // A print (10h) longer than one Modbus write, whose counts went out reduced to their low
    // byte: "message of 1000 bytes: register and byte counts wrap; one Modbus write holds at
    // most 246 bytes" (modbus::longWriteText). Empty otherwise. The verdict begins with it,
    // after the echo's finding.
    QString longWrite;
    // What the bytes or the port showed of the wiring (WiringHint.h): "a stray 00h before the
    // reply: ...". Empty on a healthy line. The verdict ends with it.
    QString hint;
    // Bytes that came after the reply (or after the time-out) and before the next request,
    // or while it waited but before its own reply (a late reply to this request, bytes that
    // went on after this reply); reply holds an excerpt of them, the first ExtraBytesKept (as
    // many as the verdict line shows): a flood of stray bytes would otherwise fill the
    // history.
    qint64 extraBytes = 0;
    static constexpr int ExtraBytesKept = 16;

    // The reply that was judged: reply without the extra bytes kept behind it.
    QByteArray judgedReply() const
    {
        const qint64 kept = extraBytes < ExtraBytesKept ? extraBytes : ExtraBytesKept;
        return reply.left(reply.size() > kept ? reply.size() - kept : 0);
    }
};

} // namespace monitor

// Every member moves by its bytes, so the record list grows without copying its records.
Q_DECLARE_TYPEINFO(monitor::ExchangeRecord, Q_RELOCATABLE_TYPE);
