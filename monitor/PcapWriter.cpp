/*
 * Writes exchange records as a pcap capture and reads such captures back. Each record becomes up
 * to three timed frames (request, reply, extra bytes), and each frame one or more IPv4/UDP packets
 * behind a pcap record header. The direction travels in the UDP ports alone, so pcapPacket() and
 * readPcap() have to agree on them.
 */
#include "monitor/PcapWriter.h"

#include "settings/FileAccess.h"

#include <QDateTime>
#include <QtEndian>

#include <cmath>

namespace monitor {

namespace {

constexpr quint32 MagicMicros = 0xa1b2c3d4;
// Accepted when reading, like LinkTypeIpv4; the writer uses microseconds and PcapLinkTypeRaw.
constexpr quint32 MagicNanos = 0xa1b23c4d;
constexpr quint32 LinkTypeIpv4 = 228;
constexpr int FileHeaderSize = 24;
constexpr int RecordHeaderSize = 16;
constexpr int Ipv4HeaderSize = 20;
constexpr int UdpHeaderSize = 8;
constexpr quint8 UdpProtocol = 17;
constexpr quint32 MasterAddress = 0x7f000001;  // 127.0.0.1
constexpr quint32 PrinterAddress = 0x7f000002; // 127.0.0.2

// The pcap headers are written little-endian on every host; the magic number tells a reader so.
void putLe32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

void putLe16(QByteArray& out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

// The IP and UDP headers are in network byte order, whatever the order of the pcap headers around
// them.
void putBe32(QByteArray& out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

void putBe16(QByteArray& out, quint16 v)
{
    char b[2];
    qToBigEndian(v, b);
    out.append(b, 2);
}

quint16 be16(const char* p)
{
    return qFromBigEndian<quint16>(p);
}

// 12.4 ms become 12400. Without a time the result is 0, which puts the frame at the end of the
// query.
qint64 msToUs(const std::optional<double>& ms)
{
    return ms ? qint64(std::llround(*ms * 1000.0)) : 0;
}

} // namespace

QByteArray pcapFileHeader()
{
    QByteArray out;
    out.reserve(FileHeaderSize);
    putLe32(out, MagicMicros);
    putLe16(out, 2); // version 2.4
    putLe16(out, 4);
    putLe32(out, 0); // time stamps are UTC
    putLe32(out, 0); // accuracy
    putLe32(out, 65535);
    putLe32(out, PcapLinkTypeRaw);
    return out;
}

// The one's complement sum of the 16-bit words; the header's own checksum field must be 0 while it
// is formed. An odd last byte counts as the high half of a word.
quint16 ipv4HeaderChecksum(const QByteArray& header)
{
    quint32 sum = 0;
    for (qsizetype i = 0; i + 1 < header.size(); i += 2)
        sum += be16(header.constData() + i);
    if (header.size() % 2)
        sum += quint32(quint8(header.back())) << 8;
    // Adds the carries back in until none is left: 0x2479c becomes 0x479c + 2 = 0x479e, whose
    // complement is 0xb861.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

QByteArray pcapPacket(PcapDirection direction, const QByteArray& bytes)
{
    // Cuts what is too long, so a caller that wants to keep all bytes splits them first, as
    // pcapRecords() does.
    const QByteArray payload = bytes.left(PcapMaxPayload);
    quint32 source = MasterAddress, target = PrinterAddress;
    quint16 sourcePort = PcapMasterPort, targetPort = PcapPrinterPort;
    switch (direction) {
    case PcapDirection::Request:
        break;
    case PcapDirection::Reply:
        std::swap(source, target);
        std::swap(sourcePort, targetPort);
        break;
    // With the printer's port at both ends the packet fits neither direction, which is how
    // readPcap() tells it from a request or a reply.
    case PcapDirection::Unknown:
        sourcePort = PcapPrinterPort;
        break;
    }

    QByteArray packet;
    packet.reserve(Ipv4HeaderSize + UdpHeaderSize + payload.size());
    packet.append(char(0x45)); // version 4, 5 words of header
    packet.append(char(0));
    putBe16(packet, quint16(Ipv4HeaderSize + UdpHeaderSize + payload.size()));
    putBe16(packet, 0);      // identification
    putBe16(packet, 0x4000); // don't fragment
    packet.append(char(64)); // time to live
    packet.append(char(UdpProtocol));
    putBe16(packet, 0); // the checksum, set below
    putBe32(packet, source);
    putBe32(packet, target);
    // At this point the packet holds just the 20 bytes of the IP header, which are all the
    // checksum may cover. It has to be set before the UDP header is appended.
    const quint16 checksum = ipv4HeaderChecksum(packet);
    qToBigEndian(checksum, packet.data() + 10);

    putBe16(packet, sourcePort);
    putBe16(packet, targetPort);
    putBe16(packet, quint16(UdpHeaderSize + payload.size()));
    putBe16(packet, 0); // no checksum
    packet.append(payload);
    return packet;
}

QByteArray pcapRecords(const PcapFrame& frame)
{
    QByteArray out;
    // The time fields are unsigned, so a time before 1970 is written as 0.
    const qint64 time = qMax<qint64>(frame.timeUs, 0);
    // A long frame gives several records with the same time; an empty one gives none.
    for (qsizetype at = 0; at < frame.bytes.size(); at += PcapMaxPayload) {
        const QByteArray packet = pcapPacket(frame.direction, frame.bytes.mid(at, PcapMaxPayload));
        putLe32(out, quint32(time / 1'000'000));
        putLe32(out, quint32(time % 1'000'000));
        // Captured and original length are the same, as the packet is stored whole.
        putLe32(out, quint32(packet.size()));
        putLe32(out, quint32(packet.size()));
        out.append(packet);
    }
    return out;
}

qint64 epochMicros(const QDateTime& time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() * 1000 : 0;
}

// Gives at most three frames, in the order request, reply, extra bytes, and leaves out the empty
// ones.
QList<PcapFrame> pcapFrames(const ExchangeRecord& r, qint64 charTimeUs, qint64* notBefore)
{
    QList<PcapFrame> frames;
    // The record holds the time of the query's last byte, the frame that of its first: 8 bytes at
    // 1042 us a character start 7 x 1042 = 7294 us earlier.
    const qint64 queryEnd = epochMicros(r.time);
    if (!r.query.isEmpty())
        frames.append(
            {queryEnd - charTimeUs * (r.query.size() - 1), PcapDirection::Request, r.query});
    const QByteArray judged = r.judgedReply();
    if (!judged.isEmpty())
        frames.append({queryEnd + msToUs(r.firstByteMs), PcapDirection::Reply, judged});
    // What judgedReply() left off. These bytes have no time of their own in the record and take
    // that of the last reply byte.
    const QByteArray extra = r.reply.mid(judged.size());
    if (!extra.isEmpty())
        frames.append({queryEnd + msToUs(r.lastByteMs), PcapDirection::Unknown, extra});
    // Keeps the times from running backwards: after a frame at 1000 us, one worked out as 900 us
    // is moved to 1000. The caller's variable carries the limit to the next record.
    if (notBefore) {
        for (PcapFrame& f : frames) {
            f.timeUs = qMax(f.timeUs, *notBefore);
            *notBefore = f.timeUs;
        }
    }
    return frames;
}

QList<PcapFrame> pcapFrames(const QList<ExchangeRecord>& records, qint64 charTimeUs)
{
    QList<PcapFrame> frames;
    // One limit for the whole list, so a query whose computed start lies before the previous
    // record's last frame is moved up to it.
    qint64 notBefore = 0;
    for (const ExchangeRecord& r : records)
        frames += pcapFrames(r, charTimeUs, &notBefore);
    return frames;
}

QByteArray pcapFile(const QList<ExchangeRecord>& records, qint64 charTimeUs)
{
    QByteArray out = pcapFileHeader();
    for (const PcapFrame& f : pcapFrames(records, charTimeUs))
        out += pcapRecords(f);
    return out;
}

// Only an unusable file header is an error. Packets that are not UDP over IPv4 are skipped, and a
// capture cut short gives the frames before the cut.
std::optional<QList<PcapFrame>> readPcap(const QByteArray& data, QString* error)
{
    const auto fail = [error](const QString& why) -> std::optional<QList<PcapFrame>> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (data.size() < FileHeaderSize)
        return fail(QStringLiteral("too short for a pcap file"));
    const char* p = data.constData();
    bool big = false;
    bool nanos = false;
    // Read as little-endian first; a magic number that fits only when read the other way round
    // means the pcap headers are big-endian.
    const quint32 magic = qFromLittleEndian<quint32>(p);
    if (magic == MagicMicros || magic == MagicNanos) {
        nanos = magic == MagicNanos;
    } else {
        const quint32 swapped = qFromBigEndian<quint32>(p);
        if (swapped != MagicMicros && swapped != MagicNanos)
            return fail(QStringLiteral("not a pcap file (a pcapng file can be turned into "
                                       "one with: editcap -F pcap IN OUT)"));
        big = true;
        nanos = swapped == MagicNanos;
    }
    const auto u32 = [big](const char* at) {
        return big ? qFromBigEndian<quint32>(at) : qFromLittleEndian<quint32>(at);
    };
    // The link type is in the low 16 bits; the upper ones can carry other information.
    const quint32 linkType = u32(p + 20) & 0xffff;
    if (linkType != PcapLinkTypeRaw && linkType != LinkTypeIpv4)
        return fail(QStringLiteral("link type %1, not raw IP (101)").arg(linkType));

    QList<PcapFrame> frames;
    qsizetype at = FileHeaderSize;
    while (at + RecordHeaderSize <= data.size()) {
        const qint64 seconds = u32(p + at);
        const qint64 fraction = u32(p + at + 4);
        const quint32 length = u32(p + at + 8);
        at += RecordHeaderSize;
        if (length > quint32(data.size() - at))
            break; // cut short
        const char* packet = p + at;
        // Moves on before the packet is checked, so that each continue below lands on the next
        // record.
        at += length;
        // At least 28 bytes, so the fixed IP header fields read below lie inside the packet.
        if (length < quint32(Ipv4HeaderSize + UdpHeaderSize) || (quint8(packet[0]) >> 4) != 4)
            continue;
        // The low half of the byte counts 4-byte words: 0x45 gives 5 x 4 = 20 bytes, and options
        // make it longer.
        const int headerLength = (quint8(packet[0]) & 0x0f) * 4;
        const int total = be16(packet + 2);
        if (packet[9] != char(UdpProtocol) || headerLength < Ipv4HeaderSize ||
            total > int(length) || total < headerLength + UdpHeaderSize)
            continue;
        const char* udp = packet + headerLength;
        // The UDP header's own length is held to what the IP packet has left, so no byte behind
        // the packet is read.
        const int udpLength = qMin<int>(be16(udp + 4), total - headerLength);
        if (udpLength < UdpHeaderSize)
            continue;
        const quint16 sourcePort = be16(udp), targetPort = be16(udp + 2);
        PcapFrame f;
        // Nanoseconds are cut, not rounded: 1999 ns become 1 us.
        f.timeUs = seconds * 1'000'000 + (nanos ? fraction / 1000 : fraction);
        // When both ports or neither are the printer's, the direction stays as PcapFrame sets it
        // by default.
        if (targetPort == PcapPrinterPort && sourcePort != PcapPrinterPort)
            f.direction = PcapDirection::Request;
        else if (sourcePort == PcapPrinterPort && targetPort != PcapPrinterPort)
            f.direction = PcapDirection::Reply;
        f.bytes = QByteArray(udp + UdpHeaderSize, udpLength - UdpHeaderSize);
        frames.append(f);
    }
    return frames;
}

std::optional<QString> saveCapture(const QList<ExchangeRecord>& records, qint64 charTimeUs,
                                   const QString& path)
{
    return settings::writeFileAtomically(path, pcapFile(records, charTimeUs));
}

} // namespace monitor
