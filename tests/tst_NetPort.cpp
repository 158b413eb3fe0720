#include "HeadlessEnvironment.h"
#include "Ser2net.h"
#include "SimPrinters.h"
#include "modbus/Crc16.h"
#include "serial/LineTiming.h"
#include "serial/NetComPort.h"
#include "serial/OpenFailure.h"
#include "serial/PortMap.h"
#include "serial/RoutingComPort.h"
#include "serial/Turnaround.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

using namespace serial;

namespace {

constexpr int kNetCom = 120;
constexpr int kPtyCom = 5;
constexpr int kReplyMs = 5000;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// CRC-16/MODBUS, low byte first.
QByteArray sealed(QByteArray frame)
{
    const quint16 crc =
        modbus::crc16(reinterpret_cast<const quint8*>(frame.constData()), int(frame.size()));
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

qint64 cpuMicros()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

// One frame through the turnaround as the window sends it (software RTS mode, which a
// network port must ignore), then the reply: everything up to `expected` bytes, and whatever
// else follows at once.
QByteArray exchange(ComPort& port, const QByteArray& request, qsizetype expected,
                    SendResult* sent = nullptr)
{
    SteadyClock clock;
    TurnaroundSettings settings;
    settings.rtsMode = 0;
    settings.rtsIdleLevel = false;
    settings.rtsSendLevel = true;
    settings.charTicks = charTicks(Clock::Frequency, 10, port.Baud());
    FrameSender sender(port, clock);
    if (sender.start(request, settings)) {
        QEventLoop loop;
        QObject::connect(&sender, &FrameSender::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const SendResult r = sender.result();
    if (sent)
        *sent = r;
    if (r.outcome != SendOutcome::Sent)
        return QByteArrayLiteral("send failed: ") + r.error.toUtf8();
    QByteArray reply;
    QElapsedTimer t;
    t.start();
    auto drain = [&] {
        char buf[256];
        const qint64 n = port.GetBlock(buf, sizeof buf);
        if (n > 0)
            reply.append(buf, n);
    };
    while (reply.size() < expected && !t.hasExpired(kReplyMs) && port.isOpen()) {
        if (port.InBuffUsed() == 0)
            QTest::qWait(1);
        drain();
    }
    QTest::qWait(30);
    if (port.isOpen())
        drain();
    return reply;
}

// A listening socket whose accept queue is full: the kernel drops further connection
// requests, so a client's connect neither succeeds nor fails until it gives up.
class BlackHole
{
public:
    BlackHole()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        // A backlog of 0 still queues one connection; two more fill it for sure.
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fillers.append(fd);
            QThread::msleep(20);
        }
    }
    ~BlackHole()
    {
        for (int fd : std::as_const(m_fillers))
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    QList<int> m_fillers;
};

// The client's COM port commands as a server reads them: (command, value), FFh undoubled.
QList<QPair<quint8, QByteArray>> comPortCommands(const QByteArray& wire)
{
    QList<QPair<quint8, QByteArray>> out;
    const QByteArray start = hex("FFFA2C");
    for (qsizetype at = wire.indexOf(start); at >= 0; at = wire.indexOf(start, at + 1)) {
        QByteArray value;
        qsizetype i = at + 4;
        for (; i + 1 < wire.size(); ++i) {
            if (quint8(wire[i]) == 0xFF) {
                if (quint8(wire[i + 1]) == 0xF0)
                    break;
                ++i; // doubled FFh
            }
            value.append(wire[i]);
        }
        if (i + 1 < wire.size() && at + 3 < wire.size())
            out.append({quint8(wire[at + 3]), value});
    }
    return out;
}

// A scripted RFC 2217 server in this process: greets, answers each line setting with the
// value it is given (the client's own unless told otherwise) and records what came in.
class FakeServer : public QObject
{
public:
    // greeting: sent when the client connects; acknowledge: whether to confirm settings.
    explicit FakeServer(const QByteArray& greeting, bool acknowledge = true)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this, greeting, acknowledge] {
            m_client = m_server.nextPendingConnection();
            connect(m_client, &QTcpSocket::readyRead, this, [this, acknowledge] {
                received += m_client->readAll();
                if (acknowledge)
                    confirm();
            });
            m_client->write(greeting);
        });
    }
    QString url() const
    {
        return QStringLiteral("rfc2217://127.0.0.1:%1").arg(m_server.serverPort());
    }
    void send(const QByteArray& bytes)
    {
        m_client->write(bytes);
        m_client->flush();
    }
    QByteArray received;
    quint32 confirmBaud = 0; // 0: confirm the rate asked for

private:
    void confirm()
    {
        const auto commands = comPortCommands(received);
        for (qsizetype i = m_confirmed; i < commands.size(); ++i) {
            auto [command, value] = commands[i];
            if (command < 1 || command > 4)
                continue;
            if (command == 1 && confirmBaud) {
                value = QByteArray(4, 0);
                for (int b = 0; b < 4; ++b)
                    value[b] = char(confirmBaud >> (24 - 8 * b));
            }
            const char head[] = {char(0xFF), char(0xFA), 44, char(command + 100)};
            m_client->write(QByteArray(head, 4) + value + hex("FFF0"));
        }
        m_confirmed = commands.size();
    }

