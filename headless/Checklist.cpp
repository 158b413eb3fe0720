/*
 * Turns checklist text into typed steps or one error with its position, and lays the requests
 * among them out as a numbered plan of exchanges. parseChecklist decodes and splits a file's
 * bytes, parseSteps takes ready lines; both pass each line through addLine to a fresh LineParser
 * and end in finished, which drops the steps when there is an error. The parser's functions share
 * one read position, so they must be called in the order the words stand in the line.
 * plannedRequests later replays the slave settings in step order, and exchangeAt finds an exchange
 * in that plan.
 */
#include "headless/Checklist.h"

#include "modbus/FrameRules.h"
#include "serial/LineSettings.h"

#include "modbus/Requests.h"
#include "settings/FileAccess.h"
#include "settings/IniSettings.h"

#include <QCoreApplication>
#include <QStringView>

#include <algorithm>
#include <limits>

namespace headless {

namespace {

// These lists only feed the error texts; the parser compares words with literals of its own. A new
// request, step or expectation has to be added in both places, or the messages will not offer it.
const QString requestList = QStringLiteral("print, crlf, status03 or status07");
const QString stepList =
    QStringLiteral("A, B, raw, slave, user, counter, port, baud, parity, timeout, wait or repeat");
const QString expectationList =
    QStringLiteral("ok, ready, no-reply, exception, exception CODE, crc-error or any");
const QString allowLongWord = QStringLiteral("allow-long");
const QString portForms = QStringLiteral(
    "COM1 to COM255, a device path (/dev/ttyUSB0) or a tcp:// or rfc2217:// address");

// Offset of the first byte that is not part of a well-formed UTF-8 sequence (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or -1 when all are.
qsizetype invalidUtf8At(QByteArrayView bytes)
{
    const auto* p = reinterpret_cast<const quint8*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const quint8 b = p[i];
        int more = 0;
        // Only the byte right after the lead byte can have narrower bounds. E0 80 80 would spell
        // U+0000 in three bytes, so E0 needs A0 or more; ED A0 would begin a surrogate, so ED
        // stops at 9F; F0 and F4 are narrowed in the same way at the two ends of the four-byte
        // range.
        quint8 low = 0x80, high = 0xBF; // bounds of the byte after the lead byte
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        } else {
            // Bytes 80 to BF only continue a sequence, C0 and C1 could only begin an overlong one,
            // and F5 to FF begin nothing valid.
            return i;
        }
        // A failure is reported at the lead byte, not at the byte that broke the sequence, and a
        // sequence cut off by the end of the data counts as a failure too: for 41 E2 82 the result
        // is 1.
        for (int k = 1; k <= more; ++k) {
            if (i + k >= n)
                return i;
            const quint8 c = p[i + k];
            if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
                return i;
        }
        i += more + 1;
    }
    return -1;
}

// Columns count characters from 1: a character beyond U+FFFF is one, not two code units.
int columnOf(QStringView line, qsizetype index)
{
    int column = 1;
    // An index at or past the end gives the column just after the last character, 6 for a line of
    // five. Errors about a missing word depend on this.
    for (qsizetype i = 0; i < index && i < line.size(); ++i) {
        if (!line[i].isLowSurrogate())
            ++column;
    }
    return column;
}

