/*
 * Feeds Modbus RTU replies byte by byte to a ReplyAnalyser and checks the summary line, the
 * decoded status text and the error flag it builds up. A data table supplies replies, whole or in
 * chunks, with the expected text. The remaining tests hold the state rules: what is shown after
 * each byte, what survives reset(), and what happens when the 8-bit byte index wraps. Replies are
 * separated by reset(); without it the bytes count on as one long reply.
 */
#include "monitor/ReplyAnalyser.h"

#include <QtTest>

using monitor::ReplyAnalyser;

// Frames are written with their CRC-16/MODBUS bytes (computed independently), so a test also
// shows that trailing CRC bytes leave the summary alone.
class tst_ReplyAnalyser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void replies_data();
    void replies();
    void partialReplyShowsWhatArrived();
    void errorFlagCarriesIntoNextReply();
    void indexWrapsAfter256Bytes();
    void statusTextStopsGrowingInEndlessReply();
};

static void feed(ReplyAnalyser& a, const QByteArray& bytes)
{
    for (const char c : bytes)
        a.step(quint8(c));
}

void tst_ReplyAnalyser::replies_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QString>("analyse");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("isError");

    const auto hex = [](const char* s) { return QByteArray::fromHex(s); };

    QTest::newRow("07 status OK") << QList{hex("0107002230")} << "Slave:1 - Command:7 Ack "
                                  << "Status is OK" << false;
    // Bit n of the status byte prints as number n+1, highest first: 41h is 0100 0001, so bits 6
    // and 0 give entries 7 and 1.
    QTest::newRow("07 bits 6 and 0") << QList{hex("010741e200")} << "Slave:1 - Command:7 Ack "
                                     << "7-Info:Data in Buffer/ 1-Err:NoPaper/ " << false;
    QTest::newRow("07 every bit, high to low")
        << QList{hex("0107ff6270")} << "Slave:1 - Command:7 Ack "
        << "8-Info:NoPaper/ 7-Info:Data in Buffer/ 6-Err:Memory/ 5-Err:Init/ 4-Err:Flash/ "
           "3-Err:Buffer Full/ 2-Err:Menu/ 1-Err:NoPaper/ "
        << false;
    // 83h is function 3 with the exception bit 80h set, so the command reads 3. Byte 3 is then an
    // exception code, not a status, and the status text stays empty.
    QTest::newRow("exception 06 is busy")
        << QList{hex("0283063132")} << "Slave:2 - Command:3 Error: Busy/Reject "
        << "" << true;
    QTest::newRow("other exception is unknown")
        << QList{hex("019002cdc1")} << "Slave:1 - Command:16 Error: Unknow "
        << "" << true;
    // A 03h reply has its status in byte 5, the low half of the register: 85h is 1000 0101, so
    // bits 7, 2 and 0 print as 8, 3 and 1.
    QTest::newRow("03 value low byte")
        << QList{hex("02030200853de7")} << "Slave:2 - Command:3 Ack "
        << "8-Info:NoPaper/ 3-Err:Buffer Full/ 1-Err:NoPaper/ " << false;
    // Byte 3 is the byte count 02h; decoded by mistake it would read "2-Err:Menu/ ".
    QTest::newRow("03 byte count not decoded")
        << QList{hex("0103020000b844")} << "Slave:1 - Command:3 Ack "
        << "Status is OK" << false;
    QTest::newRow("10 echo has no status")
        << QList{hex("011000000004c1ca")} << "Slave:1 - Command:16 Ack "
        << "" << false;
    QTest::newRow("07 in two chunks")
        << QList{hex("0107"), hex("002230")} << "Slave:1 - Command:7 Ack "
        << "Status is OK" << false;
}