    QTcpServer m_server;
    QTcpSocket* m_client = nullptr;
    qsizetype m_confirmed = 0;
};

struct Termios
{
    speed_t speed = 0;
    bool parityOdd = false;
    bool twoStopBits = false;
};

// The line settings of the pseudo-terminal behind the link. A Linux pty keeps the rate,
// the stop bits and PARODD, but always clears PARENB and forces 8 data bits: even parity
// and 7 bits leave no trace there.
std::optional<Termios> readTermios(const QString& link)
{
    const int fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    termios t{};
    const bool ok = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return Termios{cfgetospeed(&t), (t.c_cflag & PARODD) != 0, (t.c_cflag & CSTOPB) != 0};
}

} // namespace

class tst_NetPort : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void endToEnd_data();
    void endToEnd();
    void rfc2217SetsTheLine();
    void serverStoppedMidExchange_data();
    void serverStoppedMidExchange();
    void secondClientIsTurnedAway_data();
    void secondClientIsTurnedAway();
    void serverTurnsAway_data();
    void serverTurnsAway();
    void refusedPort_data();
    void refusedPort();
    void malformedUrl();
    void modemLinesAndFramingWithAScriptedServer();
    void serverRefusesComPortControl();
    void serverConfirmsOtherSettings();
    void rfc2217OnARawServerTimesOut();
    void connectTimeOutKeepsTheEventLoopRunning();
    void closedOrDestroyedWhileConnecting();
    void unknownHost();
    void urlOnTheCommandLine();

private:
    bool haveSer2net() const { return !Ser2net::program().isEmpty(); }
    QTemporaryDir m_dir;
};

void tst_NetPort::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_NetPort::endToEnd_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::newRow("raw TCP") << false;
    QTest::newRow("RFC 2217") << true;
}

