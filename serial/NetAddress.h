#pragma once

#include <QString>
#include <optional>

namespace serial {

// A port reached through a network serial server (a device server, or ser2net).
struct NetAddress
{
    enum class Protocol {
        Raw,     // tcp://: the socket carries the line's bytes unchanged
        Rfc2217, // rfc2217://: telnet with the COM port option, which also sets the line
    };
    Protocol protocol = Protocol::Raw;
    QString host; // a name, an IPv4 address or an IPv6 address (without brackets)
    quint16 port = 0;

    // "10.1.2.3:4001", "[fe80::1]:2217"
    QString hostAndPort() const;
};

// True when the text is written as a URL ("scheme://..."): it then names a network port,
// well-formed or not, and never a device file.
bool looksLikeUrl(const QString& text);

// Reads "tcp://HOST:PORT" or "rfc2217://HOST:PORT" (schemes in any case; an IPv6 host in
// brackets); nothing may follow the port. On failure error, when given, says what is
// wrong with the text.
std::optional<NetAddress> parseNetAddress(const QString& url, QString* error = nullptr);

} // namespace serial
