/*
 * Checks the memo widget as a message box: its look, and that it compiles its own text into a
 * buffer the caller owns. The compiling tests set the text, call CompileWithLength or
 * CompileMessage, and compare the byte count and that many bytes of the buffer. Text with date or
 * time fields needs setEnvironment first, so that clock and formats are fixed. The counter goes in
 * and out by reference and links one box to the next.
 */
#include "message/MessOEMMemo.h"

#include <QtTest>

namespace {

message::Environment fixedEnvironment()
{
    message::Environment env;
    env.now = [] { return QDateTime(QDate(2024, 3, 7), QTime(9, 5, 42)); };
    env.dateText = [](const QDateTime& dt) { return dt.toString(u"dd/MM/yyyy"); };
    env.timeText = [](const QDateTime& dt) { return dt.toString(u"HH:mm:ss"); };
    return env;
}

QByteArray bytes(const message::Buffer& buffer, int count)
{
    return QByteArray(reinterpret_cast<const char*>(buffer.data()), count);
}

} // namespace

// Q_OBJECT in a .cpp file needs the .moc include at the end, or the slots are not known to the
// linker.
class TestMessOEMMemo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void looksLikeAMessageBox();
    void compilesItsOwnText_data();
    void compilesItsOwnText();
    void counterComesFromTheCaller();
};

void TestMessOEMMemo::looksLikeAMessageBox()
{
    TMessOEMMemo memo;
    QCOMPARE(memo.Counter, 0);
    QCOMPARE(memo.lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(memo.font().pointSize(), 8);
    // The round brackets keep the comma of the list from splitting the macro's arguments.
    QCOMPARE(memo.font().families(), QStringList({"Courier New", "Liberation Mono"}));
}

void TestMessOEMMemo::compilesItsOwnText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expectedBlock");

    QTest::newRow("empty box") << QString() << QByteArray::fromHex("0000");
    // The length is 23 + 20 + 20 + 19 = 82 bytes, 52h, stored low byte first.
    QTest::newRow("printer box") << "Sent Data to Printer A\\n\n\\J \\H\\n\nHello \\U\\n\n\\u\\n"
                                 << QByteArray::fromHex("5200") +
                                        "Sent Data to Printer A\n07/03/2024 09:05:42\n" +
                                        "Hello Customer Name\nModbus over serial\n";
    // The hex escape takes 4 and, past the line break, 1, giving 41h; the comment hides x, and 2
    // follows as plain text.
    QTest::newRow("line break joins") << "\\x4\n1;x\n2" << QByteArray::fromHex("0200") + "A2";
    // A no-break space is a character of its own in the OEM code page
    QTest::newRow("no-break space kept") << QString(QChar(0xA0)) << QByteArray::fromHex("0100FF");
}

void TestMessOEMMemo::compilesItsOwnText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expectedBlock);

    TMessOEMMemo memo;
    memo.setEnvironment(fixedEnvironment());
    memo.setPlainText(text);

    message::Buffer buffer;
    // With EEh everywhere, even the zero length bytes of the empty box must really be written.
    buffer.fill(0xEE);
    qint32 byteCount = -1;
    qint32 counter = 0;
    const auto result =
        memo.CompileWithLength(byteCount, "Customer Name", "Modbus over serial", counter, buffer);
    QVERIFY(!result.overflow);
    QCOMPARE(byteCount, expectedBlock.size());
    QCOMPARE(bytes(buffer, byteCount), expectedBlock);

    // The second call reuses the filled buffer; the text must now start at byte 0, without the two
    // length bytes.
    const auto plain =
        memo.CompileMessage(byteCount, "Customer Name", "Modbus over serial", counter, buffer);
    QCOMPARE(byteCount, expectedBlock.size() - 2);
    QCOMPARE(plain.byteCount, byteCount);
    QCOMPARE(bytes(buffer, byteCount), expectedBlock.mid(2));
}

void TestMessOEMMemo::counterComesFromTheCaller()
{
    TMessOEMMemo memo;
    memo.setEnvironment(fixedEnvironment());
    memo.setPlainText("\\c-\\C");
    // A value unlike the caller's 5 shows that the member is overwritten and not used as the
    // start.
    memo.Counter = 99;

    message::Buffer buffer;
    qint32 byteCount = 0;
    qint32 counter = 5;
    memo.CompileMessage(byteCount, {}, {}, counter, buffer);
    QCOMPARE(bytes(buffer, byteCount), QByteArray("5-6"));
    QCOMPARE(counter, 6);
    QCOMPARE(memo.Counter, 6);

    // One sequence across boxes: the next box goes on from the caller's counter
    TMessOEMMemo other;
    // No fixed environment is needed, as this text has no date or time field.
    other.setPlainText("\\C");
    other.CompileWithLength(byteCount, {}, {}, counter, buffer);
    QCOMPARE(bytes(buffer, byteCount), QByteArray::fromHex("010037"));
    QCOMPARE(counter, 7);
}

QTEST_MAIN(TestMessOEMMemo)
#include "tst_MessOEMMemo.moc"
