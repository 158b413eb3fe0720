#include "Runner.h"

#include "Console.h"
#include "StatsOutput.h"
#include "StopSignals.h"

#include "link/Request.h"
#include "modbus/Requests.h"
#include "monitor/ReplyMonitor.h"
#include "monitor/ReplySupervisor.h"
#include "settings/Environment.h"
#include "settings/FileAccess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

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
constexpr qint64 MaxChecklistSize = 16 * 1024 * 1024;

// A supervised request always settles by its time-out; this much longer and the run stops
// waiting rather than hang on a fault of its own.
constexpr qint64 SettleGuardMs = 10'000;

const QString NotSent = QStringLiteral("Not sent");
const QString PortLostOutcome = monitor::verdictName(monitor::Verdict::PortLost);

// The function code a request sends, for the record of a request that did not go out.
int functionOf(const Request& r)
{
    switch (r.kind) {
    case Request::Kind::Print:
        return 0x10;
    case Request::Kind::CrLf:
        return 0x06;
    case Request::Kind::Status03:
        return 0x03;
    case Request::Kind::Status07:
        return 0x07;
    case Request::Kind::Raw:
        return r.frame.size() >= 2 ? quint8(r.frame.at(1)) : -1;
    }
    return -1;
}

// The verdict column holds one line.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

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
      m_output(format), m_format(format), m_write(std::move(write)),
      m_env(message::Environment::system()), m_wake(new QTimer(this)), m_line(setup.line),
      m_replyTimeout(setup.replyTimeout), m_invertBytes(setup.invertBytes)
{
    m_line.chars = serial::normalised(m_line.chars);
    m_link->portMap().setOverrides(setup.ports);
    m_link->setAdapterEchoes(setup.adapterEchoes);
    // Every record is reported soon after it settles: only the newest few are kept, for the
    // bytes that may still join the one before the last. A run of a million steps keeps a
    // few records, not a million.
    m_link->replies()->keepRecords(4);
    m_wake->setSingleShot(true);
    m_wake->setTimerType(Qt::PreciseTimer);

    connect(m_link, &buslink::Link::exchangeSettled, this,
            [this](const monitor::ExchangeRecord& r) {
                m_settled = r;
                ++m_settlements;
                m_quietSince = m_link->clock().now();
            });
    connect(m_link, &buslink::Link::bytes, this,
            [this](const QByteArray&, monitor::Direction direction, qint64 at) {
                if (direction != monitor::Direction::Sent)
                    m_quietSince = std::max(m_quietSince, at);
            });
    connect(m_link, &buslink::Link::portLost, this, [this](const QString& reason) {
        m_lost = true;
        m_lostReason = reason;
    });
}

Runner::~Runner()
{
    m_link->shutDown();
}

void Runner::setPort(const QString& port)
{
    if (!port.isEmpty())
        m_line.com = comNumberOf(m_link->portMap(), port);
}

void Runner::interrupt(int signal)
{
    if (m_interrupt == 0)
        m_interrupt = signal;
}

void Runner::end(int code, const QString& failure)
{
    if (ended())
        return;
    m_endCode = code;
    m_failure = failure;
}

int Runner::run(const QList<Step>& steps)
{
    m_total = requestCount(steps);
    if (!m_write(m_output.begin()))
        end(BadInput, tr("The report could not be written."));
    for (const Step& step : steps) {
        if (ended())
            break;
        perform(step);
    }
    reportSettled(true);
    // Every send has put RTS back at its receive level; closing leaves it there.
    m_link->close();
    if (!m_write(m_output.end() + statisticsReport(m_format, m_stats)))
        end(BadInput, tr("The report could not be written."));
    return m_endCode.value_or(m_output.exitCode());
}

