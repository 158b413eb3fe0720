#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

namespace {

// Upper bound for a single wait, not a delay: the loops return as soon as they have what they
// need. Only a failing test spends the full 3 s, or ten times that in listen().
constexpr int ReplyTimeoutMs = 3000;

// One running simulator and the client side of its pseudo-terminal.
class Sim
{
public:
    // Runs before m_process is destroyed, so the child gets a terminate request and up to 3 s to
    // end by itself; QProcess's own destructor kills a process that is still running.
    ~Sim()
    {
        // Still -1 when start() was not called or gave up before the open.
        if (m_fd >= 0)
            ::close(m_fd);
        m_process.terminate();
        m_process.waitForFinished(ReplyTimeoutMs);
    }

    // Must succeed before the other methods are used, since they work on m_fd. A false return
    // means that the binary did not start, printed no line in time, or that its terminal could not
    // be opened or set up.
    bool start(const QStringList& arguments)
    {
        m_process.start(QString::fromLocal8Bit(qgetenv("MOS_SIM")), arguments);
        if (!m_process.waitForStarted(ReplyTimeoutMs))
            return false;
        // One read may bring only part of the line, so this waits until a line end is there. The
        // timeout applies to each wait, not to the loop as a whole.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(ReplyTimeoutMs))
                return false;
        }
        // readLine() takes just the path; later output stays buffered in m_process for
        // waitForOutput() and frameLines(). Without trimmed() the line end would become part of
        // the file name.
        const QByteArray path = m_process.readLine().trimmed();
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. With
        // O_NONBLOCK a read() that finds nothing returns at once, so the timers in the loops stay
        // in charge.
        m_fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return false;
        termios tio{};
        tcgetattr(m_fd, &tio);
        // Taken before anything is written back, so this is the rate found on the terminal at
        // open, which answersOnlyAtItsRate() checks.
        m_rateAtOpen = cfgetospeed(&tio);
        // Frames are binary. In the usual line mode the terminal would hold input back until a
        // line end, turn 0Dh into 0Ah and echo the simulator's own bytes back to it.
        cfmakeraw(&tio);
        return tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }

    speed_t rateAtOpen() const { return m_rateAtOpen; }

