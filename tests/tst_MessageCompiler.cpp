/*
 * Checks the message compiler as free functions: box lines with backslash escapes, comments and
 * fields go in, and bytes in a fixed-size buffer come out. The data tables hold input and expected
 * bytes, and the slot of the same name without _data runs once per row. Clock and date formats
 * come from an Environment, so results do not depend on when or where the tests run, except in the
 * system time test. Besides the bytes, the tests check the zeroed rest of the buffer, the counter
 * handed back, refusal on overflow, the two code pages and the locale texts.
 */
#include "message/CodePage.h"
#include "message/MessageCompiler.h"

#include <QtTest>

#include <memory>

using message::Buffer;
using message::BufferSize;

namespace {

// Day, month, hour and minute are below ten, so a lost leading zero shows up.
const QDateTime MorningIn2024(QDate(2024, 3, 7), QTime(9, 5, 42));

// Each reading of the clock returns the next time of the list; the last one stays
message::Environment fixedEnvironment(QList<QDateTime> clock = {MorningIn2024})
{
    // The count is shared, so copies of the environment go on in one sequence; a plain int
    // captured by value could not be changed in a const lambda.
    auto readings = std::make_shared<int>(0);
    message::Environment env;
    // With two times the indexes run 0, 1, 1 and so on. The list must hold at least one time, as
    // an empty one would give index -1.
    env.now = [clock, readings] { return clock.at(qMin((*readings)++, clock.size() - 1)); };
    env.dateText = [](const QDateTime& dt) { return dt.toString(u"dd/MM/yyyy"); };
    env.timeText = [](const QDateTime& dt) { return dt.toString(u"HH:mm:ss"); };
    return env;
}

// A buffer with room behind it, to catch writes past its end
struct GuardedBuffer
{
    Buffer buffer;
    // Must stay declared after buffer: members lie in order of declaration, so a write past the
    // end lands here.
    std::array<quint8, 256> tail;

    GuardedBuffer()
    {
        buffer.fill(0xEE); // leftovers of an earlier request
        tail.fill(0xA5);
    }
    bool tailIntact() const
    {
        return std::all_of(tail.begin(), tail.end(), [](quint8 b) { return b == 0xA5; });
    }
    // Takes an explicit count because a message may hold zero bytes, which would end a C string
    // early.
    QByteArray bytes(int count) const
    {
        return QByteArray(reinterpret_cast<const char*>(buffer.data()), count);
    }
    // Proves that the EEh leftovers behind the message were cleared; pos may be at most the buffer
    // size.
    bool zerosFrom(int pos) const
    {
        return std::all_of(buffer.begin() + pos, buffer.end(), [](quint8 b) { return b == 0; });
    }
};

// fromHex skips characters that are not hex digits, so spaces in the literals only group the
// bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

} // namespace

class TestMessageCompiler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void compilesText_data();
    void compilesText();
    void counter_data();
    void counter();
    void dateTimeFields_data();
    void dateTimeFields();
    void initialTexts_data();
    void initialTexts();
    void lengthPrefix_data();
    void lengthPrefix();
    void refusesWhatDoesNotFit_data();
    void refusesWhatDoesNotFit();
    void codePageControlBytesPassUnchanged();
    void codePageHighCharacters_data();
    void codePageHighCharacters();
    void systemTimeHasNoTimeZone();
    void withoutTimeZone_data();
    void withoutTimeZone();
    void localeDigits_data();
    void localeDigits();
};

