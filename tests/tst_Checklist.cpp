/*
 * Checks how checklist lines are parsed into steps, how a recorded exchange is judged against a
 * step's expectation, and how results are written as text, CSV and JSON. Table rows feed
 * parseSteps() or parseChecklist(), and describe() turns the resulting step back into plain words,
 * so that one string comparison covers its fields. Judging needs no serial port: record() builds
 * an exchange from a verdict and hex bytes, and met() decides on it. The output tests share the
 * two results of twoSteps(), which writeRun() passes through a fresh RunOutput as begin, steps,
 * end. Error messages are compared in full, so a change of wording in the parser has to be made
 * here too.
 */
#include "CsvRows.h"
#include "headless/Checklist.h"
#include "headless/Expectation.h"
#include "headless/RunOutput.h"
#include "monitor/ReplySupervisor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <QtTest>

#include <csv.h>

using namespace headless;
using monitor::ExchangeRecord;
using monitor::Verdict;

namespace {

QString printerName(Printer p)
{
    return p == Printer::A ? QStringLiteral("A") : QStringLiteral("B");
}

// Differs on purpose from expectationText(): a default expectation stays "default" here, while
// expectationText() resolves it by slave to "ok" or "no-reply". That lets the parsing tests see
// what the line itself set.
QString expectName(const Expectation& e)
{
    // Indexed by the numeric value of the kind, so the order here has to follow the enumerators. A
    // new kind without a name at its place would shift the texts or read past the end.
    static const char* const names[] = {"default",   "ok",        "ready", "no-reply",
                                        "exception", "crc-error", "any"};
    QString text = QLatin1String(names[int(e.kind)]);
    // Hex without padding: "exception 06" gives "exception 6" and "exception 0A" gives "exception
    // a", whereas expectationText() writes two digits.
    if (e.exceptionCode)
        text += u' ' + QString::number(*e.exceptionCode, 16);
    // Comes last wherever the line had it, so "allow-long expect ok" and "expect ok allow-long"
    // read the same here.
    if (e.allowLong)
        text += QStringLiteral(" allow-long");
    return text;
}

// A step as one line of plain words, so that a table row and a failure both read easily.
QString describe(const Action& action)
{
    // One overload per kind of step. std::visit needs a match for every alternative of Action, so
    // a new step type without an overload fails to compile instead of going untested. The
    // overloads must also share one return type.
    struct Describe
    {
        QString operator()(const Request& r) const
        {
            // Indexed by the numeric value of Request::Kind, so the order has to follow that enum.
            static const char* const kinds[] = {"print", "crlf", "status03", "status07", "raw"};
            // A raw frame names no printer and is shown by its bytes, two lower-case digits each:
            // "raw 01 7 fF" becomes "raw [01 07 ff]".
            QString text =
                r.kind == Request::Kind::Raw
                    ? QStringLiteral("raw [%1]").arg(QString::fromLatin1(r.frame.toHex(' ')))
                    : printerName(r.printer) + u' ' + QLatin1String(kinds[int(r.kind)]);
            if (r.kind == Request::Kind::Print)
                text += QStringLiteral(" [%1]").arg(r.text);
            // The arguments are filled into the literal before it is joined to the text, so a
            // percent sign in a printed message is not taken for a place marker.
            return text +
                   QStringLiteral(" / expect %1 / x%2").arg(expectName(r.expect)).arg(r.repeat);
        }
        QString operator()(const SetSlave& s) const
        {
            return QStringLiteral("slave %1 = %2").arg(printerName(s.printer)).arg(s.address);
        }
        QString operator()(const SetUser& u) const
        {
            // The field is a number: 1 for "user U" and 2 for "user u". The text goes in last, so
            // that a "%1" inside it stays as it is.
            return QStringLiteral("user %1 = [%2]").arg(u.field).arg(u.text);
        }
        QString operator()(const SetCounter& c) const
        {
            return QStringLiteral("counter = %1").arg(c.value);
        }
        QString operator()(const SetPort& p) const
        {
            return QStringLiteral("port = [%1]").arg(p.port);
        }
        QString operator()(const SetBaud& b) const
        {
            return QStringLiteral("baud = %1").arg(b.rate);
        }
        QString operator()(const SetParity& p) const
        {
            return QStringLiteral("parity = %1").arg(QLatin1Char(p.parity));
        }
        QString operator()(const SetTimeout& t) const
        {
            return QStringLiteral("timeout = %1").arg(t.ms);
        }
        QString operator()(const Wait& w) const { return QStringLiteral("wait %1").arg(w.ms); }
    };
    return std::visit(Describe{}, action);
}

// Builds just the fields that judging and the status texts need; time, port and query keep their
// defaults. The reply holds the extra bytes too, at its end: "020700d230ff" with extraBytes 1 is a
// five-byte reply and one byte behind it.
ExchangeRecord record(Verdict verdict, int slave, const char* replyHex, qint64 extraBytes = 0)
{
    ExchangeRecord r;
    r.slave = slave;
    // Stays 3 even for the 07h, 10h and exception replies in the tables. The "ready 07" rows can
    // pass only if the function is read from the reply bytes and not from this field.
    r.function = 3;
    r.reply = QByteArray::fromHex(replyHex);
    r.extraBytes = extraBytes;
    r.outcome = monitor::verdictName(verdict);
    // A broadcast counts as ok without any reply, as a real exchange with slave 0 has none to wait
    // for.
    r.ok = verdict == Verdict::Ok || verdict == Verdict::Broadcast;
    return r;
}

// Two steps of a run: a status read that met "ready", and a print that got no reply. Times
// carry their own offsets, so the output is the same in every time zone.
QList<StepResult> twoSteps()
{
    StepResult ok;
    ok.step = 1;
    ok.line = 3;
    ok.request = QStringLiteral("B status03");
    // The offset is 5 x 3600 + 45 x 60 = 20700 seconds, or +05:45. Its minutes are not zero, so a
    // writer that handles whole hours alone would show a wrong time.
    ok.record.time =
        QDateTime(QDate(2024, 5, 1), QTime(14, 3, 22, 45), QTimeZone(5 * 3600 + 45 * 60));
    ok.record.port = QStringLiteral("COM3");
    ok.record.slave = 2;
    ok.record.function = 3;
    ok.record.query = QByteArray::fromHex("0203000000018439");
    ok.record.reply = QByteArray::fromHex("0203020000fc44");
    ok.record.firstByteMs = 4.1;
    // The last digit lies below a microsecond and has to vanish in the output: CSV shows "12.400"
    // and JSON holds 12.4.
    ok.record.lastByteMs = 12.4004;
    ok.record.ok = true;
    // The outcome is the short name and the verdict the full sentence. CSV heads them "Outcome"
    // and "Verdict", but JSON calls the short name "verdict" and the sentence "verdictText", so
    // take care which one a test compares.
    ok.record.outcome = QStringLiteral("OK");
    ok.record.verdict = QStringLiteral("reply in 12.4 ms");
    ok.status = QStringLiteral("Status is OK");
    ok.expected = QStringLiteral("ready");
    ok.met = true;

    StepResult silent;
    silent.step = 2;
    silent.line = 4;
    // The inner quotes and the comma go into the text report unchanged; JSON has to escape the
    // quotes and give them back when parsed.
    silent.request = QStringLiteral("A print \"Hi, \"you\"\"");
    // A negative offset with minutes, -12600 seconds, has to read -03:30, with the sign covering
    // both parts. The moment is the last millisecond of a year, so a writer that turned it into
    // UTC would show the next year.
    silent.record.time =
        QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999), QTimeZone(-(3 * 3600 + 30 * 60)));
    // The blanks at both ends must survive the CSV round trip, so they are part of the expected
    // cell.
    silent.record.port = QStringLiteral(" COM4 (/dev/ttyUSB0) ");
    silent.record.slave = 1;
    silent.record.function = 16;
    silent.record.query = QByteArray::fromHex("011000000001020248698794");
    // The reply and both response times are left unset. CSV then has empty cells for the three;
    // JSON has an empty reply and null for the times.
    silent.record.outcome = QStringLiteral("No reply");
    silent.record.verdict = QStringLiteral("no reply within 1000 ms");
    silent.expected = QStringLiteral("ok");
    silent.met = false;
    return {ok, silent};
}

