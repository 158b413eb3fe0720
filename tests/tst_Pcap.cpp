// Captures for Wireshark: the bytes of a pcap file, read back by the tool's own reader and
// decoded by tshark as Wireshark decodes them.

#include "Tshark.h"

#include "modbus/Crc16.h"
#include "monitor/PcapWriter.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <cmath>

using monitor::PcapDirection;
using monitor::PcapFrame;

namespace {

// The frame with its CRC; wrongCrc: the CRC's bytes swapped round.
QByteArray rtu(const QByteArray& hex, bool wrongCrc = false)
{
    QByteArray f = QByteArray::fromHex(hex);
    const quint16 crc =
        modbus::crc16(reinterpret_cast<const quint8*>(f.constData()), int(f.size()));
    f.append(char(wrongCrc ? crc >> 8 : crc & 0xff));
    f.append(char(wrongCrc ? crc & 0xff : crc >> 8));
    return f;
}

// 2024-05-01 12:00:00 UTC
const QDateTime Noon = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

monitor::ExchangeRecord exchange(qint64 afterMs, const QByteArray& query, const QByteArray& reply,
                                 std::optional<double> firstMs = std::nullopt,
                                 std::optional<double> lastMs = std::nullopt, qint64 extra = 0)
{
    monitor::ExchangeRecord r;
    r.time = Noon.addMSecs(afterMs).toLocalTime();
    r.query = query;
    r.reply = reply;
    r.firstByteMs = firstMs;
    r.lastByteMs = lastMs;
    r.extraBytes = extra;
    return r;
}

quint16 be16(const QByteArray& b, int at)
{
    return qFromBigEndian<quint16>(b.constData() + at);
}

} // namespace