void TestMessageCompiler::compilesText_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("user1");
    QTest::addColumn<QString>("user2");
    QTest::addColumn<QByteArray>("expected");

    // Puts the user texts last so that most rows can leave them out; the streaming order must
    // match the columns above.
    auto row = [](const char* name, const QStringList& lines, const QByteArray& expected,
                  const QString& user1 = {}, const QString& user2 = {}) {
        QTest::newRow(name) << lines << user1 << user2 << expected;
    };

    row("empty box", {}, {});
    row("one empty line", {""}, {});
    row("comments only", {"; greeting", ";\\x41"}, {});
    row("comment ends with its line", {"A;B", "C"}, "AC");
    row("lines join without bytes", {"AB", "CD"}, "ABCD");
    // Upper and lower case letters give the same control byte, and the escaped semicolon does not
    // start a comment.
    row("control escapes", {R"(\r\n\;\\\"\'\B\f\T\b\F\t\N\R)"},
        hex("0D0A3B5C222708 0C09080C090A0D"));
    row("hex forms", {R"(\x41\X41\$41\x4a\x4A)"}, "AAAJJ");
    row("hex skips non-digits", {R"(\x4G1\x 4 1)"}, "AA");
    // While a hex digit is still due, a semicolon starts no comment and a backslash no escape: 4
    // and 1 make 41h, then B is plain.
    row("hex skips semicolon and backslash", {R"(\x4;\1B)"}, "AB");
    // The state of an escape lives on across lines, so the 1 of the second line completes 41h.
    row("hex digit on next line", {R"(\x4)", "1"}, "A");
    row("backslash ends a line", {"X\\", "n"}, "X\n");
    // A started hex byte is dropped when the text ends; no 04h is sent.
    row("unfinished escapes at the end", {"A\\x4"}, "A");
    row("unfinished octal at the end", {R"(\12)"}, {});
    row("lone backslash at the end", {"A\\"}, "A");
    // Three octal digits reach 511: 400 is 256 and wraps to 00h, 777 is 511 and wraps to FFh.
    row("octal modulo 256", {R"(\101\377\400\777)"}, hex("41FF00FF"));
    row("octal digits then a letter", {R"(\12n)"}, "\n");
    // The digits 1 and 2 must be forgotten here, or the x would find its two digits already
    // present, as in the row with ZZ below.
    row("octal digits emptied at next backslash", {R"(\12n\x41)"}, "\nA");
    // After one octal digit the second backslash counts as the escaped character itself, so a
    // backslash and a plain n are sent.
    row("octal digit then backslash", {R"(\1\n)"}, "\\n");
    // The waiting 1 becomes the first hex digit and 4 the second, giving 14h.
    row("octal digit starts hex", {R"(\1x4)"}, hex("14"));
    // Both digits are there when x comes, so 12h is sent; one Z is used up in closing the escape
    // and the other goes out as 5Ah.
    row("two octal digits close hex", {R"(\12xZZ)"}, hex("125A"));
    row("unknown letters stand for themselves", {R"(\8\9\A\ )"}, "89A ");
    // Plain text goes through the OEM page, an escaped character through the ANSI page: the same e
    // acute is 82h here and E9h in the next row.
    row("plain accents in OEM", {"éüßÿ"}, hex("8281E198"));
    row("escaped accent in ANSI", {"\\é"}, hex("E9"));
    row("plain char without OEM form", {"€"}, "?");
    row("escaped char without OEM form", {"\\€"}, hex("80"));
    row("char outside ANSI", {"Ω\\Ω"}, "??");
    // Two UTF-16 units must count as one character, giving one question mark; inside the hex
    // escape the character is skipped as a whole.
    row("char outside the BMP is one char", {"😀\\x4😀1"}, "?A");
    // The backslash, n and semicolon of the user text are not read as escape or comment, and its
    // accent comes out in ANSI as E9h, not as 82h.
    row("user fields taken literally", {R"(\U|\u)"}, hex("5C6E3B E9 7C 3F"), "\\n;é", "Ω");
}

void TestMessageCompiler::compilesText()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, user1);
    QFETCH(QString, user2);
    QFETCH(QByteArray, expected);

    GuardedBuffer out;
    qint32 counter = 0;
    const auto result =
        message::compileMessage(lines, user1, user2, counter, out.buffer, fixedEnvironment());
    QVERIFY(!result.overflow);
    QCOMPARE(result.byteCount, expected.size());
    QCOMPARE(out.bytes(result.byteCount), expected);
    // Everything after the message must be zero, although the buffer came in full of EEh.
    QVERIFY(out.zerosFrom(result.byteCount));
    QCOMPARE(counter, 0);
}

