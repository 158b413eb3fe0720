#pragma once

#include "monitor/Outbox.h"

#include "monitor/ExchangeHistory.h"
#include "monitor/ExchangeRecord.h"
#include "monitor/ReplySupervisor.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <queue>
#include <tuple>
#include <variant>
#include <vector>

namespace monitor {

// One frame seen on the bus, or a run of bytes that forms none. Instants are clock ticks in
// nanoseconds.
struct BusFrame
{
    enum class Kind { Request, Reply, Noise };

    Kind kind = Kind::Noise;
    // Arrival of the first and the last byte. A chunk's last byte arrived with the chunk; the
    // bytes before it are placed one character time apart, as they crossed the line.
    qint64 start = 0;
    qint64 end = 0;
    // Idle line between the previous frame's (or noise's) last byte and this frame's first
    // byte; unset for the first bytes seen.
    std::optional<qint64> silenceBefore;
    int slave = -1; // the first byte; -1 for noise
    int function = -1;
    QByteArray bytes;
    bool crcOk = false;
    // Settlement::sequence of the exchange a request or reply belongs to; 0 for noise.
    quint64 exchange = 0;
    // What the bytes or the port showed of the wiring that no exchange's verdict carries
    // (WiringHint.h), joined by "; ": a lone stray 00h or FFh right before a request (before
    // a reply, the exchange's verdict says it), noise that comes after a silence behind an
    // earlier frame while no request waits (a lone stray byte excepted: the frame behind it
    // says it), the port's
    // breaks and framing errors since the frame before. Empty on a healthy bus.
    QString hint;
};

// "request", "reply", "noise"
QString kindName(BusFrame::Kind kind);

// A request and its reply, judged as the reply supervision judges the tool's own requests.
struct BusExchange
{
    Settlement settlement;
    ExchangeRecord record;
};

// Turns the bytes a listener reads from the bus, in chunks with their arrival instants, into
// frames and judged exchanges. Knows nothing of ports, timers or widgets: the caller feeds
// each chunk (received), and calls poll() when nextDeadline() comes.
//
// A run of bytes between two silences of at least silenceGap() (never less than 3.5
// characters) is split into the frames it holds, whatever the chunks: a query and its reply
// that an adapter delivers in one chunk are two frames, a frame spread over chunks is one.
// - A frame of a known function (01h to 07h, 0Fh, 10h, 16h, 17h, 2Bh / 0Eh, request or reply,
//   and the exceptions) ends at the length its fields imply where the CRC is right. Where
//   its bytes make frames of two lengths that check out, the reading that keeps requests and
//   replies alternating (the reply to the request waiting, else a request) is the frame;
//   failing that the longer, the shorter being a coincidence of its data (the first 8 bytes
//   of a print of "P" to slave 8 check out as the print's reply).
// - A frame of an unknown function ends at the silence, or right before a frame that
//   follows it, where its CRC is right; a frame found inside it is part of its data.
// Bytes that frame nothing are a faulty frame or noise; framing starts again on the next frame.
//
// A frame from the slave that the last request addressed, with its function (or the function
// with 80h), is that request's reply; so is a sound frame that comes right after the request
// without a silence and is not shaped as a request (another slave answering, say: judged
// "wrong slave"). Any other sound frame is a request, and so is a frame shaped as a request
// whose CRC is wrong. A run of bytes with a wrong CRC that is neither is noise.
//
// Requests and replies go through a ReplySupervisor, so an exchange gets the verdict the
// tool's own requests get: reply in N ms, CRC error, exception, unexpected length, no reply
// (the next request came first, or the time-out passed), broadcast.
//
// Handlers are called at the end of the call that produced their events, in order; an
// exchange comes before the frame that settled it (a reply, or the next request).
class BusFramer
{
public:
    using FrameHandler = std::function<void(const BusFrame&)>;
    using ExchangeHandler = std::function<void(const BusExchange&)>;

    BusFramer();

    void setHandlers(FrameHandler frame, ExchangeHandler exchange);

    // One character on the line, in ns (10 bits at 9600 baud: 1,041,666). Places the bytes
    // of a chunk in time and is the floor of the silence gap (3.5 characters). 0: unknown.
    void setCharTime(qint64 ticks);
    // The silence that ends a frame, in ns; raised to 3.5 characters when shorter.
    void setSilenceGap(qint64 ticks);
    qint64 silenceGap() const;
    // How long a request waits for its reply, in ns. Default 1000 ms.
    void setReplyTimeout(qint64 ticks);
    // For the records: the port ("COM3 (/dev/ttyUSB0)") and how instants become local
    // date-times (default: from the current time, taking the latest instant seen as now).
    void setPort(const QString& port) { m_port = port; }
    void setLocalTime(std::function<QDateTime(qint64)> localTime);

