#pragma once

#include "serial/Clock.h"
#include "serial/ComPort.h"

#include <QByteArray>
#include <QList>
#include <QTimer>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace serial {

// A simulated line for tests and benchmarks. Written blocks wait in the output buffer
// for the pickup delay, then leave one character per character time (from the line
// settings applied at open()), timed on the given clock. The count of waiting bytes
// includes the character on the wire, as the real port counts the transmitter: it drops
// by one as each character completes. Every RTS write and every block written is
// recorded with the clock time. Nothing here drives RTS by itself, automatic RTS
// included, so the records show only what the caller did.
class SimComPort final : public ComPort
{
    Q_OBJECT

public:
    struct RtsWrite
    {
        qint64 time;
        bool level;
    };
    struct Write
    {
        qint64 time;
        QByteArray data;
        bool rts; // RTS level while the block was handed over
    };

    explicit SimComPort(Clock& clock, QObject* parent = nullptr);

    void setRTS(bool asserted) override;
    bool RTS() const override { return m_rts; }

    bool open() override;
    void close() override;
    bool isOpen() const override { return m_open; }
    QString errorString() const override { return m_error; }
    QString devicePath() const override;

    qint64 OutBuffUsed() const override;
    bool PutBlock(const QByteArray& data) override;
    void FlushOutBuffer() override;
    qint64 GetBlock(char* data, qint64 maxLen) override;
    qint64 InBuffUsed() const override { return m_in.size(); }

    bool CTS() const override { return m_open && m_cts; }
    bool DSR() const override { return m_open && m_dsr; }
    bool RI() const override { return m_open && m_ri; }
    bool DCD() const override { return m_open && m_dcd; }

    // --- Behaviour of the simulated line ---
    // Ticks from a write until the driver starts taking its bytes.
    void setPickupDelay(qint64 ticks) { m_pickupDelay = ticks; }
    // While not empty, open() fails with this text.
    void setOpenError(const QString& error) { m_openError = error; }
    // While not empty, PutBlock() refuses every block with this text.
    void setWriteError(const QString& error) { m_writeError = error; }
    // While stuck, the line does not run: the count stays at every byte written.
    void setStuck(bool stuck) { m_stuck = stuck; }
    // From time on the line stops where it is: the count stays at what was waiting then.
    void stallAt(qint64 time) { m_stallAt = time; }
    // The next block written stops the line once count of its characters have left,
    // whenever the driver starts on it.
    void stallAfterNextWrite(qint64 count) { m_stallAfter = count; }
    // Bytes discarded by FlushOutBuffer() so far.
    qint64 flushed() const { return m_flushed; }
    // Puts count bytes of an earlier frame in the output buffer now; they drain like any
    // other but are not recorded as written.
    void preloadOutput(qint64 count);
    // Sets the modem input lines; a change while open raises ModemStatusChanged.
    void setModemLines(bool cts, bool dsr, bool ri, bool dcd);
    // Received bytes wait for GetBlock(); TriggerAvail reports them at once. Dropped
    // while closed.
    void injectReceived(const QByteArray& bytes);
    // The device goes away: the port closes, then PortLost reports the reason; with
    // reportNow false the report waits for reportLoss(), so a test can run what comes
    // between the close and the report.
    void lose(const QString& reason, bool reportNow = true);
    void reportLoss();
    // The device goes away as the next block is handed over: the block is refused as by a
    // closed port, and the report waits for reportLoss().
    void loseAtNextWrite(const QString& reason) { m_loseAtWrite = reason; }
    // A device at the far end of the line: sees every block written, as it is written (it
    // may schedule an answer). Its line settings are the port's own (Baud(), parity()).
    void setFarEnd(std::function<void(const QByteArray& block)> farEnd)
    {
        m_farEnd = std::move(farEnd);
    }

    // Runs action once the clock reaches time, from poll(). Under a running event loop
    // (QCoreApplication::processEvents included) poll() also runs on every pass.
    void schedule(qint64 time, std::function<void()> action);
    void injectReceivedAt(qint64 time, const QByteArray& bytes);
    // The receiver meets breaks or framing errors: LineErrors reports them at once, before
    // the bytes that come with them (an empty bytes brings none). Nothing while closed.
    void injectLineErrors(qint64 breaks, qint64 framing, const QByteArray& bytes = {});
    void poll();

    // --- Records ---
    const QList<RtsWrite>& rtsWrites() const { return m_rtsWrites; }
    const QList<Write>& writes() const { return m_writes; }
    QByteArray sent() const;
    void clearRecords();
    // Ticks per character from the line settings of the last open().
    qint64 charTime() const { return m_charTime; }
    // Clock time at which the last queued byte has left (or will leave) the line; 0 when
    // nothing was queued.
    qint64 drainedAt() const { return m_drainedAt; }

private:
    void queue(qint64 count);

    struct Batch
    {
        qint64 start; // the first character goes on the wire
        qint64 count;
    };

    Clock& m_clock;
    bool m_open = false;
    bool m_rts = false;
    QString m_error;
    QString m_openError;
    QString m_writeError;
    qint64 m_pickupDelay = 0;
    qint64 m_charTime = 0;
    bool m_stuck = false;
    qint64 m_stallAt = std::numeric_limits<qint64>::max();
    qint64 m_stallAfter = -1;
    qint64 m_flushed = 0;
    QList<Batch> m_out;
    qint64 m_drainedAt = 0;
    QByteArray m_in;
    bool m_cts = false;
    bool m_dsr = false;
    bool m_ri = false;
    bool m_dcd = false;
    std::multimap<qint64, std::function<void()>> m_schedule;
    QTimer m_pollTimer;
    QList<RtsWrite> m_rtsWrites;
    QList<Write> m_writes;
    std::function<void(const QByteArray&)> m_farEnd;
    QString m_loseAtWrite;
    std::optional<QString> m_heldLoss; // a loss not reported yet
};

} // namespace serial