void TestMessageCompiler::counter_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<qint32>("counterIn");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<qint32>("counterOut");

    // The capital letter steps first and prints after, so a start of 0 gives 1 and then 2.
    QTest::newRow("steps written back") << QStringList{"\\C-\\C"} << 0 << QByteArray("1-2") << 2;
    QTest::newRow("\\c reads without a step") << QStringList{"\\c"} << 2 << QByteArray("2") << 2;
    // From 9: the first step prints 10, the small letter repeats 10, the next step prints 11.
    QTest::newRow("steps over lines")
        << QStringList{"\\C", "\\c\\C"} << 9 << QByteArray("101011") << 11;
    QTest::newRow("negative") << QStringList{"\\c \\C \\C"} << -2 << QByteArray("-2 -1 0") << 0;
    // The step past the largest value must wrap to the smallest.
    QTest::newRow("wraps at 32 bits")
        << QStringList{"\\C"} << std::numeric_limits<qint32>::max() << QByteArray("-2147483648")
        << std::numeric_limits<qint32>::min();
    QTest::newRow("not in a comment") << QStringList{";\\C"} << 4 << QByteArray() << 4;
}

void TestMessageCompiler::counter()
{
    QFETCH(QStringList, lines);
    QFETCH(qint32, counterIn);
    QFETCH(QByteArray, expected);
    QFETCH(qint32, counterOut);

    Buffer buffer;
    qint32 counter = counterIn;
    const auto result = message::compileMessage(lines, {}, {}, counter, buffer, fixedEnvironment());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), result.byteCount), expected);
    QCOMPARE(counter, counterOut);
}

void TestMessageCompiler::dateTimeFields_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<QDateTime>>("clock");
    QTest::addColumn<QByteArray>("expected");

    const QList<QDateTime> morning{MorningIn2024};
    // H is the tens digit and h the units. The colon ends the field and is lost, so Nn is then
    // plain text.
    QTest::newRow("ending char dropped")
        << QStringList{"\\DHh:Nn"} << morning << QByteArray("09Nn");
    // The space is spent on ending the field, which lets the colon through as plain text.
    QTest::newRow("separator after the ending char")
        << QStringList{"\\DHh :\\DNn"} << morning << QByteArray("09:05");
    QTest::newRow("date dd/mm/yy")
        << QStringList{"\\DDd /\\DMm /\\DYy"} << morning << QByteArray("07/03/24");
    // One digit per letter, in pairs: seconds 42, year 24, month 03, day 07, hour 09, minute 05.
    QTest::newRow("all twelve letters")
        << QStringList{"\\dSsYyMmDdHhNn!"} << morning << QByteArray("422403070905");
    QTest::newRow("year 2005") << QStringList{"\\DYy"}
                               << QList<QDateTime>{QDateTime(QDate(2005, 12, 31), QTime(23, 59))}
                               << QByteArray("05");
    // The H of Hello is still a field letter and prints 0; e ends the field and is dropped,
    // leaving llo.
    QTest::newRow("field goes on into next line")
        << QStringList{"\\DHh", "Hello"} << morning << QByteArray("090llo");
    // The clock is read once per field. A reading per letter would use up the first time at once
    // and mix 09:59:59 with 10:00:00.
    QTest::newRow("each field keeps its own sample")
        << QStringList{"\\DHhNnSs \\DHhNnSs"}
        << QList<QDateTime>{QDateTime(QDate(2024, 3, 7), QTime(9, 59, 59)),
                            QDateTime(QDate(2024, 3, 7), QTime(10, 0, 0))}
        << QByteArray("095959100000");
    QTest::newRow("date and time texts")
        << QStringList{"\\J \\h|\\j"} << morning << QByteArray("07/03/2024 09:05:42|07/03/2024");
}

void TestMessageCompiler::dateTimeFields()
{
    QFETCH(QStringList, lines);
    QFETCH(QList<QDateTime>, clock);
    QFETCH(QByteArray, expected);

    Buffer buffer;
    qint32 counter = 0;
    const auto result =
        message::compileMessage(lines, {}, {}, counter, buffer, fixedEnvironment(clock));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), result.byteCount), expected);
}