// Returns a complete report, as it would stand in a file. The order is fixed: begin() before the
// first step, and end() last, since the text format closes with a summary of the steps passed so
// far.
QByteArray writeRun(OutputFormat format, const QList<StepResult>& results)
{
    // A new object for each call, because it counts the steps and those met; a reused one would
    // carry the counts of an earlier run into the summary.
    RunOutput out(format);
    QByteArray bytes = out.begin();
    for (const StepResult& r : results)
        bytes += out.step(r);
    return bytes + out.end();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data fills the table for the slot without that ending, which then runs once per row; the QFETCH
// names and types there must match the columns.
class tst_Checklist : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Lines that must parse, each with the describe() text of its step. Limits are tested from
    // inside here, such as slave 247 or a time-out of 60000, and the first value beyond them
    // stands in errors_data().
    void goodLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("step");

        // The parser keeps backslash codes as written: the step holds \C and \J, not what they
        // would print.
        QTest::newRow("print") << "A print \"Label \\C of \\J\""
                               << "A print [Label \\C of \\J] / expect default / x1";
        // The text runs from the first to the last double quote on the line.
        QTest::newRow("print, inner quotes") << "B print \"say \"hi\" twice\" expect ok"
                                             << "B print [say \"hi\" twice] / expect ok / x1";
        // Keywords ignore case, but the printer letter does not: "a status03" is an error in
        // errors_data().
        QTest::newRow("keywords in any case") << "A PRINT \"x\" EXPECT No-Reply"
                                              << "A print [x] / expect no-reply / x1";
        QTest::newRow("tabs and blanks") << "\t  B\tcrlf \t"
                                         << "B crlf / expect default / x1";
        QTest::newRow("status03 ready") << "A status03 expect ready"
                                        << "A status03 / expect ready / x1";
        QTest::newRow("status07 exception") << "B status07 expect exception"
                                            << "B status07 / expect exception / x1";
        QTest::newRow("exception code, one digit") << "B status03 expect exception 6"
                                                   << "B status03 / expect exception 6 / x1";
        // The code is read as hex, so 0A is ten and describe() shows it as "a".
        QTest::newRow("exception code, two digits") << "B status03 expect exception 0A"
                                                    << "B status03 / expect exception a / x1";
        QTest::newRow("crc-error") << "A crlf expect crc-error"
                                   << "A crlf / expect crc-error / x1";
        QTest::newRow("any") << "A crlf expect any"
                             << "A crlf / expect any / x1";
        // Together with the next two rows this shows that allow-long may stand before or after the
        // expectation, or without one. Alone, it leaves the expectation at its default.
        QTest::newRow("allow-long before the expectation")
            << "A print \"x\" allow-long expect ok"
            << "A print [x] / expect ok allow-long / x1";
        QTest::newRow("allow-long after the expectation")
            << "B print \"x\" expect exception 06 Allow-Long"
            << "B print [x] / expect exception 6 allow-long / x1";
        QTest::newRow("allow-long alone") << "repeat 2 A print \"x\" allow-long"
                                          << "A print [x] / expect default allow-long / x2";
        QTest::newRow("allow-long on a raw frame")
            << "raw 01 10 00 00 00 01 02 41 42 allow-long"
            << "raw [01 10 00 00 00 01 02 41 42] / expect default allow-long / x1";
        QTest::newRow("raw") << "raw 01 7 fF"
                             << "raw [01 07 ff] / expect default / x1";
        QTest::newRow("raw broadcast") << "RAW 0 6 00 00 0d 0A expect no-reply"
                                       << "raw [00 06 00 00 0d 0a] / expect no-reply / x1";
        // A raw request may expect "ready" when its second byte, the function, is 03h or 07h,
        // since those replies carry a status. A raw 10h write is refused in errors_data().
        QTest::newRow("raw status read ready") << "raw 01 03 00 00 00 01 expect ready"
                                               << "raw [01 03 00 00 00 01] / expect ready / x1";
        QTest::newRow("repeat") << "repeat 1000 B status03 expect ready"
                                << "B status03 / expect ready / x1000";
        QTest::newRow("repeat raw") << "Repeat 2 raw 02 07"
                                    << "raw [02 07] / expect default / x2";
        // Slave 0 is allowed as an address: it is the Modbus broadcast, which changes the default
        // expectation to no reply.
        QTest::newRow("slave 0") << "slave A 0"
                                 << "slave A = 0";
        QTest::newRow("slave 247") << "SLAVE B 247"
                                   << "slave B = 247";
        QTest::newRow("user U") << "user U \"Customer, Inc.\""
                                << "user 1 = [Customer, Inc.]";
        QTest::newRow("user u, empty") << "user u \"\""
                                       << "user 2 = []";
        // As with print, the text reaches to the last double quote of the line, so inner quotes
        // need no escape.
        QTest::newRow("user u, quotes") << "user u \"a \"b\" c\""
                                        << "user 2 = [a \"b\" c]";
        // The largest 32-bit signed value, 2 to the power of 31 less 1; one more is an error.
        QTest::newRow("counter") << "counter 2147483647"
                                 << "counter = 2147483647";
        QTest::newRow("port COM") << "port com255"
                                  << "port = [COM255]";
        // Blanks inside a path belong to it, so the port runs to the end of the line and loses
        // just the blanks after it.
        QTest::newRow("port device, blanks kept inside") << "port /dev/serial/by-id/usb FTDI  "
                                                         << "port = [/dev/serial/by-id/usb FTDI]";
        QTest::newRow("port tcp") << "port tcp://127.0.0.1:4001"
                                  << "port = [tcp://127.0.0.1:4001]";
        QTest::newRow("port rfc2217") << "port RFC2217://host:2217"
                                      << "port = [RFC2217://host:2217]";
        QTest::newRow("baud lowest") << "baud 1200"
                                     << "baud = 1200";
        QTest::newRow("baud highest") << "baud 115200"
                                      << "baud = 115200";
        QTest::newRow("parity") << "parity e"
                                << "parity = E";
        QTest::newRow("timeout lowest") << "timeout 10"
                                        << "timeout = 10";
        QTest::newRow("timeout highest") << "timeout 60000"
                                         << "timeout = 60000";
        QTest::newRow("wait none") << "wait 0"
                                   << "wait 0";
        QTest::newRow("wait an hour") << "wait 3600000"
                                      << "wait 3600000";
    }

    // Checks a line in two ways: the parsed step has to match the table, and a request has to
    // survive being written out by requestText() and parsed again.
    void goodLines()
    {
        QFETCH(QString, line);
        QFETCH(QString, step);
        // A checklist must send something; the request after the line makes sure it does.
        const Checklist c = parseSteps({line, QStringLiteral("A status03")}, QStringLiteral("t"));
        // The error is read under a condition because there is none when the check passes, and the
        // message may be evaluated even then.
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text() : QString()));
        QCOMPARE(c.steps.size(), 2);
        // Lines count from 1. For parseSteps() the line is the place of the step in the list.
        QCOMPARE(c.steps.at(0).line, 1);
        QCOMPARE(describe(c.steps.at(0).action), step);

        // A request written back as text reads as the same request.
        if (const auto* r = std::get_if<Request>(&c.steps.at(0).action)) {
            // One step is enough this time, as the line is itself a request and so satisfies the
            // rule that a checklist sends something.
            const Checklist again = parseSteps({requestText(*r)}, QStringLiteral("t"));
            QVERIFY(!again.error);
            // requestText() leaves out the repeat, the expectation and allow-long, so they are
            // reset in a copy before comparing. For example, "repeat 1000 B status03 expect ready"
            // is written as "B status03" and both sides read "B status03 / expect default / x1".
            Request plain = *r;
            plain.expect = {};
            plain.repeat = 1;
            QCOMPARE(describe(again.steps.at(0).action), describe(plain));
        }
    }

    void aWholeFile()
    {
        // A byte-order mark, CR LF line ends, comments, blank lines, and no line end at the end.
        const QByteArray file = "\xEF\xBB\xBF# Commissioning\r\n"
                                "\r\n"
                                "   # an indented comment\r\n"
                                "slave B 5\r\n"
                                "B status03 expect ready\r\n"
                                "  \t \r\n"
                                "repeat 3 A crlf";
        const Checklist c = parseChecklist(file, QStringLiteral("checks.txt"));
        QVERIFY(!c.error);
        QCOMPARE(c.steps.size(), 3);
        QCOMPARE(c.steps.at(0).line, 4);
        QCOMPARE(c.steps.at(1).line, 5);
        QCOMPARE(c.steps.at(2).line, 7);
        QCOMPARE(describe(c.steps.at(0).action), QStringLiteral("slave B = 5"));
        // Counts requests with their repeats and leaves settings out: 0 for the slave, 1 for
        // status03 and 3 for the repeated crlf.
        QCOMPARE(requestCount(c.steps), 4);
        QCOMPARE(requestText(std::get<Request>(c.steps.at(1).action)),
                 QStringLiteral("B status03"));
        QCOMPARE(requestText(std::get<Request>(c.steps.at(2).action)), QStringLiteral("A crlf"));
    }

    void errors_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("message");

        const QString requests = QStringLiteral("expected print, crlf, status03 or status07");
        QTest::newRow("unknown request")
            << QByteArray("A stat03") << 1 << 3 << "unknown request 'stat03'; " + requests;
        QTest::newRow("line and column after comments")
            << QByteArray("# c\n\nA status03\n   B   stat03\nA crlf") << 4 << 8
            << "unknown request 'stat03'; " + requests;
        QTest::newRow("first error only")
            << QByteArray("A status03\r\nbogus\r\nA nothing") << 2 << 1
            << "unknown step 'bogus'; expected A, B, raw, slave, user, counter, port, baud, "
               "parity, timeout, wait or repeat";
        QTest::newRow("printer in lower case")
            << QByteArray("a status03") << 1 << 1
            << "unknown step 'a'; the printers are A and B, in capital letters";
        // Column 2 is right behind the B: the trailing blanks do not move the place of the missing
        // word.
        QTest::newRow("missing request")
            << QByteArray("B  ") << 1 << 2 << "missing request after 'B'; " + requests;
        QTest::newRow("print without quotes")
            << QByteArray("A print Hello") << 1 << 9
            << "expected the text in double quotes, as in \"Hello\"";
        QTest::newRow("print without closing quote")
            << QByteArray("A print \"Hello") << 1 << 9 << "the text has no closing double quote";
        // An empty message is an error for print, though an empty text is accepted for "user u".
        QTest::newRow("print empty") << QByteArray("A print  \"\"") << 1 << 10
                                     << "the message is empty: there is nothing to print";
        // The text ends at the last double quote, in column 11, so what follows can be told apart
        // as junk at column 13.
        QTest::newRow("junk after the text")
            << QByteArray("A print \"x\" now") << 1 << 13
            << "unexpected 'now' after the request; only an expectation or allow-long may "
               "follow, as in 'expect ok'";
        QTest::newRow("comment after a request")
            << QByteArray("B status03 expect ready # printer B") << 1 << 25
            << "a comment takes a line of its own: '#' begins one only at the start of a line";
        QTest::newRow("comment after a setting")
            << QByteArray("slave A 3 #main") << 1 << 11
            << "a comment takes a line of its own: '#' begins one only at the start of a line";
        QTest::newRow("missing expectation")
            << QByteArray("A status03 expect") << 1 << 18
            << "missing expectation after 'expect'; expected ok, ready, no-reply, exception, "
               "exception CODE, crc-error or any";
        QTest::newRow("unknown expectation")
            << QByteArray("A status03 expect fine") << 1 << 19
            << "unknown expectation 'fine'; expected ok, ready, no-reply, exception, exception "
               "CODE, crc-error or any";
        // The column points at "ready", the word that does not fit, and not at "expect". Blanks
        // included, "A crlf expect " is 14 characters long.
        QTest::newRow("ready without a status")
            << QByteArray("A crlf expect ready") << 1 << 15
            << "'expect ready' needs a reply with a status: status03, status07, or a raw 03h or "
               "07h request";
        QTest::newRow("ready on a raw write")
            << QByteArray("raw 01 10 00 expect ready") << 1 << 21
            << "'expect ready' needs a reply with a status: status03, status07, or a raw 03h or "
               "07h request";
        QTest::newRow("bad exception code")
            << QByteArray("A status03 expect exception 6x") << 1 << 29
            << "'6x' is not an exception code; expected one or two hex digits, as in 'expect "
               "exception 06'";
        QTest::newRow("allow-long on a status request")
            << QByteArray("A status03 allow-long") << 1 << 12
            << "'allow-long' applies to print requests and raw frames: only they carry a "
               "message longer than one Modbus write";
        // The second allow-long is the one reported, at column 34; the first stands at column 13.
        QTest::newRow("allow-long twice")
            << QByteArray("A print \"x\" allow-long expect ok allow-long") << 1 << 34
            << "'allow-long' is given twice";
        QTest::newRow("junk after the expectation")
            << QByteArray("A status03 expect ok now") << 1 << 22
            << "unexpected 'now' after the expectation";
        // The list of bytes ends at "expect", so with none before it the bytes are reported
        // missing, and "expect" is not called a bad byte.
        QTest::newRow("raw without bytes")
            << QByteArray("raw expect ok") << 1 << 4
            << "missing bytes after 'raw'; write each byte as one or two hex digits, as in 'raw "
               "01 07'";
        QTest::newRow("raw 0x")
            << QByteArray("raw 01 0x03") << 1 << 8
            << "'0x03' is not a byte; write each byte as one or two hex digits, as in 'raw 01 07'";
        QTest::newRow("raw three digits")
            << QByteArray("raw 01 103") << 1 << 8
            << "'103' is not a byte; write each byte as one or two hex digits, as in 'raw 01 07'";
        // 2046 bytes fit before the CRC; the 2047th starts at 4 + 3 x 2046 characters.
        QTest::newRow("raw too long")
            << "raw" + QByteArray(" 00").repeated(2047) << 1 << 6143
            << "the frame is too long: at most 2046 bytes fit before the CRC";
        QTest::newRow("slave out of range")
            << QByteArray("slave A 248\nA crlf") << 1 << 9
            << "slave address 248 is out of range; expected 0 to 247";
        // The minus sign is no decimal digit, so this is "not a number" and not "out of range".
        QTest::newRow("slave negative")
            << QByteArray("slave B -1") << 1 << 9
            << "'-1' is not a number; expected the slave address in decimal digits";
        QTest::newRow("slave unknown printer")
            << QByteArray("slave C 1") << 1 << 7
            << "unknown printer 'C' after 'slave'; expected A or B";
        QTest::newRow("slave lower-case printer")
            << QByteArray("slave b 1") << 1 << 7
            << "unknown printer 'b' after 'slave'; expected A or B, in capital letters";
        QTest::newRow("slave without address")
            << QByteArray("slave A") << 1 << 8 << "missing slave address after 'slave A'";
        QTest::newRow("user field") << QByteArray("user X \"t\"") << 1 << 6
                                    << "unknown user field 'X'; expected U (\\U, user field 1) "
                                       "or u (\\u, user field 2)";
        QTest::newRow("user without quotes")
            << QByteArray("user U text") << 1 << 8
            << "expected the text in double quotes, as in \"Hello\"";
        QTest::newRow("counter beyond 32 bits")
            << QByteArray("counter 2147483648") << 1 << 9
            << "counter 2147483648 is out of range; expected 0 to 2147483647";
        QTest::newRow("port missing")
            << QByteArray("port ") << 1 << 5
            << "missing port after 'port'; expected COM1 to COM255, a device path "
               "(/dev/ttyUSB0) or a tcp:// or rfc2217:// address";
        QTest::newRow("port COM0") << QByteArray("port COM0") << 1 << 6
                                   << "'COM0' is not a COM port; expected COM1 to COM255";
        // The message repeats the word as typed, in small letters, although a valid name would be
        // stored in capitals.
        QTest::newRow("port COM256") << QByteArray("port com256") << 1 << 6
                                     << "'com256' is not a COM port; expected COM1 to COM255";
        QTest::newRow("port bare device")
            << QByteArray("port ttyUSB0") << 1 << 6
            << "'ttyUSB0' is not a port; expected COM1 to COM255, a device path (/dev/ttyUSB0) "
               "or a tcp:// or rfc2217:// address";
        QTest::newRow("port without host")
            << QByteArray("port tcp://") << 1 << 12 << "missing host after 'tcp://'";
        QTest::newRow("baud not in the menu")
            << QByteArray("baud 300") << 1 << 6
            << "baud rate 300 is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200";
        // The number has 20 digits and exceeds even an unsigned 64-bit integer. It must neither
        // wrap to some valid rate nor be called "not a number", and the message shows the digits
        // as typed.
        QTest::newRow("baud beyond 64 bits")
            << QByteArray("baud 99999999999999999999") << 1 << 6
            << "baud rate 99999999999999999999 is not one of 1200, 2400, 4800, 9600, 19200, "
               "38400, 57600, 115200";
        QTest::newRow("baud not a number")
            << QByteArray("baud fast") << 1 << 6
            << "'fast' is not a number; expected the baud rate in decimal digits";
        QTest::newRow("parity") << QByteArray("parity M") << 1 << 8
                                << "unknown parity 'M'; expected N (none), E (even) or O (odd)";
        QTest::newRow("timeout too short")
            << QByteArray("timeout 9") << 1 << 9
            << "reply time-out 9 ms is out of range; expected 10 to 60000 ms";
        QTest::newRow("timeout too long")
            << QByteArray("timeout 60001") << 1 << 9
            << "reply time-out 60001 ms is out of range; expected 10 to 60000 ms";
        QTest::newRow("wait too long")
            << QByteArray("wait 3600001") << 1 << 6
            << "pause 3600001 ms is out of range; expected 0 to 3600000 ms";
        // The same overflow where a range applies: the value counts as out of range, with its
        // digits intact.
        QTest::newRow("wait beyond 64 bits")
            << QByteArray("wait 99999999999999999999") << 1 << 6
            << "pause 99999999999999999999 ms is out of range; expected 0 to 3600000 ms";
        QTest::newRow("repeat zero") << QByteArray("repeat 0 A status03") << 1 << 8
                                     << "repeat count 0 is out of range; expected 1 to 2147483647";
        // A repeat takes requests and no settings. The column is that of "wait", the step which
        // cannot be repeated.
        QTest::newRow("repeat a setting")
            << QByteArray("repeat 3 wait 10") << 1 << 10
            << "repeat takes a request (A ..., B ... or raw ...), not 'wait'";
        QTest::newRow("repeat nothing")
            << QByteArray("repeat 3") << 1 << 9
            << "missing step after 'repeat 3'; expected a request such as 'A status03' or 'raw "
               "01 07'";
        QTest::newRow("expect after a setting")
            << QByteArray("wait 10 expect ok") << 1 << 9 << "unexpected 'expect' after the pause";
        QTest::newRow("expect alone")
            << QByteArray("expect ok") << 1 << 1
            << "'expect' follows a request on its line, as in 'B status03 expect ready'";
        // Long words are cut to 32 characters and three dots, so that a stray line of data cannot
        // fill the message.
        QTest::newRow("long word shortened")
            << "A " + QByteArray(100, 'x') << 1 << 3
            << "unknown request '" + QString(32, u'x') + "...'; " + requests;
        // Columns count characters: "café " is five, and U+1F600 one.
        QTest::newRow("not UTF-8") << QByteArray("A print \"caf\xC3\xA9 \xFF\"") << 1 << 15
                                   << "this line is not UTF-8 text (byte FFh)";
        QTest::newRow("overlong UTF-8") << QByteArray("wait 1\nA \xC0\xAF") << 2 << 3
                                        << "this line is not UTF-8 text (byte C0h)";
        // The character takes four bytes in UTF-8 and two units in a QString but must count once:
        // the opening quote is column 9, the character 10, the closing quote 11 and the x 13.
        // Counting QString units would give 14.
        QTest::newRow("column after a character beyond U+FFFF")
            << QByteArray("A print \"\xF0\x9F\x98\x80\" x") << 1 << 13
            << "unexpected 'x' after the request; only an expectation or allow-long may "
               "follow, as in 'expect ok'";
        // The lines are valid one by one, so no line is to blame and the place is 0, 0. Settings
        // and pauses send nothing.
        QTest::newRow("no request")
            << QByteArray("# nothing to send\n\nwait 10\nslave A 3\n") << 0 << 0
            << "no request to send: the checklist needs at least one step such as 'A status03'";
        QTest::newRow("empty file") << QByteArray() << 0 << 0
                                    << "no request to send: the checklist needs at least one "
                                       "step such as 'A status03'";
    }

    // The message, the place and the source name are checked apart from text(), so a failure shows
    // which part is wrong.
    void errors()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, line);
        QFETCH(int, column);
        QFETCH(QString, message);
        const Checklist c = parseChecklist(file, QStringLiteral("checks.txt"));
        QVERIFY(c.error);
        QVERIFY(c.steps.isEmpty()); // nothing is sent from a checklist with an error
        QCOMPARE(c.error->message, message);
        QCOMPARE(c.error->line, line);
        QCOMPARE(c.error->column, column);
        QCOMPARE(c.error->file, QStringLiteral("checks.txt"));
        // Without a line the text leaves out both numbers: "checks.txt: " in place of
        // "checks.txt:0:0: ".
        const QString where = line > 0 ? QStringLiteral("checks.txt:%1:%2: ").arg(line).arg(column)
                                       : QStringLiteral("checks.txt: ");
        QCOMPARE(c.error->text(), where + message);
    }

    void sendStepsAreNumberedInOrder()
    {
        // Stands where a file name would, so errors in steps given one by one read "--send:2:3:
        // ...", with the number of the step as the line.
        const QString send = QStringLiteral("--send");
        Checklist c = parseSteps({"A status03", "B stat07"}, send);
        QVERIFY(c.error);
        QCOMPARE(c.error->text(), QStringLiteral("--send:2:3: unknown request 'stat07'; expected "
                                                 "print, crlf, status03 or status07"));
        // A line break inside one step would shift the positions of the steps after it.
        c = parseSteps({"A status03", "B crlf\nB status07"}, send);
        // The break is the 7th character, right after the six of "B crlf", and belongs to the
        // second step.
        QVERIFY(c.error);
        QCOMPARE(c.error->text(),
                 QStringLiteral("--send:2:7: a step is one line: no line break inside it"));
        c = parseSteps({"wait 10"}, send);
        QVERIFY(c.error);
        QCOMPARE(c.error->line, 0);
        c = parseSteps({"B status03 expect ready", "repeat 2 A crlf"}, send);
        QVERIFY(!c.error);
        QCOMPARE(c.steps.at(1).line, 2);
        QCOMPARE(requestCount(c.steps), 3);
    }

    // The rows of the checklist panel: the expectation follows the slave of the step's point,
    // and a repeat of billions is found by its index without being expanded.
    void plannedExchanges()
    {
        const Checklist c = parseChecklist("A status03\n"
                                           "slave B 0\n"
                                           "repeat 2147483647 B crlf\n"
                                           "raw 05 07 expect exception 02\n"
                                           "B status07\n",
                                           QStringLiteral("plan"));
        QVERIFY(!c.error);
        // Holds one row per request step, not per exchange, and none for a setting: five steps
        // with one "slave" among them give four rows.
        const QList<PlannedRequest> plan = plannedRequests(c.steps);
        QCOMPARE(plan.size(), 4);
        QCOMPARE(plan.at(0).expectation, QStringLiteral("ok"));
        // No expectation was written, and "slave B 0" stands before this request, so the default
        // becomes no-reply. The printer's slave at that point of the list decides, and not a later
        // one.
        QCOMPARE(plan.at(1).expectation, QStringLiteral("no-reply")); // a broadcast
        QCOMPARE(plan.at(2).request, QStringLiteral("raw 05 07"));
        // Two digits again, as expectationText() writes them, unlike expectName() above.
        QCOMPARE(plan.at(2).expectation, QStringLiteral("exception 02"));
        QCOMPARE(plan.at(3).line, 5);

        const qint64 last = requestCount(c.steps) - 1;
        // The steps send 1 + 2147483647 + 1 + 1 exchanges, so the last index is 2147483649. That
        // no longer fits an int, hence the 64-bit count and the cast before the addition.
        QCOMPARE(last, qint64(2147483647) + 2);
        // An index counts exchanges from 0; the result is the row in the plan, from 0, and the run
        // within its repeat, from 1. Index 0 is the first row, so the repeat covers 1 to
        // 2147483647, and 2147483648 is already the raw frame. Indexes outside the run give no
        // value.
        const QList<std::pair<qint64, std::optional<std::pair<qsizetype, int>>>> cases{
            {-1, std::nullopt},
            {0, std::pair{qsizetype(0), 1}},
            {1, std::pair{qsizetype(1), 1}},
            {2147483647, std::pair{qsizetype(1), 2147483647}},
            {2147483648, std::pair{qsizetype(2), 1}},
            {last, std::pair{qsizetype(3), 1}},
            {last + 1, std::nullopt},
        };
        for (const auto& [index, expected] : cases)
            QCOMPARE(exchangeAt(plan, index), expected);
        QCOMPARE(exchangeAt({}, 0), std::nullopt);
    }

    void theExampleParses()
    {
        // MOS_EXAMPLES is a string literal set by the build; the compiler joins it with the file
        // name, so it must hold the folder without a slash at its end.
        QFile file(QStringLiteral(MOS_EXAMPLES "/printers.checklist"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Checklist c = parseChecklist(file.readAll(), file.fileName());
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text() : QString()));
        bool printers[2] = {false, false};
        for (const Step& s : c.steps) {
            // Raw frames are passed over because they carry their slave in the bytes and use no
            // printer. The printer is used as an index, so A and B have to be 0 and 1.
            if (const auto* r = std::get_if<Request>(&s.action); r && r->kind != Request::Kind::Raw)
                printers[int(r->printer)] = true;
        }
        QVERIFY(printers[0] && printers[1]);
    }

    // Each row pairs a request line with a made-up exchange. The verdict is given and not worked
    // out from the bytes, so a row can combine the two freely and test met() alone.
    void judging_data()
    {
        QTest::addColumn<QString>("line"); // a request line that sets the expectation
        QTest::addColumn<int>("verdict");
        QTest::addColumn<int>("slave");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("extraBytes");
        QTest::addColumn<bool>("met");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("longWrite"); // a print longer than one Modbus write

        // Kept as int because the column is an int; judging() casts them back to Verdict.
        const int ok = int(Verdict::Ok), noReply = int(Verdict::NoReply),
                  crc = int(Verdict::CrcError), exception = int(Verdict::Exception),
                  broadcast = int(Verdict::Broadcast);
        // QFETCH needs the exact type of the column, so the extra bytes are written 0ll: a plain 0
        // would be an int, not a qint64.
        QTest::newRow("default, OK") << "A crlf" << ok << 1 << QByteArray("010600000d0a0d5d") << 0ll
                                     << true << "ok" << false;
        QTest::newRow("default, no reply")
            << "A crlf" << noReply << 1 << QByteArray() << 0ll << false << "ok" << false;
        QTest::newRow("default, incomplete") << "A crlf" << int(Verdict::Incomplete) << 1
                                             << QByteArray("0106") << 0ll << false << "ok" << false;
        // Slave 0 is a broadcast: no reply is the default, and an answer breaks it.
        QTest::newRow("default, broadcast")
            << "A crlf" << broadcast << 0 << QByteArray() << 0ll << true << "no-reply" << false;
        QTest::newRow("default, broadcast answered")
            << "A crlf" << broadcast << 0 << QByteArray("000600000d0a0c8c") << 8ll << false
            << "no-reply" << false;
        // The record is ok here, yet the expectation is not met: an explicit "ok" asks for a real
        // reply, which a broadcast never gets.
        QTest::newRow("ok, broadcast") << "A crlf expect ok" << broadcast << 0 << QByteArray()
                                       << 0ll << false << "ok" << false;
        QTest::newRow("no-reply") << "A crlf expect no-reply" << noReply << 1 << QByteArray() << 0ll
                                  << true << "no-reply" << false;
        QTest::newRow("no-reply, OK")
            << "A crlf expect no-reply" << ok << 1 << QByteArray("010600000d0a0d5d") << 0ll << false
            << "no-reply" << false;
        // The status byte: the 5th of a 03h reply, the 3rd of a 07h reply.
        QTest::newRow("ready 03") << "B status03 expect ready" << ok << 2
                                  << QByteArray("0203020000fc44") << 0ll << true << "ready"
                                  << false;
        // The fifth byte is 01h. A status that is not zero means not ready, although the exchange
        // itself went well.
        QTest::newRow("ready 03, no paper")
            << "B status03 expect ready" << ok << 2 << QByteArray("02030200013d84") << 0ll << false
            << "ready" << false;
        // A 03h reply carries a 16-bit register, high byte first. The 80h in the fourth byte does
        // not count; the status in the fifth is 00h.
        QTest::newRow("ready 03, high byte ignored")
            << "B status03 expect ready" << ok << 2 << QByteArray("02030280009d84") << 0ll << true
            << "ready" << false;
        QTest::newRow("ready 07") << "B status07 expect ready" << ok << 2
                                  << QByteArray("020700d230") << 0ll << true << "ready" << false;
        QTest::newRow("ready 07, data in buffer")
            << "B status07 expect ready" << ok << 2 << QByteArray("020740d3c0") << 0ll << false
            << "ready" << false;
        // Bytes behind the reply, or another request's in its wait: the reply was not alone.
        QTest::newRow("ready, extra bytes after the frame")
            << "B status07 expect ready" << ok << 2 << QByteArray("020700d230ff") << 1ll << false
            << "ready" << false;
        QTest::newRow("ok, extra bytes")
            << "A crlf expect ok" << ok << 1 << QByteArray("010600000d0a0d5d00ff") << 2ll << false
            << "ok" << false;
        // The late bytes do not spoil "no-reply", as the verdict is still NoReply. Compare the
        // answered broadcast above, where eight extra bytes do break the expectation.
        QTest::newRow("no-reply, late bytes")
            << "A crlf expect no-reply" << noReply << 1 << QByteArray("010600000d0a0d5d") << 8ll
            << true << "no-reply" << false;
        // Extra bytes break "ok" and "ready" but not an expected exception.
        QTest::newRow("exception, extra bytes")
            << "B status03 expect exception" << exception << 2 << QByteArray("028306313200") << 1ll
            << true << "exception" << false;
        // A print whose counts wrapped went out other than written: no pass unless allowed.
        QTest::newRow("default, long print")
            << "A print \"x\"" << ok << 1 << QByteArray("011000000000f4") << 0ll << false << "ok"
            << true;
        QTest::newRow("ok, long print")
            << "A print \"x\" expect ok" << ok << 1 << QByteArray("011000000000f4") << 0ll << false
            << "ok" << true;
        QTest::newRow("ok, long print allowed")
            << "A print \"x\" expect ok allow-long" << ok << 1 << QByteArray("011000000000f4")
            << 0ll << true << "ok" << true;
        // allow-long lifts the objection to the length alone; a byte behind the reply still fails
        // the step.
        QTest::newRow("allowed, long print with extra bytes")
            << "A print \"x\" allow-long" << ok << 1 << QByteArray("011000000000f4ff") << 1ll
            << false << "ok" << true;
        // allow-long is a permission and no demand: a print of normal length passes as well.
        QTest::newRow("allowed, short print")
            << "A print \"x\" allow-long" << ok << 1 << QByteArray("011000000001") << 0ll << true
            << "ok" << false;
        // The length matters to "ok" and not to an expected exception, which needs no allow-long.
        QTest::newRow("exception, long print")
            << "A print \"x\" expect exception 06" << exception << 1 << QByteArray("019006") << 0ll
            << true << "exception 06" << true;
        // The status byte is 00h, but a reply with a CRC error proves nothing, so the verdict
        // outweighs it.
        QTest::newRow("ready, CRC error")
            << "B status07 expect ready" << crc << 2 << QByteArray("020700d231") << 0ll << false
            << "ready" << false;
        // A Modbus exception reply sets the top bit of the function, 03h to 83h, and has the code
        // in its third byte, here 06h. Without a code in the expectation any exception will do.
        QTest::newRow("exception")
            << "B status03 expect exception" << exception << 2 << QByteArray("0283063132") << 0ll
            << true << "exception" << false;
        QTest::newRow("exception 06")
            << "B status03 expect exception 06" << exception << 2 << QByteArray("0283063132") << 0ll
            << true << "exception 06" << false;
        // The single digit in the line is shown as "06", and the 04h in the reply does not match
        // it.
        QTest::newRow("exception 06, got 04")
            << "B status03 expect exception 6" << exception << 2 << QByteArray("028304b0f3") << 0ll
            << false << "exception 06" << false;
        QTest::newRow("exception, got OK")
            << "B status03 expect exception" << ok << 2 << QByteArray("0203020000fc44") << 0ll
            << false << "exception" << false;
        // These are the same bytes as in the "default, OK" row: the recorded verdict decides, and
        // the CRC is not computed again.
        QTest::newRow("crc-error")
            << "A crlf expect crc-error" << crc << 1 << QByteArray("010600000d0a0d5d") << 0ll
            << true << "crc-error" << false;
        QTest::newRow("crc-error, OK")
            << "A crlf expect crc-error" << ok << 1 << QByteArray("010600000d0a0d5d") << 0ll
            << false << "crc-error" << false;
        QTest::newRow("any, no reply")
            << "A crlf expect any" << noReply << 1 << QByteArray() << 0ll << true << "any" << false;
        QTest::newRow("any, wrong slave")
            << "A crlf expect any" << int(Verdict::WrongSlave) << 1
            << QByteArray("020600000d0a0d6e") << 0ll << true << "any" << false;
    }

    void judging()
    {
        QFETCH(QString, line);
        QFETCH(int, verdict);
        QFETCH(int, slave);
        QFETCH(QByteArray, reply);
        QFETCH(qint64, extraBytes);
        QFETCH(bool, met);
        QFETCH(QString, expected);
        QFETCH(bool, longWrite);
        // The request line is parsed just to get its expectation; the request in it is not
        // compared with the reply.
        const Checklist c = parseSteps({line}, QStringLiteral("t"));
        QVERIFY(!c.error);
        const Expectation e = std::get<Request>(c.steps.at(0).action).expect;
        ExchangeRecord r = record(Verdict(verdict), slave, reply.constData(), extraBytes);
        // The record carries the reason as a text; rows without a long write leave the field at
        // its default.
        if (longWrite)
            r.longWrite = QStringLiteral("message of 1000 bytes: register and byte counts wrap; "
                                         "one Modbus write holds at most 246 bytes");
        // The namespace is needed because the local variable "met" from QFETCH hides the function
        // of that name.
        QCOMPARE(headless::met(e, r), met);
        // The slave is passed because a default expectation has no fixed text: "no-reply" for
        // slave 0, otherwise "ok".
        QCOMPARE(expectationText(e, slave), expected);
    }

    // Separates replies with a status from those without one. No status gives an empty text, which
    // differs from a status of 0, "Status is OK".
    void statusTexts_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("extraBytes");
        QTest::addColumn<int>("bits"); // -1: none
        QTest::addColumn<QString>("text");
        QTest::newRow("03, ready") << QByteArray("0203020000fc44") << 0ll << 0 << "Status is OK";
        // The status 81h has its highest and lowest bits set. The text numbers bits from 1, so
        // they appear as 8 and 1, the highest first.
        QTest::newRow("07, two bits")
            << QByteArray("0207811250") << 0ll << 0x81 << "8-Info:NoPaper/ 1-Err:NoPaper/";
        QTest::newRow("print reply") << QByteArray("01100000000101c9") << 0ll << -1 << "";
        QTest::newRow("exception") << QByteArray("0283063132") << 0ll << -1 << "";
        // It looks like a good 07h reply, but all five bytes are extra, so nothing is left to take
        // a status from.
        QTest::newRow("late bytes only") << QByteArray("020700d230") << 5ll << -1 << "";
        // The reply ends before its fifth byte, where the status would be; it must give none and
        // not read past the end.
        QTest::newRow("short 03") << QByteArray("020302") << 0ll << -1 << "";
    }

    void statusTexts()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qint64, extraBytes);
        QFETCH(int, bits);
        QFETCH(QString, text);
        const ExchangeRecord r = record(Verdict::Ok, 2, reply.constData(), extraBytes);
        const auto status = statusBits(r);
        // Bits of 0 are a valid status, so a missing one is mapped to -1, which no status byte can
        // equal.
        QCOMPARE(status ? int(*status) : -1, bits);
        QCOMPARE(statusText(r), text);
    }

    void textFormat()
    {
        // The port and its line head the text report, and nothing else's.
        QCOMPARE(RunOutput(OutputFormat::Text)
                     .portLine(portLineText(QStringLiteral("COM1 (/dev/ttyS0)"), 9600, "8N1")),
                 QByteArray("COM1 (/dev/ttyS0), 9600 8N1\n"));
        // The "%2" and "%1" in this name look like the place markers of QString::arg. They must
        // come out untouched, with the rate and the format still in their right places.
        QCOMPARE(portLineText(QStringLiteral("COM113 (tcp://[fe80::1%2]:4001)"), 19200, "8E1"),
                 QStringLiteral("COM113 (tcp://[fe80::1%2]:4001), 19200 8E1"));
        QVERIFY(RunOutput(OutputFormat::Csv).portLine(QStringLiteral("COM1")).isEmpty());
        QVERIFY(RunOutput(OutputFormat::Json).portLine(QStringLiteral("COM1")).isEmpty());

        const QList<StepResult> steps = twoSteps();
        // Fields are two blanks apart and the status is left out when there is none. The failed
        // step adds what was expected and its line in the checklist, 4, which differs from its
        // step number, 2.
        QCOMPARE(writeRun(OutputFormat::Text, steps),
                 QByteArray("1  B status03  OK  reply in 12.4 ms  Status is OK\n"
                            "2  A print \"Hi, \"you\"\"  No reply  no reply within 1000 ms  "
                            "NOT MET: expected ok (line 4)\n"
                            "2 steps: 1 met, 1 not met\n"));
        // Takes the number of steps and the number met, and the singular has to be right for one
        // step.
        QCOMPARE(summaryLine(1, 1), QStringLiteral("1 step: 1 met, 0 not met"));

        // Fed step by step, to see the exit code change as soon as one expectation is not met. The
        // counts are readable without calling begin() or end().
        RunOutput out(OutputFormat::Text);
        out.step(steps.at(0));
        QCOMPARE(out.exitCode(), int(AllMet));
        out.step(steps.at(1));
        QCOMPARE(out.exitCode(), int(NotMet));
        QCOMPARE(out.steps(), 2);
        QCOMPARE(out.met(), 1);
    }

    void csvReadsBackWithAParser()
    {
        const QByteArray csv = writeRun(OutputFormat::Csv, twoSteps());
        const CsvRows parsed(csv);
        QVERIFY(parsed.ok);
        // The header and one row per step; unlike the text report, CSV has no summary at its end.
        QCOMPARE(parsed.rows.size(), 3);
        // The order of the columns is part of the format, as a reader may go by position. Step,
        // line and result come last.
        QCOMPARE(parsed.rows.at(0),
                 QStringList({"Time", "Port", "Slave", "Function", "Query", "Reply",
                              "Response time (ms)", "Reply complete (ms)", "Verdict", "Outcome",
                              "Status", "Extra bytes", "Step", "Line", "Expectation met"}));
        // Times with their offset from UTC, as JSON has them.
        QCOMPARE(parsed.rows.at(1),
                 QStringList({"2024-05-01T14:03:22.045+05:45", "COM3", "2", "3",
                              "02 03 00 00 00 01 84 39", "02 03 02 00 00 fc 44", "4.100", "12.400",
                              "reply in 12.4 ms", "OK", "Status is OK", "0", "1", "3", "yes"}));
        // The blanks around the port are kept. The missing reply and both missing times are empty
        // cells, not zeros, while the count of extra bytes is a real 0.
        QCOMPARE(parsed.rows.at(2),
                 QStringList({"2024-12-31T23:59:59.999-03:30", " COM4 (/dev/ttyUSB0) ", "1", "16",
                              "01 10 00 00 00 01 02 02 48 69 87 94", "", "", "",
                              "no reply within 1000 ms", "No reply", "", "0", "2", "4", "no"}));
    }

    void jsonReadsBackWithAParser()
    {
        const QByteArray json = writeRun(OutputFormat::Json, twoSteps());
        QVERIFY(json.endsWith('\n'));
        // One object per line. The final line end is removed first, or split() would return an
        // empty third element.
        const QList<QByteArray> lines = json.chopped(1).split('\n');
        QCOMPARE(lines.size(), 2);
        QList<QJsonObject> objects;
        for (const QByteArray& line : lines) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
            QVERIFY(doc.isObject());
            objects << doc.object();
        }
        const QJsonObject ok = objects.at(0);
        QCOMPARE(ok.value("time").toString(), QStringLiteral("2024-05-01T14:03:22.045+05:45"));
        QCOMPARE(ok.value("port").toString(), QStringLiteral("COM3"));
        QCOMPARE(ok.value("step").toInteger(), 1);
        QCOMPARE(ok.value("line").toInteger(), 3);
        QCOMPARE(ok.value("request").toString(), QStringLiteral("B status03"));
        QCOMPARE(ok.value("slave").toInteger(), 2);
        QCOMPARE(ok.value("function").toInteger(), 3);
        QCOMPARE(ok.value("query").toString(), QStringLiteral("02 03 00 00 00 01 84 39"));
        QCOMPARE(ok.value("reply").toString(), QStringLiteral("02 03 02 00 00 fc 44"));
        QCOMPARE(ok.value("firstByteMs").toDouble(), 4.1);
        QCOMPARE(ok.value("lastByteMs").toDouble(), 12.4); // microseconds kept, no further
        QCOMPARE(ok.value("verdict").toString(), QStringLiteral("OK"));
        QCOMPARE(ok.value("verdictText").toString(), QStringLiteral("reply in 12.4 ms"));
        QCOMPARE(ok.value("statusText").toString(), QStringLiteral("Status is OK"));
        QCOMPARE(ok.value("extraBytes").toInteger(), 0);
        QCOMPARE(ok.value("expected").toString(), QStringLiteral("ready"));
        QCOMPARE(ok.value("met").toBool(), true);

        const QJsonObject silent = objects.at(1);
        QCOMPARE(silent.value("time").toString(), QStringLiteral("2024-12-31T23:59:59.999-03:30"));
        QCOMPARE(silent.value("request").toString(), QStringLiteral("A print \"Hi, \"you\"\""));
        QCOMPARE(silent.value("reply").toString(), QString());
        // The key must be present with the value null: a missing key would be undefined in Qt, for
        // which isNull() is false.
        QVERIFY(silent.value("firstByteMs").isNull());
        QVERIFY(silent.value("lastByteMs").isNull());
        QCOMPARE(silent.value("verdict").toString(), QStringLiteral("No reply"));
        QCOMPARE(silent.value("met").toBool(), false);

        // An empty query has neither slave nor function nor time.
        const QJsonObject empty = jsonObject(StepResult{});
        QVERIFY(empty.value("slave").isNull());
        QVERIFY(empty.value("function").isNull());
        QVERIFY(empty.value("time").isNull());
    }

    // The offset is written out in full, so UTC ends in "+00:00" and not in "Z", and milliseconds
    // keep three digits: 6 becomes ".006".
    void timesWithTheirOffset()
    {
        QCOMPARE(
            isoTimeWithOffset(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 6), QTimeZone::utc())),
            QStringLiteral("2024-01-02T03:04:05.006+00:00"));
        // Local time: the offset is the zone's at that instant, whatever zone the run is in.
        const QDateTime local(QDate(2024, 7, 1), QTime(12, 0));
        const QString text = isoTimeWithOffset(local);
        // The text depends on the zone of the machine, so it is read back and compared as a moment
        // in time. A wrong offset would shift that moment.
        QCOMPARE(QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch(),
                 local.toMSecsSinceEpoch());
    }

    void formatNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("format"); // -1: none
        QTest::newRow("text") << "text" << int(OutputFormat::Text);
        QTest::newRow("csv") << "csv" << int(OutputFormat::Csv);
        QTest::newRow("json") << "json" << int(OutputFormat::Json);
        QTest::newRow("other") << "xml" << -1;
        QTest::newRow("empty") << "" << -1;
    }

    // An unknown or empty name gives no format, shown as -1, and does not fall back to text.
    void formatNames()
    {
        QFETCH(QString, name);
        QFETCH(int, format);
        const auto f = outputFormatFromName(name);
        QCOMPARE(f ? int(*f) : -1, format);
    }
};

// Makes a main() without an application object, which these tests do not need. The .moc file is
// included after it because a class with Q_OBJECT is defined in a source file and not in a header.
QTEST_APPLESS_MAIN(tst_Checklist)
#include "tst_Checklist.moc"
