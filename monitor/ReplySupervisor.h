#pragma once

#include "monitor/Outbox.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace monitor {

// What became of one request.
enum class Verdict {
    Ok,               // a complete reply from the addressed slave, right function, right CRC
    NoReply,          // nothing arrived in time
    Incomplete,       // some bytes, then the time-out, short of a frame
    CrcError,         // the reply's CRC is not the one computed over it
    WrongSlave,       // a sound frame from another address
    WrongFunction,    // a sound frame answering another function
    UnexpectedLength, // a sound frame whose length does not follow from the request
    Exception,        // the slave refused the request with an exception code
    Broadcast,        // sent to address 0: no reply expected
    PortLost,         // the port went away before a whole reply had come
};

// "OK", "No reply", "CRC error", ...
QString verdictName(Verdict v);
// Modbus exception codes by name; "unknown" for the codes Modbus does not define.
QString exceptionName(quint8 code);

// A request's verdict with what led to it. Instants are clock ticks in nanoseconds.
struct Settlement
{
    quint64 sequence = 0; // 1 for the first request sent
    QByteArray query;     // as sent, CRC included
    int slave = -1;       // the query's first byte; -1 for an empty query
    int function = -1;    // its second byte; -1 when it has none
    Verdict verdict = Verdict::NoReply;
    QByteArray reply;    // the bytes taken as the reply; bytes after it come as StrayBytes
    qint64 queryEnd = 0; // the query's last byte left the line
    qint64 timeout = 0;  // the reply time-out that applied
    // From queryEnd to the arrival of the reply's first and last byte.
    std::optional<qint64> firstByte;
    std::optional<qint64> lastByte;
    // Length the request asks for in a normal reply; -1 when it does not follow from the request.
    int expectedLength = -1;
    // The wait was cut short by the next request after this long (from queryEnd), not by the
    // time-out.
    std::optional<qint64> endedByNextRequest;
    // What the bytes or the port showed of the wiring while the request waited (WiringHint.h),
    // joined by "; "; empty on a healthy line.
    QString hint;

    // A sound reply, or a broadcast that needed none.
    bool ok() const { return verdict == Verdict::Ok || verdict == Verdict::Broadcast; }
    // One line for the operator, without the slave: "reply in 12.4 ms" (to the last byte),
    // "no reply within 1000 ms", "CRC error, received 85 79, computed 79 E7", ...
    QString text() const;
    // "first byte after 4.1 ms, last byte after 12.4 ms"; empty when no byte came.
    QString timesText() const;
};

// Bytes that belong to no reply: after a complete reply (or any verdict that had bytes),
// after a time-out or a broadcast, or before the first request.
struct StrayBytes
{
    enum class After { Reply, TimeOut, Broadcast, Nothing };
    After after = After::Nothing;
    quint64 sequence = 0; // the settled request they follow; 0 for none
    QByteArray bytes;     // this chunk's stray bytes
    qint64 total = 0;     // stray bytes since that request settled, these included
    qint64 at = 0;        // arrival of this chunk
    // The first stray bytes since that request settled, at most ReplySupervisor::StrayKept.
    QByteArray head;
    // From the end of that request's query to the first stray byte; unset when After::Nothing.
    std::optional<qint64> firstSinceQuery;
    // The run began after a silence of at least the silence gap while no request waited, a
    // request having been sent before (noise between frames), and its bytes are no frame: neither
    // one whose CRC checks out nor the start of a reply to the request settled last. Noise on an
    // idle bus.
    bool idleNoise = false;

    // "3 extra bytes: 00 11 22", "7 bytes came late, 1203.4 ms after the query: 01 03 ...",
    // "5 bytes with no request pending: ...".
    QString text() const;
};

// Follows each request the tool sends and the chunks that come back, and settles every
// request with one verdict and its response times. Knows nothing of ports or widgets: it is
// told what was sent and what arrived with clock instants, and it is asked to look at the
// clock (poll) when nextDeadline() comes; the caller keeps a timer for that.
//
// How a reply ends:
// - at the length that follows from the request (10h and 06h: 8 bytes, 03h: 5 + 2 x the
//   register count, 07h: 5, an exception: 5) once the CRC over it checks out; bytes after it
//   are stray;
// - for a function whose reply length is unknown, or once the expected length is there
//   without a valid CRC, when the line has been silent for silenceGap(), but never short of
//   four bytes, the smallest frame;
// - at 256 bytes, the longest RTU frame;
// - at the time-out, counted from the end of the query.
// A request sent while the previous one still waits settles the previous one first. The
// verdict is never reached before lineClear(): the response times count from that instant.
//
// Bytes that arrive while a request waits are not all its reply. A slave that answers after
// the time-out puts its late reply into the wait of the next request, and a slave that sends
// bytes behind its reply may still be sending when the next request goes out. So:
// - a sound frame at the front that answers the previous request, which got no reply, and
//   not this one, is that request's late reply (stray bytes after its time-out);
// - bytes in front of a sound reply to this request belong to the request before it (stray
//   bytes after its reply or its time-out);
// - a sound frame that answers both alike (the same request sent again after a time-out)
//   cannot be told apart by its bytes: it is this request's reply unless another reply to
//   this request follows it before the time-out, in which case it was the late one. Such a
//   reply is therefore judged at the time-out, not at its last byte.
class ReplySupervisor
{
public:
    static constexpr int MaxFrame = 256;
    // Stray bytes kept for the text; the count goes on.
    static constexpr int StrayKept = 16;

    using SettledHandler = std::function<void(const Settlement&)>;
    using StrayHandler = std::function<void(const StrayBytes&)>;