// The same requests, through the pseudo-terminal directly and then through ser2net in front
// of it, give the same replies byte for byte. Printer B's status is FFh, the print and the
// raw frame carry FFh: telnet must double every one of them on the way and undouble them
// on the way back.
void tst_NetPort::endToEnd()
{
    QFETCH(bool, rfc2217);
    if (qEnvironmentVariableIsEmpty("MOS_SIM") || !haveSer2net())
        QSKIP("needs printer-sim (MOS_SIM) and ser2net");
    const QString link = m_dir.filePath(QStringLiteral("line-e2e"));
    Printers sim(link);
    QVERIFY(sim.start({QStringLiteral("--status-a"), QStringLiteral("41"),
                       QStringLiteral("--status-b"), QStringLiteral("FF")}));

    struct Case
    {
        QByteArray request;
        qsizetype replySize;
    };
    const QList<Case> cases = {
        {sealed(hex("020300000001")), 7}, // status 03h, printer B: FFh
        {sealed(hex("0107")), 5},         // status 07h, printer A
        {sealed(hex("011000000003064865"
                    "6C6C6FFF")),
         8},                              // print "Hello\xFF"
        {sealed(hex("02060000FFFF")), 8}, // a raw frame, echoed
    };

    const auto exchangeAll = [&](ComPort& port) {
        QList<QByteArray> replies;
        for (const Case& c : cases)
            replies << exchange(port, c.request, c.replySize);
        return replies;
    };

    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kPtyCom, link}});
    QList<QByteArray> direct;
    {
        std::unique_ptr<ComPort> port(makeComPort(map));
        port->setComNumber(kPtyCom);
        QVERIFY(!port->isNetwork());
        QVERIFY2(port->open(), qPrintable(port->errorString()));
        direct = exchangeAll(*port);
    }
    QCOMPARE(direct.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i)
        QCOMPARE(direct[i].size(), cases[i].replySize);
    QVERIFY(direct[0].contains('\xFF'));
    QCOMPARE(direct[3], cases[3].request);

    Ser2net server;
    QString error;
    const auto accepter = rfc2217 ? Ser2net::Accepter::Rfc2217 : Ser2net::Accepter::Raw;
    QVERIFY2(server.start(link, accepter, &error), qPrintable(error));
    map.setOverrides({{kPtyCom, link}, {kNetCom, server.url(accepter)}});
    std::unique_ptr<ComPort> port(makeComPort(map));
    port->setComNumber(kNetCom);
    QVERIFY(port->isNetwork());
    QVERIFY2(port->open(), qPrintable(port->errorString()));
    QCOMPARE(port->devicePath(), server.url(accepter));
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SendResult sent;
        QCOMPARE(exchange(*port, cases[i].request, cases[i].replySize, &sent).toHex(' '),
                 direct[i].toHex(' '));
        QCOMPARE(sent.rtsReleasedAt, qint64(0)); // RTS is the server's business
    }
    QCOMPARE(port->OutBuffUsed(), qint64(0));
    QTRY_COMPARE(sim.printed(), QByteArray("[Printer A] Hello\\xFF\n[Printer B] \\xFF\\xFF\n"
                                           "[Printer A] Hello\\xFF\n[Printer B] \\xFF\\xFF\n"));
}

// Every opening sets the server's line from the port's settings, and they reach the
// pseudo-terminal that ser2net drives.
void tst_NetPort::rfc2217SetsTheLine()
{
    if (qEnvironmentVariableIsEmpty("MOS_SIM") || !haveSer2net())
        QSKIP("needs printer-sim (MOS_SIM) and ser2net");
    const QString link = m_dir.filePath(QStringLiteral("line-settings"));
    Printers sim(link);
    // Each row sets another rate: the printers answer at any.
    QVERIFY(sim.start(
        {QStringLiteral("--status-b"), QStringLiteral("85"), QStringLiteral("--any-baud")}));
    Ser2net server;
    QString error;
    QVERIFY2(server.start(link, Ser2net::Accepter::Rfc2217, &error), qPrintable(error));
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, server.url(Ser2net::Accepter::Rfc2217)}});
    std::unique_ptr<ComPort> port(makeComPort(map));
    port->setComNumber(kNetCom);

    // ser2net's configuration says 9600 8N1: each row sets something else.
    struct Row
    {
        qint64 baud;
        Parity parity;
        int stopBits;
        speed_t speed;
    };
    const Row rows[] = {
        {19200, Parity::pOdd, 2, B19200},
        {115200, Parity::pNone, 1, B115200},
        {38400, Parity::pOdd, 1, B38400},
    };
    for (const Row& row : rows) {
        port->setBaud(row.baud);
        port->setParity(row.parity);
        port->setStopBits(row.stopBits);
        QVERIFY2(port->open(), qPrintable(port->errorString()));
        const auto t = readTermios(link);
        QVERIFY(t);
        QCOMPARE(t->speed, row.speed);
        QCOMPARE(t->parityOdd, row.parity == Parity::pOdd);
        QCOMPARE(t->twoStopBits, row.stopBits == 2);
        // And the line still carries the exchange.
        QCOMPARE(exchange(*port, sealed(hex("020300000001")), 7).left(5), hex("0203020085"));
        port->close();
    }
}

void tst_NetPort::serverStoppedMidExchange_data()
{
    endToEnd_data();
}

