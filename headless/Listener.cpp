#include "headless/Listener.h"

#include "headless/Console.h"
#include "headless/StatsOutput.h"
#include "headless/StopSignals.h"

#include "monitor/ReplyMonitor.h"
#include "settings/Environment.h"
#include "settings/Session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <limits>

namespace headless {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("headless::Listener", text);
}

} // namespace

Listener::Listener(const RunSetup& setup, int silenceGapMs, OutputFormat format, Writer write,
                   buslink::LinkServices services, QObject* parent)
    : QObject(parent),
      m_link(new buslink::Link(withLazyPortList(std::move(services), m_listSystemPorts), this)),
      m_line(setup.line), m_output(format), m_format(format), m_write(std::move(write)),
      m_lines([this](const HeardLine& line) {
          this->write(m_output.line(line));
          Q_EMIT lineReported();
      })
{
    m_line.chars = serial::normalised(m_line.chars);
    m_link->portMap().setOverrides(setup.ports);
    // Each exchange is reported on its frame's line: the history needs none of them.
    m_link->replies()->keepRecords(1);
    m_link->setReplyTimeout(setup.replyTimeout);
    m_link->setSilenceGap(silenceGapMs);

    connect(m_link, &buslink::Link::frameHeard, this, [this](const monitor::BusFrame& f) {
        m_lines.frame(f, m_link->localTime(f.start), m_link->epochMicros(f.start));
    });
    connect(m_link, &buslink::Link::exchangeHeard, this, [this](const monitor::BusExchange& e) {
        m_stats.setCharTimeMs(double(m_link->line().charTicks()) / 1e6);
        m_stats.add(e.record);
        m_lines.exchange(e);
    });
    // The link has handed out what it heard before the loss.
    connect(m_link, &buslink::Link::portLost, this, [this](const QString& reason) {
        end(PortLost, tr("The port was lost while listening: %1").arg(reason));
    });
}

Listener::~Listener()
{
    m_link->shutDown();
}

void Listener::setPort(const QString& port)
{
    if (!port.isEmpty())
        m_line.com = comNumberOf(m_link->portMap(), port);
}

void Listener::write(const QByteArray& data)
{
    if (!m_endCode.has_value() || *m_endCode != BadInput) {
        if (!m_write(data))
            end(BadInput, tr("The report could not be written."));
    }
}

void Listener::end(int code, const QString& failure)
{
    if (m_endCode)
        return;
    m_endCode = code;
    m_failure = failure;
    if (m_loop)
        m_loop->quit();
}

void Listener::stop()
{
    end(AllMet);
}

int Listener::run(std::optional<qint64> durationMs)
{
    write(m_output.begin());
    // Listening from before the opening: RTS never leaves its receive level, not even for the
    // automatic mode's first instant.
    m_link->setListenOnly(true);
    if (m_line.com == 0) {
        end(PortNotOpened, tr("There is no port to listen on: the settings file names none. "
                              "Give one with --port."));
    } else if (QString failure;
               !m_endCode && !openLine(*m_link, m_line, m_listSystemPorts, failure)) {
        end(PortNotOpened, failure);
    }

    QTimer duration;
    duration.setSingleShot(true);
    duration.setTimerType(Qt::PreciseTimer);
    connect(&duration, &QTimer::timeout, this, &Listener::stop);
    if (durationMs)
        duration.start(int(std::clamp<qint64>(*durationMs, 0, std::numeric_limits<int>::max())));
    // Statistics only of a bus that was listened to.
    const bool listening = !m_endCode;
    if (listening) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }

    // The frame being heard ends here, and the lines that waited for a verdict go out as
    // they stand.
    m_link->flushHeard();
    m_lines.flush();
    m_link->close();
    if (listening)
        write(statisticsReport(m_format, m_stats));
    return m_endCode.value_or(AllMet);
}

int runListen(const ListenOptions& options)
{
    // A reader that goes away (a pipe into head) makes a write fail instead of killing the
    // run; it then ends as when the report cannot be written.
    writesFailOnClosedPipe();

    const QString settingsPath =
        options.settingsFile.isEmpty() ? settings::settingsFilePath() : options.settingsFile;
    const RunSetup setup = setupFromSettings(settings::readSettings(settingsPath), settingsPath);
    // The window's "Silence ending a reply", kept in the session beside the settings file.
    const int silenceGap =
        settings::readSession(settings::sessionFilePath(settingsPath), settings::Session{})
            .silenceGap;

    ReportSink sink;
    if (!options.outputFile.isEmpty()) {
        if (sameFile(options.outputFile, settingsPath)) {
            printProgramError(tr("--output %1 would replace %2, which the run reads.")
                                  .arg(options.outputFile, settingsPath));
            return BadInput;
        }
        QString error;
        if (!sink.open(options.outputFile, error, ReportSink::FileMode::Streamed)) {
            printProgramError(
                tr("cannot write the report to %1: %2").arg(options.outputFile, error));
            return BadInput;
        }
    }
    if (!statisticsFileAllowed(options.statsFile,
                               {{QStringLiteral("--settings"), settingsPath},
                                {QStringLiteral("--output"), options.outputFile}}))
        return BadInput;
    for (const QString& warning : setup.warnings)
        printProgramError(warning);

    StopSignals stops;
    Listener listener(setup, silenceGap, options.format,
                      [&sink](const QByteArray& data) { return sink.write(data); });
    listener.setPort(options.port);
    QObject::connect(&stops, &StopSignals::caught, &listener, &Listener::stop);

    const int code = listener.run(options.durationMs);
    return endRun(withStatisticsFile(code, options.statsFile, listener.statistics()),
                  listener.failure(), sink, options.outputFile);
}

} // namespace headless
