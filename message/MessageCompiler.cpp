/*
 * Turns the lines of a message box into printer bytes by passing them, character by character,
 * through a small state machine that writes into the caller's buffer. Both compile entry points
 * clear that buffer and share one compile step; they differ in where the message starts and how
 * much room it gets. State, collected digits and date sample last for one compilation, while the
 * counter belongs to the caller and changes as the text is read. Locale texts lose their time zone
 * and get ASCII digits before they are converted to Windows-1252.
 */
#include "message/MessageCompiler.h"

#include "message/CodePage.h"

#include <QLocale>

#include <algorithm>

namespace message {

namespace {

enum CompileState : quint8 {
    TextState = 0,
    EscapeState = 1, // also while an octal escape collects its digits
    HexState = 2,
    CommentState = 3,
    DateTimeState = 4,
};

// Value 0-15 of a hex digit in either case, or -1, on which handleHex skips the character.
int hexValue(char32_t ch)
{
    if (ch >= '0' && ch <= '9')
        return int(ch - '0');
    if (ch >= 'A' && ch <= 'F')
        return int(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f')
        return int(ch - 'a' + 10);
    return -1;
}

// One instant split into numbers, so that the digits of a \D field cannot straddle a tick of the
// clock. An invalid date or time stays zero and prints as zeros.
struct DateTimeSample
{
    quint16 year = 0;
    quint16 month = 0;
    quint16 day = 0;
    quint16 hour = 0;
    quint16 minute = 0;
    quint16 second = 0;
};

// Keeps references to the texts, the counter and the environment, so these must outlive it;
// compile() uses it within a single call. `out` must have room for `limit` bytes.
class Compiler
{
public:
    Compiler(quint8* out, int limit, const QString& user1, const QString& user2, qint32& counter,
             const Environment& env)
        : m_out(out), m_limit(limit), m_user1(user1), m_user2(user2), m_counter(counter), m_env(env)
    {
    }

    void run(const QStringList& lines)
    {
        for (const QString& line : lines) {
            // A comment ends with its line, but the other states carry over: \x4 at the end of a
            // line and 1 at the start of the next give the byte 41h. The line break itself emits
            // nothing.
            if (m_state == CommentState)
                m_state = TextState;
            const qsizetype size = line.size();
            for (qsizetype i = 0; i < size; ++i) {
                char32_t ch = line.at(i).unicode();
                // A character outside the BMP is one character, not two
                if (QChar::isHighSurrogate(ch) && i + 1 < size && line.at(i + 1).isLowSurrogate()) {
                    ch = QChar::surrogateToUcs4(line.at(i), line.at(i + 1));
                    ++i;
                }
                handle(ch);
                // The rest stays unread, so later \C escapes no longer step the counter.
                if (m_overflow)
                    return;
            }
        }
    }

    int count() const { return m_count; }
    bool overflow() const { return m_overflow; }

private:
    void handle(char32_t ch)
    {
        switch (m_state) {
        case TextState:
            handleText(ch);
            break;
        case EscapeState:
            handleEscape(ch);
            break;
        case HexState:
            handleHex(ch);
            break;
        case CommentState:
            break;
        case DateTimeState:
            handleDateTime(ch);
            break;
        }
    }

    void handleText(char32_t ch)
    {
        if (ch == ';') {
            m_state = CommentState;
        } else if (ch == '\\') {
            // An escape such as \1n leaves its digit behind, so the count has to start from zero
            // here.
            m_digitCount = 0;
            m_state = EscapeState;
        } else {
            // Typed text is the one path that goes on to CP850: a typed é is E9h in Windows-1252
            // and leaves as 82h, while \é or an é in an inserted text stays E9h.
            append(toOem(ch));
        }
    }

    void handleEscape(char32_t ch)
    {
        // An octal escape needs three digits: \101 gives 65, and \777 gives 511 % 256 = 255. With
        // fewer, the next character decides: \12n drops the digits and emits 0Ah.
        if (ch >= '0' && ch <= '7') {
            m_digits[m_digitCount++] = quint8(ch - '0');
            if (m_digitCount == 3) {
                append(quint8(((m_digits[0] * 8 + m_digits[1]) * 8 + m_digits[2]) % 256));
                m_digitCount = 0;
                m_state = TextState;
            }
            return;
        }

        // Set before the switch, so that the cases needing a further state can override it.
        m_state = TextState;
        // Upper and lower case mean the same except for U and u, which pick different texts, and
        // C, which steps the counter before printing it: from 7, \C prints 8 and a following \c
        // prints 8 again.
        switch (ch) {
        case 'B':
        case 'b':
            append(0x08);
            break;
        case 'F':
        case 'f':
            append(0x0C);
            break;
        case 'N':
        case 'n':
            append(0x0A);
            break;
        case 'R':
        case 'r':
            append(0x0D);
            break;
        case 'T':
        case 't':
            append(0x09);
            break;
        case 'X':
        case 'x':
        case '$':
            // Octal digits already collected count as the first hex digits
            m_state = HexState;
            break;
        case 'C':
            // m_counter is the caller's counter, so each step is written back at once.
            // It wraps at the 32-bit limit instead of overflowing.
            m_counter = qint32(quint32(m_counter) + 1u);
            appendAnsi(QString::number(m_counter));
            break;
        case 'c':
            appendAnsi(QString::number(m_counter));
            break;
        case 'U':
            appendAnsi(m_user1);
            break;
        case 'u':
            appendAnsi(m_user2);
            break;
        case 'H':
        case 'h':
            appendAnsi(timeText(now()));
            break;
        case 'J':
        case 'j':
            appendAnsi(dateText(now()));
            break;
        case 'D':
        case 'd':
            takeSample();
            m_state = DateTimeState;
            break;
        default:
            // " ' ; \ and any unknown letter stand for themselves, without OEM conversion
            append(toAnsi(ch));
            break;
        }
    }

    // Waits for two hex digits and skips other characters. With a digit carried over, \1x2 gives
    // 12h; after \12x both are already there, so the next character, whatever it is, releases 12h
    // and is consumed.
    void handleHex(char32_t ch)
    {
        const int value = hexValue(ch);
        if (value >= 0 && m_digitCount < 2)
            m_digits[m_digitCount++] = quint8(value);
        if (m_digitCount == 2) {
            append(quint8(m_digits[0] * 16 + m_digits[1]));
            m_digitCount = 0;
            m_state = TextState;
        }
    }

    // Upper case gives the tens and lower case the units, so \DHhNn at 09:05 prints 0905. The
    // ending character is lost even if it is a backslash: \DHh\n prints the hour and then a plain
    // n.
    void handleDateTime(char32_t ch)
    {
        int digit = 0;
        switch (ch) {
        case 'Y':
            digit = (m_sample.year % 100) / 10;
            break;
        case 'y':
            digit = (m_sample.year % 100) % 10;
            break;
        case 'M':
            digit = m_sample.month / 10;
            break;
        case 'm':
            digit = m_sample.month % 10;
            break;
        case 'D':
            digit = m_sample.day / 10;
            break;
        case 'd':
            digit = m_sample.day % 10;
            break;
        case 'H':
            digit = m_sample.hour / 10;
            break;
        case 'h':
            digit = m_sample.hour % 10;
            break;
        case 'N':
            digit = m_sample.minute / 10;
            break;
        case 'n':
            digit = m_sample.minute % 10;
            break;
        case 'S':
            digit = m_sample.second / 10;
            break;
        case 's':
            digit = m_sample.second % 10;
            break;
        default:
            // The character that ends the field is consumed
            m_state = TextState;
            return;
        }
        append(quint8('0' + digit));
    }

    void takeSample()
    {
        const QDateTime dt = now();
        const QDate date = dt.date();
        const QTime time = dt.time();
        // Clears the values of an earlier \D, which would otherwise show through when the date or
        // time is invalid.
        m_sample = {};
        if (date.isValid() && date.year() > 0) {
            m_sample.year = quint16(date.year());
            m_sample.month = quint16(date.month());
            m_sample.day = quint16(date.day());
        }
        if (time.isValid()) {
            m_sample.hour = quint16(time.hour());
            m_sample.minute = quint16(time.minute());
            m_sample.second = quint16(time.second());
        }
    }

    // An unset function falls back to the system's, since calling an empty std::function throws.
    QDateTime now() const { return m_env.now ? m_env.now() : QDateTime::currentDateTime(); }
    QString dateText(const QDateTime& dt) const
    {
        return m_env.dateText ? m_env.dateText(dt) : Environment::system().dateText(dt);
    }
    QString timeText(const QDateTime& dt) const
    {
        return m_env.timeText ? m_env.timeText(dt) : Environment::system().timeText(dt);
    }

    // Inserted texts are taken literally: no escapes, no OEM conversion
    void appendAnsi(const QString& text)
    {
        const qsizetype size = text.size();
        for (qsizetype i = 0; i < size && !m_overflow; ++i) {
            char32_t ch = text.at(i).unicode();
            if (QChar::isHighSurrogate(ch) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
                ch = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
                ++i;
            }
            append(toAnsi(ch));
        }
    }

    void append(quint8 byte)
    {
        // A message of exactly m_limit bytes fits; the first byte beyond it sets the flag and is
        // not written.
        if (m_count >= m_limit) {
            m_overflow = true;
            return;
        }
        m_out[m_count++] = byte;
    }

    quint8* m_out;
    int m_limit;
    const QString& m_user1;
    const QString& m_user2;
    qint32& m_counter;
    const Environment& m_env;

    int m_count = 0;
    bool m_overflow = false;
    CompileState m_state = TextState;
    std::array<quint8, 3> m_digits{};
    int m_digitCount = 0;
    DateTimeSample m_sample;
};

CompileResult compile(const QStringList& lines, const QString& user1, const QString& user2,
                      qint32& counter, quint8* out, int limit, const Environment& env)
{
    Compiler compiler(out, limit, user1, user2, counter, env);
    compiler.run(lines);
    CompileResult result;
    result.limit = limit;
    if (compiler.overflow()) {
        result.overflow = true;
        // Part of the message is already written by now; this restores the zeros that the callers
        // put there.
        std::fill(out, out + limit, quint8(0));
    } else {
        result.byteCount = compiler.count();
    }
    return result;
}

// Marks that only steer the direction of text: left-to-right and right-to-left marks, the
// Arabic letter mark, embeddings, overrides and isolates.
bool isDirectionMark(char32_t ch)
{
    return ch == 0x200E || ch == 0x200F || ch == 0x061C || (ch >= 0x202A && ch <= 0x202E) ||
           (ch >= 0x2066 && ch <= 0x2069);
}

} // namespace

Environment Environment::system()
{
    Environment env;
    env.now = [] { return QDateTime::currentDateTime(); };
    // The locale is read at every escape, as the operator may change it while the tool runs.
    env.dateText = [](const QDateTime& dt) { return localDateText(QLocale::system(), dt); };
    env.timeText = [](const QDateTime& dt) { return localTimeText(QLocale::system(), dt); };
    return env;
}

QString localDateText(const QLocale& locale, const QDateTime& dt)
{
    return withAsciiDigits(locale.toString(dt.date(), locale.dateFormat(QLocale::ShortFormat)));
}

QString localTimeText(const QLocale& locale, const QDateTime& dt)
{
    // The zone is cut from the pattern, as its name would be hard to tell apart in the finished
    // text. Digits are changed last, because toString() writes the locale's own, and toAnsi()
    // would turn Arabic-Indic ones into '?'.
    return withAsciiDigits(
        locale.toString(dt.time(), withoutTimeZone(locale.timeFormat(QLocale::LongFormat))));
}

// Goes by code point, as some scripts have their digits outside the BMP, in two QChars. U+0663
// becomes '3'; a character that is kept is copied with both its halves.
QString withAsciiDigits(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t ch = text.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(ch) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ch = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        if (QChar::category(ch) == QChar::Number_DecimalDigit && QChar::digitValue(ch) >= 0) {
            out.append(QLatin1Char(char('0' + QChar::digitValue(ch))));
        } else if (isDirectionMark(ch)) {
            // Invisible on screen, but the printer would get a '?' for each.
        } else {
            out.append(text.mid(i, width));
        }
        i += width - 1;
    }
    return out;
}

QString withoutTimeZone(const QString& timeFormat)
{
    // Brackets that held nothing but the time-zone name go with it: "H:mm:ss (t)".
    static const QString openers = QStringLiteral("([{\uFF08");
    // Same order as the openers: the index of a bracket in one string finds its partner in the
    // other.
    static const QString closers = QStringLiteral(")]}\uFF09");
    QString result;
    result.reserve(timeFormat.size());
    bool quoted = false;
    bool dropSpaces = false;
    for (qsizetype i = 0; i < timeFormat.size(); ++i) {
        const QChar ch = timeFormat.at(i);
        // Quotes enclose literal text, where t is a letter and not a field. A doubled quote flips
        // the flag twice and so leaves it as it was.
        if (ch == u'\'') {
            quoted = !quoted;
        } else if (!quoted && ch == u't') {
            // A run such as tttt is one field.
            while (i + 1 < timeFormat.size() && timeFormat.at(i + 1) == u't')
                ++i;
            while (!result.isEmpty() && result.back().isSpace())
                result.chop(1);
            // In "H:mm:ss (t)" the result now ends with the opening bracket. If its partner
            // follows, blanks aside, both go, along with the space before them; brackets that hold
            // something else as well stay.
            const qsizetype open = result.isEmpty() ? -1 : openers.indexOf(result.back());
            if (open >= 0) {
                qsizetype j = i + 1;
                while (j < timeFormat.size() && timeFormat.at(j).isSpace())
                    ++j;
                if (j < timeFormat.size() && timeFormat.at(j) == closers.at(open)) {
                    result.chop(1);
                    while (!result.isEmpty() && result.back().isSpace())
                        result.chop(1);
                    // Leaves i on the closing bracket, which the loop's own step then passes.
                    i = j;
                }
            }
            // Needed for a leading field: "t HH:mm" becomes "HH:mm". It holds until the next
            // character is kept.
            dropSpaces = true;
            continue;
        } else if (dropSpaces && !quoted && ch.isSpace()) {
            continue;
        }
        dropSpaces = false;
        result.append(ch);
    }
    return result;
}

CompileResult compileMessage(const QStringList& lines, const QString& user1, const QString& user2,
                             qint32& counter, Buffer& buffer, const Environment& env)
{
    // compile() writes just the message bytes, so the zeros behind them come from here.
    buffer.fill(0);
    return compile(lines, user1, user2, counter, buffer.data(), BufferSize, env);
}

CompileResult compileWithLength(const QStringList& lines, const QString& user1,
                                const QString& user2, qint32& counter, Buffer& buffer,
                                const Environment& env)
{
    // Also keeps the count at zero on overflow, as compile() wipes just the part it was given.
    buffer.fill(0);
    // Compiled straight behind the count, so the message never has to move
    CompileResult result =
        compile(lines, user1, user2, counter, buffer.data() + 2, MaxMessageWithLength, env);
    if (result.overflow)
        return result;
    const int n = result.byteCount;
    // A length of 300 gives 2Ch 01h; the largest, 2046, gives FEh 07h.
    buffer[0] = quint8(n % 256);
    buffer[1] = quint8(n / 256);
    result.byteCount = n + 2;
    return result;
}

} // namespace message
