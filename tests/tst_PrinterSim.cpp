#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr int ReplyTimeoutMs = 3000;

// One running simulator and the client side of its pseudo-terminal.
class Sim
{
public:
    ~Sim()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_process.terminate();
        m_process.waitForFinished(ReplyTimeoutMs);
    }

    bool start(const QStringList& arguments)
    {
        m_process.start(QString::fromLocal8Bit(qgetenv("MOS_SIM")), arguments);
        if (!m_process.waitForStarted(ReplyTimeoutMs))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(ReplyTimeoutMs))
                return false;
        }
        const QByteArray path = m_process.readLine().trimmed();
        m_fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return false;
        termios tio{};
        tcgetattr(m_fd, &tio);
        cfmakeraw(&tio);
        return tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }

    // Returns as soon as `expected` bytes have arrived, or what came before the timeout.
    QByteArray exchange(const QByteArray& request, qsizetype expected)
    {
        if (::write(m_fd, request.constData(), size_t(request.size())) != request.size())
            return {};
        QByteArray reply;
        QElapsedTimer timer;
        timer.start();
        while (reply.size() < expected && !timer.hasExpired(ReplyTimeoutMs)) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, int(ReplyTimeoutMs - timer.elapsed())) <= 0)
                break;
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
        QByteArray& seen = channel == QProcess::StandardOutput ? m_stdout : m_stderr;
        m_process.setReadChannel(channel);
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            seen += m_process.readAll();
            const qsizetype at = seen.indexOf(text);
            if (at >= 0) {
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
};

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

} // namespace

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

private:
    std::unique_ptr<Sim> m_sim;
};

void TestPrinterSim::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("MOS_SIM"))
        QSKIP("MOS_SIM does not name the printer-sim binary");
    m_sim = std::make_unique<Sim>();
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

    QTest::newRow("status 07h, printer A") << hex("010741E2") << hex("010741E200") << QByteArray();
    QTest::newRow("status 03h, printer B")
        << hex("0203000000018439") << hex("02030200853DE7") << QByteArray();
    QTest::newRow("print with pad byte")
        << hex("0110000000030548656C6C6F0066BD") << hex("0110000000038008")
        << QByteArray("[Printer A] Hello\n");
    QTest::newRow("print, byte count n with CR LF")
        << hex("0110000000040748656C6C6F0D0A00D408") << hex("011000000004C1CA")
        << QByteArray("[Printer A] Hello\\r\\n\n");
    QTest::newRow("CR-LF echoed") << hex("020600000D0A0D6E") << hex("020600000D0A0D6E")
                                  << QByteArray("[Printer B] \\r\\n\n");
    QTest::newRow("unknown function") << hex("022B40CF") << hex("02AB016EF0") << QByteArray();
    QTest::newRow("short status request")
        << hex("02030000F19C") << hex("028303F131") << QByteArray();
}

void TestPrinterSim::replies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, printed);

    QCOMPARE(m_sim->exchange(request, reply.size()).toHex(' '), reply.toHex(' '));
    if (!printed.isEmpty())
        QVERIFY(m_sim->waitForOutput(QProcess::StandardOutput, printed));
}

void TestPrinterSim::dropsWhatIsNotForItsPrinters_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("note");

    QTest::newRow("bad CRC") << hex("010741E5") << QByteArray("bad CRC");
    QTest::newRow("corrupted high CRC byte") << hex("010300000001840D") << QByteArray("bad CRC");
    QTest::newRow("other address") << hex("05074322") << QByteArray("address 5");
}

void TestPrinterSim::dropsWhatIsNotForItsPrinters()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, note);

    QVERIFY(m_sim->exchange(request, 0).isEmpty());
    QVERIFY(m_sim->waitForOutput(QProcess::StandardError, note));
    // Nothing may come ahead of the next reply.
    QCOMPARE(m_sim->exchange(hex("02074112"), 5).toHex(' '), hex("0207851393").toHex(' '));
}

void TestPrinterSim::busyPrinterRefusesPrint()
{
    Sim busy;
    QVERIFY(busy.start({"--busy"}));
    QCOMPARE(busy.exchange(hex("0110000000030548656C6C6F0066BD"), 5).toHex(' '),
             hex("019006CC02").toHex(' '));
    QCOMPARE(busy.exchange(hex("010741E2"), 5).toHex(' '), hex("0107002230").toHex(' '));
}

QTEST_APPLESS_MAIN(TestPrinterSim)
#include "tst_PrinterSim.moc"