    // What arrives within `ms` milliseconds.
    QByteArray readFor(int ms)
    {
        QByteArray bytes;
        QElapsedTimer timer;
        timer.start();
        // Used to prove silence: with nothing arriving, poll() runs out after `ms` and the result
        // is empty. Bytes that do arrive are collected and the wait goes on for the rest of the
        // time.
        while (!timer.hasExpired(ms)) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, int(ms - timer.elapsed())) <= 0)
                break;
            char buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                bytes.append(buf, n);
        }
        return bytes;
    }

    bool setRate(speed_t rate)
    {
        // Starts from the current settings so that raw mode from start() is kept and only the two
        // speeds change.
        termios tio{};
        tcgetattr(m_fd, &tio);
        cfsetspeed(&tio, rate);
        return tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }

    // Reads the line until `size` bytes have come.
    QByteArray listen(qsizetype size)
    {
        QByteArray line;
        QElapsedTimer timer;
        timer.start();
        // Allows 30 s, because a whole round of the line controller takes many frames. The result
        // may be shorter than `size` after a timeout, or longer, since one read takes up to 256
        // bytes; callers cut it.
        while (line.size() < size && !timer.hasExpired(10 * ReplyTimeoutMs)) {
            pollfd p{m_fd, POLLIN, 0};
            // Waits in slices of 100 ms so that the overall timer is looked at even on a silent
            // line.
            if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                const ssize_t n = ::read(m_fd, buf, sizeof buf);
                if (n > 0)
                    line.append(buf, n);
            }
        }
        return line;
    }

    // The first `count` frame lines on stdout, waiting for them: each is printed just after
    // its frame is written.
    QStringList frameLines(qsizetype count)
    {
        QStringList lines;
        QElapsedTimer timer;
        timer.start();
        m_process.setReadChannel(QProcess::StandardOutput);
        for (;;) {
            // Appends to the buffer that waitForOutput() also uses, and removes nothing from it;
            // text which that method has already consumed is no longer found here.
            m_stdout += m_process.readAll();
            // The whole buffer is split again on each pass, so the lines of the pass before must
            // go or they would be counted twice.
            lines.clear();
            for (const QByteArray& l : m_stdout.split('\n')) {
                // Lines starting with '[' are printed text such as "[Printer A] Hello", which
                // shares stdout with the frame lines.
                if (!l.startsWith('[') && !l.isEmpty())
                    lines << QString::fromLatin1(l);
            }
            // Gives up at the timeout or when the process can deliver no more. mid() drops lines
            // of a following round, so a caller can compare the list as it is.
            if (lines.size() >= count || timer.hasExpired(ReplyTimeoutMs) ||
                !m_process.waitForReadyRead(int(ReplyTimeoutMs - timer.elapsed())))
                return lines.mid(0, count);
        }
    }

    // Returns as soon as `expected` bytes have arrived, or what came before the timeout.
    QByteArray exchange(const QByteArray& request, qsizetype expected)
    {
        // A short or failed write counts as failure and gives an empty result. With `expected` 0
        // the loop below does not run: the request is sent and the call returns empty without
        // waiting.
        if (::write(m_fd, request.constData(), size_t(request.size())) != request.size())
            return {};
        QByteArray reply;
        QElapsedTimer timer;
        timer.start();
        while (reply.size() < expected && !timer.hasExpired(ReplyTimeoutMs)) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, int(ReplyTimeoutMs - timer.elapsed())) <= 0)
                break;
            // A read may bring more than is still expected. The surplus is kept, so an overlong
            // reply read in one go fails the comparison instead of being cut to fit.
            char buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                reply.append(buf, n);
        }
        return reply;
    }

    // The simulator reports what it printed on stdout and what it dropped on stderr; waiting
    // for those lines tells that a request has been dealt with without a fixed sleep.
    bool waitForOutput(QProcess::ProcessChannel channel, const QByteArray& text)
    {
        // One buffer per channel, because readAll() and waitForReadyRead() work on the channel
        // selected just below; text of one must not be searched for in the other.
        QByteArray& seen = channel == QProcess::StandardOutput ? m_stdout : m_stderr;
        m_process.setReadChannel(channel);
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // Reads and searches before waiting, so text that arrived earlier is found at once.
            seen += m_process.readAll();
            const qsizetype at = seen.indexOf(text);
            if (at >= 0) {
                // Drops everything up to the end of the match. The next call then needs a fresh
                // occurrence: two rows that both expect "bad CRC" cannot be satisfied by a single
                // message.
                seen.remove(0, at + text.size());
                return true;
            }
            if (timer.hasExpired(ReplyTimeoutMs) ||
                !m_process.waitForReadyRead(int(ReplyTimeoutMs - timer.elapsed())))
                return false;
        }
    }

private:
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
    int m_fd = -1;
    speed_t m_rateAtOpen = 0;
};

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// A TCP client of the simulator's --tcp port.
class TcpClient
{
public:
    // Closing the socket is what ends the connection; servesOverTcp() relies on this to free the
    // port for the next client.
    ~TcpClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // To be called once per object, since a second call would replace the descriptor. Success only
    // says that the system completed the connection: a client the simulator is about to turn away
    // gets true as well.
    bool connectTo(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    bool send(const QByteArray& bytes)
    {
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
        // would end the whole test program.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    // Up to size bytes, within ReplyTimeoutMs; closed is set when the simulator ended the
    // connection.
    QByteArray receive(qsizetype size, bool* closed = nullptr)
    {
        QByteArray bytes;
        QElapsedTimer timer;
        timer.start();
        while (bytes.size() < size && !timer.hasExpired(ReplyTimeoutMs)) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(ReplyTimeoutMs - timer.elapsed())) <= 0)
                break;
            char buf[256];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // 0 is an orderly close and a negative value an error such as a reset; both count as
            // the end of the connection. A timeout leaves `closed` untouched, so the caller has to
            // set it to false beforehand.
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            bytes.append(buf, n);
        }
        return bytes;
    }

