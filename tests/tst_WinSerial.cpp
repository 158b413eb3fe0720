// A Windows serial port as the tool uses it, on the port MOS_COM_PORT names (COM5: under Wine,
// a pseudo-terminal where the simulated printers answer; skipped when unset). Each call of
// the communications API is reported as the system answers it, so that the log tells what
// the port supports (modem lines, RTS, DTR, the output queue, completion ports); the checks
// are what the tool needs of any port: it opens, RTS and DTR changes raise no error, the
// output count returns to 0 once a frame has left, and a request gets its reply.
//
// QSerialPort learns of received bytes from a completion port: WaitCommEvent's completion is
// queued there. Wine 8 queues none for WaitCommEvent (it only sets the event), so under Wine
// a port writes but never reads; the reply is then only checked where completions come.

#include "serial/PortMap.h"
#include "serial/QtComPort.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QtTest>

#include <qt_windows.h>

namespace {

bool g_completionsCome = true;

QString result(BOOL ok)
{
    return ok ? QStringLiteral("works")
              : QStringLiteral("fails (%1)").arg(qt_error_string(int(::GetLastError())));
}

} // namespace

class tst_WinSerial : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        if (qEnvironmentVariableIsEmpty("MOS_COM_PORT"))
            QSKIP("MOS_COM_PORT names no port");
    }

    void communicationsApi()
    {
        QSerialPort port;
        port.setPortName(qEnvironmentVariable("MOS_COM_PORT"));
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        const HANDLE h = reinterpret_cast<HANDLE>(port.handle());

        DWORD modem = 0;
        const BOOL modemOk = ::GetCommModemStatus(h, &modem);
        qInfo("GetCommModemStatus (CTS, DSR, RI, DCD): %s%s", qPrintable(result(modemOk)),
              modemOk ? qPrintable(QStringLiteral(", bits %1").arg(modem, 0, 16)) : "");
        for (const auto& [name, function] :
             {std::pair{"SETRTS", SETRTS}, std::pair{"CLRRTS", CLRRTS}, std::pair{"SETDTR", SETDTR},
              std::pair{"CLRDTR", CLRDTR}})
            qInfo("EscapeCommFunction(%s): %s", name,
                  qPrintable(result(::EscapeCommFunction(h, DWORD(function)))));
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        qInfo("GetCommState: %s, %lu baud", qPrintable(result(::GetCommState(h, &dcb))),
              dcb.BaudRate);
        DCB toggle = dcb;
        toggle.fRtsControl = RTS_CONTROL_TOGGLE;
        const BOOL toggleOk = ::SetCommState(h, &toggle);
        DCB back{};
        back.DCBlength = sizeof back;
        ::GetCommState(h, &back);
        qInfo("SetCommState(RTS_CONTROL_TOGGLE): %s, read back as %s", qPrintable(result(toggleOk)),
              back.fRtsControl == RTS_CONTROL_TOGGLE ? "toggle" : "not toggle");
        ::SetCommState(h, &dcb);
        DWORD errors = 0;
        COMSTAT stat{};
        qInfo("ClearCommError (COMSTAT.cbOutQue, the output queue): %s",
              qPrintable(result(::ClearCommError(h, &errors, &stat))));
        port.close();

        // WaitCommEvent on a handle tied to a completion port, with a request on the line so
        // that the reply makes the event come.
        const HANDLE raw = ::CreateFileW(
            reinterpret_cast<const wchar_t*>(
                serial::PortMap::blockDevice(
                    serial::PortMap::comNumberFromText(qEnvironmentVariable("MOS_COM_PORT")))
                    .utf16()),
            GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        QVERIFY(raw != INVALID_HANDLE_VALUE);
        ::SetCommState(raw, &dcb);
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        ::SetCommTimeouts(raw, &timeouts);
        ::SetCommMask(raw, EV_RXCHAR);
        const HANDLE iocp = ::CreateIoCompletionPort(raw, nullptr, 1, 0);
        OVERLAPPED written{};
        const QByteArray request = QByteArray::fromHex("010300000001840A");
        ::WriteFile(raw, request.constData(), DWORD(request.size()), nullptr, &written);
        DWORD n = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* done = nullptr;
        ::GetQueuedCompletionStatus(iocp, &n, &key, &done, 2000); // the write's
        OVERLAPPED waited{};
        DWORD mask = 0;
        ::WaitCommEvent(raw, &mask, &waited);
        done = nullptr;
        g_completionsCome =
            ::GetQueuedCompletionStatus(iocp, &n, &key, &done, 2000) && done == &waited;
        qInfo("WaitCommEvent's completion on a completion port: %s",
              g_completionsCome ? "comes" : "never comes (nothing received can be read)");
        ::CancelIo(raw);
        ::Sleep(200); // the reply, which the next test must not take for its own
        ::PurgeComm(raw, PURGE_RXCLEAR);
        ::CloseHandle(iocp);
        ::CloseHandle(raw);
    }

    void statusRequestThroughTheTool()
    {
        serial::PortMap map(serial::PortMap::Probe{});
        const QString name = qEnvironmentVariable("MOS_COM_PORT");
        const int n = serial::PortMap::comNumberFromText(name);
        QVERIFY(n > 0);
        map.setOverrides({{n, serial::PortMap::blockDevice(n)}});
        serial::QtComPort port(map);
        port.setComNumber(n);
        port.setBaud(9600);
        port.setDTR(true);
        QVERIFY2(port.open(), qPrintable(port.errorString()));
        port.setRTS(true);
        port.setRTS(false);
        qInfo("modem lines through the tool: CTS %d, DSR %d, RI %d, DCD %d", port.CTS(), port.DSR(),
              port.RI(), port.DCD());

        QElapsedTimer timer;
        timer.start();
        QVERIFY(port.PutBlock(QByteArray::fromHex("010300000001840A")));
        while (port.OutBuffUsed() > 0 && !timer.hasExpired(2000))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QCOMPARE(port.OutBuffUsed(), qint64(0));
        qInfo("8 bytes at 9600 baud left the output count after %.1f ms (8.3 ms on the wire)",
              double(timer.nsecsElapsed()) / 1e6);

        if (!g_completionsCome)
            QSKIP("WaitCommEvent's completions do not come: the reply cannot be read here");
        QByteArray reply;
        while (reply.size() < 7 && !timer.hasExpired(3000)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            char buf[64];
            const qint64 got = port.GetBlock(buf, sizeof buf);
            if (got > 0)
                reply.append(buf, got);
        }
        QCOMPARE(reply.toHex(' '), QByteArray::fromHex("0103020000B844").toHex(' '));
        port.close();
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    tst_WinSerial test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WinSerial.moc"
