#include "serial/TelnetCodec.h"

#include <QtTest>

using namespace serial::telnet;

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Replies written as "code:value" in hex, the code as the client's (a reply to
// SET-BAUDRATE, 101 on the wire, is "01").
QList<ComPortReply> replies(const QStringList& list)
{
    QList<ComPortReply> out;
    for (const QString& r : list) {
        const QStringList parts = r.split(QLatin1Char(':'));
        out.append(ComPortReply{quint8(parts[0].toUInt(nullptr, 16)),
                                QByteArray::fromHex(parts.value(1).toLatin1())});
    }
    return out;
}

} // namespace

Q_DECLARE_METATYPE(QList<ComPortReply>)

class tst_TelnetCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void escapesIac_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("no FFh") << hex("0203000000018439") << hex("0203000000018439");
        // A status reply whose status byte is FFh, and a CRC that ends in FFh.
        QTest::newRow("FFh inside") << hex("0203020000FFB9FF") << hex("0203020000FFFFB9FFFF");
        QTest::newRow("FFh only") << hex("FFFF") << hex("FFFFFFFF");
    }
    void escapesIac()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, wire);
        QCOMPARE(Codec::escape(data), wire);
    }

    // What the client sends first: WILL COM-PORT-OPTION, WILL and DO BINARY and
    // SUPPRESS-GO-AHEAD (RFC 2217 section 2, RFC 856, RFC 858).
    void startsTheNegotiation()
    {
        Codec c;
        QCOMPARE(c.start(), hex("FFFB2C"
                                "FFFB00"
                                "FFFB03"
                                "FFFD00"
                                "FFFD03"));
        QVERIFY(!c.comPortEnabled());
        QVERIFY(!c.comPortRefused());
    }

    // Each row feeds the chunks in order, as separate reads, to a codec that has (or has
    // not) sent its own requests first.
    void decodes_data()
    {
        QTest::addColumn<bool>("started");
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QList<ComPortReply>>("comPort");
        QTest::addColumn<bool>("comPortEnabled");

        QTest::newRow("plain data") << true << QList<QByteArray>{hex("0102")} << hex("0102")
                                    << QByteArray() << QList<ComPortReply>{} << false;
        QTest::newRow("doubled FFh undoubled")
            << true << QList<QByteArray>{hex("01FFFF02FFFF")} << hex("01FF02FF") << QByteArray()
            << QList<ComPortReply>{} << false;
        QTest::newRow("doubled FFh split across reads")
            << true << QList<QByteArray>{hex("01FF"), hex("FF02")} << hex("01FF02") << QByteArray()
            << QList<ComPortReply>{} << false;
        // ser2net 4.3's greeting on a telnet(rfc2217) port, after our own requests: only
        // ECHO, which we did not ask for, gets an answer (DONT); the rest confirm what we asked.
        QTest::newRow("ser2net greeting after ours")
            << true
            << QList<QByteArray>{hex("FFFB03FFFD03FFFB01FFFE01FFFD00FFFB00FFFD2C"
                                     "FFFA2C6B00FFF0FFFD03")}
            << QByteArray() << hex("FFFE01") << replies({"07:00"}) << true;
        // The same greeting to a client that has not spoken yet: every wanted option is
        // accepted once, ECHO refused, the repeated DO SGA not answered again (RFC 1143).
        QTest::newRow("ser2net greeting first")
            << false
            << QList<QByteArray>{hex("FFFB03FFFD03FFFB01FFFE01FFFD00FFFB00FFFD2C"
                                     "FFFA2C6B00FFF0FFFD03")}
            << QByteArray()
            << hex("FFFD03"
                   "FFFB03"
                   "FFFE01"
                   "FFFB00"
                   "FFFD00"
                   "FFFB2C")
            << replies({"07:00"}) << true;
        QTest::newRow("verb split byte by byte")
            << true << QList<QByteArray>{hex("41FF"), hex("FB"), hex("0142")} << hex("4142")
            << hex("FFFE01") << QList<ComPortReply>{} << false;
        QTest::newRow("unknown options refused")
            << true << QList<QByteArray>{hex("FFFD18FFFB05")} << QByteArray() << hex("FFFC18FFFE05")
            << QList<ComPortReply>{} << false;
        QTest::newRow("turned off after agreement")
            << true << QList<QByteArray>{hex("FFFD00"), hex("FFFE00")} << QByteArray()
            << hex("FFFC00") << QList<ComPortReply>{} << false;
        QTest::newRow("baud confirmed, FFh doubled inside")
            << true << QList<QByteArray>{hex("FFFA2C650001FFFF00FFF0")} << QByteArray()
            << QByteArray() << replies({"01:0001FF00"}) << false;
        QTest::newRow("subnegotiation split across reads")
            << true << QList<QByteArray>{hex("FFFA2C"), hex("6BF0FF"), hex("F041")} << hex("41")
            << QByteArray() << replies({"07:F0"}) << false;
        QTest::newRow("settings confirmed in one read")
            << true
            << QList<QByteArray>{hex("FFFA2C6500004B00FFF0FFFA2C6607FFF0"
                                     "FFFA2C6702FFF0FFFA2C6802FFF0")}
            << QByteArray() << QByteArray() << replies({"01:00004B00", "02:07", "03:02", "04:02"})
            << false;
        QTest::newRow("commands without data dropped")
            << true << QList<QByteArray>{hex("41FFF142FFF943FFF644")} << hex("41424344")
            << QByteArray() << QList<ComPortReply>{} << false;
        QTest::newRow("other options' subnegotiations ignored")
            << true << QList<QByteArray>{hex("41FFFA1801FFF042")} << hex("4142") << QByteArray()
            << QList<ComPortReply>{} << false;
        QTest::newRow("client codes from the server ignored")
            << true << QList<QByteArray>{hex("FFFA2C0100002580FFF0")} << QByteArray()
            << QByteArray() << QList<ComPortReply>{} << false;
        // IAC followed by anything but IAC or SE ends a malformed subnegotiation; the
        // command still counts.
        QTest::newRow("unterminated subnegotiation")
            << false << QList<QByteArray>{hex("FFFA2C6B10FFFB0341")} << hex("41") << hex("FFFD03")
            << QList<ComPortReply>{} << false;
    }
    void decodes()
    {
        QFETCH(bool, started);
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, answer);
        QFETCH(QList<ComPortReply>, comPort);
        QFETCH(bool, comPortEnabled);

        Codec c;
        if (started)
            c.start();
        Codec::Decoded all;
        for (const QByteArray& chunk : chunks) {
            const Codec::Decoded d = c.decode(chunk);
            all.data += d.data;
            all.answer += d.answer;
            all.comPort += d.comPort;
        }
        QCOMPARE(all.data.toHex(' '), data.toHex(' '));
        QCOMPARE(all.answer.toHex(' '), answer.toHex(' '));
        QCOMPARE(all.comPort, comPort);
        QCOMPARE(c.comPortEnabled(), comPortEnabled);
    }

    void comPortRefusal()
    {
        Codec c;
        c.start();
        const Codec::Decoded d = c.decode(hex("FFFE2C"));
        QVERIFY(d.answer.isEmpty()); // a refusal of our request needs no answer
        QVERIFY(c.comPortRefused());
        QVERIFY(!c.comPortEnabled());
        QCOMPARE(c.local(ComPort), Codec::State::No);
    }

    // A server that opens a subnegotiation and never closes it cannot make us buffer
    // without end, and the data after its end flows again.
    void endlessSubnegotiation()
    {
        Codec c;
        QByteArray flood = hex("FFFA2C6B") + QByteArray(100000, 'x');
        QVERIFY(c.decode(flood).data.isEmpty());
        QCOMPARE(c.decode(hex("FFF041")).data, hex("41"));
    }

    void buildsComPortCommands_data()
    {
        QTest::addColumn<QByteArray>("built");
        QTest::addColumn<QByteArray>("wire");
        // IAC SB COM-PORT-OPTION <command> <value> IAC SE (RFC 2217, section 3).
        QTest::newRow("SET-BAUDRATE 9600")
            << Codec::setBaudRate(9600) << hex("FFFA2C0100002580FFF0");
        QTest::newRow("SET-BAUDRATE 115200")
            << Codec::setBaudRate(115200) << hex("FFFA2C010001C200FFF0");
        QTest::newRow("SET-BAUDRATE with FFh doubled")
            << Codec::setBaudRate(0x0001FF00) << hex("FFFA2C010001FFFF00FFF0");
        QTest::newRow("SET-DATASIZE 7") << Codec::setDataSize(7) << hex("FFFA2C0207FFF0");
        QTest::newRow("SET-DATASIZE 8") << Codec::setDataSize(8) << hex("FFFA2C0208FFF0");
        QTest::newRow("SET-PARITY none") << Codec::setParity(ParityNone) << hex("FFFA2C0301FFF0");
        QTest::newRow("SET-PARITY odd") << Codec::setParity(ParityOdd) << hex("FFFA2C0302FFF0");
        QTest::newRow("SET-PARITY even") << Codec::setParity(ParityEven) << hex("FFFA2C0303FFF0");
        QTest::newRow("SET-STOPSIZE 1") << Codec::setStopSize(1) << hex("FFFA2C0401FFF0");
        QTest::newRow("SET-STOPSIZE 2") << Codec::setStopSize(2) << hex("FFFA2C0402FFF0");
        QTest::newRow("SET-CONTROL RTS on") << Codec::setControl(RtsOn) << hex("FFFA2C050BFFF0");
        QTest::newRow("SET-CONTROL RTS off") << Codec::setControl(RtsOff) << hex("FFFA2C050CFFF0");
        QTest::newRow("SET-MODEMSTATE-MASK FFh")
            << Codec::setModemStateMask(0xFF) << hex("FFFA2C0BFFFFFFF0");
    }
    void buildsComPortCommands()
    {
        QFETCH(QByteArray, built);
        QFETCH(QByteArray, wire);
        QCOMPARE(built.toHex(' '), wire.toHex(' '));
    }
};

QTEST_APPLESS_MAIN(tst_TelnetCodec)
#include "tst_TelnetCodec.moc"
