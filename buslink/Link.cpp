#include "buslink/Link.h"

#include "monitor/ExchangeStatistics.h"
#include "monitor/ReplyMonitor.h"
#include "serial/OpenFailure.h"
#include "serial/RoutingComPort.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace buslink {

namespace {

constexpr qint64 kTicksPerMs = serial::Clock::Frequency / 1000;

serial::Parity parityOf(char letter)
{
    return letter == 'E'   ? serial::Parity::pEven
           : letter == 'O' ? serial::Parity::pOdd
                           : serial::Parity::pNone;
}

} // namespace

Link::Link(LinkServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)),
      m_portMap(m_services.portInfoProbe ? serial::PortMap(m_services.portInfoProbe)
                : m_services.portProbe   ? serial::PortMap(m_services.portProbe)
                                         : serial::PortMap())
{
    m_clock = m_services.clock ? m_services.clock : &m_steadyClock;
    m_port = m_services.makePort ? m_services.makePort(m_portMap, this)
                                 : serial::makeComPort(m_portMap, this);
    m_port->setParent(this);
    // Until configured the port stays closed, RTS off.
    m_port->setRTS(false);

    m_replies = new monitor::ReplyMonitor([this] { return m_clock->now(); }, this);
    connect(m_replies, &monitor::ReplyMonitor::exchangeFinished, this, &Link::exchangeSettled);
    // The request is about to settle: what the echo filter still holds is decided first, so
    // that a reply it held counts and an echo that never came is said.
    m_replies->setBeforeDeadline([this](qint64 now) {
        handOn(m_echo.replyWaitOver(), now);
        armEchoTimer();
    });
    connect(m_port, &serial::ComPort::TriggerAvail, this, &Link::readAvailable);
    connect(m_port, &serial::ComPort::ModemStatusChanged, this, &Link::modemLinesChanged);
    connect(m_port, &serial::ComPort::PortLost, this, &Link::onPortLost);
    connect(m_port, &serial::ComPort::LineErrors, this, [this](qint64 breaks, qint64 framing) {
        if (m_framer)
            m_framer->lineErrors(breaks, framing);
        else
            m_replies->lineErrors(breaks, framing);
    });

    m_framerTimer = new QTimer(this);
    m_framerTimer->setSingleShot(true);
    m_framerTimer->setTimerType(Qt::PreciseTimer);
    connect(m_framerTimer, &QTimer::timeout, this, [this] {
        if (m_framer)
            m_framer->poll(m_clock->now());
        armFramer();
    });

    m_sender = new serial::FrameSender(*m_port, *m_clock, this);
    connect(m_sender, &serial::FrameSender::finished, this,
            [this](const serial::SendResult& result) { endSend(result); });

    m_echoTimer = new QTimer(this);
    m_echoTimer->setSingleShot(true);
    m_echoTimer->setTimerType(Qt::PreciseTimer);
    connect(m_echoTimer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock->now();
        handOn(m_echo.poll(now), now);
        armEchoTimer();
    });
}

Link::~Link()
{
    m_shutDown = true;
    // A send in progress stops with RTS at rest, telling nobody.
    disconnect(m_sender, nullptr, this, nullptr);
    m_sender->abort();
    close();
}

QString Link::listenOnlyRefusal()
{
    return tr("Listen only: sending is off (Serie > Listen only)");
}

void Link::setReplyTimeout(int ms)
{
    m_replyTimeout = ms;
    if (m_framer) {
        m_framer->setReplyTimeout(qint64(ms) * kTicksPerMs);
        armFramer();
    }
}

void Link::setSilenceGap(int ms)
{
    m_silenceGap = ms;
    if (m_framer) {
        m_framer->setSilenceGap(qint64(ms) * kTicksPerMs);
        armFramer();
    }
}

QDateTime Link::localTime(qint64 instant)
{
    return m_localTimes.at(instant, m_clock->now());
}

qint64 Link::epochMicros(qint64 instant)
{
    return monitor::LocalTimes::epochMicros(instant, m_clock->now());
}

void Link::setListenOnly(bool on)
{
    if (on == m_listenOnly)
        return;
    // The frame on its way ends first (RTS back at rest), then the switch.
    m_sender->abort();
    m_listenOnly = on;
    if (on) {
        startFramer();
        // Nothing will be written: the automatic mode has nothing to switch either.
        m_port->setRS485Mode(false);
        m_port->setRTS(m_line.rtsIdleLevel());
    } else {
        stopFramer();
        if (m_line.rts == serial::RtsMode::Auto)
            m_port->setRS485Mode(true);
        else
            m_port->setRTS(m_line.rtsIdleLevel());
    }
    Q_EMIT listenOnlyChanged(on);
}

