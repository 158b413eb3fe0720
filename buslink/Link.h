#pragma once

#include "buslink/Request.h"
#include "modbus/Frame.h"
#include "monitor/BusFramer.h"
#include "monitor/Direction.h"
#include "monitor/EchoFilter.h"
#include "monitor/ExchangeRecord.h"
#include "serial/Clock.h"
#include "serial/ComPort.h"
#include "serial/LineSettings.h"
#include "serial/OpenFailure.h"
#include "serial/PortMap.h"
#include "serial/Turnaround.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace monitor {
class ReplyMonitor;
}

namespace buslink {

// How a send ended.
enum class SendStatus {
    Sent,        // the frame left (modes 0 and 1: and the line turned around)
    Refused,     // nothing went out: no port, a send in progress, a frame that cannot be sent
    TimedOut,    // the line did not take the frame; what was left has been discarded
    Aborted,     // the window closed or another port was chosen during the send
    WriteFailed, // the port refused the frame
    PortLost,    // the port was lost before or during the send; its loss is reported apart
    Sending,     // under way: the frame is on the line, and sendEnded will say how it ended
};

struct SendReport
{
    SendStatus status = SendStatus::Refused;
    // What the operator should read (empty: nothing to say, the status bar says it all).
    QString message;
    bool critical = false; // an error box rather than an information
    serial::SendResult detail;
    qint64 frameLength = 0; // bytes the send was asked to put on the line
};

// "[420 of 2002 bytes discarded, never sent]": the log's note after a send that gave up.
QString discardedNote(qint64 discarded, qint64 frameLength);

// What a Link needs from its surroundings; the defaults are the real system.
struct LinkServices
{
    serial::PortMap::Probe portProbe{};
    serial::PortMap::InfoProbe portInfoProbe{};
    std::function<serial::ComPort*(const serial::PortMap&, QObject* parent)> makePort{};
    serial::Clock* clock = nullptr;
    // Who reads the texts of failed openings (lastOpenFailure()).
    serial::Audience audience = serial::Audience::Window;
};

// The exchange engine without a window: owns the port and its line settings, opens, closes
// and loses it, sends requests through the RTS turnaround, reads what arrives, hands every
// byte run on with its direction and instant, and feeds the reply supervision, which settles
// each exchange. The window, the headless runs and the finder drive it alike.
//
// All of it runs on the thread of the event loop. A send never waits: it starts, returns, and
// ends from the event loop (sendEnded), which reads replies meanwhile.
class Link : public QObject
{
    Q_OBJECT

public:
    explicit Link(LinkServices services = {}, QObject* parent = nullptr);
    ~Link() override;

    serial::PortMap& portMap() { return m_portMap; }
    const serial::PortMap& portMap() const { return m_portMap; }
    serial::ComPort* port() const { return m_port; }
    serial::Clock& clock() const { return *m_clock; }
    monitor::ReplyMonitor* replies() const { return m_replies; }

    // Configures the port with these settings and opens it (com 0 leaves it closed). False
    // when the opening failed; lastOpenFailure() says why, and openFailed() was emitted.
    bool configure(const serial::LineSettings& line);
    const serial::LineSettings& line() const { return m_line; }
    // The adapter's kind is kept with the line but changes nothing on the port.
    void setUsbAdapter(bool usb) { m_line.usbAdapter = usb; }
    bool isOpen() const { return m_open; }
    void close();
    // The operator's text for the last failed opening (which port, which device, why, what
    // to do) and its cause, for telling two failures apart.
    QString lastOpenFailure() const { return m_openFailure; }
    QString lastOpenCause() const { return m_openCause; }

    // "COM3 (/dev/ttyUSB0)", or "COM3" when nothing is mapped to it.
    QString portName() const;

    // Reply supervision: the longest wait for a reply, and the silence that ends a reply of
    // unknown length (never less than 3.5 characters). In ms.
    void setReplyTimeout(int ms);
    int replyTimeout() const { return m_replyTimeout; }
    void setSilenceGap(int ms);
    int silenceGap() const { return m_silenceGap; }

    // The adapter copies every frame it sends back to us ("Adapter > Adapter echoes what it
    // sends"). On: the copy is told apart from the reply and handed on as Direction::Echo,
    // never to the supervision. Off: a reply that begins with the whole query is judged
    // behind it, and its record says the adapter echoes (monitor::EchoFilter).
    void setAdapterEchoes(bool on) { m_echo.setEchoOn(on); }
    bool adapterEchoes() const { return m_echo.echoOn(); }

