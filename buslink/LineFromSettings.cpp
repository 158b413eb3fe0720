/*
 * Translates between stored settings and the serial line description, one function for each
 * direction. Reading starts from a default line, overwrites it field by field and gathers
 * translated warnings instead of failing, so the caller gets a line whatever the file held.
 * Writing copies the same fields back and leaves the rest of the settings alone.
 */
#include "buslink/LineFromSettings.h"

#include <QCoreApplication>
#include <QDir>

namespace buslink {

namespace {

QString tr(const char* text)
{
    // A free function has no class to supply a translation context, so it is spelled out; changing
    // it loses the existing translations.
    return QCoreApplication::translate("buslink::LineFromSettings", text);
}

} // namespace

LineFromSettings lineFromSettings(const settings::Settings& s, const QString& path)
{
    LineFromSettings out;
    const QString file = QDir::toNativeSeparators(path);
    const QString unread = tr("It has been neither read nor changed; the default settings are "
                              "used.");
    // A refused file doesn't end the function: s is still copied below, so it must already hold
    // the defaults the warning promises.
    if (s.Refusal == settings::FileRefusal::TooLarge)
        out.warnings << tr("The settings file %1 is larger than %2 KB, far more than a settings "
                           "file holds. ")
                                .arg(file)
                                .arg(settings::MaxSettingsFileSize / 1024) +
                            unread;
    else if (s.Refusal == settings::FileRefusal::NotRegularFile)
        out.warnings << tr("The settings file %1 is not a regular file. ").arg(file) + unread;

    serial::LineSettings& line = out.line;
    line.com = s.Com;
    if (s.RefusedBaud.isEmpty())
        line.baud = s.Baud;
    else
        // Refused before it reaches the port or the character-time arithmetic; the next save
        // mends the file.
        out.warnings << tr("The settings file gives the baud rate %1, which is not usable. "
                           "%2 baud is used instead.")
                            .arg(s.RefusedBaud)
                            .arg(line.baud);
    line.chars = serial::normalised({s.Parity, s.DataBits, s.StopBits});
    line.usbAdapter = s.UsbAdapter;
    line.rts = serial::rtsModeFromNumber(s.RtsMode);
    return out;
}

void putLine(const serial::LineSettings& line, settings::Settings& s)
{
    // The cast keeps the low eight bits, so com must lie within 0 to 255: 256 would be stored as
    // 0.
    s.Com = quint8(line.com);
    s.Baud = line.baud;
    s.Parity = line.chars.parity;
    s.DataBits = line.chars.dataBits;
    s.StopBits = line.chars.stopBits;
    s.UsbAdapter = line.usbAdapter;
    s.RtsMode = int(line.rts);
}

} // namespace buslink
