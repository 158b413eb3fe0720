#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

// ser2net (4.x) on 127.0.0.1 in front of a serial device, for the network ports' tests and
// benchmark. One connection, raw TCP or telnet with RFC 2217. chardelay is off unless asked
// for: by default ser2net holds what it reads from the device for two character times (1 ms
// at least) to send it in fewer packets, which adds that much to every reply.
class Ser2net
{
public:
    enum class Accepter { Raw, Rfc2217 };

    ~Ser2net() { stop(); }

    static QString program()
    {
        QString p = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
        if (p.isEmpty())
            p = QStandardPaths::findExecutable(
                QStringLiteral("ser2net"),
                {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
        return p;
    }

    // A TCP port nobody listens on right now.
    static quint16 freePort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        return probe.serverPort();
    }

    bool start(const QString& device, Accepter accepter, QString* error, bool charDelay = false)
    {
        stop();
        m_port = freePort();
        m_dir = std::make_unique<QTemporaryDir>();
        const QString config = m_dir->filePath(QStringLiteral("ser2net.yaml"));
        QFile f(config);
        if (!m_port || !f.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("no free port or no temporary folder");
            return false;
        }
        const QString accept = accepter == Accepter::Raw ? QStringLiteral("tcp")
                                                         : QStringLiteral("telnet(rfc2217),tcp");
        // "local": the device's modem lines (CLOCAL) do not gate the connection.
        f.write(QStringLiteral("connection: &netport\n"
                               "  accepter: %1,127.0.0.1,%2\n"
                               "  connector: serialdev,%3,9600n81,local\n"
                               "  options:\n"
                               "    chardelay: %4\n")
                    .arg(accept)
                    .arg(m_port)
                    .arg(device, charDelay ? QStringLiteral("true") : QStringLiteral("false"))
                    .toUtf8());
        f.close();
        m_proc = std::make_unique<QProcess>();
        m_proc->setProcessChannelMode(QProcess::MergedChannels);
        // -n: stay in the foreground; -u: no UUCP lock files; -P: the pid file in our folder.
        m_proc->start(program(),
                      {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-c"), config,
                       QStringLiteral("-P"), m_dir->filePath(QStringLiteral("ser2net.pid"))});
        if (!m_proc->waitForStarted(5000)) {
            *error = QStringLiteral("ser2net did not start: ") + m_proc->errorString();
            return false;
        }
        QElapsedTimer t;
        t.start();
        while (!listening(m_port)) {
            if (m_proc->state() != QProcess::Running || t.hasExpired(10000)) {
                *error = QStringLiteral("ser2net is not listening on %1: %2")
                             .arg(m_port)
                             .arg(QString::fromLocal8Bit(m_proc->readAll()));
                return false;
            }
            QThread::msleep(10);
        }
        return true;
    }

    void stop()
    {
        if (!m_proc)
            return;
        m_proc->terminate();
        if (!m_proc->waitForFinished(5000))
            m_proc->kill();
        m_proc->waitForFinished(5000);
        m_proc.reset();
    }

    quint16 port() const { return m_port; }
    QString url(Accepter accepter) const
    {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(accepter == Accepter::Raw ? QStringLiteral("tcp") : QStringLiteral("rfc2217"))
            .arg(m_port);
    }

    // Whether something listens on 127.0.0.1:port, from the kernel's table: a test
    // connection would itself open the device and hold the server's only connection.
    static bool listening(quint16 port)
    {
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (!tcp.open(QIODevice::ReadOnly))
            return false;
        const QByteArray wanted =
            QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
        // /proc files report no size: read them whole rather than asking atEnd().
        const QList<QByteArray> lines = tcp.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local_address rem_address st ...; 0A is LISTEN.
            if (fields.size() > 3 && fields[1] == wanted && fields[3] == "0A")
                return true;
        }
        return false;
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_proc;
    quint16 m_port = 0;
};
