#pragma once

#include "buslink/Request.h"
#include "monitor/ExchangeRecord.h"
#include "serial/LineSettings.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>

namespace buslink {

class Link;
struct SendReport;

// The addresses a printer can hold: 0 is the broadcast, which nobody answers, and 248 to 255
// are reserved.
inline constexpr int FirstPrinterAddress = 1;
inline constexpr int LastPrinterAddress = 247;

// What "every rate" and "all three parities" try.
inline constexpr const auto& MenuRates = serial::MenuRates;
inline constexpr const auto& Parities = serial::MenuParities;

// The printer's own turnaround, on top of the line time of a try's frames.
inline constexpr int TryMarginMs = 20;

// What a scan tries: every address of the range at every rate and parity listed, rate by
// rate, then parity by parity, then address by address.
struct FinderPlan
{
    int firstAddress = FirstPrinterAddress;
    int lastAddress = LastPrinterAddress;
    QList<qint64> rates; // in the order they are tried
    QList<char> parities;
    RequestKind request = RequestKind::Status03; // Status03 or Status07
    // The wait for a reply, from the end of the query as every reply time-out; 0: at each
    // rate and parity, defaultTryTimeoutMs().
    int timeoutMs = 0;

    qint64 tries() const;
};

// The rates or parities of a plan: the current one first, then the others ("all"), or the
// current one alone.
QList<qint64> planRates(qint64 current, bool all);
QList<char> planParities(char current, bool all);

// The line time of the request's query and of the reply it asks for, plus TryMarginMs, in
// whole milliseconds rounded up. Status 03h at 9600 8N1: 8 + 7 bytes, 15.6 ms -> 36 ms.
int defaultTryTimeoutMs(const serial::LineSettings& line, RequestKind request);

// The least time a scan of a silent line takes: the sum of every try's time-out, in ms. The
// line's other settings (data and stop bits) are base's. As every reply time-out, a try's
// counts from the end of its query: on a pseudo-terminal, which takes a frame at once, this
// is the whole scan.
qint64 idealScanMs(const FinderPlan& plan, const serial::LineSettings& base);
// The same on a real line, where every query also takes its own line time first (8 bytes
// at 9600 8N1: 8.3 ms; at 1200 8E1: 73.3 ms).
qint64 lineScanMs(const FinderPlan& plan, const serial::LineSettings& base);

// One try of a scan.
struct FinderTry
{
    qint64 index = 0; // 0 for the first
    int address = 0;
    qint64 baud = 0;
    char parity = 'N';
};

// Something answered at an address: a printer, or a device that answered with a fault (an
// exception, a bad CRC, garbage from a printer at another parity). record is the exchange as
// the supervision settled it; line is the port's line when it answered.
struct FinderFind
{
    int address = 0;
    serial::LineSettings line;
    monitor::ExchangeRecord record;
    bool ok() const { return record.ok; }
};

// Finds printers whose address, rate or parity is unknown: asks each address of a range for
// its status at each rate and parity of a plan, through the link, and reports whatever
// answers. Event-driven: start() returns at once and every try is started from the event
// loop when the one before has settled, so the thread's other work (a window) goes on. When
// the scan ends, the port is back on the line it had at the start, unless keepLine() was
// called.
class PrinterFinder : public QObject
{
    Q_OBJECT

public:
    enum class End {
        Done,          // every try was made
        Cancelled,     // cancel()
        PortNotOpened, // the port did not open at one of the plan's lines (failure() says why)
        PortLost,      // the device went away
        SendFailed,    // the line did not take a query (failure() says why)
    };
    Q_ENUM(End)

    explicit PrinterFinder(Link& link, QObject* parent = nullptr);
    ~PrinterFinder() override;

    // Starts the scan; false when one is running, the link is sending or the plan has no try.
    bool start(const FinderPlan& plan);
    // Ends the scan once the try on the line has settled: within one try's time-out.
    void cancel();
    // A result has been used: the port stays as the caller sets it when the scan ends.
    void keepLine() { m_restore = false; }

    bool running() const { return m_running; }
    const FinderPlan& plan() const { return m_plan; }
    const QList<FinderFind>& finds() const { return m_finds; }
    qint64 triesDone() const { return m_done; }
    // Why the scan ended early; empty when it did not.
    QString failure() const { return m_failure; }

    // The try at index of the plan.
    static FinderTry tryAt(const FinderPlan& plan, qint64 index);

Q_SIGNALS:
    // A try is about to go out.
    void trying(const buslink::FinderTry& attempt);
    void found(const buslink::FinderFind& find);
    // The scan has ended and the port is back on its line (unless keepLine()).
    void finished(buslink::PrinterFinder::End end);

private:
    void step();
    void onSettled(const monitor::ExchangeRecord& record);
    // A try's send ended: a failure ends the scan.
    void onSendEnded(const SendReport& report);
    void sendEnded(const SendReport& report);
    void finish(End end, const QString& failure = {});
    void scheduleStep();

    QPointer<Link> m_link;
    FinderPlan m_plan;
    qint64 m_total = 0;
    qint64 m_done = 0;
    bool m_running = false;
    bool m_cancel = false;
    bool m_restore = true;
    bool m_awaiting = false;     // a try's verdict is awaited
    bool m_sendUnderway = false; // a try's frame is still on the line
    bool m_lost = false;
    FinderTry m_try;
    serial::LineSettings m_tryLine;
    serial::LineSettings m_base;
    bool m_baseOpen = false;
    int m_baseTimeout = 0;
    QList<FinderFind> m_finds;
    QString m_failure;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace buslink
