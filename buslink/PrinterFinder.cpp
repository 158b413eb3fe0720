#include "buslink/PrinterFinder.h"

#include "buslink/Link.h"
#include "modbus/FrameRules.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>

namespace buslink {

namespace {

constexpr qint64 kTicksPerMs = serial::Clock::Frequency / 1000;

serial::LineSettings lineFor(const serial::LineSettings& base, qint64 baud, char parity)
{
    serial::LineSettings line = base;
    line.baud = baud;
    line.chars = serial::normalised({parity, base.chars.dataBits, base.chars.stopBits});
    return line;
}

} // namespace

qint64 FinderPlan::tries() const
{
    if (lastAddress < firstAddress)
        return 0;
    return qint64(lastAddress - firstAddress + 1) * rates.size() * parities.size();
}

QList<qint64> planRates(qint64 current, bool all)
{
    QList<qint64> rates{current};
    if (all) {
        for (const qint64 r : MenuRates)
            if (r != current)
                rates << r;
    }
    return rates;
}

QList<char> planParities(char current, bool all)
{
    QList<char> parities{current};
    if (all) {
        for (const char p : Parities)
            if (p != current)
                parities << p;
    }
    return parities;
}

namespace {

// The request as a try sends it (to address 1: its length is the same at any address).
QByteArray queryOf(RequestKind request)
{
    modbus::Frame frame;
    Request r{request};
    r.slave = QStringLiteral("1");
    buildRequest(r, frame);
    return QByteArray(reinterpret_cast<const char*>(frame.FrameBuffer.data()), frame.FrameLength);
}

// Every try's time-out, and with queryLine its query's line time too, in ns.
qint64 scanTicks(const FinderPlan& plan, const serial::LineSettings& base, bool queryLine)
{
    if (plan.lastAddress < plan.firstAddress)
        return 0;
    const qint64 addresses = plan.lastAddress - plan.firstAddress + 1;
    const qint64 queryBytes = queryOf(plan.request).size();
    qint64 total = 0;
    for (const qint64 rate : plan.rates) {
        for (const char parity : plan.parities) {
            const serial::LineSettings line = lineFor(base, rate, parity);
            const int timeout =
                plan.timeoutMs > 0 ? plan.timeoutMs : defaultTryTimeoutMs(line, plan.request);
            qint64 perTry = timeout * kTicksPerMs;
            if (queryLine)
                perTry += queryBytes * line.charTicks();
            total += addresses * perTry;
        }
    }
    return total;
}

} // namespace

int defaultTryTimeoutMs(const serial::LineSettings& line, RequestKind request)
{
    const QByteArray query = queryOf(request);
    const qint64 bytes = query.size() + std::max(modbus::expectedReplyLength(query), 0);
    const qint64 ticks = bytes * line.charTicks();
    return int((ticks + kTicksPerMs - 1) / kTicksPerMs) + TryMarginMs;
}

qint64 idealScanMs(const FinderPlan& plan, const serial::LineSettings& base)
{
    return scanTicks(plan, base, false) / kTicksPerMs;
}

qint64 lineScanMs(const FinderPlan& plan, const serial::LineSettings& base)
{
    return scanTicks(plan, base, true) / kTicksPerMs;
}

FinderTry PrinterFinder::tryAt(const FinderPlan& plan, qint64 index)
{
    const qint64 addresses = plan.lastAddress - plan.firstAddress + 1;
    const qint64 perRate = addresses * plan.parities.size();
    FinderTry t;
    t.index = index;
    t.baud = plan.rates.at(index / perRate);
    t.parity = plan.parities.at((index % perRate) / addresses);
    t.address = plan.firstAddress + int(index % addresses);
    return t;
}

PrinterFinder::PrinterFinder(Link& link, QObject* parent) : QObject(parent), m_link(&link) {}

PrinterFinder::~PrinterFinder()
{
    // Going away with its owner (the window closing): the link, if still there, is left as
    // it is; nothing more is sent.
    for (const auto& c : std::as_const(m_connections))
        disconnect(c);
}

bool PrinterFinder::start(const FinderPlan& plan)
{
    if (m_running || !m_link || m_link->sending() || plan.tries() <= 0 || plan.firstAddress < 0 ||
        plan.lastAddress > 255)
        return false;
    m_plan = plan;
    m_total = plan.tries();
    m_done = 0;
    m_finds.clear();
    m_failure.clear();
    m_cancel = false;
    m_restore = true;
    m_awaiting = false;
    m_sendUnderway = false;
    m_lost = false;
    m_base = m_link->line();
    m_baseOpen = m_link->isOpen();
    m_baseTimeout = m_link->replyTimeout();
    m_tryLine = m_base;
    m_running = true;
    m_connections << connect(m_link, &Link::exchangeSettled, this, &PrinterFinder::onSettled)
                  << connect(m_link, &Link::portLost, this, [this] { m_lost = true; })
                  << connect(m_link, &Link::sendEnded, this, &PrinterFinder::onSendEnded);
    scheduleStep();
    return true;
}

void PrinterFinder::cancel()
{
    if (m_running)
        m_cancel = true;
    // Between two tries the next step ends the scan; a try on the line ends it when it settles.
}

void PrinterFinder::scheduleStep()
{
    // From the event loop, never from inside the send or the verdict that ended the try:
    // each try starts on a fresh stack, and whatever is waiting (a repaint, the operator's
    // Cancel) is handled first.
    QTimer::singleShot(0, this, &PrinterFinder::step);
}

void PrinterFinder::step()
{
    // A try's send still on the line (its verdict came first): the next step follows its end.
    if (!m_running || m_awaiting || m_sendUnderway)
        return;
    if (!m_link)
        return finish(End::PortLost, tr("The port went away."));
    if (m_lost)
        return finish(End::PortLost, tr("The port was lost during the scan."));
    if (m_cancel)
        return finish(End::Cancelled);
    if (m_done >= m_total)
        return finish(End::Done);

    m_try = tryAt(m_plan, m_done);
    const serial::LineSettings line = lineFor(m_base, m_try.baud, m_try.parity);
    if (!m_link->isOpen() || m_link->line() != line) {
        if (!m_link->configure(line))
            return finish(End::PortNotOpened, m_link->lastOpenFailure());
    }
    m_tryLine = line;
    m_link->setReplyTimeout(m_plan.timeoutMs > 0 ? m_plan.timeoutMs
                                                 : defaultTryTimeoutMs(line, m_plan.request));
    Q_EMIT trying(m_try);

    Request request{m_plan.request};
    request.slave = QString::number(m_try.address);
    m_awaiting = true;
    const SendReport report = m_link->send(request);
    if (report.status == SendStatus::Sending) {
        // Its end comes with sendEnded, the verdict with exchangeSettled, in either order.
        m_sendUnderway = true;
        return;
    }
    sendEnded(report);
}

void PrinterFinder::onSendEnded(const SendReport& report)
{
    if (!m_running || !m_sendUnderway)
        return;
    m_sendUnderway = false;
    sendEnded(report);
}

void PrinterFinder::sendEnded(const SendReport& report)
{
    if (report.status == SendStatus::Sent) {
        // The verdict came while the frame was still being turned around.
        if (!m_awaiting)
            scheduleStep();
        return;
    }
    m_awaiting = false;
    if (report.status == SendStatus::PortLost || m_lost)
        return finish(End::PortLost, tr("The port was lost during the scan."));
    const QString why = !report.message.isEmpty()        ? report.message
                        : !report.detail.error.isEmpty() ? report.detail.error
                                                         : tr("The query could not be sent.");
    finish(End::SendFailed, why);
}

void PrinterFinder::onSettled(const monitor::ExchangeRecord& record)
{
    if (!m_running || !m_awaiting)
        return;
    // A request sent before the scan and still waiting is settled by the first try's query:
    // its verdict is not this try's.
    const modbus::Frame& frame = m_link->frame();
    if (record.query !=
        QByteArray(reinterpret_cast<const char*>(frame.FrameBuffer.data()), frame.FrameLength))
        return;
    m_awaiting = false;
    ++m_done;
    // Any byte means something sits at this address on this line, even a fault.
    if (!record.reply.isEmpty()) {
        FinderFind find;
        find.address = m_try.address;
        find.line = m_tryLine;
        find.record = record;
        m_finds << find;
        Q_EMIT found(find);
    }
    scheduleStep();
}

void PrinterFinder::finish(End end, const QString& failure)
{
    m_running = false;
    m_awaiting = false;
    m_sendUnderway = false;
    m_failure = failure;
    for (const auto& c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    if (m_link) {
        m_link->setReplyTimeout(m_baseTimeout);
        const bool lineChanged = m_link->line() != m_base || m_link->isOpen() != m_baseOpen;
        if (m_restore && lineChanged && end != End::PortLost) {
            if (m_baseOpen)
                m_link->configure(m_base);
            else
                m_link->close();
        }
    }
    Q_EMIT finished(end);
}

} // namespace buslink
