#pragma once

#include "monitor/ExchangeRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// Captures Wireshark reads: classic pcap files (microsecond time stamps) of link type 101,
// raw IP. Each RTU frame, CRC included, is the payload of an IPv4/UDP packet whose ports say
// which way it went: the master 127.0.0.1:1024 sends requests to the printer 127.0.0.2:5020,
// which answers the other way; a frame whose direction is unknown (noise, stray bytes) goes
// from port 5020 to port 5020. Wireshark then decodes every frame as Modbus RTU once its
// preference "Modbus/RTU UDP port" is 5020 (tshark: -o mbrtu.udp.port:5020). Port 502 is left
// alone: Modbus/UDP owns it and reads the bytes as Modbus/TCP's.
namespace monitor {

enum class PcapDirection { Request, Reply, Unknown };

// One frame of a capture.
struct PcapFrame
{
    qint64 timeUs = 0; // its first byte, in microseconds since 1970-01-01 UTC
    PcapDirection direction = PcapDirection::Unknown;
    QByteArray bytes;
};

inline constexpr quint32 PcapLinkTypeRaw = 101;
inline constexpr quint16 PcapMasterPort = 1024;
inline constexpr quint16 PcapPrinterPort = 5020;
// The largest payload one IPv4/UDP packet carries; a longer run of bytes takes several.
inline constexpr int PcapMaxPayload = 65535 - 20 - 8;

// The 24 bytes a capture file begins with.
QByteArray pcapFileHeader();
// One frame as capture records: one, or several for a run of bytes longer than
// PcapMaxPayload (each stamped with the frame's time); none for no bytes. Times before 1970 are
// stamped 1970.
QByteArray pcapRecords(const PcapFrame& frame);
// The IPv4/UDP packet that carries the bytes (at most PcapMaxPayload of them).
QByteArray pcapPacket(PcapDirection direction, const QByteArray& bytes);
// The one's complement sum over the IPv4 header, as its checksum field holds it.
quint16 ipv4HeaderChecksum(const QByteArray& header);

// The frames of exchange records, in order: each query, the reply that was judged and the
// extra bytes kept behind it (direction unknown). A record's time is the end of its query;
// charTimeUs, one character on the line, places the query's first byte before it (0: at the
// end). The reply is stamped at its first byte, the extra bytes at the reply's last byte.
// The times never go back: a record's time is in whole milliseconds, which could put a query
// before the reply in front of it; a frame is stamped no earlier than *notBefore, which is
// then the last frame's time.
QList<PcapFrame> pcapFrames(const QList<ExchangeRecord>& records, qint64 charTimeUs);
QList<PcapFrame> pcapFrames(const ExchangeRecord& record, qint64 charTimeUs,
                            qint64* notBefore = nullptr);
// A whole capture of exchange records.
QByteArray pcapFile(const QList<ExchangeRecord>& records, qint64 charTimeUs);

// Reads a capture: classic pcap in either byte order, with microsecond or nanosecond time
// stamps, of link type 101 (raw IP) or 228 (IPv4); each IPv4/UDP packet is a frame, whose
// direction its ports give as pcapPacket() writes them (to 5020 from another port: a request;
// from 5020 to another port: a reply; anything else: unknown). Other packets are skipped.
// None, with the reason in *error, when the bytes are no such capture; a capture cut short
// keeps its whole records.
std::optional<QList<PcapFrame>> readPcap(const QByteArray& data, QString* error = nullptr);

// The capture of exchange records, written whole or not at all (settings::writeFileAtomically):
// the reason when it could not be.
std::optional<QString> saveCapture(const QList<ExchangeRecord>& records, qint64 charTimeUs,
                                   const QString& path);

// A local or UTC date-time in microseconds since 1970 UTC; 0 when invalid.
qint64 epochMicros(const QDateTime& time);

} // namespace monitor
