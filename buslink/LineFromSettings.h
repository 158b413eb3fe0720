#pragma once

#include "serial/LineSettings.h"
#include "settings/IniSettings.h"

#include <QString>
#include <QStringList>

namespace buslink {

// The line a settings file gives (the port its Com names, the rate, the framing, the adapter
// and the RTS mode), and what whoever uses it must hear about the file: a file refused
// unread, a rate the port cannot use (the default rate then stays). The window shows each
// warning in a box, a run writes it on standard error.
struct LineFromSettings
{
    serial::LineSettings line;
    QStringList warnings;
};

LineFromSettings lineFromSettings(const settings::Settings& s, const QString& path);

// The other way: the line's port, rate, framing, adapter and RTS mode into s.
void putLine(const serial::LineSettings& line, settings::Settings& s);

} // namespace buslink
