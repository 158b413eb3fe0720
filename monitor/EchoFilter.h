#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace monitor {

// What the filter found out about the echo of one query.
struct EchoFinding
{
    enum class Kind {
        Differs,    // the echo is not the query: a collision or a faulty transceiver
        Missing,    // echo expected, none came; the bytes were the reply
        Unexpected, // echo not expected, but the reply began with the whole query
    };
    Kind kind = Kind::Differs;
    int byte = 0; // Differs: 1-based position of the first byte that differs
    quint8 sent = 0;
    quint8 received = 0;

    // "echo differs from the query at byte 5: sent 41, received 43",
    // "no echo of the query came back",
    // "The adapter echoes the query: tick Adapter > Adapter echoes what it sends"
    QString text() const;
};

// Bytes received and what the filter made of them. Reply bytes keep the instant their chunk
// arrived, so that response times are those of the line even for bytes the filter held.
struct EchoOutput
{
    struct Piece
    {
        QByteArray bytes;
        qint64 at = 0;
    };
    QByteArray echo;          // the query's echo: never a reply
    std::vector<Piece> reply; // everything else, in order: the reply, or stray bytes
    std::optional<EchoFinding> finding;

    QByteArray replyBytes() const;
};

// Separates an adapter's echo of the query from the reply that follows it. Pure: told the
// query sent and each chunk received with its arrival instant (ns), and polled when
// nextDeadline() comes; it holds bytes only while it cannot yet tell echo from reply.
//
// Echo on ("Adapter > Adapter echoes what it sends"): the first bytes that arrive after the send
// and repeat the query are its echo, however late they come: a busy machine reads them late,
// so what they are is told by their content, and time decides only between bytes already
// held (the margin after the frame has left the line, or after the last of them). An echo that
// departs from the query is reported with the first byte that differs; bytes that are a sound
// reply from the addressed slave rather than an echo mean no echo came (the switch is on for
// an adapter that does not echo). When nothing at all has come by the end of the wait for the
// reply (replyWaitOver()), no echo came either.
//
// Echo off: a reply that begins with the whole query, when it is not itself a sound reply, is
// reported as an unexpected echo, and the query's copy is taken out so that the rest is judged
// as the reply. A 06h reply is the query itself: it is held for the margin in case the reply
// follows it.
class EchoFilter
{
public:
    void setEchoOn(bool on) { m_on = on; }
    bool echoOn() const { return m_on; }
    // How long after its frame has left the line or after the last bytes held (echo on), or
    // after a copy of the query has come (echo off, 06h), the rest of an echo or of a reply
    // may still arrive; covers the adapter's latency (an FTDI chip holds bytes up to 16 ms).
    // Default 20 ms.
    void setMargin(qint64 ticks) { m_margin = ticks; }

    // The query is going out; its last byte leaves the line at `lineEnd` (an estimate is
    // fine: setLineEnd() corrects it). Anything held for the previous query is handed on.
    EchoOutput sent(const QByteArray& query, qint64 lineEnd);
    void setLineEnd(qint64 lineEnd) { m_lineEnd = lineEnd; }

    EchoOutput received(const QByteArray& chunk, qint64 at);
    // Decides what the clock has decided by `now`.
    EchoOutput poll(qint64 now);
    // The wait for the reply is over (the request is being settled by its time-out): what has
    // not come will not, and what is held is decided as it stands.
    EchoOutput replyWaitOver();
    std::optional<qint64> nextDeadline() const;

    // Bytes held until they can be told apart.
    bool holding() const { return !m_held.empty(); }

private:
    enum class State {
        PassThrough, // no query, or decided: everything is reply
        Deciding,
        EchoTail, // a differing echo whose last bytes are still to come
        LateEcho, // an echo that was still coming in when the margin ran out
    };

    void decide(EchoOutput& out, bool timeUp);
    void decideOn(EchoOutput& out, bool timeUp);
    void decideOff(EchoOutput& out, bool timeUp);
    void take(EchoOutput& out, const QByteArray& chunk, qint64 at);
    QByteArray heldBytes() const;
    void release(EchoOutput& out, qsizetype echoBytes);
    bool beginsWithReply(const QByteArray& bytes, bool otherThanQuery = false) const;
    bool couldBecomeReply(const QByteArray& bytes) const;
    int longestReply() const;
    std::optional<qint64> deadline() const;

    bool m_on = false;
    qint64 m_margin = 20'000'000;
    QByteArray m_query;
    qint64 m_lineEnd = 0;
    State m_state = State::PassThrough;
    std::vector<EchoOutput::Piece> m_held;
    qint64 m_echoSeen = 0;   // LateEcho: bytes of the query echoed so far; EchoTail: bytes left
    bool m_reported = false; // a finding has been given for this query
};

} // namespace monitor