void TestMessageCompiler::initialTexts_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("expected");

    // The tail common to both printer boxes: date text, 20, time text, 0A, "Hello " user 1 0A,
    // user 2 0A
    const QByteArray tail =
        "07/03/2024 09:05:42\n" + hex("48656C6C6F20") + "Customer Name\n" + "Modbus over serial\n";
    QTest::newRow("Printer A") << QStringList{R"(Sent Data to Printer A\n)", R"(\J \H\n)",
                                              R"(Hello \U\n)", R"(\u\n)"}
                               << hex("53656E74204461746120746F205072696E7465722041 0A") + tail;
    QTest::newRow("Printer B") << QStringList{R"(Sent Data to Printer B\n)", R"(\J \H\n)",
                                              R"(Hello \U\n)", R"(\u\n)"}
                               << hex("53656E74204461746120746F205072696E7465722042 0A") + tail;
    // Zero bytes are ordinary data here, inside the frame and at its end, so only byteCount tells
    // the length.
    QTest::newRow("raw frame") << QStringList{R"(\x01\x10\x00\x00\x00\x04\x07)",
                                              R"(\x48\x65\x6c\x6c\x6f\x0d\x0a\x00)"}
                               << hex("01100000000407 48656C6C6F0D0A00");
}

void TestMessageCompiler::initialTexts()
{
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, expected);

    GuardedBuffer out;
    qint32 counter = 0;
    const auto result = message::compileMessage(lines, "Customer Name", "Modbus over serial",
                                                counter, out.buffer, fixedEnvironment());
    QCOMPARE(out.bytes(result.byteCount), expected);
    QVERIFY(out.zerosFrom(result.byteCount));
}

void TestMessageCompiler::lengthPrefix_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("expectedBlock");
    QTest::addColumn<qint32>("counterOut");

    QTest::newRow("empty box") << QStringList{} << hex("0000") << 0;
    // The lines give 7 + 8 = 15 bytes, 0Fh; the prefix does not count its own two bytes.
    QTest::newRow("raw frame box")
        << QStringList{R"(\x01\x10\x00\x00\x00\x04\x07)", R"(\x48\x65\x6c\x6c\x6f\x0d\x0a\x00)"}
        << hex("0F00 01100000000407 48656C6C6F0D0A00") << 0;
    // 300 is 012Ch, so the low byte 2Ch comes first; a length over 255 shows that both bytes are
    // used.
    QTest::newRow("300 bytes") << QStringList{QString(300, 'A')}
                               << hex("2C01") + QByteArray(300, 'A') << 0;
    // The largest text that fits: 2046 bytes, 07FEh, and the two length bytes make 2048.
    QTest::newRow("2046 bytes fill the block")
        << QStringList{QString(1000, 'A'), QString(1046, 'B')}
        << hex("FE07") + QByteArray(1000, 'A') + QByteArray(1046, 'B') << 0;
    // Compiling the text twice, say once to measure it, would print 3 and 4 here.
    QTest::newRow("counter steps once per \\C") << QStringList{"\\C\\C"} << hex("02003132") << 2;
}

void TestMessageCompiler::lengthPrefix()
{
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, expectedBlock);
    QFETCH(qint32, counterOut);

    GuardedBuffer out;
    qint32 counter = 0;
    const auto result =
        message::compileWithLength(lines, {}, {}, counter, out.buffer, fixedEnvironment());
    QVERIFY(!result.overflow);
    QCOMPARE(result.byteCount, expectedBlock.size());
    QCOMPARE(out.bytes(result.byteCount), expectedBlock);
    QVERIFY(out.zerosFrom(result.byteCount));
    QVERIFY(out.tailIntact());
    QCOMPARE(counter, counterOut);
}

void TestMessageCompiler::refusesWhatDoesNotFit_data()
{
    QTest::addColumn<bool>("withLength");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("user1");
    QTest::addColumn<qint32>("counterOut");

    // One byte more than the largest block, which the length prefix tests accept.
    QTest::newRow("2047 bytes in a block")
        << true << QStringList{QString(2047, 'A')} << QString() << 0;
    // The first line alone fills the 2048 bytes; the B on the second line is the one too many.
    QTest::newRow("2049 bytes in the buffer")
        << false << QStringList{QString(2048, 'A'), "B"} << QString() << 0;
    QTest::newRow("long user field") << false << QStringList{"\\U"} << QString(3000, 'u') << 0;
    // The limit falls inside a field: the first digit is byte 2046, and the second no longer fits.
    QTest::newRow("date field past the end")
        << true << QStringList{QString(2045, 'A') + "\\DHhNn"} << QString() << 0;
    // The printed 1 and 2046 letters make 2047 bytes. The message is refused, but the step already
    // taken is not undone.
    QTest::newRow("counter step before the limit stays")
        << true << QStringList{"\\C", QString(2046, 'A')} << QString() << 1;
}