// The server goes away while a reply is awaited: the port closes itself, says so once with
// the port's name and URL, and costs no CPU afterwards.
void tst_NetPort::serverStoppedMidExchange()
{
    QFETCH(bool, rfc2217);
    if (qEnvironmentVariableIsEmpty("MOS_SIM") || !haveSer2net())
        QSKIP("needs printer-sim (MOS_SIM) and ser2net");
    const QString link = m_dir.filePath(QStringLiteral("line-lost"));
    Printers sim(link);
    QVERIFY(sim.start({QStringLiteral("--delay-ms"), QStringLiteral("2000")}));
    Ser2net server;
    QString error;
    const auto accepter = rfc2217 ? Ser2net::Accepter::Rfc2217 : Ser2net::Accepter::Raw;
    QVERIFY2(server.start(link, accepter, &error), qPrintable(error));
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, server.url(accepter)}});
    std::unique_ptr<ComPort> port(makeComPort(map));
    port->setComNumber(kNetCom);
    QVERIFY2(port->open(), qPrintable(port->errorString()));
    QSignalSpy lost(port.get(), &ComPort::PortLost);

    QVERIFY(port->PutBlock(sealed(hex("020300000001"))));
    server.stop();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kReplyMs);
    QCOMPARE(
        lost.first().first().toString(),
        QStringLiteral("COM120 (%1): the server closed the connection").arg(server.url(accepter)));
    QVERIFY(!port->isOpen());
    QVERIFY(!port->PutBlock(hex("00")));

    const qint64 cpu0 = cpuMicros();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(500);
    const qint64 cpu = cpuMicros() - cpu0;
    QVERIFY2(cpu < wall.nsecsElapsed() / 1000 / 2, qPrintable(QString::number(cpu)));
    QCOMPARE(lost.size(), 1);
}

void tst_NetPort::secondClientIsTurnedAway_data()
{
    endToEnd_data();
}

// ser2net takes one client per port: the second hears why and is let go. On a raw port its
// words are not the line's: the opening fails with them, and a run ends as for any port that
// does not open.
void tst_NetPort::secondClientIsTurnedAway()
{
    QFETCH(bool, rfc2217);
    if (qEnvironmentVariableIsEmpty("MOS_SIM") || !haveSer2net())
        QSKIP("needs printer-sim (MOS_SIM) and ser2net");
    const QString link = m_dir.filePath(QStringLiteral("line-held"));
    Printers sim(link);
    QVERIFY(sim.start());
    Ser2net server;
    QString error;
    const auto accepter = rfc2217 ? Ser2net::Accepter::Rfc2217 : Ser2net::Accepter::Raw;
    QVERIFY2(server.start(link, accepter, &error), qPrintable(error));
    const QString url = server.url(accepter);
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, url}});
    std::unique_ptr<ComPort> first(makeComPort(map));
    first->setComNumber(kNetCom);
    QVERIFY2(first->open(), qPrintable(first->errorString()));

    std::unique_ptr<ComPort> second(makeComPort(map));
    second->setComNumber(kNetCom);
    QSignalSpy avail(second.get(), &ComPort::TriggerAvail);
    QSignalSpy lost(second.get(), &ComPort::PortLost);
    QVERIFY(!second->open());
    const QString why = second->errorString();
    QVERIFY2(why.contains(QStringLiteral("closed the connection at once. Another client may hold "
                                         "the server's port")),
             qPrintable(why));
    QVERIFY2(why.contains(QStringLiteral("The server said: \"Port already in use\"")),
             qPrintable(why));
    QTest::qWait(100);
    QCOMPARE(avail.size(), 0);
    QCOMPARE(lost.size(), 0);
    QVERIFY(first->isOpen());

    QDir(m_dir.path()).mkpath(QStringLiteral("held-home/.config"));
    QProcess run;
    run.setProcessEnvironment(headlessEnvironment(m_dir.filePath(QStringLiteral("held-home"))));
    run.start(QStringLiteral(MOS_PROGRAM), {QStringLiteral("--port"), url, QStringLiteral("--send"),
                                            QStringLiteral("A status03 expect ok")});
    QVERIFY(run.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    QCOMPARE(run.exitCode(), 3);
    QVERIFY2(!err.contains(QStringLiteral("not open")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("Another client may hold the server's port")) &&
                 err.contains(QStringLiteral("The server said: \"Port already in use\"")) &&
                 err.contains(QStringLiteral("name another port with --port")),
             qPrintable(err));
    QVERIFY(first->isOpen());
}

void tst_NetPort::refusedPort_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QString>("host");
    QTest::newRow("raw TCP") << false << "127.0.0.1";
    QTest::newRow("RFC 2217") << true << "127.0.0.1";
    // The scope id's per cent sign must reach the message as it stands.
    QTest::newRow("IPv6 with a scope id") << false << "[::1%1]";
}