void Runner::perform(const Step& step)
{
    const Action& a = step.action;
    if (const auto* r = std::get_if<Request>(&a)) {
        for (int i = 0; i < r->repeat && !ended(); ++i) {
            exchange(step.line, *r);
            if (m_interrupt)
                endForSignal();
        }
    } else if (const auto* s = std::get_if<SetSlave>(&a)) {
        m_slaves[s->printer == Printer::A ? 0 : 1] = s->address;
    } else if (const auto* u = std::get_if<SetUser>(&a)) {
        m_userFields[u->field == 1 ? 0 : 1] = u->text;
    } else if (const auto* c = std::get_if<SetCounter>(&a)) {
        m_counter = c->value;
    } else if (const auto* p = std::get_if<SetPort>(&a)) {
        m_line.com = comNumberOf(m_link->portMap(), p->port);
    } else if (const auto* b = std::get_if<SetBaud>(&a)) {
        m_line.baud = b->rate;
    } else if (const auto* p = std::get_if<SetParity>(&a)) {
        m_line.chars =
            serial::normalised({p->parity, m_line.chars.dataBits, m_line.chars.stopBits});
    } else if (const auto* t = std::get_if<SetTimeout>(&a)) {
        m_replyTimeout = t->ms;
    } else if (const auto* w = std::get_if<Wait>(&a)) {
        // A pause has nothing on the line: a stop signal or the port's loss ends it at once.
        waitUntil([this] { return m_interrupt != 0 || m_lost; }, w->ms);
    }
    if (m_lost)
        end(PortLost, tr("The port was lost during the run: %1").arg(m_lostReason));
    if (m_interrupt)
        endForSignal();
}

void Runner::endForSignal()
{
    const QString name = m_interrupt == SIGINT    ? QStringLiteral("SIGINT")
                         : m_interrupt == SIGTERM ? QStringLiteral("SIGTERM")
                                                  : QStringLiteral("signal %1").arg(m_interrupt);
    end(128 + m_interrupt,
        tr("Stopped by %1 after %2 of %3 steps.").arg(name).arg(m_output.steps()).arg(m_total));
}

bool Runner::ensureOpen()
{
    if (m_link->isOpen() && m_link->line() == m_line)
        return true;
    // The line changes: what was still to come for the last exchange has come first.
    reportSettled(true);
    if (m_line.com == 0) {
        end(PortNotOpened, tr("There is no port to run on: the settings file names none. Give "
                              "one with --port or a 'port' step."));
        return false;
    }
    QString failure;
    if (!openLine(*m_link, m_line, m_listSystemPorts, failure)) {
        end(PortNotOpened, failure);
        return false;
    }
    if (m_reportedLine != m_link->line()) {
        m_reportedLine = m_link->line();
        m_output.setCharTimeUs(m_reportedLine->charTicks() / 1000);
        const serial::LineChars& c = m_reportedLine->chars;
        const char framing[] = {c.dataBits, c.parity, c.stopBits};
        if (!m_write(m_output.portLine(portLineText(m_link->portName(), m_reportedLine->baud,
                                                    QString::fromLatin1(framing, 3)))))
            end(BadInput, tr("The report could not be written."));
    }
    return true;
}

std::optional<buslink::Request> Runner::linkRequest(const Request& r, int slave, QString& problem)
{
    buslink::Request q;
    q.slave = QString::number(slave);
    switch (r.kind) {
    case Request::Kind::Print: {
        q.kind = buslink::RequestKind::Print;
        message::Buffer buffer{};
        const message::CompileResult c = message::compileWithLength(
            {r.text}, m_userFields[0], m_userFields[1], m_counter, buffer, m_env);
        if (c.overflow) {
            problem = buslink::messageOverflowText(c.limit);
            return std::nullopt;
        }
        q.block = QByteArray(reinterpret_cast<const char*>(buffer.data()), c.byteCount);
        q.invertBytes = m_invertBytes;
        break;
    }
    case Request::Kind::CrLf:
        q.kind = buslink::RequestKind::CrLf;
        break;
    case Request::Kind::Status03:
        q.kind = buslink::RequestKind::Status03;
        break;
    case Request::Kind::Status07:
        q.kind = buslink::RequestKind::Status07;
        break;
    case Request::Kind::Raw: {
        // As the raw box hands it over: the length, low byte first, then the bytes.
        q.kind = buslink::RequestKind::Raw;
        const auto n = quint16(r.frame.size());
        q.block.append(char(n & 0xFF)).append(char(n >> 8)).append(r.frame);
        break;
    }
    }
    return q;
}

