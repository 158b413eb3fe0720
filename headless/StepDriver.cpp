#include "headless/StepDriver.h"

#include "modbus/FrameRules.h"

#include "headless/RunSupport.h"

#include "buslink/Request.h"
#include "modbus/Requests.h"
#include "monitor/ReplyMonitor.h"
#include "monitor/ReplySupervisor.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace headless {

namespace {

// A supervised request always settles by its time-out; this much longer and the steps stop
// waiting rather than hang on a fault of their own.
constexpr qint64 SettleGuardMs = 10'000;

const QString NotSent = QStringLiteral("Not sent");
const QString PortLostOutcome = monitor::verdictName(monitor::Verdict::PortLost);

// The function code a request sends, for the record of a request that did not go out.
int functionOf(const Request& r)
{
    switch (r.kind) {
    case Request::Kind::Print:
        return modbus::FnWriteMultipleRegisters;
    case Request::Kind::CrLf:
        return modbus::FnWriteSingleRegister;
    case Request::Kind::Status03:
        return modbus::FnReadHoldingRegisters;
    case Request::Kind::Status07:
        return modbus::FnReadExceptionStatus;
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

} // namespace

StepDriver::StepDriver(buslink::Link& link, OpenLine openLine, QObject* parent)
    : QObject(parent), m_link(link), m_openLine(std::move(openLine)),
      m_env(message::Environment::system()), m_wake(new QTimer(this))
{
    m_wake->setSingleShot(true);
    m_wake->setTimerType(Qt::PreciseTimer);
    connect(m_wake, &QTimer::timeout, this, &StepDriver::checkWait);

    connect(&m_link, &buslink::Link::exchangeSettled, this,
            [this](const monitor::ExchangeRecord& r) {
                if (!m_running)
                    return;
                m_settled = r;
                ++m_settlements;
                m_quietSince = m_link.clock().now();
                armCheck();
            });
    connect(&m_link, &buslink::Link::bytes, this,
            [this](const QByteArray&, monitor::Direction direction, qint64 at) {
                if (direction != monitor::Direction::Sent)
                    m_quietSince = std::max(m_quietSince, at);
                armCheck();
            });
    connect(&m_link, &buslink::Link::sendEnded, this, [this](const buslink::SendReport& r) {
        if (m_awaitingSend)
            m_sent = r;
        armCheck();
    });
    connect(&m_link, &buslink::Link::portLost, this, [this](const QString& reason) {
        if (!m_running)
            return;
        m_lost = true;
        m_lostReason = reason;
        armCheck();
    });
    // Another hand opened the link on some line: the steps would go on where they were not
    // meant to.
    const auto changed = [this] {
        if (!m_running || m_configuring)
            return;
        end(PortLost, tr("The port was changed during the run."));
        armCheck();
    };
    connect(&m_link, &buslink::Link::opened, this, changed);
    connect(&m_link, &buslink::Link::openFailed, this, changed);
}

void StepDriver::start(const QList<Step>& steps, const Setup& setup)
{
    if (m_running)
        return;
    ++m_run;
    m_steps = steps;
    m_index = 0;
    m_rep = 0;
    m_running = true;
    m_paused = false;
    m_resume = nullptr;
    m_stopRequested = false;
    m_line = setup.line;
    m_line.chars = serial::normalised(m_line.chars);
    m_replyTimeout = setup.replyTimeout;
    m_invertBytes = setup.invertBytes;
    m_slaves = {DefaultSlaveA, DefaultSlaveB};
    m_userFields = {};
    m_counter = 0;
    m_total = requestCount(steps);
    m_started = 0;
    m_reported = 0;
    m_met = 0;
    m_settled.reset();
    m_unreported.reset();
    m_reportedLine.reset();
    m_lost = false;
    m_lostReason.clear();
    m_endCode.reset();
    m_failure.clear();
    schedule(&StepDriver::nextStep);
}

int StepDriver::exitCode() const
{
    return m_endCode.value_or(m_met == m_reported ? AllMet : NotMet);
}

void StepDriver::end(int code, const QString& failure)
{
    if (ended())
        return;
    m_endCode = code;
    m_failure = failure;
}

void StepDriver::requestStop()
{
    if (!m_running)
        return;
    m_stopRequested = true;
    if (m_paused) {
        m_paused = false;
        m_resume = nullptr;
        stopped();
        schedule(&StepDriver::finish);
        return;
    }
    armCheck();
}

void StepDriver::stopped()
{
    if (m_stopHandler)
        m_stopHandler();
    else
        end(Interrupted);
}

void StepDriver::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    if (auto next = std::exchange(m_resume, nullptr))
        next();
}

// Every step begins from the event loop: a thousand steps that go nowhere (refused at once)
// keep the loop turning between them, and no chain of calls grows with the steps.
void StepDriver::schedule(void (StepDriver::*next)())
{
    QMetaObject::invokeMethod(
        this,
        [this, next, run = m_run] {
            if (run == m_run && m_running)
                (this->*next)();
        },
        Qt::QueuedConnection);
}

void StepDriver::nextStep()
{
    if (ended() || m_index >= m_steps.size()) {
        finish();
        return;
    }
    const Action& a = m_steps.at(m_index).action;
    if (std::holds_alternative<Request>(a)) {
        m_rep = 0;
        repetition();
        return;
    }
    if (const auto* s = std::get_if<SetSlave>(&a)) {
        m_slaves[s->printer == Printer::A ? 0 : 1] = s->address;
    } else if (const auto* u = std::get_if<SetUser>(&a)) {
        m_userFields[u->field == 1 ? 0 : 1] = u->text;
    } else if (const auto* c = std::get_if<SetCounter>(&a)) {
        m_counter = c->value;
    } else if (const auto* p = std::get_if<SetPort>(&a)) {
        m_line.com = comNumberOf(m_link.portMap(), p->port);
    } else if (const auto* b = std::get_if<SetBaud>(&a)) {
        m_line.baud = b->rate;
    } else if (const auto* p = std::get_if<SetParity>(&a)) {
        m_line.chars =
            serial::normalised({p->parity, m_line.chars.dataBits, m_line.chars.stopBits});
    } else if (const auto* t = std::get_if<SetTimeout>(&a)) {
        m_replyTimeout = t->ms;
    } else if (const auto* w = std::get_if<Wait>(&a)) {
        // A pause has nothing on the line: a stop or the port's loss ends it at once.
        waitThen([this] { return m_stopRequested || m_lost || ended(); }, w->ms,
                 [this] { afterStep(); });
        return;
    }
    afterStep();
}

void StepDriver::afterStep()
{
    if (m_lost)
        end(PortLost, tr("The port was lost during the run: %1").arg(m_lostReason));
    const auto next = [this] {
        ++m_index;
        schedule(&StepDriver::nextStep);
    };
    if (m_stopRequested) {
        // The exchange still open is reported first: the owner's reason counts it.
        reportSettled(true, [this, next] {
            stopped();
            next();
        });
        return;
    }
    next();
}

void StepDriver::repetition()
{
    const auto& r = std::get<Request>(m_steps.at(m_index).action);
    if (m_rep >= r.repeat || ended()) {
        afterStep();
        return;
    }
    exchange();
}

void StepDriver::afterRepetition()
{
    if (!m_stopRequested && !(m_pauseEach && !ended())) {
        goOn();
        return;
    }
    // The exchange is reported first: a stop's reason counts it, and a pause shows it with
    // what followed its reply.
    reportSettled(true, [this] {
        if (m_stopRequested)
            stopped();
        if (ended() || !m_pauseEach) {
            goOn();
            return;
        }
        m_paused = true;
        m_resume = [this] { goOn(); };
        Q_EMIT pausedAfterStep();
    });
}

void StepDriver::goOn()
{
    ++m_rep;
    schedule(&StepDriver::repetition);
}

void StepDriver::finish()
{
    reportSettled(true, [this] {
        m_running = false;
        m_paused = false;
        m_wake->stop();
        m_waitDone = nullptr;
        m_waitNext = nullptr;
        Q_EMIT finished(exitCode());
    });
}

void StepDriver::ensureOpen(std::function<void(bool)> next)
{
    if (m_link.isOpen() && m_link.line() == m_line) {
        // Opened by its owner before the steps began (a window's link), or by a step before.
        nameLine();
        next(true);
        return;
    }
    // The line changes: what was still to come for the last exchange has come first.
    reportSettled(true, [this, next = std::move(next)] {
        QString failure;
        m_configuring = true;
        const bool opened = m_openLine(m_line, failure);
        m_configuring = false;
        if (!opened) {
            end(PortNotOpened, failure);
            next(false);
            return;
        }
        nameLine();
        next(true);
    });
}

void StepDriver::nameLine()
{
    if (m_reportedLine == m_link.line())
        return;
    m_reportedLine = m_link.line();
    const serial::LineChars& c = m_reportedLine->chars;
    const char framing[] = {c.dataBits, c.parity, c.stopBits};
    Q_EMIT lineOpened(
        portLineText(m_link.portName(), m_reportedLine->baud, QString::fromLatin1(framing, 3)),
        m_reportedLine->charTicks() / 1000);
}

std::optional<buslink::Request> StepDriver::linkRequest(const Request& r, int slave,
                                                        QString& problem)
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

void StepDriver::exchange()
{
    const Step& step = m_steps.at(m_index);
    const auto& r = std::get<Request>(step.action);
    m_current = {step.line, r, 0, std::nullopt};
    Q_EMIT stepStarting(++m_started);
    ensureOpen([this](bool open) {
        if (open)
            afterOpen();
        else
            afterRepetition();
    });
}

void StepDriver::afterOpen()
{
    Current& c = m_current;
    const Request& r = c.request;
    c.slave = r.kind == Request::Kind::Raw ? quint8(r.frame.at(0))
                                           : m_slaves[r.printer == Printer::A ? 0 : 1];
    QString problem;
    c.built = linkRequest(r, c.slave, problem);
    if (!c.built) {
        reportUnsent(NotSent, problem, false, [this] { afterRepetition(); });
        return;
    }
    m_link.setReplyTimeout(m_replyTimeout);
    m_settled.reset();
    m_awaitingSend = true;
    m_sent = m_link.send(*c.built);
    if (m_sent.status == buslink::SendStatus::Sending) {
        // The send ends by its own bounds; its end says how it went.
        waitThen([this] { return !m_link.sending(); }, std::numeric_limits<int>::max(),
                 [this] { afterSend(); });
        return;
    }
    afterSend();
}

void StepDriver::afterSend()
{
    m_awaitingSend = false;
    const auto next = [this] { afterRepetition(); };
    switch (m_sent.status) {
    case buslink::SendStatus::Sent:
        break;
    case buslink::SendStatus::PortLost:
        m_lost = true;
        if (m_lostReason.isEmpty())
            m_lostReason = m_link.port()->errorString();
        reportUnsent(PortLostOutcome, m_lostReason, true, next);
        return;
    case buslink::SendStatus::Refused:
        // Nothing was built: the message says why.
        reportUnsent(NotSent,
                     m_sent.message.isEmpty() ? tr("The request was refused.") : m_sent.message,
                     false, next);
        return;
    default:
        reportUnsent(NotSent, m_sent.message.isEmpty() ? m_sent.detail.error : m_sent.message, true,
                     next);
        return;
    }
    // The reply may have settled during the send already, while RTS was turned around.
    waitThen([this] { return m_settled.has_value() || m_lost; }, m_replyTimeout + SettleGuardMs,
             [this] { afterSettled(); });
}

void StepDriver::afterSettled()
{
    const auto next = [this] { afterRepetition(); };
    if (!m_settled) {
        if (m_lost)
            reportUnsent(PortLostOutcome, m_lostReason, true, next);
        else
            reportUnsent(NotSent, tr("no verdict within %1 ms").arg(m_replyTimeout + SettleGuardMs),
                         true, next);
        return;
    }
    // The step before is complete: whatever of it came during this exchange has been taken
    // apart from this exchange's reply by now.
    reportSettled(false, [] {});
    const Current& c = m_current;
    m_unreported = Settled{c.line, c.request, c.slave, m_settlements, *m_settled};
    const auto tail = [this, next] {
        // Whether to go on is known only once the bytes that may follow the reply have come.
        if (m_stopOnFailure)
            reportSettled(true, next);
        else
            next();
    };
    if (m_settled->outcome == monitor::verdictName(monitor::Verdict::Broadcast)) {
        // Nobody answers a broadcast; whether nobody did is known once a reply would have
        // come: the reply time-out. Bytes heard meanwhile join the record.
        waitThen([this] { return m_lost; }, m_replyTimeout, tail);
        return;
    }
    tail();
}

void StepDriver::reportUnreported()
{
    const Settled s = *std::exchange(m_unreported, std::nullopt);
    // The record as the supervision keeps it, with the bytes that followed its reply.
    const QList<monitor::ExchangeRecord>& records = m_link.replies()->records();
    const quint64 newer = m_settlements - s.settlement;
    const bool kept = newer < quint64(records.size());
    report(kept ? records.at(records.size() - 1 - qsizetype(newer)) : s.record, true, s.line,
           s.request, s.slave);
}

void StepDriver::reportSettled(bool quiet, std::function<void()> next)
{
    if (!m_unreported) {
        next();
        return;
    }
    if (!quiet) {
        reportUnreported();
        next();
        return;
    }
    constexpr qint64 tick = serial::Clock::Frequency / 1000;
    // The silence that ends a reply, never under 3.5 characters, as the supervision has it.
    m_quietGap =
        std::max<qint64>(qint64(m_link.silenceGap()) * tick, m_link.line().charTicks() * 7 / 2);
    // A line that never falls silent (a stream) holds the steps no longer than a reply would.
    m_quietLimit = m_link.clock().now() + qint64(m_replyTimeout) * tick;
    m_quietNext = [this, next = std::move(next)] {
        if (m_unreported) {
            m_link.replies()->foldStrayBytes();
            reportUnreported();
        }
        next();
    };
    quietStep();
}

void StepDriver::quietStep()
{
    constexpr qint64 tick = serial::Clock::Frequency / 1000;
    const qint64 now = m_link.clock().now();
    const qint64 due = std::min(m_quietSince + m_quietGap, m_quietLimit);
    if (m_lost || !m_link.isOpen() || now >= due) {
        std::exchange(m_quietNext, nullptr)();
        return;
    }
    waitThen([this] { return m_lost; }, (due - now + tick - 1) / tick, [this] { quietStep(); });
}

void StepDriver::report(const monitor::ExchangeRecord& record, bool sent, int line,
                        const Request& r, int slave)
{
    // The loss ends the steps whatever else the step would have ended them for: a request cut
    // off while it waited (settled as lost by the supervision) as well as one never sent.
    if (record.outcome == PortLostOutcome)
        end(PortLost, tr("The port was lost during the run: %1").arg(m_lostReason));
    StepResult result;
    result.step = ++m_reported;
    result.line = line;
    result.request = requestText(r);
    result.record = record;
    result.status = statusText(record);
    result.expected = expectationText(r.expect, slave);
    // Whatever a step expects, even "any", a request that did not go out has not met it.
    result.met = sent && met(r.expect, record);
    if (result.met)
        ++m_met;
    Q_EMIT stepReported(result);
    if (!result.met && m_stopOnFailure)
        end(NotMet);
}

void StepDriver::reportUnsent(const QString& outcome, const QString& why, bool built,
                              std::function<void()> next)
{
    // A copy: what reportSettled reports may start another exchange's bookkeeping.
    const Current c = m_current;
    reportSettled(true, [this, c, outcome, why, built, next = std::move(next)] {
        monitor::ExchangeRecord record;
        record.time = QDateTime::currentDateTime();
        record.port = m_link.portName();
        record.slave = c.slave;
        record.function = functionOf(c.request);
        if (built) {
            const modbus::Frame& f = m_link.frame();
            record.query = QByteArray(reinterpret_cast<const char*>(f.FrameBuffer.data()),
                                      std::clamp(f.FrameLength, 0, int(f.FrameBuffer.size())));
        }
        record.outcome = outcome;
        record.verdict = oneLine(why);
        report(record, false, c.line, c.request, c.slave);
        next();
    });
}

void StepDriver::waitThen(std::function<bool()> done, qint64 ms, std::function<void()> next)
{
    if (done()) {
        next();
        return;
    }
    m_waitDone = std::move(done);
    m_waitNext = std::move(next);
    m_waitDeadline = QDeadlineTimer(ms, Qt::PreciseTimer);
    m_wake->start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}

void StepDriver::armCheck()
{
    if (!m_waitDone || m_checkQueued)
        return;
    // After the events on hand: the link finishes what it is doing before the steps go on.
    m_checkQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_checkQueued = false;
            checkWait();
        },
        Qt::QueuedConnection);
}

void StepDriver::checkWait()
{
    if (!m_waitDone)
        return;
    const qint64 left = m_waitDeadline.remainingTime();
    if (!m_waitDone() && left > 0) {
        if (!m_wake->isActive())
            m_wake->start(int(std::min<qint64>(left, std::numeric_limits<int>::max())));
        return;
    }
    m_wake->stop();
    m_waitDone = nullptr;
    std::exchange(m_waitNext, nullptr)();
}

} // namespace headless
