#include "PortMap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace serial {

namespace {

struct Block
{
    const char* prefix;
    int first; // COM number of device 0
    int count;
};

constexpr Block kBlocks[] = {
    {"ttyS", 1, 32},
    {"ttyUSB", 33, 32},
    {"ttyACM", 65, 32},
    {"ttyAMA", 97, 16},
};

constexpr int kFirstFree = 113;

} // namespace

PortMap::PortMap() : PortMap(&PortMap::systemPortInfos) {}

PortMap::PortMap(Probe probe)
    : PortMap(InfoProbe([probe = std::move(probe)] {
          QList<PortInfo> infos;
          if (probe) {
              const QStringList paths = probe();
              for (const QString& path : paths)
                  infos.append(PortInfo{path, {}, {}, {}});
          }
          return infos;
      }))
{
}

PortMap::PortMap(InfoProbe probe) : m_probe(std::move(probe))
{
    refresh();
}

void PortMap::setOverrides(const QMap<int, QString>& overrides)
{
    m_overrides = overrides;
}

int PortMap::blockNumber(const QString& deviceName)
{
    static const QRegularExpression re(QStringLiteral("^(tty[A-Za-z]+)(\\d+)$"));
    const auto m = re.match(deviceName);
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    const int index = m.captured(2).toInt(&ok);
    if (!ok)
        return 0;
    for (const Block& b : kBlocks) {
        if (m.captured(1) == QLatin1String(b.prefix))
            return index < b.count ? b.first + index : 0;
    }
    return 0;
}

void PortMap::refresh()
{
    m_system.clear();
    m_infos.clear();
    const QList<PortInfo> infos = m_probe ? m_probe() : QList<PortInfo>{};
    QStringList paths;
    for (const PortInfo& info : infos) {
        m_infos.insert(info.path, info);
        paths << info.path;
    }
    paths.sort();
    QStringList unnumbered;
    for (const QString& path : paths) {
        const int n = blockNumber(QFileInfo(path).fileName());
        if (n > 0 && !m_system.contains(n))
            m_system.insert(n, path);
        else
            unnumbered << path;
    }
    int next = kFirstFree;
    for (const QString& path : unnumbered) {
        while (next <= MaxPort && m_system.contains(next))
            ++next;
        if (next > MaxPort)
            break;
        m_system.insert(next, path);
    }
}

QString PortMap::devicePath(int n) const
{
    if (n <= 0 || n > MaxPort)
        return {};
    if (m_overrides.contains(n))
        return m_overrides.value(n);
    return m_system.value(n);
}

bool PortMap::PortAvailable(int n) const
{
    if (n <= 0 || n > MaxPort)
        return false;
    if (m_overrides.contains(n))
        return QFileInfo::exists(m_overrides.value(n));
    return m_system.contains(n);
}

namespace {

QString canonical(const QString& path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

bool sameDevice(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    const QString ca = canonical(a);
    return !ca.isEmpty() && ca == canonical(b);
}

} // namespace

PortInfo PortMap::info(int n) const
{
    const QString path = devicePath(n);
    if (path.isEmpty())
        return {};
    if (m_infos.contains(path))
        return m_infos.value(path);
    // A [Ports] entry may name a listed device through /dev/serial/by-id/...
    for (const PortInfo& info : m_infos) {
        if (sameDevice(info.path, path)) {
            PortInfo found = info;
            found.path = path;
            return found;
        }
    }
    return PortInfo{path, {}, {}, {}};
}

QString PortMap::itemText(int n) const
{
    const PortInfo i = info(n);
    QString text = QStringLiteral("COM%1").arg(n);
    if (i.path.isEmpty())
        return text;
    text += QStringLiteral("  ") + i.path;
    QStringList words;
    // Products often repeat their maker's name ("FTDI" "FTDI FT232R"): name it once.
    if (!i.maker.isEmpty() && !i.product.startsWith(i.maker, Qt::CaseInsensitive))
        words << i.maker;
    if (!i.product.isEmpty())
        words << i.product;
    if (!i.serialNumber.isEmpty())
        words << QStringLiteral("(%1)").arg(i.serialNumber);
    if (!words.isEmpty())
        text += QStringLiteral("  ") + words.join(QLatin1Char(' '));
    return text;
}

int PortMap::numberOf(const QString& path) const
{
    if (path.isEmpty())
        return 0;
    for (auto it = m_overrides.cbegin(); it != m_overrides.cend(); ++it)
        if (sameDevice(it.value(), path))
            return it.key();
    for (auto it = m_system.cbegin(); it != m_system.cend(); ++it)
        if (!m_overrides.contains(it.key()) && sameDevice(it.value(), path))
            return it.key();
    return 0;
}

int PortMap::adoptDevice(const QString& path)
{
    if (const int n = numberOf(path))
        return n;
    int n = blockNumber(QFileInfo(path).fileName());
    if (n == 0 || !devicePath(n).isEmpty())
        n = freeNumber();
    if (n != 0)
        m_overrides.insert(n, path);
    return n;
}

int PortMap::freeNumber() const
{
    for (int n = kFirstFree; n <= MaxPort; ++n)
        if (devicePath(n).isEmpty())
            return n;
    return 0;
}

QList<PortInfo> PortMap::systemPortInfos()
{
    QList<PortInfo> infos;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& p : ports)
        infos.append(PortInfo{p.systemLocation(), p.manufacturer().trimmed(),
                              p.description().trimmed(), p.serialNumber().trimmed()});
    return infos;
}

