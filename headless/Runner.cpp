#include "headless/Runner.h"

#include "headless/Console.h"
#include "headless/StatsOutput.h"
#include "headless/StopSignals.h"

#include "buslink/Request.h"
#include "modbus/Requests.h"
#include "monitor/ReplyMonitor.h"
#include "monitor/ReplySupervisor.h"
#include "settings/Environment.h"
#include "settings/FileAccess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <unistd.h>
#include <utility>

namespace headless {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("headless::Runner", text);
}

// Beyond every checklist a person writes (a step is a line of a few dozen bytes), and small
// enough to read whole.

// "step 12 of 100: 11 met, 1 not met" while standard error is a terminal.
class Progress : public ProgressLine
{
public:
    void show(qint64 done, qint64 total, qint64 met, bool force = false)
    {
        if (due(force))
            ProgressLine::show(tr("step %1 of %2: %3 met, %4 not met")
                                   .arg(done)
                                   .arg(total)
                                   .arg(met)
                                   .arg(done - met));
    }
};

} // namespace

Runner::Runner(const RunSetup& setup, OutputFormat format, Writer write,
               buslink::LinkServices services, QObject* parent)
    : QObject(parent),
      m_link(new buslink::Link(withLazyPortList(std::move(services), m_listSystemPorts), this)),
      m_driver(new StepDriver(
          *m_link,
          [this](const serial::LineSettings& line, QString& failure) {
              if (line.com == 0) {
                  failure = tr("There is no port to run on: the settings file names none. Give "
                               "one with --port or a 'port' step.");
                  return false;
              }
              return openLine(*m_link, line, m_listSystemPorts, failure);
          },
          this)),
      m_output(format), m_format(format),
      m_write(std::move(write)), m_setup{setup.line, setup.replyTimeout, setup.invertBytes}
{
    m_link->portMap().setOverrides(setup.ports);
    m_link->setAdapterEchoes(setup.adapterEchoes);
    // Every record is reported soon after it settles: only the newest few are kept, for the
    // bytes that may still join the one before the last. A run of a million steps keeps a
    // few records, not a million.
    m_link->replies()->keepRecords(4);

    m_driver->setStopHandler([this] { endForSignal(); });
    connect(m_driver, &StepDriver::lineOpened, this, [this](const QString& text, qint64 charUs) {
        m_output.setCharTimeUs(charUs);
        writeReport(m_output.portLine(text));
    });
    connect(m_driver, &StepDriver::stepReported, this, [this](const StepResult& result) {
        m_stats.setCharTimeMs(double(m_link->line().charTicks()) / 1e6);
        m_stats.add(result.record);
        writeReport(m_output.step(result));
        Q_EMIT stepReported();
    });
}

Runner::~Runner()
{
    m_link->shutDown();
}

void Runner::setPort(const QString& port)
{
    if (!port.isEmpty())
        m_setup.line.com = comNumberOf(m_link->portMap(), port);
}

void Runner::interrupt(int signal)
{
    if (m_interrupt == 0)
        m_interrupt = signal;
    m_driver->requestStop();
}

void Runner::writeReport(const QByteArray& data)
{
    if (!m_write(data))
        m_driver->end(BadInput, tr("The report could not be written."));
}

int Runner::run(const QList<Step>& steps)
{
    QEventLoop loop;
    connect(m_driver, &StepDriver::finished, &loop, &QEventLoop::quit);
    // The steps begin once the loop turns: the report's head goes first.
    m_driver->start(steps, m_setup);
    writeReport(m_output.begin());
    // A stop signal that came before the run stops it at its first step.
    if (m_interrupt)
        m_driver->requestStop();
    loop.exec();
    std::optional<int> code = m_driver->endCode();
    m_failure = m_driver->failure();
    // Every send has put RTS back at its receive level; closing leaves it there.
    m_link->close();
    if (!m_write(m_output.end() + statisticsReport(m_format, m_stats)) && !code) {
        code = BadInput;
        m_failure = tr("The report could not be written.");
    }
    return code.value_or(m_output.exitCode());
}

