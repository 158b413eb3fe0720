#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

// What the bytes on a line can tell of its wiring, in words a technician acts on. Only what
// the bytes show is said: a healthy bus gives none of these.
namespace monitor {

// A lone 00h or FFh in front of a frame: an RS-485 pair without bias floats between frames,
// and the receiver reads the moment a driver switches on as a character. Low (00h) or high
// with a false start bit (FFh).
//   "a stray 00h before the reply: a line without bias idles low; check the bias resistors"
QString strayByteHint(quint8 stray, bool beforeReply);

// Errors the port itself counts on the characters it receives.
//   "the port reports a break: ...", "the port reports 3 framing errors: ..."
QString breakHint();
QString framingHint(qint64 count);

// Bytes heard while no request waits that form no frame.
QString idleNoiseHint();

// The one byte a lone stray can be.
inline bool isStrayValue(quint8 b)
{
    return b == 0x00 || b == 0xFF;
}

// The bytes received for a request, from the first: a single 00h or FFh followed by what
// begins a reply of `slave` to `function` (its function or its exception). The stray byte;
// none where the bytes do not show it (yet: fewer than three bytes), or where the stray value
// is the slave's own address.
std::optional<quint8> strayBeforeReply(const QByteArray& received, int slave, int function);

// Appends a hint to a verdict line, as the verdict's other findings are: "; hint".
QString withHint(const QString& verdict, const QString& hint);

} // namespace monitor