void Runner::exchange(int line, const Request& r)
{
    if (!ensureOpen())
        return;
    const int slave = r.kind == Request::Kind::Raw ? quint8(r.frame.at(0))
                                                   : m_slaves[r.printer == Printer::A ? 0 : 1];
    QString problem;
    const std::optional<buslink::Request> request = linkRequest(r, slave, problem);
    if (!request) {
        reportUnsent(line, r, slave, NotSent, problem, false);
        return;
    }

    m_link->setReplyTimeout(m_replyTimeout);
    m_settled.reset();
    buslink::SendReport sent = m_link->send(*request);
    if (sent.status == buslink::SendStatus::Sending) {
        // The send ends by its own bounds; its end says how it went.
        const auto ended = connect(m_link, &buslink::Link::sendEnded, this,
                                   [&sent](const buslink::SendReport& r) { sent = r; });
        waitUntil([this] { return !m_link->sending(); }, std::numeric_limits<int>::max());
        disconnect(ended);
    }
    switch (sent.status) {
    case buslink::SendStatus::Sent:
        break;
    case buslink::SendStatus::PortLost:
        m_lost = true;
        if (m_lostReason.isEmpty())
            m_lostReason = m_link->port()->errorString();
        reportUnsent(line, r, slave, PortLostOutcome, m_lostReason, true);
        return;
    case buslink::SendStatus::Refused:
        // Nothing was built: the message says why.
        reportUnsent(line, r, slave, NotSent,
                     sent.message.isEmpty() ? tr("The request was refused.") : sent.message, false);
        return;
    default:
        reportUnsent(line, r, slave, NotSent,
                     sent.message.isEmpty() ? sent.detail.error : sent.message, true);
        return;
    }

    // The reply may have settled during the send already, while RTS was turned around.
    waitUntil([this] { return m_settled.has_value() || m_lost; }, m_replyTimeout + SettleGuardMs);
    if (!m_settled) {
        if (m_lost)
            reportUnsent(line, r, slave, PortLostOutcome, m_lostReason, true);
        else
            reportUnsent(line, r, slave, NotSent,
                         tr("no verdict within %1 ms").arg(m_replyTimeout + SettleGuardMs), true);
        return;
    }
    // The step before is complete: whatever of it came during this exchange has been taken
    // apart from this exchange's reply by now.
    reportSettled(false);
    m_unreported = Settled{line, r, slave, m_settlements, *m_settled};
    if (m_settled->outcome == monitor::verdictName(monitor::Verdict::Broadcast)) {
        // Nobody answers a broadcast; whether nobody did is known once a reply would have
        // come: the reply time-out. Bytes heard meanwhile join the record.
        waitUntil([this] { return m_lost; }, m_replyTimeout);
    }
    // Whether to go on is known only once the bytes that may follow the reply have come.
    if (m_stopOnFailure)
        reportSettled(true);
}

void Runner::waitForQuiet()
{
    constexpr qint64 tick = serial::Clock::Frequency / 1000;
    // The silence that ends a reply, never under 3.5 characters, as the supervision has it.
    const qint64 gap =
        std::max<qint64>(qint64(m_link->silenceGap()) * tick, m_link->line().charTicks() * 7 / 2);
    // A line that never falls silent (a stream) holds the run no longer than a reply would.
    const qint64 limit = m_link->clock().now() + qint64(m_replyTimeout) * tick;
    while (!m_lost && m_link->isOpen()) {
        const qint64 now = m_link->clock().now();
        const qint64 due = std::min(m_quietSince + gap, limit);
        if (now >= due)
            break;
        waitUntil([this] { return m_lost; }, (due - now + tick - 1) / tick);
    }
}