bool isBlank(QChar c)
{
    return c.isSpace();
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "01", "7", "fF": one or two hex digits.
std::optional<quint8> hexByte(QStringView word)
{
    // Length and digits are checked before the conversion, so toUInt cannot fail and its result
    // fits a byte: "fF" gives 255, while "100" and an empty word give nothing.
    if (word.isEmpty() || word.size() > 2 || !std::all_of(word.begin(), word.end(), isHexDigit))
        return std::nullopt;
    return quint8(word.toUInt(nullptr, 16));
}

// Plain ASCII ranges, because QChar::isDigit also accepts the digits of other scripts.
bool isDecimalDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// A word as a message shows it: a whole line of garbage would otherwise be quoted whole.
QString shown(QStringView word)
{
    constexpr int longest = 32;
    if (word.size() <= longest)
        return word.toString();
    return word.left(longest).toString() + QStringLiteral("...");
}

QString quoted(QStringView word)
{
    return u'\'' + shown(word) + u'\'';
}

// A word is a view into the line, not a copy, so the line must outlive it. An empty text is how
// next() and peek() tell that no word is left.
struct Word
{
    QStringView text;
    qsizetype at = 0; // index in the line
    bool isEmpty() const { return text.isEmpty(); }
    // Keywords match in any case. Printers and user fields are compared with == on the text
    // instead, because case carries meaning there: U and u are two different fields.
    bool is(const char* keyword) const
    {
        return text.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
    }
};

// One line, read left to right. Each parse function returns false once it has set the
// error.
class LineParser
{
public:
    LineParser(QStringView line, int lineNumber, const QString& file)
        : m_line(line), m_lineNumber(lineNumber), m_file(file)
    {
    }

    std::optional<Step> parse(std::optional<ParseError>& error);

private:
    Word next();
    Word peek();
    bool fail(qsizetype at, const QString& message);
    // At the column just after the last word read: where the missing word belongs.
    bool failMissing(const QString& what);
    bool failComment(const Word& w);

    bool parseAction(Action& action);
    bool parseRequest(const Word& first, Request& request);
    bool parsePrinter(const Word& word, Printer& printer, const QString& context);
    bool parseQuoted(QString& text);
    bool parseExpectation(Request& request);
    bool parseAllowLong(const Word& word, Request& request);
    // A decimal number from low to high; unit (" ms") follows the number in messages.
    bool parseNumber(const Word& word, qint64 low, qint64 high, const QString& what, qint64& value,
                     QLatin1String unit = {});
    bool parseNumberAfter(const QString& keyword, qint64 low, qint64 high, const QString& what,
                          qint64& value, QLatin1String unit = {});
    bool parsePort(QString& port);
    bool atEnd(const QString& after);

    // The line is a view and the file name a reference, so both must outlive the parser. addLine
    // keeps to this by creating the parser on its own stack for a single line.
    QStringView m_line;
    int m_lineNumber;
    const QString& m_file;
    qsizetype m_pos = 0;
    qsizetype m_wordEnd = 0; // just past the last word read
    std::optional<ParseError> m_error;
};

// The error is handed over only on failure, so the caller's error stays empty as long as its lines
// parse. A step whose action was filled in before a later check failed is discarded here.
std::optional<Step> LineParser::parse(std::optional<ParseError>& error)
{
    Step step;
    step.line = m_lineNumber;
    if (!parseAction(step.action)) {
        error = m_error;
        return std::nullopt;
    }
    return step;
}

// Skips blanks, then takes everything up to the next blank. m_wordEnd moves only when a word was
// found, so trailing blanks leave it alone: with "slave A" and two blanks after it, the missing
// address is reported at column 8, right behind the A.
Word LineParser::next()
{
    while (m_pos < m_line.size() && isBlank(m_line[m_pos]))
        ++m_pos;
    const qsizetype start = m_pos;
    while (m_pos < m_line.size() && !isBlank(m_line[m_pos]))
        ++m_pos;
    if (m_pos > start)
        m_wordEnd = m_pos;
    return {m_line.sliced(start, m_pos - start), start};
}

// Both positions are put back. If m_wordEnd were left moved, failMissing would point behind a word
// that has not been consumed yet.
Word LineParser::peek()
{
    const qsizetype savedPos = m_pos, savedEnd = m_wordEnd;
    const Word w = next();
    m_pos = savedPos;
    m_wordEnd = savedEnd;
    return w;
}

// Takes an index into the line in UTF-16 units and stores it as a character column. The result is
// false so that a parse function can report and leave in a single return statement.
bool LineParser::fail(qsizetype at, const QString& message)
{
    m_error = ParseError{m_file, m_lineNumber, columnOf(m_line, at), message};
    return false;
}

bool LineParser::failMissing(const QString& what)
{
    return fail(m_wordEnd, what);
}

// Called for a word beginning with '#' behind a complete step, so that someone who adds a trailing
// remark learns the rule instead of reading about an unexpected word.
bool LineParser::failComment(const Word& w)
{
    return fail(w.at, QStringLiteral("a comment takes a line of its own: '#' begins one only "
                                     "at the start of a line"));
}

// The first word picks the branch, and each branch must account for the whole line. Most do so by
// ending in atEnd; requests leave that to parseExpectation, and a port takes the rest of the line
// itself. The action may already be assigned when the check for surplus words fails, so it counts
// only if the result is true.
bool LineParser::parseAction(Action& action)
{
    const Word first = next();
    if (first.text == u"A" || first.text == u"B" || first.is("raw")) {
        Request request;
        if (!parseRequest(first, request))
            return false;
        action = request;
        return true;
    }
    if (first.is("repeat")) {
        qint64 count = 0;
        if (!parseNumberAfter(QStringLiteral("repeat"), 1, std::numeric_limits<int>::max(),
                              QStringLiteral("repeat count"), count))
            return false;
        const Word stepWord = next();
        if (stepWord.isEmpty())
            return failMissing(
                QStringLiteral("missing step after 'repeat %1'; expected a request such as "
                               "'A status03' or 'raw 01 07'")
                    .arg(count));
        // The word has to be checked before parseRequest, which treats anything other than raw as
        // a valid printer. It also keeps other steps, and a nested repeat, from being repeated.
        if (!(stepWord.text == u"A" || stepWord.text == u"B" || stepWord.is("raw"))) {
            if (stepWord.text == u"a" || stepWord.text == u"b")
                return fail(stepWord.at,
                            QStringLiteral("unknown printer %1; the printers are A and B, in "
                                           "capital letters")
                                .arg(quoted(stepWord.text)));
            return fail(stepWord.at, QStringLiteral("repeat takes a request (A ..., B ... or "
                                                    "raw ...), not %1")
                                         .arg(quoted(stepWord.text)));
        }
        Request request;
        if (!parseRequest(stepWord, request))
            return false;
        // The range check on the count stops at the largest int, so the cast loses nothing.
        // parseRequest does not touch this field, so it can be set afterwards.
        request.repeat = int(count);
        action = request;
        return true;
    }
    if (first.is("slave")) {
        SetSlave s;
        const Word printer = next();
        if (printer.isEmpty())
            return failMissing(QStringLiteral("missing printer after 'slave'; expected A or B"));
        if (!parsePrinter(printer, s.printer, QStringLiteral(" after 'slave'")))
            return false;
        qint64 address = 0;
        // The printer is made part of the keyword so that a missing number reads "missing slave
        // address after 'slave A'".
        if (!parseNumberAfter(QStringLiteral("slave %1").arg(printer.text), 0, MaxSlave,
                              QStringLiteral("slave address"), address))
            return false;
        s.address = int(address);
        action = s;
        return atEnd(QStringLiteral("the slave address"));
    }
    if (first.is("user")) {
        SetUser u;
        const Word field = next();
        if (field.text == u"U")
            u.field = 1;
        else if (field.text == u"u")
            u.field = 2;
        else if (field.isEmpty())
            return failMissing(QStringLiteral("missing user field after 'user'; expected U "
                                              "(\\U, user field 1) or u (\\u, user field 2)"));
        else
            return fail(field.at, QStringLiteral("unknown user field %1; expected U (\\U, "
                                                 "user field 1) or u (\\u, user field 2)")
                                      .arg(quoted(field.text)));
        // An empty text, written as two double quotes, is accepted for a user field, whereas a
        // print request refuses it.
        if (!parseQuoted(u.text))
            return false;
        action = u;
        return atEnd(QStringLiteral("the closing double quote"));
    }
    if (first.is("counter")) {
        qint64 value = 0;
        if (!parseNumberAfter(QStringLiteral("counter"), 0, std::numeric_limits<qint32>::max(),
                              QStringLiteral("counter"), value))
            return false;
        action = SetCounter{qint32(value)};
        return atEnd(QStringLiteral("the counter"));
    }
    if (first.is("port")) {
        SetPort p;
        if (!parsePort(p.port))
            return false;
        action = p;
        return true;
    }
    if (first.is("baud")) {
        const Word w = next();
        if (w.isEmpty())
            return failMissing(QStringLiteral("missing baud rate after 'baud'"));
        qint64 rate = 0;
        // The range is left wide open so that every string of digits gets past parseNumber and a
        // wrong rate is answered below with the list of rates that are allowed, which helps more
        // than two bounds would.
        if (!parseNumber(w, 0, std::numeric_limits<qint64>::max(), QStringLiteral("baud rate"),
                         rate))
            return false;
        const auto& menu = serial::MenuRates;
        if (std::find(menu.begin(), menu.end(), rate) == menu.end()) {
            QStringList rates;
            for (const qint64 r : menu)
                rates << QString::number(r);
            return fail(w.at, QStringLiteral("baud rate %1 is not one of %2")
                                  .arg(shown(w.text), rates.join(QStringLiteral(", "))));
        }
        action = SetBaud{qint32(rate)};
        return atEnd(QStringLiteral("the baud rate"));
    }
    if (first.is("parity")) {
        const Word w = next();
        if (w.isEmpty())
            return failMissing(QStringLiteral("missing parity after 'parity'; expected N, E or O"));
        // The length is tested first, so w.text[0] is the whole word. Either case is accepted and
        // the capital is stored: "parity e" gives 'E'.
        if (w.text.size() != 1 || !QStringLiteral("NEO").contains(w.text[0].toUpper()))
            return fail(w.at, QStringLiteral("unknown parity %1; expected N (none), E (even) "
                                             "or O (odd)")
                                  .arg(quoted(w.text)));
        action = SetParity{char(w.text[0].toUpper().toLatin1())};
        return atEnd(QStringLiteral("the parity"));
    }
    if (first.is("timeout")) {
        qint64 ms = 0;
        // The bounds come from the settings module, so a checklist accepts the same time-outs as
        // the constants there define; the unit is used only in the error text.
        if (!parseNumberAfter(QStringLiteral("timeout"), settings::MinReplyTimeout,
                              settings::MaxReplyTimeout, QStringLiteral("reply time-out"), ms,
                              QLatin1String(" ms")))
            return false;
        action = SetTimeout{int(ms)};
        return atEnd(QStringLiteral("the time-out"));
    }
    if (first.is("wait")) {
        qint64 ms = 0;
        if (!parseNumberAfter(QStringLiteral("wait"), 0, MaxWait, QStringLiteral("pause"), ms,
                              QLatin1String(" ms")))
            return false;
        action = Wait{int(ms)};
        return atEnd(QStringLiteral("the pause"));
    }
    // Without this branch "a status03" would get the general list of steps, where nothing says
    // that the case of the letter is the problem.
    if (first.text == u"a" || first.text == u"b")
        return fail(first.at, QStringLiteral("unknown step %1; the printers are A and B, in "
                                             "capital letters")
                                  .arg(quoted(first.text)));
    // Reached when an expectation was put on a line of its own; it cannot be attached to the
    // request of the line before, since each line is parsed alone.
    if (first.is("expect"))
        return fail(first.at, QStringLiteral("'expect' follows a request on its line, as in "
                                             "'B status03 expect ready'"));
    return fail(first.at,
                QStringLiteral("unknown step %1; expected %2").arg(quoted(first.text), stepList));
}

// Expects the first word to be consumed already and reads the rest of the line, expectation
// included. The kind is set before parseExpectation runs, because the checks there depend on it.
bool LineParser::parseRequest(const Word& first, Request& request)
{
    if (first.is("raw")) {
        request.kind = Request::Kind::Raw;
        // Each word is looked at before it is consumed, so the "expect" or "allow-long" that ends
        // the bytes is still there for parseExpectation. Any other word must be a byte, so a '#'
        // here is reported as not being one.
        for (Word w = peek(); !w.isEmpty() && !w.is("expect") && !w.is("allow-long"); w = peek()) {
            next();
            const auto byte = hexByte(w.text);
            if (!byte)
                return fail(w.at, QStringLiteral("%1 is not a byte; write each byte as one or "
                                                 "two hex digits, as in 'raw 01 07'")
                                      .arg(quoted(w.text)));
            // Tested before the append, so the frame never grows beyond MaxRawFrame: the byte that
            // would exceed it is the one the error points to.
            if (request.frame.size() >= modbus::MaxRawFrame)
                return fail(w.at, QStringLiteral("the frame is too long: at most %1 bytes fit "
                                                 "before the CRC")
                                      .arg(modbus::MaxRawFrame));
            request.frame.append(char(*byte));
        }
        if (request.frame.isEmpty())
            return failMissing(QStringLiteral("missing bytes after 'raw'; write each byte as "
                                              "one or two hex digits, as in 'raw 01 07'"));
        return parseExpectation(request);
    }

    // The result can be ignored: both places that call parseRequest let only A, B or raw through,
    // and raw has returned above.
    parsePrinter(first, request.printer, QString());
    const Word kind = next();
    if (kind.isEmpty())
        return failMissing(QStringLiteral("missing request after '%1'; expected %2")
                               .arg(first.text.toString(), requestList));
    if (kind.is("print")) {
        request.kind = Request::Kind::Print;
        if (!parseQuoted(request.text))
            return false;
        // parseQuoted leaves m_pos just behind the closing quote, so with an empty text the
        // opening quote is two characters back. For a line A print "" that is index 8, reported as
        // column 9.
        if (request.text.isEmpty())
            return fail(m_pos - 2, QStringLiteral("the message is empty: there is nothing to "
                                                  "print"));
    } else if (kind.is("crlf")) {
        request.kind = Request::Kind::CrLf;
    } else if (kind.is("status03")) {
        request.kind = Request::Kind::Status03;
    } else if (kind.is("status07")) {
        request.kind = Request::Kind::Status07;
    } else {
        return fail(
            kind.at,
            QStringLiteral("unknown request %1; expected %2").arg(quoted(kind.text), requestList));
    }
    return parseExpectation(request);
}

// Accepts capital letters only. The context is put behind the quoted word to say where the printer
// was expected, and the hint about capitals is added only for a or b.
bool LineParser::parsePrinter(const Word& word, Printer& printer, const QString& context)
{
    if (word.text == u"A" || word.text == u"B") {
        printer = word.text == u"A" ? Printer::A : Printer::B;
        return true;
    }
    const bool lower = word.text == u"a" || word.text == u"b";
    return fail(word.at, QStringLiteral("unknown printer %1%2; expected A or B%3")
                             .arg(quoted(word.text), context,
                                  lower ? QStringLiteral(", in capital letters") : QString()));
}

bool LineParser::parseQuoted(QString& text)
{
    while (m_pos < m_line.size() && isBlank(m_line[m_pos]))
        ++m_pos;
    if (m_pos >= m_line.size() || m_line[m_pos] != u'"')
        return fail(m_pos, QStringLiteral("expected the text in double quotes, as in "
                                          "\"Hello\""));
    const qsizetype open = m_pos;
    // The text runs to the last double quote of the line, so it may contain quotes without any
    // escape: user U "say "hi"" sets say "hi". The price is that a quote anywhere later on the
    // line is taken as the end. Finding the opening quote again means there is no second one.
    const qsizetype close = m_line.lastIndexOf(u'"');
    if (close == open)
        return fail(open, QStringLiteral("the text has no closing double quote"));
    text = m_line.sliced(open + 1, close - open - 1).toString();
    m_pos = close + 1;
    m_wordEnd = m_pos;
    return true;
}

// "allow-long" may stand before or after the expectation.
bool LineParser::parseAllowLong(const Word& word, Request& request)
{
    // Refuses the word on both sides of an expectation at once, as in "raw 01 07 allow-long expect
    // ok allow-long".
    if (request.expect.allowLong)
        return fail(word.at, QStringLiteral("'allow-long' is given twice"));
    if (request.kind != Request::Kind::Print && request.kind != Request::Kind::Raw)
        return fail(word.at, QStringLiteral("'allow-long' applies to print requests and raw "
                                            "frames: only they carry a message longer than one "
                                            "Modbus write"));
    request.expect.allowLong = true;
    return true;
}

// Reads what may follow a request: an optional allow-long, then optionally expect with its kind
// and another chance for allow-long. When nothing follows, the expectation keeps its default
// values. Every successful path has seen the end of the line.
bool LineParser::parseExpectation(Request& request)
{
    Word w = next();
    if (w.is("allow-long")) {
        if (!parseAllowLong(w, request))
            return false;
        w = next();
    }
    if (w.isEmpty())
        return true;
    if (w.text.startsWith(u'#'))
        return failComment(w);
    if (!w.is("expect"))
        return fail(w.at, QStringLiteral("unexpected %1 after the request; only an "
                                         "expectation or %2 may follow, as in 'expect ok'")
                              .arg(quoted(w.text), allowLongWord));
    const Word kind = next();
    Expectation& e = request.expect;
    if (kind.isEmpty())
        return failMissing(
            QStringLiteral("missing expectation after 'expect'; expected %1").arg(expectationList));
    if (kind.is("ok")) {
        e.kind = Expectation::Kind::Ok;
    } else if (kind.is("ready")) {
        // The reply analyser reads a status from 03h and 07h replies only.
        const bool hasStatus = request.kind == Request::Kind::Status03 ||
                               request.kind == Request::Kind::Status07 ||
                               (request.kind == Request::Kind::Raw && request.frame.size() >= 2 &&
                                modbus::carriesStatus(quint8(request.frame.at(1))));
        // In a raw frame the function code is the second byte, behind the slave address, hence the
        // size test before at(1). "raw 01 07 expect ready" is judged by its 07, and "raw 01 expect
        // ready" is refused.
        if (!hasStatus)
            return fail(kind.at, QStringLiteral("'expect ready' needs a reply with a status: "
                                                "status03, status07, or a raw 03h or 07h "
                                                "request"));
        e.kind = Expectation::Kind::Ready;
    } else if (kind.is("no-reply")) {
        e.kind = Expectation::Kind::NoReply;
    } else if (kind.is("exception")) {
        e.kind = Expectation::Kind::Exception;
        // The code is optional, so the next word is only peeked at: allow-long and a '#' are left
        // for the checks below. Any other word must be a code, so "exception 6" stores 6 and
        // "exception six" is an error. Without a code the field keeps its default.
        const Word code = peek();
        if (!code.isEmpty() && !code.text.startsWith(u'#') && !code.is("allow-long")) {
            next();
            const auto byte = hexByte(code.text);
            if (!byte)
                return fail(code.at, QStringLiteral("%1 is not an exception code; expected "
                                                    "one or two hex digits, as in "
                                                    "'expect exception 06'")
                                         .arg(quoted(code.text)));
            e.exceptionCode = *byte;
        }
    } else if (kind.is("crc-error")) {
        e.kind = Expectation::Kind::CrcError;
    } else if (kind.is("any")) {
        e.kind = Expectation::Kind::Any;
    } else {
        return fail(kind.at, QStringLiteral("unknown expectation %1; expected %2")
                                 .arg(quoted(kind.text), expectationList));
    }
    // Peeked rather than read, because atEnd has to read the following word itself in order to
    // name it in its message.
    if (const Word after = peek(); after.is("allow-long")) {
        next();
        if (!parseAllowLong(after, request))
            return false;
    }
    return atEnd(QStringLiteral("the expectation"));
}

// Accepts digits only, so "-5" and "1.5" are reported as not being numbers rather than as out of
// range. Both bounds are inclusive, and value is written only on success.
bool LineParser::parseNumber(const Word& word, qint64 low, qint64 high, const QString& what,
                             qint64& value, QLatin1String unit)
{
    const QStringView t = word.text;
    if (t.isEmpty() || !std::all_of(t.begin(), t.end(), isDecimalDigit))
        return fail(word.at, QStringLiteral("%1 is not a number; expected the %2 in decimal "
                                            "digits")
                                 .arg(quoted(t), what));
    // 18 digits fit in 64 bits; more are out of any range here.
    const qint64 v = t.size() <= 18 ? t.toLongLong() : std::numeric_limits<qint64>::max();
    if (v < low || v > high)
        return fail(word.at, QStringLiteral("%1 %2%3 is out of range; expected %4 to %5%3")
                                 .arg(what, shown(t), unit)
                                 .arg(low)
                                 .arg(high));
    value = v;
    return true;
}

// Catches the missing number here, because parseNumber would call the empty word "not a number"
// and could not name the keyword it belongs to.
bool LineParser::parseNumberAfter(const QString& keyword, qint64 low, qint64 high,
                                  const QString& what, qint64& value, QLatin1String unit)
{
    const Word w = next();
    if (w.isEmpty())
        return failMissing(QStringLiteral("missing %1 after '%2'").arg(what, keyword));
    return parseNumber(w, low, high, what, value, unit);
}

bool LineParser::parsePort(QString& port)
{
    const Word first = peek();
    if (first.isEmpty()) {
        return failMissing(QStringLiteral("missing port after 'port'; expected %1").arg(portForms));
    }
    // A device path may hold blanks; the port runs to the end of the line.
    QStringView rest = m_line.sliced(first.at);
    // Only trailing blanks are removed. Blanks and '#' inside the rest stay part of the port, so a
    // remark behind a device path would become part of that path.
    while (!rest.isEmpty() && isBlank(rest.back()))
        rest.chop(1);
    // Marks the whole line as consumed, which is why parseAction does not call atEnd for a port.
    m_pos = m_line.size();

    // The length test guards rest[3]. Only a digit in that place makes this a COM name with its
    // own message; "COMX" falls through to the general error at the end.
    if (rest.startsWith(u"com", Qt::CaseInsensitive) && rest.size() > 3 && rest[3].isDigit()) {
        const QStringView digits = rest.sliced(3);
        const bool allDigits = std::all_of(digits.begin(), digits.end(), isDecimalDigit);
        // No more than three digits are converted, and 0 stands for a refused number, since COM
        // names begin at 1. "com007" becomes COM7, while COM256 and COM1234 are refused.
        const int n = allDigits && digits.size() <= 3 ? digits.toInt() : 0;
        if (n < 1 || n > 255)
            return fail(
                first.at,
                QStringLiteral("%1 is not a COM port; expected COM1 to COM255").arg(quoted(rest)));
        port = QStringLiteral("COM%1").arg(n);
        return true;
    }
    // The path is taken as written; whether such a device exists is not checked at this stage.
    if (rest.startsWith(u'/')) {
        port = rest.toString();
        return true;
    }
    for (const char* scheme : {"tcp://", "rfc2217://"}) {
        const QLatin1String prefix(scheme);
        // The scheme matches in any case, and the address is stored as typed. The only check
        // beyond it is that something follows the scheme; otherwise the error points just past its
        // end.
        if (rest.startsWith(prefix, Qt::CaseInsensitive)) {
            if (rest.size() == prefix.size())
                return fail(first.at + rest.size(),
                            QStringLiteral("missing host after '%1'").arg(prefix));
            port = rest.toString();
            return true;
        }
    }
    return fail(first.at,
                QStringLiteral("%1 is not a port; expected %2").arg(quoted(rest), portForms));
}

// Succeeds only when no word is left; otherwise it names the surplus word and what it followed. It
// consumes that word, so it has to be the last call for a line.
bool LineParser::atEnd(const QString& after)
{
    const Word w = next();
    if (w.isEmpty())
        return true;
    if (w.text.startsWith(u'#'))
        return failComment(w);
    return fail(w.at, QStringLiteral("unexpected %1 after %2").arg(quoted(w.text), after));
}

} // namespace