void TestMessageCompiler::refusesWhatDoesNotFit()
{
    QFETCH(bool, withLength);
    QFETCH(QStringList, lines);
    QFETCH(QString, user1);
    QFETCH(qint32, counterOut);

    GuardedBuffer out;
    qint32 counter = 0;
    const auto env = fixedEnvironment();
    const auto result = withLength
                            ? message::compileWithLength(lines, user1, {}, counter, out.buffer, env)
                            : message::compileMessage(lines, user1, {}, counter, out.buffer, env);
    QVERIFY(result.overflow);
    // With a length prefix two of the 2048 bytes are taken, so the text may have 2046.
    QCOMPARE(result.limit, withLength ? 2046 : 2048);
    QCOMPARE(result.byteCount, 0);
    // A refused message leaves no part behind: the whole buffer is zero, length bytes included.
    QVERIFY(out.zerosFrom(0));
    QVERIFY(out.tailIntact());
    QCOMPARE(counter, counterOut);
}

void TestMessageCompiler::codePageControlBytesPassUnchanged()
{
    // Tests the converter directly for the whole ASCII range; the lines below send three control
    // bytes through the compiler as plain text.
    for (int b = 0; b < 0x80; ++b)
        QCOMPARE(message::toOem(char32_t(b)), quint8(b));

    const QStringList lines{QString::fromLatin1("\x1A\x1C\x7F")};
    Buffer buffer;
    qint32 counter = 0;
    const auto result = message::compileMessage(lines, {}, {}, counter, buffer, fixedEnvironment());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), result.byteCount),
             hex("1A1C7F"));
}

// The two code pages as their published tables have them, whichever converter the platform
// brings (iconv, or Windows' own): the same bytes on every system.
void TestMessageCompiler::codePageHighCharacters_data()
{
    QTest::addColumn<uint>("ch");
    QTest::addColumn<int>("ansi");
    QTest::addColumn<int>("oem");
    QTest::newRow("e acute") << 0xE9u << 0xE9 << 0x82;
    QTest::newRow("u diaeresis") << 0xFCu << 0xFC << 0x81;
    QTest::newRow("C cedilla") << 0xC7u << 0xC7 << 0x80;
    QTest::newRow("pound") << 0xA3u << 0xA3 << 0x9C;
    QTest::newRow("sharp s") << 0xDFu << 0xDF << 0xE1;
    QTest::newRow("no-break space") << 0xA0u << 0xA0 << 0xFF;
    // An escaped euro can therefore be sent as 80h, while a plain one becomes a question mark.
    QTest::newRow("euro: Windows-1252 80h, none in CP850") << 0x20ACu << 0x80 << int('?');
    QTest::newRow("low quote: 82h, none in CP850") << 0x201Au << 0x82 << int('?');
    // A code without a character in the page gives a question mark; it is not passed through as
    // byte 81h.
    QTest::newRow("C1 control 81h: undefined in Windows-1252") << 0x81u << int('?') << int('?');
    QTest::newRow("CJK: in neither") << 0x4E2Du << int('?') << int('?');
}

void TestMessageCompiler::codePageHighCharacters()
{
    QFETCH(uint, ch);
    QFETCH(int, ansi);
    QFETCH(int, oem);
    // QCOMPARE needs the same type on both sides, and int makes a failure print as a number.
    QCOMPARE(int(message::toAnsi(char32_t(ch))), ansi);
    QCOMPARE(int(message::toOem(char32_t(ch))), oem);
}