// ---------------------------------------------------------------------------------------
// Failed openings

namespace {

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

QString processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// Processes holding the device open, where /proc lets us see their descriptors (all of
// them as root, our own user's otherwise), plus the owner of a serial lock file, which
// anybody can read.
QStringList holdersOf(const QString& path)
{
    const QString target = canonical(path);
    QSet<qint64> pids;
    if (!target.isEmpty()) {
        const QByteArray wanted = QFile::encodeName(target);
        const QStringList procs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : procs) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            if (!isPid)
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
    // Lock files as serial programs (QSerialPort among them) name them: LCK.. and the
    // device's name under /dev, slashes turned into underscores.
    QSet<QString> lockNames;
    for (const QString& p : {path, target}) {
        if (p.isEmpty())
            continue;
        QString name = p.startsWith(QLatin1String("/dev/")) ? p.mid(5) : p;
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        lockNames.insert(QStringLiteral("LCK..") + name);
    }
    for (const char* dir : {"/var/lock", "/run/lock", "/tmp", "/var/tmp"}) {
        for (const QString& name : lockNames) {
            QFile lock(QLatin1String(dir) + QLatin1Char('/') + name);
            if (!lock.open(QIODevice::ReadOnly))
                continue;
            bool ok = false;
            const qint64 pid = QString::fromLatin1(lock.readLine(64)).trimmed().toLongLong(&ok);
            if (ok && pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
                pids.insert(pid);
        }
    }
    QList<qint64> sorted(pids.begin(), pids.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList out;
    for (qint64 pid : sorted) {
        const QString name = processName(pid);
        out << (name.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                               : QStringLiteral("%1 (pid %2)").arg(name).arg(pid));
    }
    return out;
}

} // namespace

OpenDiagnosis diagnoseOpenFailure(const QString& path, const QString& reason)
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
    d.holders = holdersOf(path);
    if (lockRefused || isErrno(reason, EBUSY) || !d.holders.isEmpty())
        d.problem = OpenProblem::Busy;
    return d;
}

QString openFailureText(int comNumber, const QString& path, const QString& reason,
                        const OpenDiagnosis& diagnosis)
{
    QStringList lines;
    lines << QStringLiteral("Com%1 Port Error").arg(comNumber);
    lines << (path.isEmpty() ? QStringLiteral("No device is mapped to COM%1.").arg(comNumber)
                             : path);
    if (!reason.isEmpty())
        lines << reason;
    lines << QString();
    const QString pickAnother = QStringLiteral("pick another port in the \"Com port\" menu.");
    switch (diagnosis.problem) {
    case OpenProblem::Missing:
        lines << QStringLiteral("The device is not there, or no working port is behind it. "
                                "Plug the adapter in, or ") +
                     pickAnother;
        break;
    case OpenProblem::Permission:
        if (diagnosis.group.isEmpty()) {
            lines << QStringLiteral("Your user may not open this device. Ask the "
                                    "administrator for access, or ") +
                         pickAnother;
        } else if (diagnosis.memberOfGroup) {
            lines << QStringLiteral("The device belongs to the group \"%1\". You are in that "
                                    "group, but this session started before you were added: "
                                    "log out and log in again.")
                         .arg(diagnosis.group);
        } else {
            lines << QStringLiteral("The device belongs to the group \"%1\", and your user is "
                                    "not in it. Add yourself with:")
                         .arg(diagnosis.group);
            lines << QStringLiteral("    sudo usermod -aG %1 $USER").arg(diagnosis.group);
            lines << QStringLiteral("then log out and log in again: the group counts only from a "
                                    "new login.");
        }
        break;
    case OpenProblem::Busy:
        if (diagnosis.holders.isEmpty())
            lines << QStringLiteral("Another program holds this port. Close it, or ") + pickAnother;
        else
            lines << QStringLiteral("Another program holds this port: %1. Close it, or ")
                             .arg(diagnosis.holders.join(QStringLiteral(", "))) +
                         pickAnother;
        break;
    case OpenProblem::Other:
        lines << QStringLiteral("Check the device and its cable, or ") + pickAnother;
        break;
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace serial