void tst_ReplyAnalyser::replies()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, analyse);
    QFETCH(QString, status);
    QFETCH(bool, isError);

    ReplyAnalyser a;
    // Leftovers of an earlier reply must not leak into this one.
    feed(a, QByteArray::fromHex("0107ff6270"));
    a.reset();
    for (const QByteArray& chunk : chunks)
        feed(a, chunk);

    QCOMPARE(a.AnalyseText, analyse);
    QCOMPARE(a.StatusText, status);
    QCOMPARE(a.ReplyIsError, isError);
}

void tst_ReplyAnalyser::partialReplyShowsWhatArrived()
{
    ReplyAnalyser a;
    a.step(0x01);
    QCOMPARE(a.AnalyseText, QStringLiteral("Slave:1"));
    a.step(0x07);
    QCOMPARE(a.AnalyseText, QStringLiteral("Slave:1 - Command:7 Ack "));
    QCOMPARE(a.StatusText, QString());
    QCOMPARE(a.ReplyCommand, quint8(7));
}

// reset() clears the index and the text but keeps the error flag and the command. After 83h they
// stay true and 3 through the next slave byte, until the function byte 07h replaces them.
void tst_ReplyAnalyser::errorFlagCarriesIntoNextReply()
{
    ReplyAnalyser a;
    feed(a, QByteArray::fromHex("0283063132"));
    a.reset();
    QCOMPARE(a.ReplyByteIndex, quint8(0));
    QCOMPARE(a.AnalyseText, QString());

    a.step(0x01);
    QVERIFY(a.ReplyIsError);
    QCOMPARE(a.ReplyCommand, quint8(3));
    QCOMPARE(a.AnalyseText, QStringLiteral("Slave:1"));

    a.step(0x07);
    QVERIFY(!a.ReplyIsError);
    QCOMPARE(a.ReplyCommand, quint8(7));
}

void tst_ReplyAnalyser::indexWrapsAfter256Bytes()
{
    ReplyAnalyser a;
    feed(a, QByteArray::fromHex("010701"));
    QCOMPARE(a.StatusText, QStringLiteral("1-Err:NoPaper/ "));
    // Bytes 4 to 256; byte 256 brings the index to 0 and is ignored like bytes 4 and 6+.
    feed(a, QByteArray(253, char(0xff)));
    QCOMPARE(a.ReplyByteIndex, quint8(0));
    QCOMPARE(a.AnalyseText, QStringLiteral("Slave:1 - Command:7 Ack "));

    a.step(0x05);
    QCOMPARE(a.ReplyByteIndex, quint8(1));
    QCOMPARE(a.AnalyseText, QStringLiteral("Slave:5"));
    // The wrap restarts the summary but not the status text, which only reset() empties: bit 7 of
    // 80h adds its entry behind the earlier one.
    feed(a, QByteArray::fromHex("0780"));
    QCOMPARE(a.AnalyseText, QStringLiteral("Slave:5 - Command:7 Ack "));
    QCOMPARE(a.StatusText, QStringLiteral("1-Err:NoPaper/ 8-Info:NoPaper/ "));
}

void tst_ReplyAnalyser::statusTextStopsGrowingInEndlessReply()
{
    // One pass is 3 + 253 = 256 bytes, so the index ends at 0 and the next pass decodes its FFh as
    // a status again.
    const QByteArray pass = QByteArray::fromHex("0107ff") + QByteArray(253, '\0');
    ReplyAnalyser a;
    feed(a, pass);
    const QString firstPass = a.StatusText;
    for (int i = 0; i < 50; ++i)
        feed(a, pass);
    QVERIFY(a.StatusText.startsWith(firstPass + firstPass));
    // The limit may be overshot, but by less than the text of one pass.
    QVERIFY(a.StatusText.size() < ReplyAnalyser::StatusTextLimit + firstPass.size());
    QCOMPARE(a.AnalyseText, QStringLiteral("Slave:1 - Command:7 Ack "));
}

QTEST_APPLESS_MAIN(tst_ReplyAnalyser)
#include "tst_ReplyAnalyser.moc"
