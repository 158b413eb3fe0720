/*
 * Checks the Modbus request builders, the parser that turns field text into integers and the
 * warning for over-long writes, byte for byte against known frames. Qt Test calls each function
 * ending in _data first, then runs its partner once per row, and QFETCH reads the row's columns by
 * name. Most builder tests put a message into a Frame with lengthPrefixed, let one builder rewrite
 * that Frame in place, and read the outcome from the returned BuildResult and from the bytes given
 * by sent. The tests share no Frame, because each run makes its own, so rows don't depend on their
 * order.
 */
#include "modbus/Crc16.h"
#include "modbus/IntegerText.h"
#include "modbus/Requests.h"

#include <QTest>

using modbus::BuildError;
using modbus::BuildResult;
using modbus::FakeOptions;
using modbus::Frame;

// QTest::addColumn and QFETCH carry column values through Qt's meta-type system, so a type used as
// a column has to be declared to it. The macro specializes a global template, which is why it
// stands outside any namespace.
Q_DECLARE_METATYPE(modbus::BuildError)
Q_DECLARE_METATYPE(modbus::FakeOptions)

namespace {

// Selects which builder a row of frames_data exercises; the switch in frames needs a case for each
// value added here.
enum class Builder { Print, Raw, CrLf, Fn03, Fn07, Fake };

// The buffer as the print and raw buttons leave it: n low first, then the message.
Frame lengthPrefixed(const QByteArray& message)
{
    // The caller must keep the message to 2046 bytes, since std::copy doesn't check the room left
    // behind the two length bytes: 2 + 2046 fills 2048.
    Frame f;
    const int n = int(message.size());
    // The low byte goes first: a message of 300 bytes, 0x012C, is stored as 2C 01.
    f.FrameBuffer[0] = quint8(n & 0xFF);
    f.FrameBuffer[1] = quint8(n >> 8);
    std::copy(message.begin(), message.end(), f.FrameBuffer.begin() + 2);
    // FrameLength counts the two length bytes as well, so an empty message gives 2 and not 0.
    f.FrameLength = n + 2;
    return f;
}

// Copies the first FrameLength bytes, so the result stays valid when the Frame is built again.
// Bytes beyond FrameLength are left out even if they hold old data.
QByteArray sent(const Frame& f)
{
    return QByteArray(reinterpret_cast<const char*>(f.FrameBuffer.data()), f.FrameLength);
}

// Gives bytes that show misplacement: neighbours always differ, so a swapped pair is noticed, and
// as 7 and 251 share no factor the sequence repeats only after 251 bytes. It begins 1, 8, 15 and
// wraps at index 36, where 253 % 251 gives 2.
QByteArray pattern(int n)
{
    // The memory is left unset because the loop below writes each of the n bytes.
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char((i * 7 + 1) % 251);
    return bytes;
}

} // namespace

// This has to follow the definition of Builder and stay outside the unnamed namespace, whose names
// are still visible here.
Q_DECLARE_METATYPE(Builder)

class TestRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textToInteger_data();
    void textToInteger();
    void frames_data();
    void frames();
    void lengths_data();
    void lengths();
    void impossibleBlockLengths_data();
    void impossibleBlockLengths();
    void fakeSendsLeftoverBytes();
    void emptyMessageText();
    void longWrites_data();
    void longWrites();
};

