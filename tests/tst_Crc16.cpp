/*
 * Checks the CRC-16 register and the sealing step that appends its two bytes to a frame and
 * lengthens it. Data rows feed the sealing and refusal tests, which build a Frame, seal it in
 * place and compare the buffer and length afterwards. Running the register over the sealed frame
 * gives a second check, independent of the expected bytes.
 */
#include "modbus/Crc16.h"

#include <QTest>

using modbus::Frame;

namespace {

// The bytes are copied without a size check, so they must fit in FrameBuffer.
Frame frameOf(const QByteArray& bytes)
{
    Frame f;
    std::copy(bytes.begin(), bytes.end(), f.FrameBuffer.begin());
    f.FrameLength = qint32(bytes.size());
    return f;
}

QByteArray sent(const Frame& f)
{
    // FrameLength sets how much is taken, so after sealing the result includes the two CRC bytes.
    return QByteArray(reinterpret_cast<const char*>(f.FrameBuffer.data()), f.FrameLength);
}

} // namespace

class TestCrc16 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checkValue();
    void sealing_data();
    void sealing();
    void readsOnlyTheFrame();
    void refusesFramesWithoutRoomForTheCrc_data();
    void refusesFramesWithoutRoomForTheCrc();
};

void TestCrc16::checkValue()
{
    const QByteArray digits("123456789");
    QCOMPARE(modbus::crc16(reinterpret_cast<const quint8*>(digits.constData()), 9), 0x4B37);
}

// Expected bytes come from worked examples and published Modbus frames, not from this code.
void TestCrc16::sealing_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("checksumError");
    QTest::addColumn<QByteArray>("appended");

    const struct
    {
        const char* name;
        const char* frame;
        const char* crc;
        // The deliberate error adds 3 to the second CRC byte, the high one, without a carry into
        // the first: 0A becomes 0D, and FE becomes 01 with C1 unchanged.
        const char* corrupted;
    } rows[] = {
        {"status 03h slave 1", "010300000001", "840A", "840D"},
        {"status 07h slave 2", "0207", "4112", "4115"},
        {"CR-LF slave 1", "010600000D0A", "0D5D", "0D60"},
        {"empty frame", "", "FFFF", "FF02"},
        {"read 10 registers", "01030000000A", "C5CD", "C5D0"},
        {"read holding 11h", "1103006B0003", "7687", "768A"},
        {"write register 11h", "110600010003", "9A9B", "9A9E"},
        {"read coils 11h", "110100130025", "0E84", "0E87"},
        {"high byte FEh wraps", "0129", "C1FE", "C101"},
        {"high byte FFh wraps", "012A", "81FF", "8102"},
    };
    for (const auto& r : rows) {
        const QByteArray frame = QByteArray::fromHex(r.frame);
        QTest::addRow("%s", r.name) << frame << false << QByteArray::fromHex(r.crc);
        QTest::addRow("%s, checksum error", r.name)
            << frame << true << QByteArray::fromHex(r.corrupted);
    }
}

void TestCrc16::sealing()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, checksumError);
    QFETCH(QByteArray, appended);

    Frame f = frameOf(frame);
    modbus::calcule_CRC16(f, checksumError);
    QCOMPARE(sent(f), frame + appended);

    // A receiver running the register over a good frame, CRC included, ends at zero.
    const quint16 residue = modbus::crc16(f.FrameBuffer.data(), f.FrameLength);
    QCOMPARE(residue == 0, !checksumError);
}

void TestCrc16::readsOnlyTheFrame()
{
    Frame f = frameOf(QByteArray::fromHex("010300000001"));
    // Filler follows the six frame bytes. Reading it would change the CRC, and writing more than
    // bytes 6 and 7 would overwrite the A5 at index 8.
    std::fill(f.FrameBuffer.begin() + 6, f.FrameBuffer.end(), quint8(0xA5));
    modbus::calcule_CRC16(f, false);
    QCOMPARE(sent(f), QByteArray::fromHex("010300000001840A"));
    QCOMPARE(f.FrameBuffer[8], 0xA5);
}

void TestCrc16::refusesFramesWithoutRoomForTheCrc_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("sealed");
    QTest::newRow("2046 fills the buffer") << 2046 << true;
    QTest::newRow("2047") << 2047 << false;
    QTest::newRow("2048") << 2048 << false;
    // An upper limit alone would let this through, since -1 + 2 is well below 2048.
    QTest::newRow("negative") << -1 << false;
}

void TestCrc16::refusesFramesWithoutRoomForTheCrc()
{
    QFETCH(int, length);
    QFETCH(bool, sealed);

    Frame f;
    f.FrameBuffer.fill(0x55);
    f.FrameLength = length;
    const Frame before = f;
    // Must be registered before the call; the test also fails if the warning never comes.
    if (!sealed)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no room for the CRC"));
    modbus::calcule_CRC16(f, false);

    if (sealed) {
        QCOMPARE(f.FrameLength, 2048);
        QCOMPARE(modbus::crc16(f.FrameBuffer.data(), f.FrameLength), 0);
    } else {
        QCOMPARE(f.FrameLength, length);
        // Compares the whole buffer, so a refusal may not leave even a partial CRC behind.
        QVERIFY(f.FrameBuffer == before.FrameBuffer);
    }
}

QTEST_APPLESS_MAIN(TestCrc16)
#include "tst_Crc16.moc"