private:
    int m_fd = -1;
};

// "request 1 07 01 07 41 E2", as the line controller reports each frame it put on the line.
QString frameLine(const char* kind, const QString& frameHex)
{
    // Needs at least two bytes, address and function. The quint8 casts below matter: a plain char
    // would go into arg() as a character, and 90h could come out negative. The refusal 01 90 06 CC
    // 02 gives "reply 1 90 01 90 06 CC 02".
    const QByteArray b = QByteArray::fromHex(frameHex.toLatin1());
    return QStringLiteral("%1 %2 %3 %4")
        .arg(QLatin1String(kind))
        .arg(quint8(b.at(0)))
        .arg(QString::number(quint8(b.at(1)), 16).toUpper().rightJustified(2, u'0'),
             QString::fromLatin1(b.toHex(' ').toUpper()));
}

} // namespace

// Qt Test runs the private slots in the order declared, and each test once per row of its _data
// function. replies() and dropsWhatIsNotForItsPrinters() share m_sim; the other tests start a
// process per call, since they need other options or a fresh print count.
class TestPrinterSim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void replies_data();
    void replies();
    void dropsWhatIsNotForItsPrinters_data();
    void dropsWhatIsNotForItsPrinters();
    void busyPrinterRefusesPrint();
    void echoesLikeAnAdapter_data();
    void echoesLikeAnAdapter();
    void answersOnlyAtItsRate_data();
    void answersOnlyAtItsRate();
    void lineController_data();
    void lineController();
    void optionsThatDoNotGoTogether_data();
    void optionsThatDoNotGoTogether();
    void servesOverTcp();

private:
    std::unique_ptr<Sim> m_sim;
};

void TestPrinterSim::initTestCase()
{
    // A skip here keeps all the test functions from running, so a build without the simulator does
    // not fail.
    if (qEnvironmentVariableIsEmpty("MOS_SIM"))
        QSKIP("MOS_SIM does not name the printer-sim binary");
    m_sim = std::make_unique<Sim>();
    // The values are hexadecimal and differ from each other and from the default 00h, so a reply
    // from the wrong printer, or one that ignores the options, shows up.
    QVERIFY(m_sim->start({"--status-a", "41", "--status-b", "85"}));
}

void TestPrinterSim::cleanupTestCase()
{
    m_sim.reset();
}