// The first block holds accepted texts and the second rejected ones, where value is a filler that
// is never compared. The accepted order is blanks, one sign, a hex prefix, then digits, as in -$10
// for -16.
void TestRequests::textToInteger_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("value");

    QTest::newRow("decimal") << "999" << true << 999LL;
    QTest::newRow("leading zero is not octal") << "010" << true << 10LL;
    QTest::newRow("leading blanks") << "  7" << true << 7LL;
    QTest::newRow("plus") << "+5" << true << 5LL;
    QTest::newRow("minus") << "-1" << true << -1LL;
    QTest::newRow("dollar hex") << "$1f" << true << 31LL;
    QTest::newRow("x hex") << "x1F" << true << 31LL;
    QTest::newRow("X hex") << "X10" << true << 16LL;
    QTest::newRow("0x hex") << "0x10" << true << 16LL;
    QTest::newRow("0X hex") << "0XfF" << true << 255LL;
    QTest::newRow("negative hex") << "-$10" << true << -16LL;
    // The accepted range is that of a signed 32-bit integer, although the column is 64 bits wide.
    // Both ends are tested together with the first value beyond them.
    QTest::newRow("int max") << "2147483647" << true << 2147483647LL;
    QTest::newRow("int min") << "-2147483648" << true << -2147483648LL;
    QTest::newRow("hex max") << "$7FFFFFFF" << true << 2147483647LL;

    QTest::newRow("empty") << "" << false << 0LL;
    QTest::newRow("blanks only") << "   " << false << 0LL;
    QTest::newRow("lone minus") << "-" << false << 0LL;
    QTest::newRow("lone dollar") << "$" << false << 0LL;
    QTest::newRow("lone 0x") << "0x" << false << 0LL;
    QTest::newRow("trailing blank") << "5 " << false << 0LL;
    QTest::newRow("blank after sign") << "- 5" << false << 0LL;
    QTest::newRow("two signs") << "+-1" << false << 0LL;
    QTest::newRow("decimal separator") << "1.5" << false << 0LL;
    QTest::newRow("hex digit without prefix") << "1F" << false << 0LL;
    QTest::newRow("prefix after digit") << "1$0" << false << 0LL;
    // U+FF11 counts as a digit in Unicode, so a parser relying on a general digit test would
    // accept it; only ASCII digits may pass.
    QTest::newRow("fullwidth digit") << QStringLiteral("\uFF11") << false << 0LL;
    QTest::newRow("above int max") << "2147483648" << false << 0LL;
    QTest::newRow("below int min") << "-2147483649" << false << 0LL;
    // Hex follows the same limit as decimal: $80000000 is 2147483648 and is refused rather than
    // wrapped to the negative minimum.
    QTest::newRow("hex above int max") << "$80000000" << false << 0LL;
    // This value overflows even a 64-bit accumulator, so the range must be checked while digits
    // are gathered and not only at the end.
    QTest::newRow("far beyond 64 bits") << "99999999999999999999999" << false << 0LL;
}

void TestRequests::textToInteger()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qint64, value);

    const auto result = modbus::textToInteger(text);
    QCOMPARE(result.has_value(), valid);
    // An empty optional must not be dereferenced, so the value is compared only for rows marked
    // valid.
    if (valid)
        QCOMPARE(*result, value);
}

