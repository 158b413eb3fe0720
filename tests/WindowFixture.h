#pragma once

#include "TestFiles.h"
#include "app/Main_Unit1.h"
#include "serial/SimComPort.h"

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

// One window over a settings folder of its own: APPDATA points into a temporary folder.
// The "Sorventa" folder is made only where a file is written into it, so that a test can
// put something else in its place.
class WindowFixture
{
public:
    WindowFixture() { qputenv("APPDATA", dir.path().toLocal8Bit()); }

    QString folder() const { return dir.filePath(QStringLiteral("Sorventa")); }
    QString iniPath() const { return folder() + QStringLiteral("/ModbusSerial.ini"); }
    QString sessionPath() const { return folder() + QStringLiteral("/Session.ini"); }
    // Where the simulated printers put their pseudo-terminal.
    QString link() const { return dir.filePath(QStringLiteral("printers")); }

    void writeIni(const QByteArray& content)
    {
        QDir().mkpath(folder());
        writeAll(iniPath(), content);
    }
    void writeSession(const QByteArray& content)
    {
        QDir().mkpath(folder());
        writeAll(sessionPath(), content);
    }
    QByteArray ini() const { return readAll(iniPath()); }

    // COMn mapped to the device and chosen. The text ends in [SERIAL]: more keys of that
    // section may follow.
    static QByteArray portIni(int com, const QString& device)
    {
        const QByteArray n = QByteArray::number(com);
        return "[Ports]\nCOM" + n + "=" + device.toLocal8Bit() + "\n[SERIAL]\nCom=" + n + "\n";
    }

    // An empty file as COMn's device, chosen in the settings; name is its file name.
    QString fakePort(int com, const QString& name)
    {
        const QString device = dir.filePath(name);
        writeAll(device, {});
        writeIni(portIni(com, device));
        return device;
    }

    // systemPorts: device paths the fake probe lists. simulated: every port opens on the
    // simulated line (sim) instead of the real device, and refuses to open with openError
    // while that is not empty.
    TForm1Services services(QStringList systemPorts = {}, bool simulated = false)
    {
        TForm1Services s;
        s.portProbe = [systemPorts] { return systemPorts; };
        s.showMessage = [this](const QString& title, const QString& text) {
            messages << text;
            titles << title;
            // A modal box runs the event loop while it is up.
            if (duringMessage)
                duringMessage();
        };
        if (simulated) {
            s.makePort = [this](const serial::PortMap&, QObject* parent) {
                sim = new serial::SimComPort(clock, parent);
                sim->setOpenError(openError);
                return sim;
            };
        }
        return s;
    }

    std::unique_ptr<TForm1> start(QStringList systemPorts = {}, bool simulated = false)
    {
        return std::make_unique<TForm1>(services(std::move(systemPorts), simulated));
    }

    // COM1 on the simulated printers' pseudo-terminal, no system ports.
    std::unique_ptr<TForm1> onPrinters(const QByteArray& extraIni = {})
    {
        writeIni(portIni(1, link()) + extraIni);
        return start();
    }

    // COM1 = /dev/ttyS0 on the simulated line.
    std::unique_ptr<TForm1> onSimulatedLine(const QByteArray& ini)
    {
        writeIni(ini);
        return start({QStringLiteral("/dev/ttyS0")}, true);
    }

    // A request's send goes on from the event loop after its click has returned: runs the
    // loop until the send has ended.
    static bool sendEnded(const TForm1& w, int ms = 5000)
    {
        return QTest::qWaitFor([&w] { return !w.sending(); }, ms);
    }

    QTemporaryDir dir;
    serial::SteadyClock clock;
    serial::SimComPort* sim = nullptr;
    QString openError;
    QStringList messages;
    QStringList titles;
    std::function<void()> duringMessage;
};