// Replies checked against an independent CRC-16/MODBUS computation.
void TestPrinterSim::replies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("printed");

    // The reply begins with the same four bytes as the request. In the request 41 E2 is the CRC;
    // in the reply 41 is the status and E2 00 the CRC.
    QTest::newRow("status 07h, printer A") << hex("010741E2") << hex("010741E200") << QByteArray();
    QTest::newRow("status 03h, printer B")
        << hex("0203000000018439") << hex("02030200853DE7") << QByteArray();
    // Three registers hold six bytes, but the byte count says 5: "Hello" is printed and the
    // trailing 00 only fills the last register. The reply repeats the start address and the
    // register count, 3.
    QTest::newRow("print with pad byte")
        << hex("0110000000030548656C6C6F0066BD") << hex("0110000000038008")
        << QByteArray("[Printer A] Hello\n");
    // Byte count 7 covers the text with 0D 0A, and a pad byte makes it four registers. On stdout
    // the line end appears as the characters \r\n, so one print stays one line.
    QTest::newRow("print, byte count n with CR LF")
        << hex("0110000000040748656C6C6F0D0A00D408") << hex("011000000004C1CA")
        << QByteArray("[Printer A] Hello\\r\\n\n");
    QTest::newRow("CR-LF echoed") << hex("020600000D0A0D6E") << hex("020600000D0A0D6E")
                                  << QByteArray("[Printer B] \\r\\n\n");
    // The last register is 0 because no earlier row prints on Printer B, and the CR-LF row above
    // does not count as a print. A print to Printer B added ahead of this row would change the
    // reply.
    QTest::newRow("input registers 04h, printer B: status, buffer, prints")
        << hex("020400000003B038") << hex("020406008500000000B9BD") << QByteArray();
    QTest::newRow("coils 01h, printer B: the status bits")
        << hex("0201000000083DFF") << hex("02010185906F") << QByteArray();
    // Status 85h is 1000 0101 in binary. From bit 2 on, three bits give 001, so the data byte is
    // 01.
    QTest::newRow("coils 2 to 4") << hex("020100020003DDF8") << hex("02010101900C") << QByteArray();
    // Registers 0 to 2 exist, so asking for register 3 gives exception 02: the function code comes
    // back with its high bit set, 04h as 84h.
    QTest::newRow("input register beyond the last")
        << hex("020400030001C1F9") << hex("02840232C1") << QByteArray();
    QTest::newRow("no coil asked") << hex("0201000000003C39") << hex("028103F051") << QByteArray();
    QTest::newRow("unknown function") << hex("022B40CF") << hex("02AB016EF0") << QByteArray();
    // The register count is absent but the CRC fits the shortened frame, so it is answered with
    // exception 03 rather than dropped.
    QTest::newRow("short status request")
        << hex("02030000F19C") << hex("028303F131") << QByteArray();
}

void TestPrinterSim::replies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, printed);

    // Asking for exactly the reply's size lets a right answer return without a wait. Hex text
    // makes a mismatch readable in the log.
    QCOMPARE(m_sim->exchange(request, reply.size()).toHex(' '), reply.toHex(' '));
    // Consuming the printed text here keeps it from satisfying a later row.
    if (!printed.isEmpty())
        QVERIFY(m_sim->waitForOutput(QProcess::StandardOutput, printed));
}

void TestPrinterSim::dropsWhatIsNotForItsPrinters_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("note");

    QTest::newRow("bad CRC") << hex("010741E5") << QByteArray("bad CRC");
    // The right frame ends in 84 0A. Only the last byte differs, so a check that compared just the
    // low CRC byte would let it through.
    QTest::newRow("corrupted high CRC byte") << hex("010300000001840D") << QByteArray("bad CRC");
    QTest::newRow("other address") << hex("05074322") << QByteArray("address 5");
}

void TestPrinterSim::dropsWhatIsNotForItsPrinters()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, note);

    // With 0 expected bytes this only sends. The proof that nothing was answered follows below.
    QVERIFY(m_sim->exchange(request, 0).isEmpty());
    // Waits until the simulator has reported the drop, so the next request is a frame of its own
    // and cannot run together with the dropped one.
    QVERIFY(m_sim->waitForOutput(QProcess::StandardError, note));
    // Nothing may come ahead of the next reply.
    QCOMPARE(m_sim->exchange(hex("02074112"), 5).toHex(' '), hex("0207851393").toHex(' '));
}

void TestPrinterSim::busyPrinterRefusesPrint()
{
    // Needs its own process, as --busy applies from the start.
    Sim busy;
    // Only the print is refused, with exception 06 and 10h returned as 90h. The status request is
    // still answered, with the default status 00h.
    QVERIFY(busy.start({"--busy"}));
    QCOMPARE(busy.exchange(hex("0110000000030548656C6C6F0066BD"), 5).toHex(' '),
             hex("019006CC02").toHex(' '));
    QCOMPARE(busy.exchange(hex("010741E2"), 5).toHex(' '), hex("0107002230").toHex(' '));
}