// Expected frames come from worked examples or an independent CRC-16/MODBUS computation.
void TestRequests::frames_data()
{
    QTest::addColumn<Builder>("builder");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("slave");
    QTest::addColumn<bool>("invert");
    QTest::addColumn<bool>("checksumError");
    QTest::addColumn<FakeOptions>("fake");
    QTest::addColumn<BuildError>("error");
    QTest::addColumn<QByteArray>("frame");

    const QByteArray hi("Hi");
    const QByteArray hello("Hello");
    const QByteArray none;
    // With neither falsification switched on, the fake builder is expected to give the ordinary
    // function 03 request: its row for slave 2 has the same bytes as the BtnStatusBFn03 row.
    const FakeOptions plain;
    const auto ok = BuildError::None;
    const auto hex = [](const char* h) { return QByteArray::fromHex(h); };
    // The fields of FakeOptions go in pairs, a switch and its text, first for the function code
    // and then for the length. This helper sets only the length pair, and the next one only the
    // code pair.
    const auto size = [](const char* text) { return FakeOptions{false, {}, true, text}; };
    const auto command = [](const char* text) { return FakeOptions{true, text, false, {}}; };

    // The ten buttons with their default slave texts.
    QTest::newRow("Button1 print Hello") << Builder::Print << hello << "1" << false << false
                                         << plain << ok << hex("0110000000030548656C6C6F0066BD");
    QTest::newRow("Button7 CR-LF")
        << Builder::CrLf << none << "1" << false << false << plain << ok << hex("010600000D0A0D5D");
    QTest::newRow("BtnStatusAFn03")
        << Builder::Fn03 << none << "1" << false << false << plain << ok << hex("010300000001840A");
    QTest::newRow("BtnStatusAFn07")
        << Builder::Fn07 << none << "1" << false << false << plain << ok << hex("010741E2");
    QTest::newRow("Button2 print Hi") << Builder::Print << hi << "2" << false << false << plain
                                      << ok << hex("021000000001024869448E");
    QTest::newRow("Button6 CR-LF")
        << Builder::CrLf << none << "2" << false << false << plain << ok << hex("020600000D0A0D6E");
    QTest::newRow("BtnStatusBFn03")
        << Builder::Fn03 << none << "2" << false << false << plain << ok << hex("0203000000018439");
    QTest::newRow("BtnStatusBFn07")
        << Builder::Fn07 << none << "2" << false << false << plain << ok << hex("02074112");
    // The raw message already holds a whole write request, so the builder only appends the CRC,
    // here D4 08. The slave column is empty because RawToSend takes no slave.
    QTest::newRow("Button4 raw default")
        << Builder::Raw << hex("0110000000040748656C6C6F0D0A00") << "" << false << false << plain
        << ok << hex("0110000000040748656C6C6F0D0A00D408");
    QTest::newRow("Button3 fake unchecked")
        << Builder::Fake << none << "2" << false << false << plain << ok << hex("0203000000018439");

    // Print: pad byte, byte order, byte count n rather than 2R.
    QTest::newRow("print Hi inverted") << Builder::Print << hi << "1" << true << false << plain
                                       << ok << hex("0110000000010269488836");
    QTest::newRow("print Hello inverted") << Builder::Print << hello << "1" << true << false
                                          << plain << ok << hex("0110000000030565486C6C006FA11A");
    // The pad byte is swapped along with its register: 41 42 43 00 becomes 42 41 00 43. The byte
    // count stays 3 although four data bytes are sent.
    QTest::newRow("print ABC inverted pads last register")
        << Builder::Print << QByteArray("ABC") << "1" << true << false << plain << ok
        << hex("011000000002034241004343F2");
    QTest::newRow("print checksum error") << Builder::Print << hi << "1" << false << true << plain
                                          << ok << hex("0110000000010248695081");
    QTest::newRow("print empty") << Builder::Print << none << "1" << false << false << plain
                                 << BuildError::EmptyMessage << QByteArray();
    // Both inputs are wrong here, which fixes the order of the checks: the message is judged
    // before the slave text.
    QTest::newRow("print empty beats a bad slave")
        << Builder::Print << none << "-" << false << false << plain << BuildError::EmptyMessage
        << QByteArray();
    QTest::newRow("print bad slave") << Builder::Print << hi << "-" << false << false << plain
                                     << BuildError::SlaveNotInteger << QByteArray();

    // Slave texts keep their low 8 bits.
    QTest::newRow("slave 999") << Builder::Fn07 << none << "999" << false << false << plain << ok
                               << hex("E7070B82");
    // The low byte of the parsed number is used: 999 is 0x3E7 and gives E7, in the row above,
    // while 256 gives 00 and -1 gives FF below.
    QTest::newRow("slave +5") << Builder::Fn07 << none << "+5" << false << false << plain << ok
                              << hex("05074322");
    QTest::newRow("slave 256") << Builder::Fn07 << none << "256" << false << false << plain << ok
                               << hex("00074072");
    QTest::newRow("slave -1") << Builder::Fn07 << none << "-1" << false << false << plain << ok
                              << hex("FF070182");
    QTest::newRow("slave $10") << Builder::Fn07 << none << "$10" << false << false << plain << ok
                               << hex("10074DB2");
    QTest::newRow("slave empty") << Builder::Fn03 << none << "" << false << false << plain
                                 << BuildError::SlaveNotInteger << QByteArray();
    QTest::newRow("slave lone minus") << Builder::CrLf << none << "-" << false << false << plain
                                      << BuildError::SlaveNotInteger << QByteArray();
    QTest::newRow("fake bad slave") << Builder::Fake << none << "x" << false << false << plain
                                    << BuildError::SlaveNotInteger << QByteArray();

    // Raw frame: no empty check.
    QTest::newRow("raw empty") << Builder::Raw << none << "" << false << false << plain << ok
                               << hex("FFFF");
    // With no bytes to run over, the CRC keeps its starting value FFFF, as the row above shows.
    // The deliberate checksum error changes the second byte only, FF to 02.
    QTest::newRow("raw empty checksum error")
        << Builder::Raw << none << "" << false << true << plain << ok << hex("FF02");

    // Fake command: falsified code and length, with their fallbacks.
    QTest::newRow("fake command empty gives 04h") << Builder::Fake << none << "2" << false << false
                                                  << command("") << ok << hex("02040000000131F9");
    QTest::newRow("fake command 4") << Builder::Fake << none << "2" << false << false
                                    << command("4") << ok << hex("02040000000131F9");
    // The falsified code is cut to its low byte just as the slave is, so -1 goes out as FF.
    QTest::newRow("fake command -1") << Builder::Fake << none << "2" << false << false
                                     << command("-1") << ok << hex("02FF00000001D42D");
    QTest::newRow("fake command x10") << Builder::Fake << none << "2" << false << false
                                      << command("x10") << ok << hex("02100000000101FA");
    // The length counts the bytes before the CRC. With 4, the CRC lands on positions 4 and 5,
    // where the register count 00 01 would otherwise stand, and six bytes are sent in total.
    QTest::newRow("fake length 4 overwrites header")
        << Builder::Fake << none << "2" << false << false << size("4") << ok << hex("02030000F19C");
    // An empty length text falls back to 5, one less than the six bytes of the regular request, so
    // the final 01 is dropped from the frame.
    QTest::newRow("fake length empty gives 5") << Builder::Fake << none << "2" << false << false
                                               << size("") << ok << hex("02030000005D84");
    QTest::newRow("fake length 0")
        << Builder::Fake << none << "2" << false << false << size("0") << ok << hex("FFFF");
    QTest::newRow("fake both, checksum error")
        << Builder::Fake << none << "2" << false << true << FakeOptions{true, "7", true, "6"} << ok
        << hex("02070000000175FC");
    QTest::newRow("fake length negative")
        << Builder::Fake << none << "2" << false << false << size("-1")
        << BuildError::NegativeFakeLength << QByteArray();
    // 2047 bytes plus two for the CRC make 2049, one more than the 2048 bytes of the buffer.
    QTest::newRow("fake length beyond buffer")
        << Builder::Fake << none << "2" << false << false << size("2047")
        << BuildError::FakeLengthTooLong << QByteArray();
}

