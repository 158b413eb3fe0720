/*
 * Words an adapter's latency timer for the tooltip, the statistics view and the operator's advice.
 * opened() reads the timer, builds the three texts from that one value and remembers which devices
 * have had their advice.
 */
#include "serial/AdapterLatency.h"

#include <QFileInfo>

namespace serial {

namespace {

// "ttyUSB0" of "/dev/ttyUSB0", or of a link to it (/dev/serial/by-id/...).
QString ttyName(const QString& devicePath)
{
    // canonicalFilePath() is empty when the path does not exist, so an absent device is named by
    // the last part of the path as given.
    const QString target = QFileInfo(devicePath).canonicalFilePath();
    return QFileInfo(target.isEmpty() ? devicePath : target).fileName();
}

} // namespace

QString latencyText(int ms)
{
    return QStringLiteral("USB adapter latency timer: %1 ms").arg(ms);
}

QString latencyLine(const QString& devicePath, int ms)
{
    return QStringLiteral("Adapter latency timer: %1 ms (%2)").arg(ms).arg(ttyName(devicePath));
}

QString latencyAdvice(const QString& devicePath, int ms)
{
    if (ms <= LatencyAdviceAboveMs)
        return {};
    const QString tty = ttyName(devicePath);
    return QStringLiteral("The USB adapter %1 holds received bytes up to %2 ms (its latency "
                          "timer): every reply comes up to %2 ms late, and frames are split "
                          "when listening. Lower it with: echo 1 > "
                          "/sys/bus/usb-serial/devices/%1/latency_timer (as root; or for good "
                          "with a udev rule: ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
                          "ATTR{latency_timer}=\"1\")")
        .arg(tty)
        .arg(ms);
}

AdapterLatencyNotes::Note AdapterLatencyNotes::opened(const QString& devicePath)
{
    const std::optional<int> ms = adapterLatencyMs(devicePath, m_root);
    if (!ms)
        return {};
    Note note{latencyText(*ms), latencyAdvice(devicePath, *ms), latencyLine(devicePath, *ms)};
    // The key is the path as passed, not its resolved target, so a by-id link and /dev/ttyUSB0 are
    // each advised once. A device first opened at 2 ms is not recorded, and still gets the advice
    // if it later opens at 16 ms.
    if (!note.advice.isEmpty() && m_advised.contains(devicePath))
        note.advice.clear();
    else if (!note.advice.isEmpty())
        m_advised.insert(devicePath);
    return note;
}

} // namespace serial