void Runner::endForSignal()
{
    const QString name = m_interrupt == SIGINT    ? QStringLiteral("SIGINT")
                         : m_interrupt == SIGTERM ? QStringLiteral("SIGTERM")
                                                  : QStringLiteral("signal %1").arg(m_interrupt);
    m_driver->end(128 + m_interrupt, tr("Stopped by %1 after %2 of %3 steps.")
                                         .arg(name)
                                         .arg(m_output.steps())
                                         .arg(m_driver->stepsTotal()));
}

namespace {

// The steps of the file or of the command line; none, and the reason on standard error, when
// the file cannot be read or does not parse.
std::optional<QList<Step>> readSteps(const RunOptions& options)
{
    Checklist checklist;
    if (!options.checklistFile.isEmpty()) {
        const ChecklistFile file = readChecklistFile(options.checklistFile);
        if (!file.problem.isEmpty()) {
            printError(
                tr("%1: cannot read the checklist: %2").arg(options.checklistFile, file.problem));
            return std::nullopt;
        }
        checklist = parseChecklist(file.data, options.checklistFile);
    } else {
        checklist = parseSteps(options.steps, QStringLiteral("--send"));
    }
    if (checklist.error) {
        printError(checklist.error->text());
        return std::nullopt;
    }
    return checklist.steps;
}

} // namespace

int runChecklist(const RunOptions& options)
{
    // A reader that goes away (a pipe into head) makes a write fail instead of killing the
    // run with the port open; the run then ends as when the report cannot be written.
    writesFailOnClosedPipe();

    const std::optional<QList<Step>> steps = readSteps(options);
    if (!steps)
        return BadInput;

    const QString settingsPath =
        options.settingsFile.isEmpty() ? settings::settingsFilePath() : options.settingsFile;
    const RunSetup setup = setupFromSettings(settings::readSettings(settingsPath), settingsPath);

    ReportSink sink;
    if (!options.outputFile.isEmpty()) {
        // Replacing either would lose it: the run only reads them.
        for (const QString& precious : {options.checklistFile, settingsPath}) {
            if (!precious.isEmpty() && sameFile(options.outputFile, precious)) {
                printProgramError(tr("--output %1 would replace %2, which the run reads.")
                                      .arg(options.outputFile, precious));
                return BadInput;
            }
        }
        QString error;
        if (!sink.open(options.outputFile, error)) {
            printProgramError(
                tr("cannot write the report to %1: %2").arg(options.outputFile, error));
            return BadInput;
        }
    }
    if (!statisticsFileAllowed(options.statsFile,
                               {{QStringLiteral("--run"), options.checklistFile},
                                {QStringLiteral("--settings"), settingsPath},
                                {QStringLiteral("--output"), options.outputFile}}))
        return BadInput;
    for (const QString& warning : setup.warnings)
        printProgramError(warning);

    Progress progress;
    // Step lines and the progress line share the terminal when both go there.
    const bool sharedTerminal =
        progress.enabled() && sink.toStandardOutput() && isTerminal(STDOUT_FILENO);
    StopSignals stops;
    Runner runner(setup, options.format, [&](const QByteArray& data) {
        if (sharedTerminal)
            progress.clear();
        return sink.write(data);
    });
    runner.setPort(options.port);
    runner.setStopOnFailure(options.stopOnFailure);
    QObject::connect(&stops, &StopSignals::caught, &runner, &Runner::interrupt);
    QObject::connect(&runner, &Runner::stepReported, &runner, [&] {
        progress.show(runner.stepsDone(), runner.stepsTotal(), runner.stepsMet());
    });

    progress.show(0, requestCount(*steps), 0, true);
    const int code = runner.run(*steps);
    progress.clear();
    return endRun(withStatisticsFile(code, options.statsFile, runner.statistics()),
                  runner.failure(), sink, options.outputFile);
}

} // namespace headless