void TestRequests::frames()
{
    QFETCH(Builder, builder);
    QFETCH(QByteArray, message);
    QFETCH(QString, slave);
    QFETCH(bool, invert);
    QFETCH(bool, checksumError);
    QFETCH(FakeOptions, fake);
    QFETCH(BuildError, error);
    QFETCH(QByteArray, frame);

    // The message is loaded for every builder, including those that ignore it. With an empty
    // message this leaves a zeroed length and FrameLength 2.
    Frame f = lengthPrefixed(message);
    BuildResult result;
    switch (builder) {
    case Builder::Print:
        result = modbus::PrepareToSend(f, slave, invert, checksumError);
        break;
    case Builder::Raw:
        result = modbus::RawToSend(f, checksumError);
        break;
    case Builder::CrLf:
        result = modbus::PrepareToSend1word(f, 0x0D0A, slave, checksumError);
        break;
    case Builder::Fn03:
        result = modbus::PrepareToStatusFn03(f, slave, checksumError);
        break;
    case Builder::Fn07:
        result = modbus::PrepareToStatusFn07(f, slave, checksumError);
        break;
    case Builder::Fake:
        result = modbus::PrepareToFake(f, slave, fake, checksumError);
        break;
    }

    // QCOMPARE leaves the function when it fails, so the bytes are compared only once the error
    // code is as expected. For rows that expect an error the frame column is empty and goes
    // unused.
    QCOMPARE(result.error, error);
    if (error == BuildError::None)
        QCOMPARE(sent(f).toHex(' '), frame.toHex(' '));
}

// Covers sizes around the buffer limit and the points where the one-byte counts wrap. The columns
// registerByte and countByte hold the low bytes of the register count and of n; raw rows and
// failing rows don't use them.
void TestRequests::lengths_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<bool>("invert");
    QTest::addColumn<int>("n");
    QTest::addColumn<BuildError>("error");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("registerByte");
    QTest::addColumn<int>("countByte");

    const auto ok = BuildError::None;
    QTest::newRow("print 300") << false << false << 300 << ok << 0 << 0x96 << 0x2C;
    QTest::newRow("print 301 inverted") << false << true << 301 << ok << 0 << 0x97 << 0x2D;
    QTest::newRow("print 510") << false << false << 510 << ok << 0 << 0xFF << 0xFE;
    // 511 bytes need 256 registers, whose low byte is 00, while 511 itself is 0x1FF and leaves FF.
    QTest::newRow("print 511 wraps the register count")
        << false << false << 511 << ok << 0 << 0x00 << 0xFF;
    QTest::newRow("print 2037") << false << true << 2037 << ok << 0 << 0xFB << 0xF5;
    // The longest print that fits: 1019 registers take 2038 bytes, and 7 header and 2 CRC bytes
    // bring the frame to 2047. One byte more needs another register and would reach 2049.
    QTest::newRow("print 2038") << false << false << 2038 << ok << 0 << 0xFB << 0xF6;
    QTest::newRow("print 2039") << false << false << 2039 << BuildError::MessageTooLong << 2038 << 0
                                << 0;
    QTest::newRow("print 2046") << false << false << 2046 << BuildError::MessageTooLong << 2038 << 0
                                << 0;
    // The raw frame adds nothing but the CRC, so 2046 + 2 fills the buffer exactly.
    QTest::newRow("raw 2046") << true << false << 2046 << ok << 0 << 0 << 0;
    QTest::newRow("raw 2047") << true << false << 2047 << BuildError::RawTooLong << 2046 << 0 << 0;
}