    ReplySupervisor() = default;
    // Called as verdicts and stray bytes come, at the end of the call that caused them.
    // A handler may call back into the supervisor (send the next request, say).
    void setHandlers(SettledHandler settled, StrayHandler stray);

    // For requests sent from now on; ticks (ns). Defaults: 1000 ms and 50 ms.
    void setReplyTimeout(qint64 ticks) { m_timeout = ticks; }
    qint64 replyTimeout() const { return m_timeout; }
    // USB adapters hand over a reply in bursts with gaps of several milliseconds (the FTDI
    // latency timer alone is 16 ms), so the 3.5 character times of the RTU standard would cut
    // replies apart; 50 ms is well clear of that and still short next to a time-out.
    void setSilenceGap(qint64 ticks) { m_silenceGap = ticks; }
    qint64 silenceGap() const { return m_silenceGap; }

    // The frame is about to go on the line; `now` is the clock. Bytes received from here on
    // are taken as its reply.
    void requestSent(const QByteArray& frame, qint64 now);
    // The frame's last byte left the line at `instant`. A reply cannot start before the query
    // has ended, so a reply whose first byte came earlier moves the end back to that byte.
    void lineClear(qint64 instant);
    // Both at once, for a frame whose end on the line is known when it is handed over.
    void send(const QByteArray& frame, qint64 lastByteOut)
    {
        requestSent(frame, lastByteOut);
        lineClear(lastByteOut);
    }
    // The frame never went out: it gets no verdict; bytes received meanwhile are stray.
    void abandon();

    void received(const QByteArray& chunk, qint64 at);
    // The port has gone away: nothing more can come. A request waiting for its reply settles
    // now rather than at its time-out: by the reply, when a whole one came (a frame of known
    // length, or one whose CRC checks out); as lost otherwise, with what came of it. A request
    // still going out is left to the send, which abandons it.
    void portLost(qint64 now);
    // Settles what the clock has decided by `now` (time-out, silence).
    void poll(qint64 now);
    // When poll() may next settle something; none while nothing is timed.
    std::optional<qint64> nextDeadline() const;

    // A request is out (or going out) and not yet settled.
    bool pending() const { return m_pending.active; }

    // A finding about the wiring (WiringHint.h) for the request waiting, or, while none
    // waits, for the next one to settle. The same text twice is said once.
    void addHint(const QString& hint);
    // Breaks and framing errors the port counted, likewise: said once per request with their
    // sum ("the port reports 3 framing errors: ...").
    void lineErrors(qint64 breaks, qint64 framing);

private:
    struct Pending
    {
        bool active = false;
        bool onLine = true; // lineClear() not yet called
        bool complete = false;
        bool broadcast = false;
        quint64 sequence = 0;
        QByteArray query;
        int slave = -1;
        int function = -1;
        int expectedForRequest = -1;
        qint64 timeout = 0;
        qint64 lineClearAt = 0; // until lineClear(): when the request was sent
        QByteArray reply;
        // (reply size after the chunk, arrival) for each chunk of the reply
        std::vector<std::pair<int, qint64>> chunks;
        // Stray bytes that came before lineClear(), after a complete reply or for a broadcast.
        std::vector<std::pair<QByteArray, qint64>> held;
        // The reply so far answers the previous request as well as this one.
        bool eitherRequest = false;
        // A lone 00h or FFh came in front of this request's sound reply.
        std::optional<quint8> strayBefore;
        QString hint;
        qint64 breaks = 0;
        qint64 framing = 0;
    };

    // The request settled last, for a late reply that may still come from its slave.
    struct Previous
    {
        bool awaitsReply = false; // settled with no byte of reply, and none taken late since
        int slave = -1;
        int function = -1;
        int expectedLength = -1;
    };

    using Event = std::variant<Settlement, StrayBytes>;

    void advance(qint64 now);
    int expectedFromReply() const;
    qint64 queryEnd() const;
    bool silenceApplies() const;
    void take(const QByteArray& chunk, qint64 at);
    // After the reply grew by a byte: splits off what is not this request's, and tells
    // whether the reply is complete.
    bool sortReply(qint64 at);
    void dropLeading(qsizetype count, qint64 at);
    void settle(std::optional<qint64> nextRequestAt = std::nullopt, bool portLost = false);
    // idleStart: the bytes came while no request waited, after a silence of the silence gap;
    // said of a run's first bytes only.
    void stray(const QByteArray& bytes, qint64 at, bool idleStart = false);
    void newStrayRun();
    void dispatch();

    qint64 m_timeout = 1000'000'000;
    qint64 m_silenceGap = 50'000'000;
    quint64 m_sequence = 0;
    Pending m_pending;
    Previous m_previous;

    // The stray bytes since the last settlement (bytes and at: of the latest chunk).
    StrayBytes m_strays;
    qint64 m_lastQueryEnd = 0;
    // For telling noise from a frame: the CRC over the stray run so far, whether its first
    // bytes begin a reply to the request settled last, and the last byte heard (any byte).
    quint16 m_strayCrc = 0xFFFF;
    bool m_strayReplyShaped = false;
    std::optional<qint64> m_lastActivity;
    bool m_strayIdle = false;
    int m_settledSlave = -1;
    int m_settledFunction = -1;
    // Hints and the port's errors that came while no request waited: for the next one.
    QString m_nextHint;
    qint64 m_nextBreaks = 0;
    qint64 m_nextFraming = 0;

    SettledHandler m_settled;
    StrayHandler m_stray;
    Outbox<Event> m_outbox;
};

} // namespace monitor