class tst_Pcap : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The file header as libpcap writes it: magic, version 2.4, link type 101 (raw IP).
    void fileHeader()
    {
        QCOMPARE(monitor::pcapFileHeader().toHex(),
                 QByteArray("d4c3b2a1020004000000000000000000ffff000065000000"));
    }

    // Each frame in an IPv4/UDP packet: addresses and ports by direction, lengths, a header
    // checksum that checks out (the sum over the header with it is all ones), no UDP checksum.
    void packet_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QByteArray>("addresses"); // source and target, 8 bytes in hex
        QTest::addColumn<int>("sourcePort");
        QTest::addColumn<int>("targetPort");
        QTest::newRow("request") << int(PcapDirection::Request) << QByteArray("7f0000017f000002")
                                 << 1024 << 5020;
        QTest::newRow("reply") << int(PcapDirection::Reply) << QByteArray("7f0000027f000001")
                               << 5020 << 1024;
        QTest::newRow("unknown") << int(PcapDirection::Unknown) << QByteArray("7f0000017f000002")
                                 << 5020 << 5020;
    }

    void packet()
    {
        QFETCH(int, direction);
        QFETCH(QByteArray, addresses);
        QFETCH(int, sourcePort);
        QFETCH(int, targetPort);
        const QByteArray frame = rtu("0103000a0002");
        const QByteArray p = monitor::pcapPacket(PcapDirection(direction), frame);
        QCOMPARE(p.size(), 20 + 8 + frame.size());
        QCOMPARE(quint8(p[0]), quint8(0x45));
        QCOMPARE(be16(p, 2), quint16(p.size()));
        QCOMPARE(quint8(p[9]), quint8(17));
        QCOMPARE(p.mid(12, 8).toHex(), addresses);
        QCOMPARE(monitor::ipv4HeaderChecksum(p.left(20)), quint16(0));
        QCOMPARE(be16(p, 20), quint16(sourcePort));
        QCOMPARE(be16(p, 22), quint16(targetPort));
        QCOMPARE(be16(p, 24), quint16(8 + frame.size()));
        QCOMPARE(be16(p, 26), quint16(0));
        QCOMPARE(p.mid(28), frame);
    }

    // The checksum of RFC 1071's example header, and of an odd length.
    void headerChecksum()
    {
        QCOMPARE(monitor::ipv4HeaderChecksum(
                     QByteArray::fromHex("450000730000400040110000c0a80001c0a800c7")),
                 quint16(0xb861));
        QCOMPARE(monitor::ipv4HeaderChecksum(QByteArray::fromHex("ffff01")), quint16(0xfeff));
    }

    // A record's frames: the query from its first byte (the record's time is its end), the
    // reply judged at its first byte, the extra bytes kept behind it on their own; times in
    // microseconds whatever the time zone.
    void framesOfARecord()
    {
        const QByteArray query = rtu("010300000001");
        const QByteArray reply = rtu("01030200ff");
        const QByteArray extra = QByteArray::fromHex("00ff00");
        const qint64 end = Noon.toMSecsSinceEpoch() * 1000 + 250'000;
        const auto frames = monitor::pcapFrames(
            exchange(250, query, reply + extra, 4.1234, 9.5, extra.size()), 1042);
        QCOMPARE(frames.size(), 3);
        QCOMPARE(frames[0].direction, PcapDirection::Request);
        QCOMPARE(frames[0].bytes, query);
        QCOMPARE(frames[0].timeUs, end - 7 * 1042);
        QCOMPARE(frames[1].direction, PcapDirection::Reply);
        QCOMPARE(frames[1].bytes, reply);
        QCOMPARE(frames[1].timeUs, end + 4123);
        QCOMPARE(frames[2].direction, PcapDirection::Unknown);
        QCOMPARE(frames[2].bytes, extra);
        QCOMPARE(frames[2].timeUs, end + 9500);

        // No reply: the query alone.
        QCOMPARE(monitor::pcapFrames(exchange(0, query, {}), 0).size(), 1);

        // A query whose time, in whole ms, would put it before the reply in front of it is
        // stamped at that reply: a capture never goes back in time.
        const QList<PcapFrame> two = monitor::pcapFrames(
            {exchange(0, query, reply, 5.5, 8.0), exchange(12, query, reply, 3.0, 6.0)}, 1042);
        QCOMPARE(two.size(), 4);
        QCOMPARE(two[2].timeUs, two[1].timeUs);
        QCOMPARE(two[1].timeUs, two[0].timeUs + 7 * 1042 + 5500);
        QCOMPARE(two[3].timeUs, two[0].timeUs + 7 * 1042 + 15000); // its own time
    }

    // What is written is read back frame for frame, whatever the byte order and the precision
    // of the file; a run of bytes beyond one packet's payload takes several, none is lost.
    void readBack()
    {
        const QByteArray flood(monitor::PcapMaxPayload + 100, char(0xff));
        const QList<PcapFrame> frames{
            {1'714'564'800'123'456, PcapDirection::Request, rtu("0110000000020400410042")},
            {1'714'564'800'130'000, PcapDirection::Reply, rtu("011000000002")},
            {1'714'564'801'000'000, PcapDirection::Unknown, flood},
        };
        QByteArray file = monitor::pcapFileHeader();
        for (const PcapFrame& f : frames)
            file += monitor::pcapRecords(f);
        QString error;
        const auto read = monitor::readPcap(file, &error);
        QVERIFY2(read, qPrintable(error));
        QCOMPARE(read->size(), 4);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(read->at(i).timeUs, frames[i].timeUs);
            QCOMPARE(read->at(i).direction, frames[i].direction);
            QCOMPARE(read->at(i).bytes, frames[i].bytes);
        }
        QCOMPARE(read->at(2).bytes + read->at(3).bytes, flood);
        QCOMPARE(read->at(3).timeUs, frames[2].timeUs);

        // Big-endian, nanoseconds: the same frames.
        QByteArray big = file;
        qToBigEndian<quint32>(0xa1b23c4d, big.data());
        for (int at : {4, 8, 12, 16, 20}) {
            const int width = at == 4 ? 2 : 4;
            std::reverse(big.begin() + at, big.begin() + at + width);
            if (at == 4)
                std::reverse(big.begin() + 6, big.begin() + 8);
        }
        for (qsizetype at = 24; at < big.size();) {
            const quint32 length = qFromLittleEndian<quint32>(big.constData() + at + 8);
            const quint32 micros = qFromLittleEndian<quint32>(big.constData() + at + 4);
            qToBigEndian<quint32>(qFromLittleEndian<quint32>(big.constData() + at),
                                  big.data() + at);
            qToBigEndian<quint32>(micros * 1000, big.data() + at + 4);
            qToBigEndian<quint32>(length, big.data() + at + 8);
            qToBigEndian<quint32>(length, big.data() + at + 12);
            at += 16 + length;
        }
        const auto readBig = monitor::readPcap(big, &error);
        QVERIFY2(readBig, qPrintable(error));
        QCOMPARE(readBig->size(), 4);
        QCOMPARE(readBig->at(0).timeUs, frames[0].timeUs);
        QCOMPARE(readBig->at(1).bytes, frames[1].bytes);

        // Cut short: the whole records stay.
        const auto cut = monitor::readPcap(file.left(file.size() - 10));
        QVERIFY(cut);
        QCOMPARE(cut->size(), 3);
    }

    void notACapture_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << QByteArray() << "too short for a pcap file";
        QTest::newRow("pcapng") << QByteArray::fromHex("0a0d0d0a1c0000004d3c2b1a0100000000000000") +
                                       QByteArray(8, 0)
                                << "not a pcap file (a pcapng file can be turned into one with: "
                                   "editcap -F pcap IN OUT)";
        QByteArray ethernet = monitor::pcapFileHeader();
        ethernet[20] = 1;
        QTest::newRow("ethernet") << ethernet << "link type 1, not raw IP (101)";
    }

    void notACapture()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, error);
        QString why;
        QVERIFY(!monitor::readPcap(data, &why));
        QCOMPARE(why, error);
    }

    // A mixed capture as Wireshark decodes it: every frame of 5 bytes or more as Modbus/RTU
    // with its function, its direction and "CRC-16 Status: Good" where the CRC is right (Bad
    // where it is not), the IPv4 header checksum right, the times to the microsecond. A frame
    // of 4 bytes (a 07h request) is too short for Wireshark's Modbus/RTU: it stays a UDP
    // packet from the master to port 5020, its bytes whole. Noise stays UDP between the two
    // 5020 ports.
    void tsharkDecodes()
    {
        if (tsharkProgram().isEmpty())
            QSKIP("tshark is not installed");
        const QList<monitor::ExchangeRecord> records{
            exchange(0, rtu("010300000002"), rtu("010304000a0014"), 4.0, 12.5),
            exchange(100, rtu("020400000001"), rtu("0204020007"), 3.0, 9.0),
            exchange(200, rtu("01060001002a"), rtu("01060001002a"), 3.0, 11.0),
            exchange(300, rtu("0107"), rtu("010700"), 2.0, 7.0),
            exchange(400, rtu("0110000000020400410042"), rtu("011000000002"), 5.0, 13.0),
            exchange(500, rtu("010300640001"), rtu("018302"), 3.0, 8.0),            // exception
            exchange(600, rtu("02100000000102000d"), rtu("029004"), 3.0, 8.0),      // exception
            exchange(700, rtu("010300000001"), rtu("0103020000", true), 3.0, 10.0), // bad CRC
            exchange(800, rtu("010300000001"), rtu("0103020001") + QByteArray::fromHex("00ff"), 3.0,
                     10.0, 2), // noise behind the reply
        };
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("mixed.pcap"));
        QVERIFY(!monitor::saveCapture(records, 1042, file));
        QString error;
        const auto packets = tsharkRead(file, &error);
        QVERIFY2(packets, qPrintable(error));
        const QList<PcapFrame> frames = monitor::pcapFrames(records, 1042);
        QCOMPARE(packets->size(), frames.size());
        for (int i = 0; i < frames.size(); ++i) {
            const PcapFrame& f = frames[i];
            const TsharkPacket& t = packets->at(i);
            const QByteArray where = "frame " + QByteArray::number(i + 1) + ": " + t.info.toUtf8();
            QVERIFY2(t.ipChecksumGood, where.constData());
            QCOMPARE(qint64(std::llround(t.time * 1e6)), f.timeUs);
            QCOMPARE(t.payload, f.bytes);
            if (f.direction == PcapDirection::Unknown) {
                QCOMPARE(t.sourcePort, 5020);
                QCOMPARE(t.targetPort, 5020);
                continue;
            }
            const bool request = f.direction == PcapDirection::Request;
            QCOMPARE(t.sourcePort, request ? 1024 : 5020);
            QCOMPARE(t.targetPort, request ? 5020 : 1024);
            if (f.bytes.size() < 5) {
                QVERIFY2(t.function == -1 && t.info.contains(QStringLiteral("Len=4")),
                         where.constData());
                continue;
            }
            QVERIFY2(request ? t.query() : t.response(), where.constData());
            QCOMPARE(t.unit, int(quint8(f.bytes[0])));
            QCOMPARE(t.function, int(quint8(f.bytes[1]) & 0x7f));
            const bool crcRight =
                modbus::crc16(reinterpret_cast<const quint8*>(f.bytes.constData()),
                              int(f.bytes.size())) == 0;
            QVERIFY2(t.crcStatus == (crcRight ? 1 : 0), where.constData());
            if (quint8(f.bytes[1]) & 0x80)
                QCOMPARE(t.exception, int(quint8(f.bytes[2])));
        }
    }
};

QTEST_GUILESS_MAIN(tst_Pcap)
#include "tst_Pcap.moc"