void TestRequests::lengths()
{
    QFETCH(bool, raw);
    QFETCH(bool, invert);
    QFETCH(int, n);
    QFETCH(BuildError, error);
    QFETCH(int, limit);
    QFETCH(int, registerByte);
    QFETCH(int, countByte);

    const QByteArray message = pattern(n);
    Frame f;
    if (n <= 2046) {
        f = lengthPrefixed(message);
    } else {
        // More than the block can hold: only the length says so.
        f.FrameLength = n + 2;
    }
    // A copy taken before the call, needed because the builder works in place. It lets the failure
    // branch prove that a refused request changes neither the length nor a single byte.
    const Frame before = f;

    const BuildResult result =
        raw ? modbus::RawToSend(f, false) : modbus::PrepareToSend(f, "1", invert, false);
    QCOMPARE(result.error, error);
    QCOMPARE(result.limit, limit);
    if (error != BuildError::None) {
        QCOMPARE(f.FrameLength, before.FrameLength);
        QVERIFY(f.FrameBuffer == before.FrameBuffer);
        return;
    }

    // A CRC-16/MODBUS run over a frame that ends in its own CRC, low byte first, comes to 0. This
    // checks the long frames without listing their bytes.
    QCOMPARE(modbus::crc16(f.FrameBuffer.data(), f.FrameLength), 0);
    const QByteArray frame = sent(f);
    if (raw) {
        QCOMPARE(frame.size(), n + 2);
        QCOMPARE(frame.left(n), message);
        return;
    }

    // Rounds up to whole registers: 301 bytes need 151, which gives a frame of 7 + 302 + 2 = 311
    // bytes.
    const int registers = (n + 1) / 2;
    QCOMPARE(frame.size(), 7 + 2 * registers + 2);
    // The high byte of the register count stays 00 even above 255 registers: 1019 is 0x3FB, yet
    // the frame carries 00 FB.
    QCOMPARE(quint8(frame[4]), 0x00);
    QCOMPARE(quint8(frame[5]), registerByte);
    QCOMPARE(quint8(frame[6]), countByte);
    QByteArray data = frame.mid(7, 2 * registers);
    // Swapping each pair back restores message order, so one comparison serves both byte orders.
    // The data size is even, so i + 1 stays in range.
    if (invert) {
        for (int i = 0; i < data.size(); i += 2)
            std::swap(data[i], data[i + 1]);
    }
    // An odd message is followed by one zero byte, which sits last again once the pairs are
    // swapped back.
    QCOMPARE(data, message + QByteArray(n % 2, '\0'));
}

void TestRequests::impossibleBlockLengths_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<qint32>("frameLength");
    QTest::addColumn<BuildError>("error");

    // Subtracting the two length bytes from either of the two lowest values would overflow qint32,
    // and adding header and CRC sizes near the highest would too. Such lengths must therefore be
    // refused before that arithmetic.
    constexpr qint32 lowest = std::numeric_limits<qint32>::min();
    constexpr qint32 highest = std::numeric_limits<qint32>::max();
    for (bool raw : {false, true}) {
        const char* kind = raw ? "raw" : "print";
        const BuildError tooLong = raw ? BuildError::RawTooLong : BuildError::MessageTooLong;
        QTest::addRow("%s lowest", kind) << raw << lowest << BuildError::NegativeLength;
        QTest::addRow("%s lowest + 1", kind) << raw << lowest + 1 << BuildError::NegativeLength;
        QTest::addRow("%s -1", kind) << raw << -1 << BuildError::NegativeLength;
        QTest::addRow("%s highest", kind) << raw << highest << tooLong;
    }
}