// A framer for the line as it is now; the status line says where the tool listens.
void Link::startFramer()
{
    stopFramer();
    m_replies->showListening(m_line.com);
    m_framer = std::make_unique<monitor::BusFramer>();
    m_framer->setCharTime(m_line.charTicks());
    m_framer->setSilenceGap(qint64(m_silenceGap) * kTicksPerMs);
    m_framer->setReplyTimeout(qint64(m_replyTimeout) * kTicksPerMs);
    m_framer->setPort(portName());
    m_framer->setLocalTime([this](qint64 instant) { return localTime(instant); });
    m_framer->setHandlers([this](const monitor::BusFrame& f) { Q_EMIT frameHeard(f); },
                          [this](const monitor::BusExchange& e) {
                              m_replies->heard(e);
                              Q_EMIT exchangeHeard(e);
                          });
}

// What the framer still holds comes out first. A handler of its events may be what switched
// listening off, with the framer still handing them out: it is deleted once the loop turns.
void Link::stopFramer()
{
    m_framerTimer->stop();
    if (!m_framer)
        return;
    if (!m_shutDown)
        m_framer->flush(m_clock->now());
    m_retired.push_back(std::move(m_framer));
    QMetaObject::invokeMethod(
        this, [this] { m_retired.clear(); }, Qt::QueuedConnection);
}

void Link::flushHeard()
{
    if (!m_framer)
        return;
    m_framer->flush(m_clock->now());
    armFramer();
}

// One timer for the framer's next deadline: the silence that ends a frame, or a request's
// time-out. Rounded up to whole ms, so that the poll finds the deadline reached.
void Link::armFramer()
{
    const auto deadline = m_framer ? m_framer->nextDeadline() : std::nullopt;
    if (!deadline) {
        m_framerTimer->stop();
        return;
    }
    const qint64 left = *deadline - m_clock->now();
    const qint64 ms = left <= 0 ? 0 : (left + kTicksPerMs - 1) / kTicksPerMs;
    m_framerTimer->start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}

QString Link::portName() const
{
    QString name = QStringLiteral("COM%1").arg(m_line.com);
    const QString device = m_portMap.devicePath(m_line.com);
    if (!device.isEmpty())
        name += QStringLiteral(" (%1)").arg(device);
    return name;
}

void Link::close()
{
    // A frame on its way ends first, with RTS back at rest.
    m_sender->abort();
    // The frame being heard ends with the port.
    if (m_framer && !m_shutDown)
        flushHeard();
    if (m_open) {
        m_port->close();
        m_open = false;
    }
}

bool Link::configure(const serial::LineSettings& wanted)
{
    close();
    m_line = wanted;
    m_line.chars = serial::normalised(wanted.chars);

    m_port->setComNumber(m_line.com);
    m_port->setBaud(m_line.baud);
    m_port->setParity(parityOf(m_line.chars.parity));
    m_port->setDataBits(m_line.chars.dataBits == '7' ? 7 : 8);
    m_port->setStopBits(m_line.chars.stopBits == '1' ? 1 : 2);
    m_port->setDTR(true);
    m_port->setHWFlow(false);
    // Listening, nothing is written: RTS rests at its receive level in every mode.
    if (m_line.rts == serial::RtsMode::Auto && !m_listenOnly) {
        m_port->setRS485Mode(true);
    } else {
        m_port->setRS485Mode(false);
        m_port->setRTS(m_line.rtsIdleLevel());
    }
    m_port->setSWFlow(false);
    m_port->setOutSize(4096);
    m_port->setInSize(4096);
    // The new line's character time and port name.
    if (m_listenOnly)
        startFramer();

    if (m_line.com == 0)
        return true;
    // A network port connects while the event loop runs: nothing is sent meanwhile.
    m_configuring = true;
    const bool openedNow = m_port->open();
    m_configuring = false;
    if (!openedNow) {
        const QString error = m_port->errorString();
        const QString path = m_portMap.devicePath(m_line.com);
        const serial::OpenDiagnosis diagnosis = serial::diagnoseOpenFailure(path, error);
        // One box says it all: which port, which device, why, and what to do.
        m_openFailure =
            serial::openFailureText(m_line.com, path, error, diagnosis, m_services.audience);
        // The same port failing for the same reason is one failure, whoever holds it.
        m_openCause =
            QStringLiteral("%1|%2|%3").arg(m_line.com).arg(int(diagnosis.problem)).arg(error);
        Q_EMIT openFailed(m_openFailure);
        return false;
    }
    m_open = true;
    m_openFailure.clear();
    m_openCause.clear();
    Q_EMIT opened();
    return true;
}

