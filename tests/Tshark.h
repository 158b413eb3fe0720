/*
 * Runs tshark over a capture file and turns its text output into a list of packets that a test can
 * compare. tsharkRead starts the program that tsharkProgram finds, waits for it to end, then cuts
 * each output line at the separator and fills one TsharkPacket by position. The order of the -e
 * options and the indexes f[0] to f[11] must therefore change together. The result is all or
 * nothing: one short line discards the packets already read.
 */
#pragma once

// A capture read back by tshark (Debian's tshark), as Wireshark decodes it with Modbus/RTU on
// UDP port 5020 and its CRC checked: one packet per line of fields.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <optional>

struct TsharkPacket
{
    double time = 0; // seconds since 1970
    bool ipChecksumGood = false;
    QString source, target; // "127.0.0.1"
    int sourcePort = -1, targetPort = -1;
    QByteArray payload;
    // Modbus/RTU as decoded; -1 where the packet was not decoded as such.
    int unit = -1;
    int function = -1;
    int exception = -1;
    int crcStatus = -1; // 1: "CRC-16 Status: Good", 0: Bad
    QString info;       // "   Query: Unit:   1, Func:   3: ...", "Response: ..."

    // Trimmed because the Info text of a query starts with spaces, as in the sample above.
    bool query() const { return info.trimmed().startsWith(QLatin1String("Query")); }
    bool response() const { return info.startsWith(QLatin1String("Response")); }
};

inline QString tsharkProgram()
{
    // Empty when tshark is not in the PATH.
    return QStandardPaths::findExecutable(QStringLiteral("tshark"));
}

// None, with why in *error, when tshark fails.
inline std::optional<QList<TsharkPacket>> tsharkRead(const QString& file, QString* error)
{
    QProcess p;
    // No shell is involved, so the | needs no quoting. Info stays the last field because its free
    // text may hold a | itself.
    p.start(tsharkProgram(), {QStringLiteral("-r"), file,
                              QStringLiteral("-o"), QStringLiteral("mbrtu.udp.port:5020"),
                              QStringLiteral("-o"), QStringLiteral("mbrtu.crc_verification:TRUE"),
                              QStringLiteral("-o"), QStringLiteral("ip.check_checksum:TRUE"),
                              QStringLiteral("-T"), QStringLiteral("fields"),
                              QStringLiteral("-E"), QStringLiteral("separator=|"),
                              QStringLiteral("-e"), QStringLiteral("frame.time_epoch"),
                              QStringLiteral("-e"), QStringLiteral("ip.checksum.status"),
                              QStringLiteral("-e"), QStringLiteral("ip.src"),
                              QStringLiteral("-e"), QStringLiteral("ip.dst"),
                              QStringLiteral("-e"), QStringLiteral("udp.srcport"),
                              QStringLiteral("-e"), QStringLiteral("udp.dstport"),
                              QStringLiteral("-e"), QStringLiteral("udp.payload"),
                              QStringLiteral("-e"), QStringLiteral("mbrtu.unit_id"),
                              QStringLiteral("-e"), QStringLiteral("modbus.func_code"),
                              QStringLiteral("-e"), QStringLiteral("modbus.exception_code"),
                              QStringLiteral("-e"), QStringLiteral("mbrtu.crc16.status"),
                              QStringLiteral("-e"), QStringLiteral("_ws.col.Info")});
    // A program that never started also fails waitForFinished. The exit code counts only after a
    // normal exit, so it is tested last.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = QString::fromLocal8Bit(p.readAllStandardError());
        return std::nullopt;
    }
    // An empty field gives -1, as does text that is not one decimal number.
    const auto number = [](const QString& s) {
        bool ok = false;
        const int v = s.toInt(&ok);
        return ok ? v : -1;
    };
    QList<TsharkPacket> packets;
    for (const QByteArray& raw : p.readAllStandardOutput().split('\n')) {
        // The newline that ends the output leaves an empty last piece.
        if (raw.isEmpty())
            continue;
        const QStringList f = QString::fromUtf8(raw).split(u'|');
        // Fields without a value still get their separators, so a packet not decoded as Modbus
        // also has 12.
        if (f.size() < 12) {
            if (error)
                *error = QString::fromUtf8(raw);
            return std::nullopt;
        }
        TsharkPacket t;
        t.time = f[0].toDouble();
        t.ipChecksumGood = f[1] == QLatin1String("1");
        t.source = f[2];
        t.target = f[3];
        t.sourcePort = number(f[4]);
        t.targetPort = number(f[5]);
        t.payload = QByteArray::fromHex(f[6].toLatin1());
        t.unit = number(f[7]);
        t.function = number(f[8]);
        t.exception = number(f[9]);
        t.crcStatus = number(f[10]);
        // Puts back an Info text cut at its own separators: "a|b" arrives as f[11] "a" and f[12]
        // "b".
        t.info = f.mid(11).join(u'|');
        packets << t;
    }
    return packets;
}
