// Why a device did not open, on Linux: the errno behind QSerialPort's reason, the device's
// group and the user's, and the processes that hold it (/proc and the serial lock files).

#include "serial/OpenFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace serial {

namespace {

QString canonical(const QString& path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

bool isErrno(const QString& reason, int err)
{
    return reason == QString::fromLocal8Bit(std::strerror(err));
}

QString groupName(gid_t gid)
{
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

// The user is listed in the group, but this process was started before that: only a new
// login gives a session the group.
bool memberButNotInSession(gid_t gid)
{
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    int count = 64;
    std::vector<gid_t> listed(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, listed.data(), &count) < 0) {
        listed.resize(size_t(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, listed.data(), &count) < 0)
            return false;
    }
    listed.resize(size_t(count));
    if (std::find(listed.begin(), listed.end(), gid) == listed.end())
        return false;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> session(static_cast<size_t>(qMax(n, 0)));
    if (n > 0 && ::getgroups(n, session.data()) < 0)
        return false;
    return ::getegid() != gid && std::find(session.begin(), session.end(), gid) == session.end();
}

// The program's whole name: the file name of the first word of its command line (the short
// name in /proc/PID/comm is cut at 15 characters), or the short name for a process without
// one (a kernel thread).
QString processName(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QByteArray first = cmdline.read(4096).split('\0').value(0);
        const QString program = QFileInfo(QFile::decodeName(first)).fileName();
        if (!program.isEmpty())
            return program;
    }
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// Lock files as serial programs (QSerialPort among them) name them: LCK.. and the device's
// name under /dev, slashes turned into underscores. The live processes they name, other than
// this one.
QSet<qint64> lockOwners(const QString& path, const QString& target)
{
    QSet<QString> lockNames;
    for (const QString& p : {path, target}) {
        if (p.isEmpty())
            continue;
        QString name = p.startsWith(QLatin1String("/dev/")) ? p.mid(5) : p;
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        lockNames.insert(QStringLiteral("LCK..") + name);
    }
    QSet<qint64> pids;
    for (const char* dir : {"/var/lock", "/run/lock", "/tmp", "/var/tmp"}) {
        for (const QString& name : lockNames) {
            QFile lock(QLatin1String(dir) + QLatin1Char('/') + name);
            if (!lock.open(QIODevice::ReadOnly))
                continue;
            bool ok = false;
            const qint64 pid = QString::fromLatin1(lock.readLine(64)).trimmed().toLongLong(&ok);
            if (ok && pid > 0 && pid != ::getpid() &&
                QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
                pids.insert(pid);
        }
    }
    return pids;
}

// Processes holding the device open, where /proc lets us see their descriptors (all of
// them as root, our own user's otherwise), plus the owners of a serial lock file, which
// anybody can read; never this process.
QStringList holdersOf(const QString& path)
{
    const QString target = canonical(path);
    QSet<qint64> pids = lockOwners(path, target);
    if (!target.isEmpty()) {
        const QByteArray wanted = QFile::encodeName(target);
        const QStringList procs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : procs) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            if (!isPid || pid == ::getpid())
                continue;
            const QString fdDir = QStringLiteral("/proc/%1/fd").arg(entry);
            const QStringList fds = QDir(fdDir).entryList(QDir::Files | QDir::System);
            for (const QString& fd : fds) {
                char link[4096];
                const QByteArray at = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
                const ssize_t len = ::readlink(at.constData(), link, sizeof link);
                if (len == wanted.size() &&
                    std::memcmp(link, wanted.constData(), size_t(len)) == 0) {
                    pids.insert(pid);
                    break;
                }
            }
        }
    }
    QList<qint64> sorted(pids.begin(), pids.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList out;
    for (qint64 pid : sorted) {
        const QString name = processName(pid);
        out << (name.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                               : QStringLiteral("%1 (pid %2)").arg(name, QString::number(pid)));
    }
    return out;
}

// A character device may be a terminal; anything else (a plain file, a FIFO, a folder)
// is not. A character device that is no terminal makes the opening fail with ENOTTY.
bool notATerminal(const QString& path, const QString& reason)
{
    if (isErrno(reason, ENOTTY))
        return true;
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISCHR(st.st_mode);
}

} // namespace

OpenDiagnosis diagnoseDeviceFailure(const QString& path, const QString& reason)
{
    OpenDiagnosis d;
    // QSerialPort's own words when another QSerialPort program holds the device's lock.
    const bool lockRefused = reason == QSerialPort::tr("Permission error while locking the device");
    if (path.isEmpty() || !QFileInfo::exists(path) || isErrno(reason, ENOENT) ||
        isErrno(reason, ENODEV) || isErrno(reason, ENXIO) || isErrno(reason, EIO)) {
        d.problem = OpenProblem::Missing;
        return d;
    }
    const QByteArray native = QFile::encodeName(path);
    const bool refused =
        !lockRefused && (isErrno(reason, EACCES) || isErrno(reason, EPERM) ||
                         (::access(native.constData(), R_OK | W_OK) != 0 && errno == EACCES));
    if (refused) {
        d.problem = OpenProblem::Permission;
        struct stat st
        {
        };
        if (::stat(native.constData(), &st) == 0) {
            d.group = groupName(st.st_gid);
            d.memberOfGroup = memberButNotInSession(st.st_gid);
        }
        return d;
    }
    // Only a port that is really held gets the list of its holders: the opening met the
    // lock or the exclusive hold of another program, or such a lock is there. A device that
    // other programs merely have open (a terminal's /dev/null) is not busy.
    if (lockRefused || isErrno(reason, EBUSY)) {
        d.problem = OpenProblem::Busy;
        d.holders = holdersOf(path);
        return d;
    }
    if (notATerminal(path, reason)) {
        d.problem = OpenProblem::NotSerial;
        return d;
    }
    if (!lockOwners(path, canonical(path)).isEmpty()) {
        d.problem = OpenProblem::Busy;
        d.holders = holdersOf(path);
    }
    return d;
}

} // namespace serial
