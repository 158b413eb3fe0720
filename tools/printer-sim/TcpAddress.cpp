/*
 * Splits an address at its last colon, so "[::1]:5020" gives ::1 and 5020; the outputs are written
 * only on success.
 */
#include "TcpLine.h"

namespace printersim {

bool splitTcpAddress(const QString& address, QString* host, quint16* port)
{
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    QString h = colon < 0 ? QStringLiteral("127.0.0.1") : address.left(colon);
    // An IPv6 address goes in brackets: [::1]:5020.
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    bool ok = false;
    // Without a colon the index is -1, so mid(0) takes the whole text as the port.
    const uint p = address.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535 || h.isEmpty())
        return false;
    *host = h;
    *port = quint16(p);
    return true;
}

} // namespace printersim