SendReport Link::send(const Request& request)
{
    if (m_listenOnly)
        return sendFrame(m_frame); // refused, before anything is built
    const modbus::BuildResult built = buildRequest(request, m_frame);
    if (built.error != modbus::BuildError::None) {
        const BuildMessage m = buildErrorMessage(built, request.slave);
        SendReport report;
        report.status = SendStatus::Refused;
        report.message = m.text;
        report.critical = m.critical;
        return report;
    }
    return sendFrame(m_frame);
}

void Link::shutDown()
{
    m_shutDown = true;
    m_sender->abort();
}

SendReport Link::sendFrame(const modbus::Frame& frame)
{
    SendReport report;
    if (m_listenOnly) {
        report.message = listenOnlyRefusal();
        return report;
    }
    // The port went away and its loss is about to be reported (the report is queued behind
    // the close): that report is the one the operator gets, not "not open" nor "no port".
    if (lossUnreported()) {
        report.status = SendStatus::PortLost;
        return report;
    }
    if (!m_sending && !m_port->isOpen())
        m_replies->showNoPort();
    if (m_line.com == 0 || m_sending || m_configuring)
        return report;
    if (frame.FrameLength < 1 || frame.FrameLength > int(frame.FrameBuffer.size())) {
        report.message = tr("A frame of %1 bytes cannot be sent (1 to %2 bytes).")
                             .arg(frame.FrameLength)
                             .arg(frame.FrameBuffer.size());
        return report;
    }

    m_sending = true;
    Q_EMIT sendStarting();

    serial::TurnaroundSettings ts;
    ts.rtsMode = quint8(m_line.rts);
    ts.rtsIdleLevel = m_line.rtsIdleLevel();
    ts.rtsSendLevel = m_line.rtsSendLevel();
    ts.charTicks = m_line.charTicks();
    const QByteArray bytes(reinterpret_cast<const char*>(frame.FrameBuffer.data()),
                           frame.FrameLength);
    m_sendLength = frame.FrameLength;
    m_sendFirstByte = quint8(bytes.at(0));
    const bool started = m_sender->start(bytes, ts, [this](const QByteArray& query) {
        const qint64 now = m_clock->now();
        // Bytes still held belong to the previous request. The frame's end on the line is
        // estimated from its length until the send tells it.
        handOn(m_echo.sent(query, now + query.size() * m_line.charTicks()), now);
        Q_EMIT this->bytes(query, monitor::Direction::Sent, now);
        // The chosen silence, but never under the 3.5 characters that part RTU frames.
        m_replies->query(query, portName(), qint64(m_replyTimeout) * kTicksPerMs,
                         std::max(qint64(m_silenceGap) * kTicksPerMs, m_line.charTicks() * 7 / 2));
    });
    if (!started)
        return endSend(m_sender->result());
    report.status = SendStatus::Sending;
    report.frameLength = m_sendLength;
    return report;
}

SendReport Link::endSend(const serial::SendResult& result)
{
    m_sending = false;
    const bool sent = result.outcome == serial::SendOutcome::Sent;
    if (sent) {
        m_echo.setLineEnd(result.lastByteOut);
    } else {
        // No frame went out, so nothing can echo it: what the filter holds is handed on.
        const qint64 now = m_clock->now();
        handOn(m_echo.sent({}, now), now);
    }
    armEchoTimer();
    // Lost during the send, the loss not reported yet (whatever found it first: the write,
    // a modem-line call, the read notifier): its report is the only one.
    const bool lostUnderway = !sent && lossUnreported();
    if (m_replies->sent(sent, result.lastByteOut) && !sent && !lostUnderway) {
        if (!m_port->isOpen())
            m_replies->showNoPort();
        else if (!m_shutDown)
            m_replies->showNotSent(m_sendFirstByte, result.error);
    }
    SendReport report = finishSend(result, m_sendLength);
    if (lostUnderway) {
        report.status = SendStatus::PortLost;
        report.message.clear();
        report.critical = false;
    }
    Q_EMIT sendEnded(report);
    return report;
}

std::optional<monitor::ExchangeRecord> Link::notSentRecord(const SendReport& report) const
{
    if (report.status != SendStatus::TimedOut && report.status != SendStatus::WriteFailed &&
        report.status != SendStatus::Aborted)
        return std::nullopt;
    monitor::ExchangeRecord r;
    r.time = QDateTime::currentDateTime();
    r.port = portName();
    r.slave = m_frame.FrameLength > 0 ? int(m_frame.FrameBuffer[0]) : -1;
    r.function = m_frame.FrameLength > 1 ? int(m_frame.FrameBuffer[1]) : -1;
    r.outcome = monitor::notSentOutcome();
    r.verdict = report.detail.error.isEmpty() ? report.message : report.detail.error;
    return r;
}