void Runner::reportSettled(bool quiet)
{
    if (!m_unreported)
        return;
    if (quiet) {
        waitForQuiet();
        m_link->replies()->foldStrayBytes();
    }
    const Settled s = *std::exchange(m_unreported, std::nullopt);
    // The record as the supervision keeps it, with the bytes that followed its reply.
    const QList<monitor::ExchangeRecord>& records = m_link->replies()->records();
    const quint64 newer = m_settlements - s.settlement;
    const bool kept = newer < quint64(records.size());
    report(s.line, s.request, s.slave,
           kept ? records.at(records.size() - 1 - qsizetype(newer)) : s.record, true);
}

void Runner::report(int line, const Request& r, int slave, const monitor::ExchangeRecord& record,
                    bool sent)
{
    // The loss ends the run whatever else the step would have ended it for: a request cut
    // off while it waited (settled as lost by the supervision) as well as one never sent.
    if (record.outcome == PortLostOutcome)
        end(PortLost, tr("The port was lost during the run: %1").arg(m_lostReason));
    StepResult result;
    result.step = m_output.steps() + 1;
    result.line = line;
    result.request = requestText(r);
    result.record = record;
    result.status = statusText(record);
    result.expected = expectationText(r.expect, slave);
    // Whatever a step expects, even "any", a request that did not go out has not met it.
    result.met = sent && met(r.expect, record);
    m_stats.setCharTimeMs(double(m_link->line().charTicks()) / 1e6);
    m_stats.add(record);
    if (!m_write(m_output.step(result)))
        end(BadInput, tr("The report could not be written."));
    Q_EMIT stepReported();
    if (!result.met && m_stopOnFailure)
        end(NotMet);
}

void Runner::reportUnsent(int line, const Request& r, int slave, const QString& outcome,
                          const QString& why, bool built)
{
    reportSettled(true);
    monitor::ExchangeRecord record;
    record.time = QDateTime::currentDateTime();
    record.port = m_link->portName();
    record.slave = slave;
    record.function = functionOf(r);
    if (built) {
        const modbus::Frame& f = m_link->frame();
        record.query = QByteArray(reinterpret_cast<const char*>(f.FrameBuffer.data()),
                                  std::clamp(f.FrameLength, 0, int(f.FrameBuffer.size())));
    }
    record.outcome = outcome;
    record.verdict = oneLine(why);
    report(line, r, slave, record, false);
}

bool Runner::waitUntil(const std::function<bool()>& done, qint64 ms)
{
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    // A wait without end (a send, which ends by its own bounds) needs no wake-up of its own.
    const bool bounded = ms < std::numeric_limits<int>::max();
    while (!done()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        // An event due at the deadline at the latest, so that the wait below wakes for it.
        // One left from an earlier wait that comes sooner does as well: the loop looks again
        // when it comes. Restarting the timer at every wait would cost two timer
        // registrations an exchange.
        if (bounded && (!m_wake->isActive() || m_wake->remainingTime() > left))
            m_wake->start(int(std::min<qint64>(left, std::numeric_limits<int>::max())));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return done();
}

namespace {

// The steps of the file or of the command line; none, and the reason on standard error, when
// the file cannot be read or does not parse.
std::optional<QList<Step>> readSteps(const RunOptions& options)
{
    Checklist checklist;
    if (!options.checklistFile.isEmpty()) {
        const settings::FileContent file =
            settings::readSmallFile(options.checklistFile, MaxChecklistSize);
        QString why;
        if (!file.exists)
            why = tr("no such file");
        else if (file.refusal == settings::FileRefusal::NotRegularFile)
            why = tr("not a regular file");
        else if (file.refusal == settings::FileRefusal::TooLarge)
            why = tr("larger than %1 MB, far more than a checklist holds")
                      .arg(MaxChecklistSize / (1024 * 1024));
        else if (!file.error.isEmpty())
            why = file.error;
        if (!why.isEmpty()) {
            printError(tr("%1: cannot read the checklist: %2").arg(options.checklistFile, why));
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
