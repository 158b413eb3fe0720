/*
 * Splits a network port's URL into protocol, host and port, and joins host and port again for
 * display. Parsing runs from left to right: control characters, scheme, host, then port. The first
 * check that fails ends it with one message, so later steps can rely on what earlier ones
 * established.
 */
#include "serial/NetAddress.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

namespace serial {

QString NetAddress::hostAndPort() const
{
    // Joined, not formatted: a scope id ("fe80::1%2") would read as a placeholder of arg().
    const QString shown = host.contains(QLatin1Char(':')) ? u'[' + host + u']' : host;
    return shown + u':' + QString::number(port);
}

bool looksLikeUrl(const QString& text)
{
    // The scheme must start the text with a letter, so a path such as /dev/ttyUSB0 does not match.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return re.match(text).hasMatch();
}

std::optional<NetAddress> parseNetAddress(const QString& url, QString* error)
{
    // Every failure leaves through here; on success the caller's error string is not touched.
    auto fail = [error](const QString& why) -> std::optional<NetAddress> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // A line feed or a NUL (from a script, or a settings value pasted with one) would pass
    // the checks below inside an IPv6 scope id, and a line feed at the end of a host name.
    const auto control = std::find_if(url.cbegin(), url.cend(),
                                      [](QChar c) { return c.category() == QChar::Other_Control; });
    if (control != url.cend()) {
        const qsizetype at = control - url.cbegin();
        // Two hex digits: a line feed reads "0Ah". The message quotes only the text before it, so
        // the control character itself is never shown.
        const QString code =
            QString::number(control->unicode(), 16).toUpper().rightJustified(2, u'0') + u'h';
        return fail(at == 0 ? QStringLiteral("it begins with a control character (%1)").arg(code)
                            : QStringLiteral("it holds a control character (%1) after \"%2\"")
                                  .arg(code, url.left(at)));
    }
    const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
    // Covers both a missing "://" (-1) and an empty scheme (0).
    if (schemeEnd <= 0)
        return fail(QStringLiteral("a network port is written tcp://HOST:PORT or "
                                   "rfc2217://HOST:PORT"));
    const QString scheme = url.left(schemeEnd).toLower();
    NetAddress a;
    if (scheme == QLatin1String("tcp"))
        a.protocol = NetAddress::Protocol::Raw;
    else if (scheme == QLatin1String("rfc2217"))
        a.protocol = NetAddress::Protocol::Rfc2217;
    else
        return fail(QStringLiteral("unknown scheme \"%1\": use tcp:// (raw bytes) or rfc2217:// "
                                   "(telnet with COM port control)")
                        .arg(url.left(schemeEnd)));

    const QString rest = url.mid(schemeEnd + 3);
    QString host;
    QString portText;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(QStringLiteral("the IPv6 address has no closing bracket"));
        // The brackets are dropped here and hostAndPort() puts them back: in "[fe80::1]:2217" the
        // closing one is at 8, so 7 characters are taken from 1.
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.startsWith(QLatin1Char(':')))
            return fail(QStringLiteral("the port number is missing (HOST:PORT)"));
        portText = after.mid(1);
        // An IPv4 address or a name inside brackets is refused too.
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("\"%1\" is not an IPv6 address").arg(host));
    } else {
        // An IPv6 address without brackets is split at its last colon; the colons left in the host
        // then fail the pattern below.
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return fail(QStringLiteral("the port number is missing (HOST:PORT)"));
        host = rest.left(colon);
        portText = rest.mid(colon + 1);
        // Host names and IPv4 addresses: letters, digits, dots, hyphens (and underscores,
        // which some local name services allow).
        static const QRegularExpression hostRe(
            QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
        if (host.isEmpty())
            return fail(QStringLiteral("the host is missing (HOST:PORT)"));
        if (!hostRe.match(host).hasMatch())
            return fail(QStringLiteral("\"%1\" is not a host name or address").arg(host));
    }
    static const QRegularExpression portRe(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}")));
    // At most five digits, so toInt() cannot overflow; signs, spaces and a trailing path such as
    // "4001/" are refused.
    if (!portRe.match(portText).hasMatch()) {
        if (portText.isEmpty())
            return fail(QStringLiteral("the port number is missing (HOST:PORT)"));
        return fail(QStringLiteral("\"%1\" after the host is not a port number; nothing may "
                                   "follow the port")
                        .arg(portText));
    }
    const int port = portText.toInt();
    // The pattern still lets 0 and 65536 to 99999 through. Leading zeros are accepted: "00080" is
    // port 80.
    if (port < 1 || port > 65535)
        return fail(QStringLiteral("port %1 is out of range (1 to 65535)").arg(portText));
    a.host = host;
    a.port = quint16(port);
    return a;
}

} // namespace serial
