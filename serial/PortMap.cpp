/*
 * Keeps the table that gives each COM number its device path or URL. It has two layers: the ports
 * the probe found, rebuilt by every refresh, and the overrides, which a refresh leaves alone.
 * Lookups by number ask the overrides first, and the reverse lookup follows the same precedence so
 * that both directions agree. Descriptions are kept apart, by path, and joined to a number only
 * when asked for.
 */
#include "serial/PortMap.h"

#include "serial/NetAddress.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <algorithm>

namespace serial {

namespace {
constexpr int kFirstFree = 113;
} // namespace

PortMap::PortMap() : PortMap(&PortMap::systemPortInfos) {}

// Adapts a probe that knows only paths: maker, product and serial number stay empty. An empty
// probe gives no ports.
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

// Replaces the whole layer, so devices added by adoptDevice are dropped too unless the new map
// holds them.
void PortMap::setOverrides(const QMap<int, QString>& overrides)
{
    m_overrides = overrides;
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
    // Numbers are handed out in path order, so the result does not depend on the order in which
    // the probe lists the ports.
    paths.sort();
    QStringList unnumbered;
    // Ports with a number of their own are placed first, so that the numbers given out below
    // cannot take one from them. When two paths claim the same number, the first in order keeps it
    // and the other is numbered below.
    for (const QString& path : paths) {
        const int n = systemNumber(path);
        if (n > 0 && !m_system.contains(n))
            m_system.insert(n, path);
        else
            unnumbered << path;
    }
    // Goes up from 113 past numbers in use: if 113 is taken, the first path gets 114, and the next
    // round finds 114 taken and moves on to 115. Overrides are not looked at, so one may hide a
    // port numbered here.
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
    if (m_overrides.contains(n)) {
        const QString path = m_overrides.value(n);
        // A network port is there as far as we can tell without connecting; a malformed
        // URL is not, and opening it says what is wrong with it.
        if (looksLikeUrl(path))
            return parseNetAddress(path).has_value();
        return deviceExists(path);
    }
    // A system port counts as there if the last refresh found it; the device is not looked at
    // again.
    return m_system.contains(n);
}

namespace {

QString canonical(const QString& path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

// Links are resolved before comparing, so two names of one device match. A path that does not
// exist resolves to nothing and matches only its exact spelling, as a URL does.
bool sameDevice(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    if (looksLikeUrl(a) || looksLikeUrl(b))
        return false;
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
    if (looksLikeUrl(path))
        return PortInfo{path, {}, {}, {}};
    // A [Ports] entry may name a listed device through /dev/serial/by-id/...
    for (const PortInfo& info : m_infos) {
        if (sameDevice(info.path, path)) {
            PortInfo found = info;
            // The caller gets the path as the map names it, with the description of the device it
            // leads to.
            found.path = path;
            return found;
        }
    }
    return PortInfo{path, {}, {}, {}};
}

// For example, maker "FTDI", product "FT232R" and serial number "A1" end the text with "FTDI
// FT232R (A1)".
QString PortMap::itemText(int n) const
{
    const PortInfo i = info(n);
    QString text = QStringLiteral("COM%1").arg(n);
    if (i.path.isEmpty())
        return text;
    if (!pathIsPortName(n, i.path))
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
    // A system port hidden by an override is passed over, since its number leads to another
    // device.
    for (auto it = m_system.cbegin(); it != m_system.cend(); ++it)
        if (!m_overrides.contains(it.key()) && sameDevice(it.value(), path))
            return it.key();
    return 0;
}

// A device already in the map keeps its number. Otherwise it gets its own system number if that is
// unused, or else the first free one. It is stored as an override, so it outlasts a refresh; with
// no number free, nothing is stored and 0 is returned.
int PortMap::adoptDevice(const QString& path)
{
    if (const int n = numberOf(path))
        return n;
    int n = systemNumber(path);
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

// Texts are trimmed so that a blank description counts as empty when the menu text is put
// together.
QList<PortInfo> PortMap::systemPortInfos()
{
    QList<PortInfo> infos;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& p : ports)
        infos.append(PortInfo{p.systemLocation(), p.manufacturer().trimmed(),
                              p.description().trimmed(), p.serialNumber().trimmed()});
    return infos;
}

// Case is ignored, so "com7" gives 7; "COM0", "COM1234" and "COM7 " give 0, which stands for no
// port.
int PortMap::comNumberFromText(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^COM(\\d{1,3})$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(text);
    if (!m.hasMatch())
        return 0;
    const int n = m.captured(1).toInt();
    return n >= 1 && n <= MaxPort ? n : 0;
}

} // namespace serial