void TestMessageCompiler::systemTimeHasNoTimeZone()
{
    // Uses the real clock, locale and time zone of the machine, unlike the tests with a fixed
    // environment.
    const QDateTime dt = QDateTime::currentDateTime();
    const QString text = message::Environment::system().timeText(dt);
    QVERIFY(!text.isEmpty());
    QVERIFY2(!text.contains(dt.timeZoneAbbreviation()), qPrintable(text));
}

void TestMessageCompiler::withoutTimeZone_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");

    // The space before the zone must go with it, or the text would end in a blank.
    QTest::newRow("zone at the end") << "HH:mm:ss t"
                                     << "HH:mm:ss";
    QTest::newRow("zone first") << "tttt HH:mm"
                                << "HH:mm";
    // Inside quotes t is literal text, so only the last t, which stands for the zone, is removed.
    QTest::newRow("quoted t kept") << "h:mm 'at' t"
                                   << "h:mm 'at'";
    QTest::newRow("no zone") << "HH:mm:ss"
                             << "HH:mm:ss";
    // Brackets that held nothing but the zone disappear too, along with the space before them.
    QTest::newRow("zone in brackets (fa_IR)") << "H:mm:ss (t)"
                                              << "H:mm:ss";
    QTest::newRow("zone in brackets first") << "[t] HH:mm"
                                            << "HH:mm";
    // Only the t and its space go; the brackets stay because UTC is left in them.
    QTest::newRow("brackets holding more stay") << "HH:mm (t UTC)"
                                                << "HH:mm (UTC)";
}

void TestMessageCompiler::withoutTimeZone()
{
    QFETCH(QString, format);
    QFETCH(QString, expected);
    QCOMPARE(message::withoutTimeZone(format), expected);
}

void TestMessageCompiler::localeDigits_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QByteArray>("bytes"); // "\J \H" as sent

    // Locales with digits of their own give ASCII digits in their own order and separators.
    QTest::newRow("fa_IR") << "fa_IR"
                           << "2024/3/7"
                           << "9:05:42" << QByteArray("2024/3/7 9:05:42");
    // The right-to-left marks between the date fields are dropped; the morning sign, which
    // Windows-1252 cannot hold, stays the locale's own.
    QTest::newRow("ar_EG") << "ar_EG"
                           << "7/3/2024" << QStringLiteral("9:05:42 \u0635")
                           << QByteArray("7/3/2024 9:05:42 ?");
    QTest::newRow("bn_BD") << "bn_BD"
                           << "7/3/24"
                           << "9:05:42 AM" << QByteArray("7/3/24 9:05:42 AM");
    QTest::newRow("my_MM") << "my_MM"
                           << "07-03-24"
                           << "09:05:42" << QByteArray("07-03-24 09:05:42");
    QTest::newRow("en_US") << "en_US"
                           << "3/7/24"
                           << "9:05:42 AM" << QByteArray("3/7/24 9:05:42 AM");
    QTest::newRow("de_DE") << "de_DE"
                           << "07.03.24"
                           << "09:05:42" << QByteArray("07.03.24 09:05:42");
}

void TestMessageCompiler::localeDigits()
{
    QFETCH(QString, locale);
    QFETCH(QString, date);
    QFETCH(QString, time);
    QFETCH(QByteArray, bytes);

    // A locale made by name does not follow the user's settings, which lets the rows give exact
    // texts.
    const QLocale l(locale);
    QCOMPARE(message::localDateText(l, MorningIn2024), date);
    QCOMPARE(message::localTimeText(l, MorningIn2024), time);

    message::Environment env;
    env.now = [] { return MorningIn2024; };
    // The locale is captured by value, so each function keeps its own copy.
    env.dateText = [l](const QDateTime& dt) { return message::localDateText(l, dt); };
    env.timeText = [l](const QDateTime& dt) { return message::localTimeText(l, dt); };
    Buffer buffer;
    qint32 counter = 0;
    // The same texts now pass through the compiler as fields, which adds the conversion to bytes:
    // the Arabic morning sign ends up as a question mark.
    const auto result =
        message::compileMessage({QStringLiteral("\\J \\H")}, {}, {}, counter, buffer, env);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), result.byteCount), bytes);
}

// No application object is created; these tests use no widgets and no event loop.
QTEST_APPLESS_MAIN(TestMessageCompiler)
#include "tst_MessageCompiler.moc"