// Every request comes back before its reply, answered or not.
void TestPrinterSim::echoesLikeAnAdapter_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("received");

    // Nine bytes in all: the four of the request, then the five of the reply.
    QTest::newRow("status 07h") << hex("010741E2")
                                << hex("010741E2"
                                       "0107002230");
    QTest::newRow("bad CRC, echoed but not answered") << hex("010741E5") << hex("010741E5");
}

void TestPrinterSim::echoesLikeAnAdapter()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, received);

    Sim sim;
    QVERIFY(sim.start({"--echo"}));
    QCOMPARE(sim.exchange(request, received.size()).toHex(' '), received.toHex(' '));
}

// The simulator puts its own rate on the pseudo-terminal: a client that sets none talks at it,
// one that sets another is not answered.
void TestPrinterSim::answersOnlyAtItsRate_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("clientRate"); // a termios speed code; 0: left as found
    QTest::addColumn<bool>("answered");

    QTest::newRow("19200, client leaves the rate") << QStringList{"--baud", "19200"} << 0 << true;
    // B19200 is a termios constant that need not equal 19200, hence the cast instead of the plain
    // number.
    QTest::newRow("19200, client at 19200")
        << QStringList{"--baud", "19200"} << int(B19200) << true;
    QTest::newRow("19200, client at 9600") << QStringList{"--baud", "19200"} << int(B9600) << false;
    QTest::newRow("9600 by default, client at 115200") << QStringList{} << int(B115200) << false;
    QTest::newRow("19200 with --any-baud, client at 9600")
        << QStringList{"--baud", "19200", "--any-baud"} << int(B9600) << true;
}

void TestPrinterSim::answersOnlyAtItsRate()
{
    QFETCH(QStringList, options);
    QFETCH(int, clientRate);
    QFETCH(bool, answered);

    Sim sim;
    QVERIFY(sim.start(options));
    // Checked before setRate(), on the rate the simulator itself left on the terminal; without
    // --baud that is 9600.
    QCOMPARE(sim.rateAtOpen(), options.contains("19200") ? speed_t(B19200) : speed_t(B9600));
    // The client's rate has to be in place before the request is written, as the simulator
    // compares the two.
    if (clientRate != 0)
        QVERIFY(sim.setRate(speed_t(clientRate)));
    if (answered) {
        QCOMPARE(sim.exchange(hex("010741E2"), 5).toHex(' '), hex("0107002230").toHex(' '));
        return;
    }
    QVERIFY(sim.exchange(hex("010741E2"), 0).isEmpty());
    // The message shows that the request was seen and refused. Only after it does the 200 ms of
    // silence say something; before it, silence could mean that the simulator had not got round to
    // the request.
    QVERIFY(sim.waitForOutput(QProcess::StandardError, "baud ignored"));
    QVERIFY(sim.readFor(200).isEmpty());
}