void tst_NetPort::refusedPort()
{
    QFETCH(bool, rfc2217);
    QFETCH(QString, host);
    const QString hostAndPort = host + u':' + QString::number(Ser2net::freePort());
    const QString url =
        (rfc2217 ? QStringLiteral("rfc2217://") : QStringLiteral("tcp://")) + hostAndPort;
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, url}});
    std::unique_ptr<ComPort> port(makeComPort(map));
    port->setComNumber(kNetCom);
    QVERIFY(!port->open());
    QVERIFY(!port->isOpen());
    const QString why = port->errorString();
    QVERIFY2(why.startsWith(hostAndPort + QStringLiteral(" refused the connection")),
             qPrintable(why));
    for (const char* word : {"port number", "firewall", "another client"})
        QVERIFY2(why.contains(QLatin1String(word)), qPrintable(why));
    const QString text = openFailureText(kNetCom, url, why, diagnoseOpenFailure(url, why));
    QVERIFY2(text.startsWith(QStringLiteral("Com120 Port Error\n") + url), qPrintable(text));
}

void tst_NetPort::malformedUrl()
{
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, QStringLiteral("rfc2217://printer-line-3")}});
    std::unique_ptr<ComPort> port(makeComPort(map));
    port->setComNumber(kNetCom);
    QVERIFY(!port->open());
    const QString why = port->errorString();
    QVERIFY2(why.contains(QStringLiteral("\"rfc2217://printer-line-3\" is not a valid network "
                                         "port: the port number is missing")),
             qPrintable(why));
    QVERIFY2(why.contains(QStringLiteral("[Ports]")), qPrintable(why));
}

// What ser2net on a pseudo-terminal cannot show: the modem lines. Also what the client
// sends at opening, and FFh both ways.
void tst_NetPort::modemLinesAndFramingWithAScriptedServer()
{
    FakeServer server(hex("FFFD2C")); // DO COM-PORT-OPTION
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, server.url()}});
    NetComPort port(map);
    port.setComNumber(kNetCom);
    port.setBaud(9600);
    port.setParity(Parity::pEven);
    port.setDTR(true);
    port.setRTS(false);
    QVERIFY2(port.open(), qPrintable(port.errorString()));

    const auto sent = comPortCommands(server.received);
    const QList<QPair<quint8, QByteArray>> expected = {
        {1, hex("00002580")}, // SET-BAUDRATE 9600
        {2, hex("08")},       // SET-DATASIZE 8
        {3, hex("03")},       // SET-PARITY even
        {4, hex("01")},       // SET-STOPSIZE 1
        {5, hex("01")},       // SET-CONTROL no flow control
        {5, hex("08")},       // SET-CONTROL DTR on
        {5, hex("0C")},       // SET-CONTROL RTS off
        {11, hex("FF")},      // SET-MODEMSTATE-MASK
    };
    QCOMPARE(sent, expected);
    QVERIFY(server.received.startsWith(hex("FFFB2C")));

    QSignalSpy modem(&port, &ComPort::ModemStatusChanged);
    server.send(hex("FFFA2C6B31FFF0")); // CTS and DSR on, CTS changed
    QVERIFY(modem.wait(kReplyMs));
    QVERIFY(port.CTS() && port.DSR() && !port.RI() && !port.DCD());
    server.send(hex("FFFA2C6BC0FFF0")); // DCD and RI on, the others off
    QVERIFY(modem.wait(kReplyMs));
    QVERIFY(!port.CTS() && !port.DSR() && port.RI() && port.DCD());
    server.send(hex("FFFA2C6BC8FFF0")); // only a delta bit differs: nothing to show
    QSignalSpy avail(&port, &ComPort::TriggerAvail);
    server.send(hex("01FFFF02"));
    QVERIFY(avail.wait(kReplyMs));
    QCOMPARE(modem.size(), 2);
    char buf[8];
    QCOMPARE(port.GetBlock(buf, sizeof buf), qint64(3));
    QCOMPARE(QByteArray(buf, 3), hex("01FF02"));

    // FFh doubled on the way out; RTS goes to the server while open.
    server.received.clear();
    QVERIFY(port.PutBlock(hex("01FF")));
    port.setRTS(true);
    QTRY_COMPARE(server.received, hex("01FFFF") + hex("FFFA2C050BFFF0"));

    // Under automatic RTS the server's hardware drives it: nothing is sent.
    port.setRS485Mode(true);
    port.setRTS(false);
    server.send(hex("41"));
    QVERIFY(avail.wait(kReplyMs));
    QCOMPARE(server.received, hex("01FFFF") + hex("FFFA2C050BFFF0"));
}