QString ParseError::text() const
{
    if (line <= 0)
        return QStringLiteral("%1: %2").arg(file, message);
    return QStringLiteral("%1:%2:%3: %4").arg(file).arg(line).arg(column).arg(message);
}

namespace {

// Adds the step of one line, if it holds one; false once the line has set the error.
bool addLine(Checklist& result, QStringView line, int lineNumber, const QString& fileName)
{
    const QStringView trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
        return true;
    // The parser gets the untrimmed line, so the columns in its errors count the indentation as
    // well.
    LineParser parser(line, lineNumber, fileName);
    std::optional<Step> step = parser.parse(result.error);
    if (!step)
        return false;
    result.steps.append(std::move(*step));
    return true;
}

// Both entry points end here. A checklist that only changes settings or waits is an error too, but
// it is reported only if no line has failed, so that it cannot replace the more precise error.
Checklist finished(Checklist result, const QString& fileName)
{
    const bool anyRequest =
        std::any_of(result.steps.begin(), result.steps.end(),
                    [](const Step& s) { return std::holds_alternative<Request>(s.action); });
    if (!result.error && !anyRequest)
        result.error = ParseError{fileName, 0, 0,
                                  QStringLiteral("no request to send: the checklist needs at "
                                                 "least one step such as 'A status03'")};
    // A result therefore holds either steps or an error, and nobody can run the first half of a
    // checklist whose second half did not parse.
    if (result.error)
        result.steps.clear();
    return result;
}

} // namespace

