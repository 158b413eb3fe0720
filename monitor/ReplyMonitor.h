#pragma once

#include "monitor/EchoFilter.h"
#include "monitor/ExchangeHistory.h"
#include "monitor/ExchangeRecord.h"
#include "monitor/ReplySupervisor.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTimer;

namespace monitor {

struct BusExchange;

// Reply supervision as the window shows it: a ReplySupervisor whose deadlines are kept by a
// timer, the ExchangeHistory of its verdicts, and the status texts (the verdict line, the
// counters), made ready at most every 50 ms. The window feeds it what it sends and receives
// and draws the texts when statusDue() comes; colours are the window's, from Tone.
class ReplyMonitor : public QObject
{
    Q_OBJECT

public:
    enum class Tone { Unset, Waiting, Ok, Fault };
    struct Status
    {
        QString verdict;
        QString verdictTip;
        Tone tone = Tone::Unset;
        QString counters;
    };

    // clock: steady, in nanoseconds.
    explicit ReplyMonitor(std::function<qint64()> clock, QObject* parent = nullptr);

    // The frame is about to go on the line, on port ("COM3 (/dev/ttyUSB0)"); a request still
    // waiting is settled first, under the port it went out on.
    void query(const QByteArray& frame, const QString& port, qint64 timeout, qint64 silenceGap);
    // The end of the send that query() began: its frame left the line at lastByteOut, or it
    // did not go out at all. False when no query() was pending (nothing was supervised).
    bool sent(bool ok, qint64 lastByteOut);
    void received(const QByteArray& data);
    // Bytes that arrived at `at` (the clock's reading), handed on later: held by the echo
    // filter until it could tell them from the echo.
    void received(const QByteArray& data, qint64 at);
    // The port counted breaks or framing errors: the request waiting (or, while none waits,
    // the next one) says so in its verdict.
    void lineErrors(qint64 breaks, qint64 framing);
    // The port has gone away: the request waiting for its reply settles at once
    // (ReplySupervisor::portLost), and counts among the other faults.
    void portLost();
    // What the echo filter found about the echo of the request being supervised; its record
    // carries it. A request that has settled already keeps its verdict.
    void echoFound(const EchoFinding& finding);
    // Called when a deadline of the request being supervised has come (its time-out, the
    // silence after its reply), with the clock reading, just before the request is settled by
    // it: whatever still holds bytes back for it (the echo filter) hands them on first.
    void setBeforeDeadline(std::function<void(qint64 now)> handler)
    {
        m_beforeDeadline = std::move(handler);
    }

    // An exchange between another master and a slave, judged by a BusFramer while listening:
    // it joins the records and the counters as a request of ours would, counted as sent.
    void heard(const BusExchange& exchange);
    // Listening starts: the line says where ("Listening on COM3"), and a request of ours
    // still waiting is let go without a verdict (its reply, if any, is now the bus's).
    void showListening(int com);
    // "Listening on COM3"; "Listening: no port open" for 0.
    static QString listeningText(int com);

    // Lines the window composes itself, in place of the last verdict.
    void showNoPort();
    void showNotSent(int slave, const QString& error);

    // The stray bytes counted so far go into the newest record's verdict line (or the line
    // itself, when they follow no record), as when the bar is drawn.
    void foldStrayBytes() { foldStray(); }

    bool pending() const { return m_supervisor.pending(); }
    const QList<ExchangeRecord>& records() const { return m_history.records(); }
    // At most this many records are kept (ExchangeHistory::setMaxRecords).
    void keepRecords(int n) { m_history.setMaxRecords(n); }
    void resetCounts();

    // The texts to draw now; the next statusDue() comes no sooner than 50 ms later.
    Status status();

Q_SIGNALS:
    void statusDue();
    void exchangeFinished(const monitor::ExchangeRecord& record);

private:
    void onSettled(const Settlement& s);
    void foldStray();
    void arm();
    void setLine(const QString& text, Tone tone);
    void scheduleStatus();

    std::function<qint64()> m_clock;
    ReplySupervisor m_supervisor;
    ExchangeHistory m_history;
    LocalTimes m_localTimes;
    QTimer* m_replyTimer;       // the supervisor's next deadline
    qint64 m_replyTimerFor = 0; // the deadline m_replyTimer was started for
    QTimer* m_statusTimer;
    qint64 m_statusDrawnAt = 0;
    QString m_queryPort;            // port of the request being supervised
    bool m_queryOnLine = false;     // query() was called and sent() not yet
    bool m_verdictOfRecord = false; // the verdict line is the last record's; else these:
    QString m_lineText;
    Tone m_lineTone = Tone::Unset;
    std::optional<int> m_waitingFor;          // the line is "Slave N: waiting for a reply..."
    std::optional<EchoFinding> m_echoFinding; // for the request being supervised
    std::function<void(qint64)> m_beforeDeadline;
};

} // namespace monitor