QString discardedNote(qint64 discarded, qint64 frameLength)
{
    return Link::tr("[the last %1 of these %2 bytes were discarded, never sent]")
        .arg(discarded)
        .arg(frameLength);
}

SendReport Link::finishSend(const serial::SendResult& result, qint64 frameLength)
{
    SendReport report;
    report.detail = result;
    report.frameLength = frameLength;
    switch (result.outcome) {
    case serial::SendOutcome::Sent:
        report.status = SendStatus::Sent;
        break;
    case serial::SendOutcome::InvalidFrame:
    case serial::SendOutcome::OutputBusy:
        report.status = SendStatus::Refused;
        break;
    case serial::SendOutcome::WriteFailed:
        report.status = SendStatus::WriteFailed;
        report.message = result.error;
        report.critical = true;
        break;
    case serial::SendOutcome::FirstWaitTimedOut:
        report.status = SendStatus::TimedOut;
        report.message =
            tr("The frame did not start to leave COM%1 within %2 s; it has been discarded and "
               "RTS is back at its receive level.\nCheck the adapter and the flow control.")
                .arg(m_line.com)
                .arg(double(serial::firstWaitLimitFor(m_line.charTicks())) / 1e9, 0, 'f', 1);
        break;
    case serial::SendOutcome::DrainTimedOut:
        report.status = SendStatus::TimedOut;
        report.message =
            tr("COM%1 (%2) did not take the frame: %3 of its %4 bytes were still waiting %5 s "
               "after the first had gone.\nThey have been discarded and RTS is back at its "
               "receive level. Check the adapter, the cable and the flow control.")
                // In one call: a device's URL may hold a per cent sign (an IPv6 scope id).
                .arg(QString::number(m_line.com), m_portMap.devicePath(m_line.com),
                     QString::number(result.discarded), QString::number(frameLength),
                     QString::number(
                         double(serial::drainWaitLimitFor(frameLength, m_line.charTicks())) / 1e9,
                         'f', 1));
        break;
    case serial::SendOutcome::PortLost:
        report.status = SendStatus::PortLost;
        break;
    case serial::SendOutcome::Aborted:
        report.status = SendStatus::Aborted;
        break;
    }
    return report;
}

void Link::readAvailable(int count)
{
    // Everything waiting is read in batches of at most 65535 bytes, each handed on as it
    // is read.
    qint64 waiting = std::max<qint64>(count, m_port->InBuffUsed());
    while (waiting > 0) {
        m_rx.resize(qsizetype(std::min<qint64>(waiting, 0xFFFF)));
        const qint64 got = m_port->GetBlock(m_rx.data(), m_rx.size());
        if (got < 0) {
            Q_EMIT readFailed(m_port->errorString());
            break;
        }
        if (got == 0)
            break;
        m_rx.resize(qsizetype(got));
        const qint64 at = m_clock->now();
        if (m_framer) {
            Q_EMIT bytes(m_rx, monitor::Direction::Received, at);
            m_framer->received(m_rx, at);
            armFramer();
        } else {
            handOn(m_echo.received(m_rx, at), at);
        }
        waiting = m_port->InBuffUsed();
    }
    armEchoTimer();
}

void Link::handOn(const monitor::EchoOutput& out, qint64 at)
{
    // The finding first, so that the request it belongs to has it when the reply settles it.
    if (out.finding)
        m_replies->echoFound(*out.finding);
    if (!out.echo.isEmpty())
        Q_EMIT bytes(out.echo, monitor::Direction::Echo, at);
    for (const monitor::EchoOutput::Piece& piece : out.reply) {
        Q_EMIT bytes(piece.bytes, monitor::Direction::Received, piece.at);
        m_replies->received(piece.bytes, piece.at);
    }
}

void Link::armEchoTimer()
{
    const auto deadline = m_echo.nextDeadline();
    if (!deadline) {
        m_echoTimer->stop();
        return;
    }
    // Rounded up, so that the poll finds the deadline reached.
    const qint64 left = *deadline - m_clock->now();
    m_echoTimer->start(int(std::clamp<qint64>((left + kTicksPerMs - 1) / kTicksPerMs, 0, 60'000)));
}

void Link::onPortLost(const QString& reason)
{
    // A send in progress ends first, as lost, while the loss is still unreported.
    m_sender->check();
    m_open = false;
    // What was heard before the loss comes out before the loss is told.
    flushHeard();
    // So does the verdict of a request waiting for its reply: lost, now, rather than "no
    // reply" at its time-out. What the echo filter held for it is handed on first.
    const qint64 now = m_clock->now();
    handOn(m_echo.sent({}, now), now);
    armEchoTimer();
    m_replies->portLost();
    Q_EMIT portLost(reason);
}

} // namespace buslink