Checklist parseChecklist(const QByteArray& utf8, const QString& fileName)
{
    Checklist result;
    QByteArrayView content(utf8);
    // Left in place, the byte order mark would stick to the first word and make it unknown, or
    // hide the '#' of an opening comment.
    if (content.startsWith("\xEF\xBB\xBF"))
        content = content.sliced(3);

    int lineNumber = 0;
    // The condition includes the end itself, so text that ends in a newline gets one more, empty
    // line, which addLine skips. "A crlf" with a newline is 7 bytes: the second pass starts at 7,
    // and start then becomes 8 and ends the loop.
    for (qsizetype start = 0; start <= content.size();) {
        // Splitting before decoding is sound because in UTF-8 the byte 0A never occurs inside a
        // longer character.
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        QByteArrayView bytes = content.sliced(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (bytes.endsWith('\r'))
            bytes.chop(1);

        // Checked before fromUtf8, which would silently replace bad bytes with U+FFFD and so
        // change a text to be printed. Since this happens line by line, a parse error in an
        // earlier line is reported first.
        if (const qsizetype bad = invalidUtf8At(bytes); bad >= 0) {
            // Columns count characters: the lead bytes of the valid part before it.
            const auto* p = reinterpret_cast<const quint8*>(bytes.data());
            // Continuation bytes are left out of the count. For C3 A9 FF the bad byte is at offset
            // 2 with one character before it, which gives column 2.
            const int column =
                1 + int(std::count_if(p, p + bad, [](quint8 b) { return (b & 0xC0) != 0x80; }));
            result.error =
                ParseError{fileName, lineNumber, column,
                           QStringLiteral("this line is not UTF-8 text (byte %1h)")
                               .arg(QString::number(p[bad], 16).toUpper().rightJustified(2, u'0'))};
            break;
        }
        if (!addLine(result, QString::fromUtf8(bytes), lineNumber, fileName))
            break;
    }
    return finished(std::move(result), fileName);
}

// Treats each list entry as one line, numbered from 1, so positions in errors refer to entries.
// Blank entries and comments are skipped but still count.
Checklist parseSteps(const QStringList& lines, const QString& name)
{
    Checklist result;
    for (qsizetype i = 0; i < lines.size() && !result.error; ++i) {
        const QString& line = lines.at(i);
        const int lineNumber = int(i + 1);
        // Joined to the next step, a line break would shift the positions of all that follow.
        const auto lineBreak = std::find_if(line.begin(), line.end(),
                                            [](QChar c) { return c == u'\n' || c == u'\r'; });
        if (lineBreak != line.end()) {
            result.error = ParseError{name, lineNumber, columnOf(line, lineBreak - line.begin()),
                                      QStringLiteral("a step is one line: no line break "
                                                     "inside it")};
            break;
        }
        // The result is not needed here, because a failure also sets result.error, which ends the
        // loop.
        addLine(result, line, lineNumber, name);
    }
    return finished(std::move(result), name);
}

// Writes the request as a checklist would, without its repeat count and expectation. Raw bytes
// come out in one form however they were typed: "raw 1 7" reads "raw 01 07".
QString requestText(const Request& request)
{
    const QString printer =
        request.printer == Printer::A ? QStringLiteral("A") : QStringLiteral("B");
    switch (request.kind) {
    case Request::Kind::Print:
        return printer + QStringLiteral(" print \"") + request.text + u'"';
    case Request::Kind::CrLf:
        return printer + QStringLiteral(" crlf");
    case Request::Kind::Status03:
        return printer + QStringLiteral(" status03");
    case Request::Kind::Status07:
        return printer + QStringLiteral(" status07");
    case Request::Kind::Raw:
        return QStringLiteral("raw ") + QString::fromLatin1(request.frame.toHex(' ').toUpper());
    }
    return {};
}

qint64 requestCount(const QList<Step>& steps)
{
    // Summed in 64 bits, because a single repeat may already be as large as an int can hold.
    qint64 n = 0;
    for (const Step& s : steps) {
        if (const auto* r = std::get_if<Request>(&s.action))
            n += r->repeat;
    }
    return n;
}

} // namespace headless