// The line controller polls both printers; the listener at the other end sees every frame the
// simulator reports on stdout, byte for byte, and the simulator needs nothing from it.
// Frames and CRCs from an independent CRC-16/MODBUS computation.
void TestPrinterSim::lineController_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("frames");

    // Print, CR-LF, status 03h and 07h, input registers 0-2 (04h), coils 0-7 (01h), to Printer
    // A then Printer B.
    const QStringList requests = {"011000000004074261746368203100C423",
                                  "010600000D0A0D5D",
                                  "010300000001840A",
                                  "010741E2",
                                  "010400000003B00B",
                                  "0101000000083DCC",
                                  "0210000000040742617463682031008722",
                                  "020600000D0A0D6E",
                                  "0203000000018439",
                                  "02074112",
                                  "020400000003B038",
                                  "0201000000083DFF"};
    // Matched to `requests` by index. The input register replies, at 4 and 10, end in a print
    // count of 1 because each printer's print comes earlier in the same round; this needs a newly
    // started simulator.
    const QStringList replies = {"011000000004C1CA", "010600000D0A0D5D",       "0103020000B844",
                                 "0107002230",       "010406000000000001A153", "010101005188",
                                 "021000000004C1F9", "020600000D0A0D6E",       "0203020000FC44",
                                 "020700D230",       "020406000000000001B5A3", "0201010051CC"};
    // The same replies with both CRC bytes inverted: C1 CA becomes 3E 35.
    const QStringList badCrc = {"0110000000043E35", "010600000D0AF2A2",       "010302000047BB",
                                "010700DDCF",       "0104060000000000015EAC", "01010100AE77",
                                "0210000000043E06", "020600000D0AF291",       "020302000003BB",
                                "0207002DCF",       "0204060000000000014A5C", "02010100AE33"};
    // A refused print is not counted in input register 2.
    QStringList busy = replies;
    // Indexes 0 and 6 are the prints, 4 and 10 the input registers, whose count then stays 0.
    // CR-LF is still accepted from a busy printer.
    busy[0] = "019006CC02";
    busy[4] = "0104060000000000006093";
    busy[6] = "0290063C02";
    busy[10] = "0204060000000000007463";

    // Builds the expected lines of one round: each request, then its reply unless `answers` is
    // empty, then optionally a noise line. Twelve requests give 24 lines, 12 for silent printers
    // and 36 with noise.
    const auto round = [&](const QStringList& answers, bool noise) {
        QStringList lines;
        for (int i = 0; i < requests.size(); ++i) {
            lines << frameLine("request", requests.at(i));
            if (!answers.isEmpty())
                lines << frameLine("reply", answers.at(i));
            if (noise)
                lines << QStringLiteral("noise - - FF 00 FF");
        }
        return lines;
    };

    QTest::newRow("plain") << QStringList{} << round(replies, false);
    // Merging, like splitting in the next row, may change how bytes are grouped when written but
    // not which bytes come or in what order, so both expect the same lines as the plain row.
    QTest::newRow("merged") << QStringList{"--merge"} << round(replies, false);
    QTest::newRow("replies split")
        << QStringList{"--split", "3", "--pause-ms", "1"} << round(replies, false);
    QTest::newRow("bad CRC") << QStringList{"--bad-crc"} << round(badCrc, false);
    QTest::newRow("silent printers") << QStringList{"--silent"} << round({}, false);
    QTest::newRow("busy printers") << QStringList{"--busy"} << round(busy, false);
    QTest::newRow("noise, merged, at 115200 baud")
        << QStringList{"--noise", "--merge", "--baud", "115200"} << round(replies, true);
}

void TestPrinterSim::lineController()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, frames);

    // The expected bytes come from the expected lines, so the two checks cannot drift apart.
    // Section 3 onward skips kind, address and function: "request 1 07 01 07 41 E2" leaves 01 07
    // 41 E2, and a noise line leaves FF 00 FF.
    QByteArray reported;
    for (const QString& f : frames)
        reported += QByteArray::fromHex(f.section(u' ', 3).toLatin1());
    Sim sim;
    QVERIFY(sim.start(QStringList{"--master", "--master-interval", "10"} + options));
    // The round, and whatever of the next one came with it.
    const QByteArray line = sim.listen(reported.size());
    // The controller goes on polling, so bytes of the next round may follow; they are cut off
    // before comparing.
    QCOMPARE(line.left(reported.size()).toHex(' '), reported.toHex(' '));
    QCOMPARE(sim.frameLines(frames.size()), frames);
}

void TestPrinterSim::optionsThatDoNotGoTogether_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("merge alone") << QStringList{"--merge"} << QByteArray("--merge needs --master");
    QTest::newRow("echo as the line controller")
        << QStringList{"--master", "--echo"} << QByteArray("--echo cannot be used with --master");
    QTest::newRow("a link to a TCP port")
        << QStringList{"--tcp", "0", "--link", "/tmp/printers"}
        << QByteArray("--link names a pseudo-terminal, which --tcp does not use");
    QTest::newRow("no port") << QStringList{"--tcp", "localhost:"}
                             << QByteArray("--tcp wants [HOST:]PORT, not localhost:");
}

