/*
 * Judges whether a settled exchange meets what its step expected, and words expectations and
 * printer status for reports. met() and expectationText() both resolve the expectation through
 * effective(), so the printed and the judged expectation agree for the same slave. The outcome is
 * compared as text with verdictName(), while status and exception code are read from the judged
 * reply. No state is kept between calls.
 */
#include "headless/Expectation.h"

#include "modbus/FrameRules.h"

#include "monitor/ReplyAnalyser.h"
#include "monitor/ReplySupervisor.h"

namespace headless {

using monitor::ExchangeRecord;
using monitor::Verdict;
using monitor::verdictName;

Expectation effective(const Expectation& expectation, int slave)
{
    Expectation e = expectation;
    // Address 0 is a broadcast: no printer answers it.
    if (e.kind == Expectation::Kind::Default)
        e.kind = slave == 0 ? Expectation::Kind::NoReply : Expectation::Kind::Ok;
    return e;
}

QString expectationText(const Expectation& expectation, int slave)
{
    const Expectation e = effective(expectation, slave);
    // effective() has already turned Default into Ok or NoReply, so its label only completes the
    // switch.
    switch (e.kind) {
    case Expectation::Kind::Default:
    case Expectation::Kind::Ok:
        return QStringLiteral("ok");
    case Expectation::Kind::Ready:
        return QStringLiteral("ready");
    case Expectation::Kind::NoReply:
        return QStringLiteral("no-reply");
    case Expectation::Kind::Exception:
        // The code is written in hexadecimal, padded to two digits: 6 gives "06" and 10 gives
        // "0A".
        if (e.exceptionCode)
            return QStringLiteral("exception %1")
                .arg(QString::number(*e.exceptionCode, 16).toUpper().rightJustified(2, u'0'));
        return QStringLiteral("exception");
    case Expectation::Kind::CrcError:
        return QStringLiteral("crc-error");
    case Expectation::Kind::Any:
        return QStringLiteral("any");
    }
    return {};
}

QByteArray judgedReply(const ExchangeRecord& record)
{
    return record.judgedReply();
}

std::optional<quint8> statusBits(const ExchangeRecord& record)
{
    return modbus::statusBits(judgedReply(record));
}

QString statusText(const ExchangeRecord& record)
{
    return monitor::replyStatusText(record.judgedReply());
}

// The parameter hides the function statusBits() in this body, so it must have been taken from this
// same record.
bool met(const Expectation& expectation, const ExchangeRecord& record,
         std::optional<quint8> statusBits)
{
    const Expectation e = effective(expectation, record.slave);
    const QString& outcome = record.outcome;
    // A request cut off by the port's loss tells nothing of the slave, whatever was expected.
    if (outcome == verdictName(Verdict::PortLost))
        return false;
    // Shared by ok and ready: an OK verdict followed by 2 extra bytes is not sound, even with
    // allowLong.
    const bool sound = outcome == verdictName(Verdict::Ok) && record.extraBytes == 0 &&
                       (e.allowLong || record.longWrite.isEmpty());
    switch (e.kind) {
    case Expectation::Kind::Default:
    case Expectation::Kind::Ok:
        return sound;
    case Expectation::Kind::Ready:
        // A reply without a status byte fails ready; a status of 0 passes, 0x01 does not.
        return sound && statusBits && *statusBits == 0;
    case Expectation::Kind::NoReply:
        // A broadcast settles as soon as it has left the line; bytes that came after it
        // are an answer all the same.
        return outcome == verdictName(Verdict::NoReply) ||
               (outcome == verdictName(Verdict::Broadcast) && record.extraBytes == 0);
    case Expectation::Kind::Exception: {
        if (outcome != verdictName(Verdict::Exception))
            return false;
        if (!e.exceptionCode)
            return true;
        // The reply holds slave, function and exception code in that order, so 01 83 02 meets
        // "exception 02" but not "exception 06". The size test keeps at(2) within the frame.
        const QByteArray reply = judgedReply(record);
        return reply.size() >= 3 && quint8(reply.at(2)) == *e.exceptionCode;
    }
    case Expectation::Kind::CrcError:
        return outcome == verdictName(Verdict::CrcError);
    case Expectation::Kind::Any:
        return true;
    }
    return false;
}

} // namespace headless
