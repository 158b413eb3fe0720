#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// The far end of a pseudo-terminal: the port under test opens the slave side.
class PtyPeer
{
public:
    PtyPeer()
    {
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0 && ::grantpt(m_fd) == 0 && ::unlockpt(m_fd) == 0) {
            m_path = QString::fromLocal8Bit(::ptsname(m_fd));
            termios t{};
            ::tcgetattr(m_fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~PtyPeer() { close(); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    QString path() const { return m_path; }
    void write(const QByteArray& b)
    {
        QVERIFY(::write(m_fd, b.constData(), size_t(b.size())) == b.size());
    }
    // Everything that arrives within ms milliseconds.
    QByteArray readFor(int ms) { return read(ms, false); }
    // The first burst: stops at the first pause once something has arrived.
    QByteArray readBurst(int ms = 300) { return read(ms, true); }

private:
    QByteArray read(int ms, bool stopAtPause)
    {
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            char buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                out.append(buf, int(n));
            else if (stopAtPause && !out.isEmpty())
                break;
            else
                QTest::qWait(2);
        }
        return out;
    }

    int m_fd = -1;
    QString m_path;
};
