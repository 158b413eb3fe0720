#pragma once

#include "headless/Checklist.h"
#include "headless/RunOutput.h"
#include "headless/RunSupport.h"
#include "headless/StepDriver.h"

#include "buslink/Link.h"
#include "message/MessageCompiler.h"
#include "monitor/ExchangeStatistics.h"
#include "serial/LineSettings.h"
#include "settings/IniSettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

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

// A checklist run on a link of its own: a StepDriver's results written as a report, while
// run() turns the event loop.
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
    void setStopOnFailure(bool stop) { m_driver->setStopOnFailure(stop); }
    // \J and \H of printed messages; the system clock and locale by default.
    void setEnvironment(message::Environment env) { m_driver->setEnvironment(std::move(env)); }

    // Runs the steps and returns the exit code. The port is closed when it returns.
    int run(const QList<Step>& steps);

    // A stop signal came: the run ends after the step on the line, with 128 + signal.
    void interrupt(int signal);

    // Why the run ended early (the port's diagnosis, its loss, a report that could not be
    // written); empty otherwise.
    QString failure() const { return m_failure; }
    // Steps reported so far, of all the run will make, and those that met their expectation.
    qint64 stepsDone() const { return m_output.steps(); }
    qint64 stepsTotal() const { return m_driver->stepsTotal(); }
    qint64 stepsMet() const { return m_output.met(); }

    // The exchanges of the steps reported so far.
    const monitor::ExchangeStatistics& statistics() const { return m_stats; }

    buslink::Link& link() { return *m_link; }

Q_SIGNALS:
    // A step has been reported.
    void stepReported();

private:
    void writeReport(const QByteArray& data);
    void endForSignal();

    bool m_listSystemPorts = false; // read by the link's port list; declared before the link
    buslink::Link* m_link;
    StepDriver* m_driver;
    RunOutput m_output;
    OutputFormat m_format;
    monitor::ExchangeStatistics m_stats;
    Writer m_write;
    StepDriver::Setup m_setup;
    int m_interrupt = 0; // the stop signal, 0 while none came
    QString m_failure;
};

} // namespace headless
