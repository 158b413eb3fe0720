#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// The two simulated printers on a pseudo-terminal, reached through a fixed link so that
// a restarted simulator sits behind the same COM number.
class Printers
{
public:
    // defaults: options every start() passes before its own (the rate of the line, say).
    explicit Printers(const QString& link, const QStringList& defaults = {})
        : m_link(link), m_defaults(defaults)
    {
    }
    ~Printers() { stop(); }

    bool start(const QStringList& options = {})
    {
        stop();
        m_proc = std::make_unique<QProcess>();
        m_proc->setProcessChannelMode(QProcess::SeparateChannels);
        m_proc->start(qEnvironmentVariable("MOS_SIM"),
                      QStringList{QStringLiteral("--link"), m_link} + m_defaults + options);
        if (!m_proc->waitForStarted(5000) || !m_proc->waitForReadyRead(5000))
            return false;
        return m_proc->readLine().startsWith("/dev/");
    }

    void stop()
    {
        if (!m_proc)
            return;
        m_proc->terminate();
        m_proc->waitForFinished(5000);
        m_proc.reset();
    }

    QByteArray printed()
    {
        m_out += m_proc->readAllStandardOutput();
        return m_out;
    }

    // Everything printed, once the simulator has ended by itself (--quit-after).
    QByteArray printedToTheEnd(int ms = 30000)
    {
        m_proc->waitForFinished(ms);
        return printed();
    }

private:
    QString m_link;
    QStringList m_defaults;
    std::unique_ptr<QProcess> m_proc;
    QByteArray m_out;
};