namespace headless {

// Walks the steps in order, so a slave setting affects only the requests after it. In each entry,
// first is the number of exchanges before it: a request repeated 3 times followed by another gives
// 0 and 3. Other kinds of step leave no trace in the plan.
QList<PlannedRequest> plannedRequests(const QList<Step>& steps)
{
    QList<PlannedRequest> out;
    std::array<int, 2> slaves{DefaultSlaveA, DefaultSlaveB};
    qint64 first = 0;
    for (const Step& step : steps) {
        if (const auto* s = std::get_if<SetSlave>(&step.action)) {
            slaves[s->printer == Printer::A ? 0 : 1] = s->address;
        } else if (const auto* r = std::get_if<Request>(&step.action)) {
            // A raw frame names its slave in its own first byte. at(0) relies on the frame not
            // being empty, which the parser ensures, and the quint8 cast keeps addresses above 7Fh
            // from turning negative where char is signed.
            const int slave = r->kind == Request::Kind::Raw
                                  ? quint8(r->frame.at(0))
                                  : slaves[r->printer == Printer::A ? 0 : 1];
            out.append(
                {step.line, requestText(*r), expectationText(r->expect, slave), r->repeat, first});
            first += r->repeat;
        }
    }
    return out;
}

// Finds the plan entry an exchange belongs to and which repeat of it this is, counted from 1. The
// plan must be sorted by first, as plannedRequests leaves it. With entries of 3 and 2 repeats,
// index 4 gives entry 1, repeat 2; index 5 lies past the end and gives nothing.
std::optional<std::pair<qsizetype, int>> exchangeAt(const QList<PlannedRequest>& plan, qint64 index)
{
    if (index < 0 || plan.isEmpty())
        return std::nullopt;
    // The last request that begins at or before the index.
    const auto it = std::upper_bound(plan.begin(), plan.end(), index,
                                     [](qint64 i, const PlannedRequest& p) { return i < p.first; });
    // Protects the step back to it - 1. A plan from plannedRequests begins at 0, so there a valid
    // index always has an entry before the bound.
    if (it == plan.begin())
        return std::nullopt;
    const PlannedRequest& p = *(it - 1);
    if (index >= p.first + p.repeatCount)
        return std::nullopt;
    return std::pair{qsizetype(it - 1 - plan.begin()), int(index - p.first) + 1};
}

// Fills in either the problem or the data. The tests run from the plainest cause to the most
// general, and the first that applies decides the text. An empty problem with empty data means an
// empty file, which parseChecklist then turns down for having no request.
ChecklistFile readChecklistFile(const QString& path)
{
    constexpr qint64 maxSize = 16 * 1024 * 1024;
    auto tr = [](const char* text) {
        return QCoreApplication::translate("headless::Checklist", text);
    };
    const settings::FileContent file = settings::readSmallFile(path, maxSize);
    ChecklistFile read;
    if (!file.exists)
        read.problem = tr("no such file");
    else if (file.refusal == settings::FileRefusal::NotRegularFile)
        read.problem = tr("not a regular file");
    else if (file.refusal == settings::FileRefusal::TooLarge)
        read.problem =
            tr("larger than %1 MB, far more than a checklist holds").arg(maxSize / (1024 * 1024));
    else if (!file.error.isEmpty())
        read.problem = file.error;
    else
        read.data = file.data;
    return read;
}

} // namespace headless
