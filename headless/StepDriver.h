#pragma once

#include "headless/Checklist.h"
#include "headless/RunOutput.h"

#include "buslink/Link.h"
#include "message/MessageCompiler.h"
#include "serial/LineSettings.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <optional>

class QTimer;

namespace headless {

// Drives a buslink::Link through the steps of a checklist, judges every exchange against its
// expectation and hands out one StepResult per exchange. It never waits in a loop of its own:
// each send, reply and pause goes on from the event loop, so the link may be one that a window
// uses too. The owner writes the results (a run's report, a panel's table).
class StepDriver : public QObject
{
    Q_OBJECT

public:
    // Configures and opens the link on this line (the checklist's from its start, or after a
    // "port", "baud" or "parity" step); false with the operator's text in failure.
    using OpenLine = std::function<bool(const serial::LineSettings& line, QString& failure)>;

    // What the steps start from.
    struct Setup
    {
        serial::LineSettings line;
        int replyTimeout = 1000; // ms
        bool invertBytes = false;
    };

    StepDriver(buslink::Link& link, OpenLine openLine, QObject* parent = nullptr);

    void setStopOnFailure(bool stop) { m_stopOnFailure = stop; }
    // \J and \H of printed messages; the system clock and locale by default.
    void setEnvironment(message::Environment env) { m_env = std::move(env); }
    // One request at a time: after each exchange has been reported the steps pause until
    // resume(). May change while running.
    void setPauseAfterEachRequest(bool pause) { m_pauseEach = pause; }
    // Called where a stop asked for by requestStop() takes effect (after the step on the line)
    // to end the steps with end() and the owner's reason; none: end(Interrupted).
    void setStopHandler(std::function<void()> handler) { m_stopHandler = std::move(handler); }

    // Starts the steps from setup; finished() comes once they have ended. Starts nothing
    // while running.
    void start(const QList<Step>& steps, const Setup& setup);
    bool running() const { return m_running; }
    bool paused() const { return m_paused; }
    // Goes on after a pause.
    void resume();
    // The steps end after the step on the line (a pause is cut short), through the stop handler.
    void requestStop();
    bool stopRequested() const { return m_stopRequested; }
    // Ends the steps with this exit code and reason after the step on the line; the first
    // end stands.
    void end(int code, const QString& failure = {});

    // The exit code the steps ended with: the end()'s, else whether every step met its
    // expectation.
    int exitCode() const;
    std::optional<int> endCode() const { return m_endCode; }
    QString failure() const { return m_failure; }
    qint64 stepsTotal() const { return m_total; }
    qint64 stepsReported() const { return m_reported; }
    qint64 stepsMet() const { return m_met; }
    // The port was lost during the steps, and why.
    bool lost() const { return m_lost; }
    QString lostReason() const { return m_lostReason; }

Q_SIGNALS:
    // The line opened for the steps that follow, where it differs from the last one named:
    // "COM1 (/dev/ttyS0), 9600 8N1", and one character's time in microseconds.
    void lineOpened(const QString& text, qint64 charTimeUs);
    // Exchange number `step` (1 for the first) is about to be built and sent.
    void stepStarting(qint64 step);
    void stepReported(const headless::StepResult& result);
    // Paused after an exchange (setPauseAfterEachRequest).
    void pausedAfterStep();
    void finished(int exitCode);

private:
    void schedule(void (StepDriver::*next)());
    void nextStep();
    void afterStep();
    void repetition();
    void afterRepetition();
    void goOn();
    void finish();

    void exchange();
    void afterOpen();
    void afterSend();
    void afterSettled();
    void ensureOpen(std::function<void(bool)> next);
    // Names the link's line (lineOpened) where it differs from the one named last.
    void nameLine();
    std::optional<buslink::Request> linkRequest(const Request& request, int slave,
                                                QString& problem);
    void report(const monitor::ExchangeRecord& record, bool sent, int line, const Request& r,
                int slave);
    // The step whose exchange settled last is reported once nothing more can join it: when
    // the next exchange has settled (then it is complete), or else after the line has been
    // quiet for the silence that ends a reply (quiet: wait for that first).
    void reportSettled(bool quiet, std::function<void()> next);
    void reportUnreported();
    void reportUnsent(const QString& outcome, const QString& why, bool built,
                      std::function<void()> next);
    void quietStep();

    // Goes on with next once done() holds or ms have passed; done() is asked again after
    // every event of the link and when the time is up.
    void waitThen(std::function<bool()> done, qint64 ms, std::function<void()> next);
    void checkWait();
    void armCheck();
    bool ended() const { return m_endCode.has_value(); }
    void stopped();

    buslink::Link& m_link;
    OpenLine m_openLine;
    message::Environment m_env;
    QTimer* m_wake;
    bool m_stopOnFailure = false;
    bool m_pauseEach = false;
    std::function<void()> m_stopHandler;

    QList<Step> m_steps;
    qsizetype m_index = 0;
    int m_rep = 0;
    bool m_running = false;
    bool m_paused = false;
    std::function<void()> m_resume;
    bool m_stopRequested = false;
    quint64 m_run = 0; // bumped by each start: a continuation of an earlier run is dropped

    serial::LineSettings m_line;
    int m_replyTimeout = 1000;
    bool m_invertBytes = false;
    std::array<int, 2> m_slaves{DefaultSlaveA, DefaultSlaveB};
    std::array<QString, 2> m_userFields;
    qint32 m_counter = 0;

    qint64 m_total = 0;
    qint64 m_started = 0;
    qint64 m_reported = 0;
    qint64 m_met = 0;

    // The exchange on the line.
    struct Current
    {
        int line = 0;
        Request request;
        int slave = 0;
        std::optional<buslink::Request> built;
    };
    Current m_current;
    bool m_awaitingSend = false;
    buslink::SendReport m_sent;

    std::optional<monitor::ExchangeRecord> m_settled;
    quint64 m_settlements = 0; // exchanges settled so far
    // The last step whose exchange settled, not yet reported: bytes that follow its reply
    // still join it, as they join the window's record until the next request.
    struct Settled
    {
        int line = 0;
        Request request;
        int slave = 0;
        quint64 settlement = 0;         // m_settlements once it had settled
        monitor::ExchangeRecord record; // as it settled, before any byte that followed it
    };
    std::optional<Settled> m_unreported;
    qint64 m_quietSince = 0; // the link's clock: the last byte read, or the last settlement
    std::optional<serial::LineSettings> m_reportedLine;
    bool m_lost = false;
    QString m_lostReason;
    bool m_configuring = false; // the link is opened by the steps themselves
    std::optional<int> m_endCode;
    QString m_failure;

    // The wait in progress.
    std::function<bool()> m_waitDone;
    std::function<void()> m_waitNext;
    QDeadlineTimer m_waitDeadline;
    bool m_checkQueued = false;
    // The quiet wait in progress.
    qint64 m_quietGap = 0;
    qint64 m_quietLimit = 0;
    std::function<void()> m_quietNext;
};

} // namespace headless
