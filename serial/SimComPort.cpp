/*
 * Simulates a serial line against a supplied clock, with no device behind it. A written block is
 * stored as a batch with a start time and a count, and OutBuffUsed() works out from the clock how
 * much of it is left, so no timer moves bytes. Received bytes are injected into m_in, announced
 * with TriggerAvail and taken out by GetBlock(). Actions scheduled for later wait in m_schedule
 * until poll() finds their time reached. Writes and RTS changes are recorded, and the records
 * outlast close().
 */
#include "serial/SimComPort.h"

#include "serial/LineTiming.h"

#include <QCoreApplication>
#include <cstring>
#include <utility>

namespace serial {

SimComPort::SimComPort(Clock& clock, QObject* parent) : ComPort(parent), m_clock(clock)
{
    // Interval 0: fires on every pass of the event loop while actions are scheduled.
    m_pollTimer.setInterval(0);
    connect(&m_pollTimer, &QTimer::timeout, this, &SimComPort::poll);
}

void SimComPort::setRTS(bool asserted)
{
    m_rts = asserted;
    m_rtsWrites.append({m_clock.now(), asserted});
}

bool SimComPort::open()
{
    close();
    setLost(false);
    m_error.clear();
    if (!m_openError.isEmpty()) {
        m_error = m_openError;
        return false;
    }
    if (Baud() <= 0) {
        m_error = tr("Invalid baud rate %1").arg(Baud());
        return false;
    }
    LineChars c;
    c.parity = parity() == Parity::pNone ? 'N' : 'E';
    c.dataBits = char('0' + DataBits());
    c.stopBits = char('0' + StopBits());
    // Fixed at opening, so a later change of baud rate or format counts from the next open().
    m_charTime = charTicks(Clock::Frequency, bitsPerChar(c), Baud());
    m_open = true;
    return true;
}

void SimComPort::close()
{
    // Closing discards what was still queued, as the driver does.
    m_open = false;
    m_out.clear();
    m_in.clear();
}

QString SimComPort::devicePath() const
{
    return QStringLiteral("simulated line");
}

qint64 SimComPort::OutBuffUsed() const
{
    if (!m_open)
        return 0;
    // Time stands still at m_stallAt, which freezes the count there.
    const qint64 now = qMin(m_clock.now(), m_stallAt);
    qint64 used = 0;
    // A character counts until it is fully sent: with 10 characters from tick 1000 at 100 ticks
    // each, tick 1250 gives 10 - 2 = 8.
    for (const Batch& b : m_out) {
        if (m_stuck || now < b.start)
            used += b.count;
        else
            used += qMax<qint64>(0, b.count - (now - b.start) / m_charTime);
    }
    return used;
}

void SimComPort::queue(qint64 count)
{
    const qint64 now = m_clock.now();
    // Batches that have left the line no longer count.
    m_out.removeIf([&](const Batch& b) { return b.start + b.count * m_charTime <= now; });
    // The driver starts on a block after the pickup delay, but not before the line is free.
    const qint64 start = qMax(now + m_pickupDelay, m_out.isEmpty() ? now : m_drainedAt);
    m_out.append({start, count});
    if (m_stallAfter >= 0) {
        // The half character keeps the division in OutBuffUsed() clear of a boundary: stalling
        // after 3 characters from tick 1000 at 100 ticks each gives 1350, where exactly 3 have
        // gone. Setting m_stallAfter to -1 makes it apply to one block only.
        m_stallAt = start + m_stallAfter * m_charTime + m_charTime / 2;
        m_stallAfter = -1;
    }
    m_drainedAt = start + count * m_charTime;
}

bool SimComPort::PutBlock(const QByteArray& data)
{
    // The loss comes before the open check, so this very write fails, while PortLost is held until
    // reportLoss().
    if (m_open && !m_loseAtWrite.isEmpty())
        lose(std::exchange(m_loseAtWrite, {}), false);
    if (!m_open) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return false;
    }
    if (!m_writeError.isEmpty()) {
        m_error = m_writeError;
        return false;
    }
    m_writes.append({m_clock.now(), data, m_rts});
    queue(data.size());
    // Called last, so the far end can answer at once with the write already recorded and queued.
    if (m_farEnd)
        m_farEnd(data);
    return true;
}

void SimComPort::FlushOutBuffer()
{
    m_flushed += OutBuffUsed();
    m_out.clear();
    m_drainedAt = m_clock.now();
}

void SimComPort::preloadOutput(qint64 count)
{
    if (m_open && count > 0)
        queue(count);
}

qint64 SimComPort::GetBlock(char* data, qint64 maxLen)
{
    if (!m_open) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return -1;
    }
    const qint64 n = qMin<qint64>(maxLen, m_in.size());
    std::memcpy(data, m_in.constData(), size_t(n));
    m_in.remove(0, n);
    return n;
}

void SimComPort::setModemLines(bool cts, bool dsr, bool ri, bool dcd)
{
    const bool changed = cts != m_cts || dsr != m_dsr || ri != m_ri || dcd != m_dcd;
    m_cts = cts;
    m_dsr = dsr;
    m_ri = ri;
    m_dcd = dcd;
    if (changed && m_open)
        Q_EMIT ModemStatusChanged();
}

void SimComPort::injectReceived(const QByteArray& bytes)
{
    if (!m_open || bytes.isEmpty())
        return;
    m_in.append(bytes);
    // The count covers everything unread: 3 old bytes and 2 new ones give 5.
    Q_EMIT TriggerAvail(int(m_in.size()));
}

void SimComPort::lose(const QString& reason, bool reportNow)
{
    if (!m_open)
        return;
    close();
    setLost(true);
    m_error = reason;
    m_heldLoss = reason;
    if (reportNow)
        reportLoss();
}

void SimComPort::reportLoss()
{
    if (const std::optional<QString> reason = std::exchange(m_heldLoss, std::nullopt))
        Q_EMIT PortLost(*reason);
}

void SimComPort::schedule(qint64 time, std::function<void()> action)
{
    m_schedule.emplace(time, std::move(action));
    // Without an application object there is no event loop to run the timer.
    if (QCoreApplication::instance())
        m_pollTimer.start();
}

void SimComPort::injectReceivedAt(qint64 time, const QByteArray& bytes)
{
    schedule(time, [this, bytes] { injectReceived(bytes); });
}

void SimComPort::poll()
{
    const qint64 now = m_clock.now();
    // An action may schedule another, so take them one at a time.
    while (!m_schedule.empty() && m_schedule.begin()->first <= now) {
        // Taken out and erased before it runs, because the action may change m_schedule.
        auto action = std::move(m_schedule.begin()->second);
        m_schedule.erase(m_schedule.begin());
        action();
    }
    if (m_schedule.empty())
        m_pollTimer.stop();
}

QByteArray SimComPort::sent() const
{
    QByteArray all;
    for (const Write& w : m_writes)
        all.append(w.data);
    return all;
}

void SimComPort::clearRecords()
{
    m_rtsWrites.clear();
    m_writes.clear();
}

void SimComPort::injectLineErrors(qint64 breaks, qint64 framing, const QByteArray& bytes)
{
    if (!m_open)
        return;
    // As on the real port, errors come before the bytes; injectReceived() checks again whether the
    // port is open, since a slot may have closed it.
    Q_EMIT LineErrors(breaks, framing);
    if (!bytes.isEmpty())
        injectReceived(bytes);
}

} // namespace serial