    // Builds the request into frame() and sends it. A request that cannot be built is
    // refused with the operator's text.
    SendReport send(const Request& request);
    // Sends the sealed frame as it stands. A send that starts returns Sending at once and ends
    // later with sendEnded; one refused or failed at once returns its report (sendEnded
    // follows sendStarting in either case).
    SendReport sendFrame(const modbus::Frame& frame);
    // The frame the last send(Request) built.
    const modbus::Frame& frame() const { return m_frame; }
    // The statistics' record of a frame that was built but never went out ("Not sent"), from
    // the report of its send; nothing for a sent frame or one refused before it was built (no
    // port, a send under way), which was no request.
    std::optional<monitor::ExchangeRecord> notSentRecord(const SendReport& report) const;

    bool sending() const { return m_sending; }
    // The owner is going away: a send in progress ends at once, and no "not sent" is shown.
    void shutDown();

    // Reads everything waiting on the port (at least count bytes are announced); called on
    // its data notification.
    void readAvailable(int count = 0);

    // Listen only: a passive monitor of a bus that another master drives. While on, nothing
    // is ever written to the port, RTS rests at its receive level whatever the RTS mode (the
    // automatic mode's RS-485 switching is off), and every send is refused with
    // listenOnlyRefusal(). What is read goes to a BusFramer (the line's character time, the
    // silence gap and the reply time-out as set here) instead of the reply supervision; its
    // frames and judged exchanges come out as frameHeard and exchangeHeard, and the
    // exchanges join replies()' records and counters. Switching during a send ends the send
    // first. Off at construction.
    void setListenOnly(bool on);
    bool listenOnly() const { return m_listenOnly; }
    // "Listen only: sending is off (Serie > Listen only)"
    static QString listenOnlyRefusal();
    // Ends the frame being heard whatever the silence (the listener is about to stop).
    void flushHeard();

    // The local date-time of a Clock reading.
    QDateTime localTime(qint64 instant);
    // The same in microseconds since 1970 UTC.
    qint64 epochMicros(qint64 instant);

Q_SIGNALS:
    void opened();
    void openFailed(const QString& text);
    // The device went away or failed while open; the port is closed.
    void portLost(const QString& reason);
    void modemLinesChanged();
    // A query about to go on the line, or bytes read from it: the reply, or the adapter's
    // echo of the query; at is the Clock reading at their arrival.
    void bytes(const QByteArray& data, monitor::Direction direction, qint64 at);
    // A read failed with this text (the port stays as the port decides).
    void readFailed(const QString& error);
    // A send is about to start (its frame is valid and the port is there), and one ended.
    void sendStarting();
    void sendEnded(const buslink::SendReport& report);
    // The supervision settled a request: a verdict was reached (reply, fault or time-out).
    void exchangeSettled(const monitor::ExchangeRecord& record);
    // Listening: a frame (or a run of bytes that forms none) heard on the bus, and an exchange
    // judged; an exchange comes before the frame that settled it.
    void frameHeard(const monitor::BusFrame& frame);
    void exchangeHeard(const monitor::BusExchange& exchange);
    void listenOnlyChanged(bool on);

private:
    SendReport finishSend(const serial::SendResult& result, qint64 frameLength);
    // The send in progress has ended: the echo filter, the supervision and the owner learn how.
    SendReport endSend(const serial::SendResult& result);
    void onPortLost(const QString& reason);
    void startFramer();
    void stopFramer();
    void armFramer();
    // Hands on what the echo filter let through: the echo to the log, the reply to the log
    // and the supervision, a finding to the supervision.
    void handOn(const monitor::EchoOutput& out, qint64 at);
    void armEchoTimer();
    // The port has gone away and PortLost, queued behind the close, has not arrived yet.
    bool lossUnreported() const { return m_open && !m_port->isOpen() && m_port->wasLost(); }

    LinkServices m_services;
    serial::SteadyClock m_steadyClock;
    serial::Clock* m_clock = nullptr;
    serial::PortMap m_portMap;
    serial::ComPort* m_port = nullptr;
    monitor::ReplyMonitor* m_replies = nullptr;
    serial::LineSettings m_line;
    bool m_open = false;
    bool m_configuring = false; // the port is being opened
    QString m_openFailure;
    QString m_openCause;
    modbus::Frame m_frame;
    int m_replyTimeout = 1000;
    int m_silenceGap = 50;
    serial::FrameSender* m_sender = nullptr;
    bool m_sending = false;
    qint64 m_sendLength = 0;  // the frame being sent
    int m_sendFirstByte = -1; // its slave address
    bool m_shutDown = false;
    QByteArray m_rx;

    bool m_listenOnly = false;
    std::unique_ptr<monitor::BusFramer> m_framer;
    // Framers let go of while one of them may still be handing out its events; deleted
    // when the event loop next turns.
    std::vector<std::unique_ptr<monitor::BusFramer>> m_retired;
    QTimer* m_framerTimer = nullptr; // the framer's next deadline
    monitor::LocalTimes m_localTimes;
    monitor::EchoFilter m_echo;
    QTimer* m_echoTimer = nullptr; // the echo filter's next deadline
};

} // namespace buslink
