#include "Pty.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace printersim {

namespace {

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

Pty::~Pty()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Pty::open(QString* error)
{
    m_fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_fd < 0) {
        *error = systemError("posix_openpt");
        return false;
    }
    char name[PATH_MAX];
    if (grantpt(m_fd) != 0 || unlockpt(m_fd) != 0 || ptsname_r(m_fd, name, sizeof name) != 0) {
        *error = systemError("pseudo-terminal setup");
        return false;
    }
    m_slavePath = QString::fromLocal8Bit(name);

    // On Linux the master's termios calls act on the slave side: without raw mode the line
    // discipline would echo requests back and translate CR, before the client sets its own.
    termios tio{};
    if (tcgetattr(m_fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m_fd, TCSANOW, &tio);
    }
    // Non-blocking so that a reply that does not fit never stalls the request loop.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    return true;
}

Link::~Link()
{
    if (m_path.isEmpty())
        return;
    // Leave the path alone if someone else has pointed it elsewhere meanwhile.
    char current[PATH_MAX];
    const ssize_t n = readlink(m_path.constData(), current, sizeof current - 1);
    if (n >= 0 && QByteArray(current, n) == m_target)
        unlink(m_path.constData());
}

bool Link::create(const QString& path, const QString& target, QString* error)
{
    const QByteArray p = path.toLocal8Bit();
    struct stat st
    {
    };
    if (lstat(p.constData(), &st) == 0) {
        // A symlink left over from a run that was killed is replaced; anything else is kept.
        if (!S_ISLNK(st.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a symlink").arg(path);
            return false;
        }
        unlink(p.constData());
    }
    m_target = target.toLocal8Bit();
    if (symlink(m_target.constData(), p.constData()) != 0) {
        *error = systemError("symlink");
        return false;
    }
    m_path = p;
    return true;
}

} // namespace printersim
