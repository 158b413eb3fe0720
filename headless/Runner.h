#pragma once

#include "Checklist.h"
#include "RunOutput.h"
#include "RunSupport.h"

#include "ExchangeStatistics.h"
#include "link/Link.h"
#include "message/MessageCompiler.h"
#include "serial/LineSettings.h"
#include "settings/IniSettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

class QTimer;

namespace headless {

// What a headless run is asked to do, from the command line.
struct RunOptions
{
    QString checklistFile; // --run FILE, named in messages as given
    QStringList steps;     // --send STEP ..., when no file is given
    OutputFormat format = OutputFormat::Text;
    QString outputFile; // --output FILE; empty: standard output
    QString statsFile;  // --stats FILE: the statistics as CSV; empty: none
    bool stopOnFailure = false;
    // --port: "COM3" or an absolute device path; empty: the settings file's port.
    QString port;
    QString settingsFile; // --settings FILE; empty: the default settings file
};

// Runs a checklist without a window and returns the exit code (ExitCode). Needs a
// QCoreApplication. The report goes to standard output as each step ends, or to the
// output file, replaced whole when the run ends; warnings, the reason of an early end and,
// while standard error is a terminal, a progress line go to standard error. SIGINT and
// SIGTERM end the run after the step on the line. Writes neither the settings file nor the
// kept session.
int runChecklist(const RunOptions& options);

// Drives a buslink::Link through the steps of a checklist and judges every exchange.
class Runner : public QObject
{
    Q_OBJECT

public:
    // Takes a piece of the report; false when it could not be written.
    using Writer = std::function<bool(const QByteArray&)>;

    Runner(const RunSetup& setup, OutputFormat format, Writer write,
           buslink::LinkServices services = {}, QObject* parent = nullptr);
    ~Runner() override;

    // --port: "COM3" or a device path, in place of the settings file's port.
    void setPort(const QString& port);
    void setStopOnFailure(bool stop) { m_stopOnFailure = stop; }
    // \J and \H of printed messages; the system clock and locale by default.
    void setEnvironment(message::Environment env) { m_env = std::move(env); }

    // Runs the steps and returns the exit code. The port is closed when it returns.
    int run(const QList<Step>& steps);

    // A stop signal came: the run ends after the step on the line, with 128 + signal.
    void interrupt(int signal);

    // Why the run ended early (the port's diagnosis, its loss, a report that could not be
    // written); empty otherwise.
    QString failure() const { return m_failure; }
    // Steps reported so far, of all the run will make, and those that met their expectation.
    qint64 stepsDone() const { return m_output.steps(); }
    qint64 stepsTotal() const { return m_total; }
    qint64 stepsMet() const { return m_output.met(); }

    // The exchanges of the steps reported so far.
    const monitor::ExchangeStatistics& statistics() const { return m_stats; }

    buslink::Link& link() { return *m_link; }

Q_SIGNALS:
    // A step has been reported.
    void stepReported();

private:
    void perform(const Step& step);
    void exchange(int line, const Request& request);
    bool ensureOpen();
    std::optional<buslink::Request> linkRequest(const Request& request, int slave,
                                                QString& problem);
    void report(int line, const Request& request, int slave, const monitor::ExchangeRecord& record,
                bool sent);
    // The step whose exchange settled last is reported once nothing more can join it: when
    // the next exchange has settled (then it is complete), or else after the line has been
    // quiet for the silence that ends a reply (quiet: wait for that first).
    void reportSettled(bool quiet);
    void waitForQuiet();
    void reportUnsent(int line, const Request& request, int slave, const QString& outcome,
                      const QString& why, bool built);
    // Processes events until done() holds or ms have passed; done() once more at the end.
    bool waitUntil(const std::function<bool()>& done, qint64 ms);
    void end(int code, const QString& failure = {});
    void endForSignal();
    bool ended() const { return m_endCode.has_value(); }

    bool m_listSystemPorts = false; // read by the link's port list; declared before the link
    buslink::Link* m_link;
    RunOutput m_output;
    OutputFormat m_format;
    monitor::ExchangeStatistics m_stats;
    Writer m_write;
    message::Environment m_env;
    QTimer* m_wake;

    serial::LineSettings m_line; // from the checklist's point on; opened at the next request
    int m_replyTimeout;
    bool m_invertBytes;
    bool m_stopOnFailure = false;
    std::array<int, 2> m_slaves{DefaultSlaveA, DefaultSlaveB};
    std::array<QString, 2> m_userFields;
    qint32 m_counter = 0;

    qint64 m_total = 0;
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
    std::optional<serial::LineSettings> m_reportedLine; // named at the head of a text report
    bool m_lost = false;
    QString m_lostReason;
    int m_interrupt = 0; // the stop signal, 0 while none came
    std::optional<int> m_endCode;
    QString m_failure;
};

} // namespace headless