void tst_NetPort::serverTurnsAway_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("said"); // empty: the opening succeeds
    const QString held = QStringLiteral(
        "closed the connection at once. Another client may hold the server's port (most servers "
        "take one client per port): close that client or wait for it to finish, then try again.");
    QTest::newRow("says why and closes") << "tcp" << QByteArray("Port already in use\r\n") << true
                                         << held + " The server said: \"Port already in use\"";
    QTest::newRow("closes without a word") << "tcp" << QByteArray() << true << held;
    QTest::newRow("greets and serves")
        << "tcp" << QByteArray("ser2net port 4001\r\n") << false << "";
    // Telnet: agrees to COM port control, then finds its port taken. Nothing more is sent
    // on the closed connection.
    QTest::newRow("RFC 2217, agrees, says why and closes")
        << "rfc2217" << hex("FFFD2C") + "Port already in use\r\n"
        << true << held + " The server said: \"Port already in use\"";
}

// A server's words at connection are its own, never a reply: when it closes at once they say
// why the port did not open, and when it serves the port they are dropped with it.
void tst_NetPort::serverTurnsAway()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, greeting);
    QFETCH(bool, closes);
    QFETCH(QString, said);
    QTest::failOnWarning(QRegularExpression(QStringLiteral("not open")));
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket* client = nullptr;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        client = server.nextPendingConnection();
        client->write(greeting);
        if (closes)
            client->disconnectFromHost();
    });
    const QString url = scheme + QStringLiteral("://127.0.0.1:%1").arg(server.serverPort());
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, url}});
    NetComPort port(map);
    port.setComNumber(kNetCom);
    QSignalSpy avail(&port, &ComPort::TriggerAvail);
    QSignalSpy lost(&port, &ComPort::PortLost);
    const bool opened = port.open();
    QCOMPARE(opened, said.isEmpty());
    if (!opened) {
        QCOMPARE(port.errorString(),
                 QStringLiteral("The server at 127.0.0.1:%1 ").arg(server.serverPort()) + said);
        QTest::qWait(50);
        QCOMPARE(avail.size(), 0);
        QCOMPARE(lost.size(), 0);
        return;
    }
    QCOMPARE(port.InBuffUsed(), qint64(0));
    QVERIFY(client);
    client->write(hex("0107002230"));
    QVERIFY(avail.wait(kReplyMs));
    char buf[16];
    QCOMPARE(port.GetBlock(buf, sizeof buf), qint64(5));
    QCOMPARE(QByteArray(buf, 5), hex("0107002230"));
    QCOMPARE(lost.size(), 0);
}

void tst_NetPort::serverRefusesComPortControl()
{
    FakeServer server(hex("FFFE2C")); // DONT COM-PORT-OPTION
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, server.url()}});
    NetComPort port(map);
    port.setComNumber(kNetCom);
    QVERIFY(!port.open());
    QVERIFY2(port.errorString().contains(QStringLiteral("refused COM port control")),
             qPrintable(port.errorString()));
}

// A server that runs its line at another rate than asked would garble every exchange.
void tst_NetPort::serverConfirmsOtherSettings()
{
    FakeServer server(hex("FFFD2C"));
    server.confirmBaud = 9600;
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, server.url()}});
    NetComPort port(map);
    port.setComNumber(kNetCom);
    port.setBaud(19200);
    QVERIFY(!port.open());
    QVERIFY2(port.errorString().contains(QStringLiteral("9600 baud instead of 19200 baud")),
             qPrintable(port.errorString()));
}

// rfc2217:// in front of a raw port: no telnet answer comes, and the opening gives up.
void tst_NetPort::rfc2217OnARawServerTimesOut()
{
    FakeServer server(QByteArray(), false);
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, server.url()}});
    NetComPort port(map);
    port.setComNumber(kNetCom);
    QVERIFY(!port.open());
    QVERIFY2(port.errorString().contains(QStringLiteral("did not agree to COM port control")),
             qPrintable(port.errorString()));
    QVERIFY2(port.errorString().contains(QStringLiteral("tcp://127.0.0.1:")),
             qPrintable(port.errorString()));
}