void TestRequests::impossibleBlockLengths()
{
    QFETCH(bool, raw);
    QFETCH(qint32, frameLength);
    QFETCH(BuildError, error);

    // The buffer of a new Frame is expected to be zero, so the final check for zeros shows that
    // the builder wrote nothing before refusing.
    Frame f;
    f.FrameLength = frameLength;
    const BuildResult result =
        raw ? modbus::RawToSend(f, false) : modbus::PrepareToSend(f, "1", false, false);
    QCOMPARE(result.error, error);
    QCOMPARE(f.FrameLength, frameLength);
    QVERIFY(
        std::all_of(f.FrameBuffer.begin(), f.FrameBuffer.end(), [](quint8 b) { return b == 0; }));
}

void TestRequests::fakeSendsLeftoverBytes()
{
    // Both builders must work on the same Frame here, because the test depends on what the first
    // leaves behind. A fake length of 9 exceeds the six bytes of the request, and the three extra
    // positions aren't cleared.
    Frame f = lengthPrefixed("Hello");
    QCOMPARE(modbus::PrepareToSend(f, "1", false, false).error, BuildError::None);

    // Positions 6 to 8 still hold the byte count and "He" of the print request.
    const BuildResult result = modbus::PrepareToFake(f, "2", {false, {}, true, "9"}, false);
    QCOMPARE(result.error, BuildError::None);
    QCOMPARE(sent(f).toHex(' '), QByteArray::fromHex("020300000001054865B453").toHex(' '));
}

void TestRequests::emptyMessageText()
{
    // Pins the exact text, including the line feed before the carriage return and the blank before
    // the exclamation mark.
    QCOMPARE(modbus::emptyMessageText(),
             QStringLiteral("Empty message...\n\rThere is nothing to send !"));
}

// A print of more than one Modbus write (123 registers, 246 bytes) goes out with its counts
// reduced to their low byte; the frame says so, whatever the byte order.
void TestRequests::longWrites_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("invert");
    QTest::addColumn<QString>("text");

    const QString holds = QStringLiteral("one Modbus write holds at most 246 bytes");
    QTest::newRow("246: one write") << 246 << false << QString();
    QTest::newRow("245: one write") << 245 << true << QString();
    // 247 bytes take 124 registers, one above the limit, but both counts still fit in a byte, so
    // the text names no wrap.
    QTest::newRow("247: too long, nothing wraps")
        << 247 << false << "message of 247 bytes: " + holds;
    QTest::newRow("255") << 255 << true << "message of 255 bytes: " + holds;
    QTest::newRow("256: the byte count wraps")
        << 256 << false << "message of 256 bytes: the byte count wraps; " + holds;
    // 510 bytes are 255 registers, which just fit as FF, while the byte count 0x1FE is cut to FE.
    // One byte more wraps the register count as well.
    QTest::newRow("510") << 510 << false << "message of 510 bytes: the byte count wraps; " + holds;
    QTest::newRow("511: both wrap")
        << 511 << false << "message of 511 bytes: register and byte counts wrap; " + holds;
    QTest::newRow("1000") << 1000 << false
                          << "message of 1000 bytes: register and byte counts wrap; " + holds;
    // 999 and 1000 bytes both fill 500 registers, so the frame size alone can't tell them apart.
    // The byte counts do: 0x3E7 leaves E7 and 0x3E8 leaves E8.
    QTest::newRow("999 inverted") << 999 << true
                                  << "message of 999 bytes: register and byte counts wrap; " +
                                         holds;
    QTest::newRow("2038") << 2038 << false
                          << "message of 2038 bytes: register and byte counts wrap; " + holds;
}

void TestRequests::longWrites()
{
    QFETCH(int, n);
    QFETCH(bool, invert);
    QFETCH(QString, text);
    Frame f = lengthPrefixed(pattern(n));
    QCOMPARE(modbus::PrepareToSend(f, "1", invert, false).error, BuildError::None);
    // longWriteText receives only the finished frame, so the length it reports has to be worked
    // out from those bytes. Rows within the limit expect an empty string, meaning no warning.
    QCOMPARE(modbus::longWriteText(sent(f)), text);
}

// Supplies a main function that runs the tests without creating an application object. The include
// after it brings in the moc output, which is needed because the Q_OBJECT class is defined in a
// source file and not in a header.
QTEST_APPLESS_MAIN(TestRequests)
#include "tst_Requests.moc"