void TestPrinterSim::optionsThatDoNotGoTogether()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, message);

    // The process has to end by itself. Had it accepted the options it would go on running, and
    // waitForFinished() would fail after 3 s.
    QProcess p;
    p.start(QString::fromLocal8Bit(qgetenv("MOS_SIM")), options);
    QVERIFY(p.waitForFinished(ReplyTimeoutMs));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(p.readAllStandardError().contains(message), message.constData());
}

// Over TCP the printers answer as on the pseudo-terminal, to one client at a time as a
// network serial server's raw mode serves a line: a second client is closed at once, and the
// port serves again once the first has gone.
void TestPrinterSim::servesOverTcp()
{
    // Not a Sim, because Sim::start() opens the printed line as a terminal device, whereas here it
    // is an address.
    QProcess sim;
    // Port 0 lets the system choose a free port, so the test does not collide with a service
    // already running. The port chosen is read from the first line printed.
    sim.start(QString::fromLocal8Bit(qgetenv("MOS_SIM")),
              {"--tcp", "127.0.0.1:0", "--status-a", "41", "--status-b", "85"});
    QVERIFY(sim.waitForStarted(ReplyTimeoutMs));
    while (!sim.canReadLine())
        QVERIFY(sim.waitForReadyRead(ReplyTimeoutMs));
    const QString url = QString::fromLatin1(sim.readLine().trimmed());
    QVERIFY2(url.startsWith(QStringLiteral("tcp://127.0.0.1:")), qPrintable(url));
    const quint16 port = quint16(url.section(u':', 2).toUInt());
    QVERIFY(port != 0);

    // Held by pointer so that the connection can be ended in the middle of the test.
    auto first = std::make_unique<TcpClient>();
    QVERIFY(first->connectTo(port));
    QVERIFY(first->send(hex("0203000000018439")));
    QCOMPARE(first->receive(7).toHex(' '), hex("02030200853DE7").toHex(' '));

    TcpClient second;
    QVERIFY(second.connectTo(port));
    bool closed = false;
    // An empty result alone could also be a timeout; `closed` tells that the simulator really
    // ended the connection.
    QVERIFY(second.receive(1, &closed).isEmpty());
    QVERIFY(closed);

    // Turning the second client away must not have disturbed the first, so its connection is used
    // once more.
    QVERIFY(first->send(hex("0110000000030548656C6C6F0066BD")));
    QCOMPARE(first->receive(8).toHex(' '), hex("0110000000038008").toHex(' '));
    first.reset();
    QElapsedTimer timer;
    timer.start();
    QByteArray reply;
    // The simulator notices the first client's end at its next wait.
    while (reply.isEmpty() && !timer.hasExpired(ReplyTimeoutMs)) {
        // A fresh connection on each pass, since an attempt made too early is closed without a
        // reply and cannot be used again. The destructor ends it before the next pass.
        TcpClient attempt;
        QVERIFY(attempt.connectTo(port));
        QVERIFY(attempt.send(hex("010741E2")));
        reply = attempt.receive(5);
    }
    QCOMPARE(reply.toHex(' '), hex("010741E200").toHex(' '));

    sim.terminate();
    QVERIFY(sim.waitForFinished(ReplyTimeoutMs));
    // Read after the process has ended, so that all its output is there. It shows that the print
    // sent over TCP was really carried out, not just acknowledged.
    QVERIFY(sim.readAllStandardOutput().contains("[Printer A] Hello\n"));
}

// No application object is created. The QProcess calls here are the blocking waitFor functions,
// which do not need an event loop.
QTEST_APPLESS_MAIN(TestPrinterSim)
#include "tst_PrinterSim.moc"