    void received(const QByteArray& chunk, qint64 at);
    // Ends what the clock has ended by `now`: a frame followed by silence, a request whose
    // time-out has passed.
    void poll(qint64 now);
    // Ends the frame being received whatever the silence (the listening stops). A request
    // still within its time-out stays unjudged.
    void flush(qint64 now);
    // When poll() may next end something; none while nothing is timed.
    std::optional<qint64> nextDeadline() const;

    // The port counted breaks and framing errors: the next frame says so.
    void lineErrors(qint64 breaks, qint64 framing);

    // Bytes held that are not yet a frame.
    qsizetype heldBytes() const { return m_buffer.size(); }

private:
    struct Awaiting
    {
        quint64 sequence = 0;
        int slave = -1;
        int function = -1;
        int replyLength = -1;
    };

    using Event = std::variant<BusFrame, BusExchange>;

    void append(const QByteArray& chunk, qint64 at);
    void step();
    void registerStarts();
    void enterLengths(qint64 start, int available, int before);
    bool answersAwaiting() const;
    bool found(qint64 start, qint64 end) const;
    void decide();
    qsizetype resolve(qsizetype to, bool delimited, qsizetype upTo);
    void drop(qsizetype count);
    void emitFrame(qsizetype from, qsizetype to);
    void emitBad(qsizetype from, qsizetype to);
    void emitNoise(qsizetype from, qsizetype to);
    BusFrame makeFrame(qsizetype from, qsizetype to, BusFrame::Kind kind, bool crcOk);
    void request(BusFrame& f);
    void reply(BusFrame& f);
    void push(BusFrame&& f);
    void closeAll();
    void pollSupervisor(qint64 now);
    void dispatch();
    const quint8* data() const { return reinterpret_cast<const quint8*>(m_buffer.constData()); }

    qint64 m_charTime = 0;
    qint64 m_gapGiven = 50'000'000;
    qint64 m_gap = 50'000'000;
    QString m_port;
    std::function<QDateTime(qint64)> m_localTime;
    LocalTimes m_localTimes;
    qint64 m_now = 0;

    // Bytes not yet framed, with the arrival of each.
    QByteArray m_buffer;
    std::vector<qint64> m_times;
    // Bytes seen since the start, the held ones included: m_buffer[0] is byte m_head.
    qint64 m_head = 0;
    bool m_anySeen = false;
    qint64 m_lastByteAt = 0;
    std::optional<qint64> m_prevEnd;
    // Where a frame could end: (end, start) in bytes seen, the earliest end first. Each
    // start is entered as its function and counts come in, so that a frame behind noise is
    // found when its last byte comes, without scanning the held bytes again.
    std::priority_queue<std::pair<qint64, qint64>, std::vector<std::pair<qint64, qint64>>,
                        std::greater<>>
        m_ends;
    // Starts whose lengths wait for a later byte: (bytes seen when it comes, start, bytes of
    // the frame looked at before), the earliest first.
    using Recheck = std::tuple<qint64, qint64, int>;
    std::priority_queue<Recheck, std::vector<Recheck>, std::greater<>> m_rechecks;
    // Frames of a known function that check out in the held bytes: (start, end) in bytes seen.
    std::vector<std::pair<qint64, qint64>> m_found;
    // How many of them have been tried as the end of an unknown function's frame at the head.
    std::size_t m_foundChecked = 0;
    // Bytes seen by which the head may be decided otherwise, short of a frame found.
    qint64 m_decideAt = 0;

    // The last frame was noise of one stray byte (00h or FFh): that byte.
    std::optional<quint8> m_lastStray;
    // The port's errors since the last frame, for the next one.
    qint64 m_portBreaks = 0;
    qint64 m_portFraming = 0;

    ReplySupervisor m_supervisor;
    quint64 m_sequence = 0;
    std::optional<Awaiting> m_awaiting;

    FrameHandler m_frameHandler;
    ExchangeHandler m_exchangeHandler;
    Outbox<Event> m_outbox;
};

} // namespace monitor
