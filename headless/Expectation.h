#pragma once

#include "monitor/ExchangeRecord.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace headless {

// What a request step expects of its exchange. The words are those of a checklist line
// ("expect ok", "expect exception 06") and follow the verdicts of the status bar.
struct Expectation
{
    enum class Kind {
        Default,   // no expect word: Ok, or NoReply when the request went to slave 0
        Ok,        // verdict "OK"
        Ready,     // verdict "OK" and a status byte with no bit set
        NoReply,   // verdict "No reply", or a broadcast that nothing answered
        Exception, // verdict "Exception", with exceptionCode when one is given
        CrcError,  // verdict "CRC error"
        Any,       // whatever came back
    };
    Kind kind = Kind::Default;
    std::optional<quint8> exceptionCode; // Exception only; none: any code
    // "allow-long": a print longer than one Modbus write, its counts reduced to their low
    // byte, may still meet ok and ready.
    bool allowLong = false;

    friend bool operator==(const Expectation&, const Expectation&) = default;
};

// Default resolved for a request to this slave (the query's first byte); others unchanged.
Expectation effective(const Expectation& expectation, int slave);

// The expectation as a checklist writes it, Default resolved for the slave: "ok", "ready",
// "no-reply", "exception", "exception 06", "crc-error", "any".
QString expectationText(const Expectation& expectation, int slave);

// The frame that was judged: the record's reply without the extra bytes that followed it.
QByteArray judgedReply(const monitor::ExchangeRecord& record);

// The printer's status byte in the judged reply, where the reply analyser reads it: the 5th
// byte of a 03h reply (low byte of the first register), the 3rd of a 07h reply. None for
// other replies, exceptions and replies too short to hold it.
std::optional<quint8> statusBits(const monitor::ExchangeRecord& record);

// The reply analyser's status text for the judged reply ("Status is OK",
// "1-Err:NoPaper/ 7-Info:Data in Buffer/"), without trailing blanks; empty when the reply
// carries no status.
QString statusText(const monitor::ExchangeRecord& record);

// Whether the settled exchange meets the expectation; statusBits as statusBits(record). Ok and
// ready need the reply alone on the line: bytes behind it or in front of it (another request's,
// a late reply) make the exchange no pass, as does a print longer than one Modbus write
// unless allowLong.
bool met(const Expectation& expectation, const monitor::ExchangeRecord& record,
         std::optional<quint8> statusBits);
inline bool met(const Expectation& expectation, const monitor::ExchangeRecord& record)
{
    return met(expectation, record, statusBits(record));
}

} // namespace headless