// The connection neither succeeds nor fails: the opening gives up after its time-out, and
// timers keep firing meanwhile (the window keeps drawing).
void tst_NetPort::connectTimeOutKeepsTheEventLoopRunning()
{
    BlackHole hole;
    QVERIFY(hole.port());
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, QStringLiteral("tcp://127.0.0.1:%1").arg(hole.port())}});
    NetComPort port(map);
    port.setComNumber(kNetCom);
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    timer.start(100);
    QVERIFY(!port.open());
    QVERIFY2(port.errorString().contains(QStringLiteral("did not answer within 3 s")),
             qPrintable(port.errorString()));
    QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
}

// Whatever runs in the opening's event loop may close the port or delete it.
void tst_NetPort::closedOrDestroyedWhileConnecting()
{
    BlackHole hole;
    QVERIFY(hole.port());
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, QStringLiteral("tcp://127.0.0.1:%1").arg(hole.port())}});
    {
        NetComPort port(map);
        port.setComNumber(kNetCom);
        QTimer::singleShot(100, &port, [&port] { port.close(); });
        QVERIFY(!port.open());
        QVERIFY2(port.errorString().contains(QStringLiteral("cancelled")),
                 qPrintable(port.errorString()));
    }
    {
        auto* port = new NetComPort(map);
        port->setComNumber(kNetCom);
        QTimer::singleShot(100, port, [port] { delete port; });
        QVERIFY(!port->open()); // returns without touching the deleted port
    }
}

void tst_NetPort::unknownHost()
{
    // Only where the name service says "no such host" quickly; a slow one makes the opening
    // time out first, which is another test's case.
    const QString host = QStringLiteral("printer-line-3.invalid");
    QElapsedTimer t;
    t.start();
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::HostNotFound || t.elapsed() > 1000)
        QSKIP("the name service does not answer for .invalid within 1 s here");
    PortMap map([] { return QStringList{}; });
    map.setOverrides({{kNetCom, QStringLiteral("rfc2217://%1:2217").arg(host)}});
    NetComPort port(map);
    port.setComNumber(kNetCom);
    QVERIFY(!port.open());
    QVERIFY2(port.errorString().contains(QStringLiteral("\"%1\" is unknown").arg(host)),
             qPrintable(port.errorString()));
}

// --port takes the server's URL as it is: the run reaches the printers through it under a
// COM number of its own, and the report names the URL.
void tst_NetPort::urlOnTheCommandLine()
{
    if (qEnvironmentVariableIsEmpty("MOS_SIM") || !haveSer2net())
        QSKIP("needs printer-sim (MOS_SIM) and ser2net");
    const QString link = m_dir.filePath(QStringLiteral("line-cli"));
    Printers sim(link);
    QVERIFY(sim.start());
    Ser2net server;
    QString error;
    QVERIFY2(server.start(link, Ser2net::Accepter::Raw, &error), qPrintable(error));
    const QString url = server.url(Ser2net::Accepter::Raw);

    QDir(m_dir.path()).mkpath(QStringLiteral("cli-home/.config"));
    QProcess run;
    run.setProcessEnvironment(headlessEnvironment(m_dir.filePath(QStringLiteral("cli-home"))));
    run.start(QStringLiteral(MOS_PROGRAM),
              {QStringLiteral("--port"), url, QStringLiteral("--format"), QStringLiteral("json"),
               QStringLiteral("--send"), QStringLiteral("A status03 expect ok")});
    QVERIFY(run.waitForFinished(30000));
    const QByteArray out = run.readAllStandardOutput();
    QVERIFY2(run.exitCode() == 0, (out + run.readAllStandardError()).constData());
    const QJsonObject step = QJsonDocument::fromJson(out.split('\n').first()).object();
    const QString port = step.value(QStringLiteral("port")).toString();
    QVERIFY2(port.startsWith(QLatin1String("COM")) && port.endsWith(u'(' + url + u')'),
             qPrintable(port));
    QCOMPARE(step.value(QStringLiteral("verdict")).toString(), QStringLiteral("OK"));
}

QTEST_GUILESS_MAIN(tst_NetPort)
#include "tst_NetPort.moc"
