// The report of a listening run: the line formats, and each exchange's verdict put on the line
// of its frame, in the order a BusFramer hands frames and verdicts out.

#include "headless/ListenOutput.h"

#include "monitor/BusFramer.h"
#include "monitor/LogExport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using headless::HeardLine;
using headless::HeardLines;
using monitor::BusExchange;
using monitor::BusFrame;
using monitor::BusFramer;

namespace {

// A tick is a nanosecond: at 9600 baud a character of 10 bits lasts 10 / 9600 s, the 1'041'666
// ticks given to the framer below. Every time in these tests is a number of milliseconds times
// this.
constexpr qint64 Ms = 1'000'000;

// Frames with CRCs from an independent CRC-16/MODBUS computation.
const char* const Q03 = "010300000001840A"; // status register 03h, slave 1
const char* const R03 = "0103020000B844";   // its reply
const char* const Q07 = "010741E2";         // status 07h, slave 1
const char* const R07Bad = "0107002231";    // its reply with the CRC's high byte wrong
// Slave 0 addresses all slaves at once and none of them answers, so this request needs a verdict
// without any reply to wait for.
const char* const Broadcast = "000600000D0A0C8C";
// Three bytes are fewer than the shortest RTU frame (address, function, two CRC bytes), so this
// can't pass for a request or a reply.
const char* const Noise = "FF00FF";

// A wall clock for the frames: 2024-05-01 14:03:22.000 at +05:45, whatever the machine's zone.
QDateTime wall(qint64 ticks)
{
    // The offset is 20,700 s and shows only in the JSON time as "+05:45"; the text and CSV times
    // leave it out. The division drops fractions of a millisecond: wall(45 * Ms) gives
    // 14:03:22.045.
    return QDateTime(QDate(2024, 5, 1), QTime(14, 3, 22), Qt::OffsetFromUTC, 5 * 3600 + 45 * 60)
        .addMSecs(ticks / Ms);
}

// Builds a frame by hand, as the framer would report it. An empty silenceMs means that nothing was
// heard before the frame, which differs from a silence of 0.0. Any kind but Noise needs at least
// two bytes in hex, because the first two are read as slave and function.
BusFrame frame(BusFrame::Kind kind, const char* hex, std::optional<double> silenceMs,
               quint64 exchange, bool crcOk = true)
{
    BusFrame f;
    f.kind = kind;
    f.bytes = QByteArray::fromHex(hex);
    // 3.6458 ms becomes about 3,645,800 ticks, which the formats then round in their own ways:
    // "+3.6" in text, 3.646 in CSV and JSON.
    if (silenceMs)
        f.silenceBefore = qint64(*silenceMs * Ms);
    // Noise has no address or function to read; both fields keep their defaults and the report has
    // to leave them blank, whatever they hold.
    if (kind != BusFrame::Kind::Noise) {
        f.slave = quint8(f.bytes.at(0));
        f.function = quint8(f.bytes.at(1));
    }
    f.crcOk = crcOk;
    // 0 stands for no exchange, as the noise rows use it: the CSV field is then empty and the JSON
    // value null.
    f.exchange = exchange;
    return f;
}

// Without lastByteMs the record has no response time, as for a request nobody answered: an empty
// CSV field and a JSON null. The text is passed through as given, so a time quoted in it is not
// computed from lastByteMs.
monitor::ExchangeRecord verdict(const QString& outcome, const QString& text,
                                std::optional<double> lastByteMs = std::nullopt)
{
    monitor::ExchangeRecord r;
    r.outcome = outcome;
    r.verdict = text;
    r.lastByteMs = lastByteMs;
    return r;
}

} // namespace

// Lets a QVariant hold the type, which addColumn and QFETCH rely on. It has to stand at global
// scope and before the first use in the class below.
Q_DECLARE_METATYPE(HeardLine)

class tst_ListenOutput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row has one heard line and what the three formats must make of it. The JSON keys are in
    // alphabetical order because QJsonObject sorts them; a new key goes in its sorted place in
    // every row, and a new CSV field in every list.
    void formats_data()
    {
        QTest::addColumn<HeardLine>("line");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("csv");
        QTest::addColumn<QByteArray>("json");

        // Nothing came before this frame and it has no verdict: the silence is "-" in text, empty
        // in CSV and null in JSON, and the text line simply ends after the CRC.
        QTest::newRow("first request")
            << HeardLine{wall(45 * Ms), frame(BusFrame::Kind::Request, Q03, {}, 1), {}}
            << "14:03:22.045  -  request  1  03h  01 03 00 00 00 01 84 0a  CRC right"
            << QStringList{"2024-05-01T14:03:22.045",
                           "",
                           "request",
                           "1",
                           "3",
                           "01 03 00 00 00 01 84 0a",
                           "right",
                           "1",
                           "",
                           "",
                           ""}
            << QByteArray(R"({"bytes":"01 03 00 00 00 01 84 0a","crc":"right","exchange":1,)"
                          R"("function":3,"kind":"request","responseMs":null,"silenceMs":null,)"
                          R"("slave":1,"time":"2024-05-01T14:03:22.045+05:45","verdict":null,)"
                          R"("verdictText":null})");
        // The verdict stands on the reply's line. Its response time of 12.3958 ms comes out as
        // 12.396 in CSV and JSON; the text line has it only within the verdict's own words.
        QTest::newRow("reply")
            << HeardLine{wall(57 * Ms), frame(BusFrame::Kind::Reply, R03, 3.6458, 1),
                         verdict("OK", "reply in 12.4 ms", 12.3958)}
            << "14:03:22.057  +3.6  reply  1  03h  01 03 02 00 00 b8 44  CRC right  OK  reply in "
               "12.4 ms"
            << QStringList{"2024-05-01T14:03:22.057",
                           "3.646",
                           "reply",
                           "1",
                           "3",
                           "01 03 02 00 00 b8 44",
                           "right",
                           "1",
                           "OK",
                           "reply in 12.4 ms",
                           "12.396"}
            << QByteArray(R"({"bytes":"01 03 02 00 00 b8 44","crc":"right","exchange":1,)"
                          R"("function":3,"kind":"reply","responseMs":12.396,"silenceMs":3.646,)"
                          R"("slave":1,"time":"2024-05-01T14:03:22.057+05:45","verdict":"OK",)"
                          R"("verdictText":"reply in 12.4 ms"})");
        // crcOk is false here, yet the CRC must read "-", empty or null rather than "wrong", since
        // noise has no CRC to judge. JSON numbers drop trailing zeros: 95 where CSV has 95.000.
        QTest::newRow("noise")
            << HeardLine{wall(145 * Ms), frame(BusFrame::Kind::Noise, Noise, 95.0, 0, false), {}}
            << "14:03:22.145  +95.0  noise  -  -  ff 00 ff  -"
            << QStringList{"2024-05-01T14:03:22.145",
                           "95.000",
                           "noise",
                           "",
                           "",
                           "ff 00 ff",
                           "",
                           "",
                           "",
                           "",
                           ""}
            << QByteArray(R"({"bytes":"ff 00 ff","crc":null,"exchange":null,"function":null,)"
                          R"("kind":"noise","responseMs":null,"silenceMs":95,"slave":null,)"
                          R"("time":"2024-05-01T14:03:22.145+05:45","verdict":null,)"
                          R"("verdictText":null})");
        // A verdict with a comma in it is quoted in CSV.
        QTest::newRow("reply with a wrong CRC")
            << HeardLine{wall(0), frame(BusFrame::Kind::Reply, R07Bad, 3.5, 7, false),
                         verdict("CRC error", "CRC error, received 30 31, computed 22 30", 9.0)}
            << "14:03:22.000  +3.5  reply  1  07h  01 07 00 22 31  CRC wrong  CRC error  CRC "
               "error, received 30 31, computed 22 30"
            << QStringList{"2024-05-01T14:03:22.000",
                           "3.500",
                           "reply",
                           "1",
                           "7",
                           "01 07 00 22 31",
                           "wrong",
                           "7",
                           "CRC error",
                           "CRC error, received 30 31, computed 22 30",
                           "9.000"}
            << QByteArray(R"({"bytes":"01 07 00 22 31","crc":"wrong","exchange":7,"function":7,)"
                          R"("kind":"reply","responseMs":9,"silenceMs":3.5,"slave":1,)"
                          R"("time":"2024-05-01T14:03:22.000+05:45","verdict":"CRC error",)"
                          R"("verdictText":"CRC error, received 30 31, computed 22 30"})");
        // With no reply to carry it, the verdict goes on the request's own line, and the response
        // time stays empty.
        QTest::newRow("unanswered request")
            << HeardLine{wall(0), frame(BusFrame::Kind::Request, Q07, 20.0, 8),
                         verdict("No reply", "no reply before the next request (100.0 ms)")}
            << "14:03:22.000  +20.0  request  1  07h  01 07 41 e2  CRC right  No reply  no reply "
               "before the next request (100.0 ms)"
            << QStringList{"2024-05-01T14:03:22.000",
                           "20.000",
                           "request",
                           "1",
                           "7",
                           "01 07 41 e2",
                           "right",
                           "8",
                           "No reply",
                           "no reply before the next request (100.0 ms)",
                           ""}
            << QByteArray(R"({"bytes":"01 07 41 e2","crc":"right","exchange":8,"function":7,)"
                          R"("kind":"request","responseMs":null,"silenceMs":20,"slave":1,)"
                          R"("time":"2024-05-01T14:03:22.000+05:45","verdict":"No reply",)"
                          R"x("verdictText":"no reply before the next request (100.0 ms)"})x");
        // The wiring's hints: on a line of its own, in the verdict's place; with a verdict,
        // behind it.
        BusFrame idle = frame(BusFrame::Kind::Noise, "5A3C", 250.0, 0, false);
        // The hint belongs to the frame and not to the exchange's record, so it can be shown even
        // where there is no verdict, as here.
        idle.hint = QStringLiteral("noise on the idle bus: ...");
        QTest::newRow("idle noise")
            << HeardLine{wall(0), idle, {}}
            << "14:03:22.000  +250.0  noise  -  -  5a 3c  -  noise on the idle bus: ..."
            << QStringList{"2024-05-01T14:03:22.000",
                           "250.000",
                           "noise",
                           "",
                           "",
                           "5a 3c",
                           "",
                           "",
                           "",
                           "noise on the idle bus: ...",
                           ""}
            << QByteArray(R"({"bytes":"5a 3c","crc":null,"exchange":null,"function":null,)"
                          R"("kind":"noise","responseMs":null,"silenceMs":250,"slave":null,)"
                          R"("time":"2024-05-01T14:03:22.000+05:45","verdict":null,)"
                          R"("verdictText":"noise on the idle bus: ..."})");
        // A silence of 0.0 is a known value and must print as "+0.0", not as the "-" of a first
        // frame. The hint is joined to the verdict's text with "; ".
        BusFrame strayed = frame(BusFrame::Kind::Request, Q07, 0.0, 9);
        strayed.hint = QStringLiteral("a stray 00h before the request: ...");
        QTest::newRow("request behind a stray byte")
            << HeardLine{wall(0), strayed, verdict("No reply", "no reply within 100 ms")}
            << "14:03:22.000  +0.0  request  1  07h  01 07 41 e2  CRC right  No reply  no reply "
               "within 100 ms; a stray 00h before the request: ..."
            << QStringList{"2024-05-01T14:03:22.000",
                           "0.000",
                           "request",
                           "1",
                           "7",
                           "01 07 41 e2",
                           "right",
                           "9",
                           "No reply",
                           "no reply within 100 ms; a stray 00h before the request: ...",
                           ""}
            << QByteArray(R"({"bytes":"01 07 41 e2","crc":"right","exchange":9,"function":7,)"
                          R"("kind":"request","responseMs":null,"silenceMs":0,"slave":1,)"
                          R"("time":"2024-05-01T14:03:22.000+05:45","verdict":"No reply",)"
                          R"("verdictText":"no reply within 100 ms; a stray 00h before the )"
                          R"(request: ..."})");
    }

    // Checks the formatting functions first, then ListenOutput, which must give the same content
    // with the line ends added.
    void formats()
    {
        QFETCH(HeardLine, line);
        QFETCH(QString, text);
        QFETCH(QStringList, csv);
        QFETCH(QByteArray, json);

        QCOMPARE(headless::listenTextLine(line), text);
        QCOMPARE(headless::listenCsvFields(line), csv);
        // Header and row must have the same number of fields, or the columns of the report would
        // no longer match their titles.
        QCOMPARE(headless::listenCsvHeader().size(), csv.size());
        QCOMPARE(QJsonDocument(headless::listenJsonObject(line)).toJson(QJsonDocument::Compact),
                 json);

        // Each format's line, with its line end; the CSV header first.
        headless::ListenOutput t(headless::OutputFormat::Text);
        // Text has no header line, so a text report starts directly with its first frame.
        QVERIFY(t.begin().isEmpty());
        QCOMPARE(t.line(line), (text + u'\n').toUtf8());
        headless::ListenOutput c(headless::OutputFormat::Csv);
        QCOMPARE(c.begin(), monitor::csvRow(headless::listenCsvHeader()).toUtf8());
        QCOMPARE(c.line(line), monitor::csvRow(csv).toUtf8());
        headless::ListenOutput j(headless::OutputFormat::Json);
        // One compact object to a line, so that a reader can split the report at the line ends and
        // parse each piece alone.
        QCOMPARE(j.line(line), json + '\n');
        QCOMPARE(j.lines(), 1);
    }

    // Timed chunks through a BusFramer into HeardLines: each line "kind outcome" ("-" where
    // the line has no verdict), in the order they come out; "|" marks the end of the chunks
    // (the listening stops: what waits goes out).
    void verdictsOnTheirLines_data()
    {
        // The times within a row must not go backwards, as they drive the framer's clock. The
        // bytes follow the first space.
        QTest::addColumn<QStringList>("chunks"); // "ms hex", or "ms" for a poll of the clock
        QTest::addColumn<QStringList>("lines");

        // The request's line comes out without a verdict because its reply takes it.
        QTest::newRow("answered") << QStringList{"10 " + QString(Q03), "30 " + QString(R03)}
                                  << QStringList{"request -", "reply OK", "|"};
        QTest::newRow("merged with its reply")
            << QStringList{"20 " + QString(Q03) + R03} << QStringList{"request -", "reply OK", "|"};
        // The request's line waits for its verdict, the noise behind it.
        QTest::newRow("no reply, the next request first")
            << QStringList{"10 " + QString(Q03), "40 " + QString(Noise), "100 " + QString(Q07)}
            << QStringList{"request No reply", "noise -", "|", "request -"};
        // The bare "1100" only moves the clock: the request of 10 ms has its 1000 ms behind it by
        // then, and the verdict falls on its line before the end mark.
        QTest::newRow("time-out") << QStringList{"10 " + QString(Q03), "1100"}
                                  << QStringList{"request No reply", "|"};
        // The request already has its "No reply" when the reply comes at 1200, so the late reply
        // must come out without a verdict and must not change the earlier line.
        QTest::newRow("a reply after its time-out")
            << QStringList{"10 " + QString(Q03), "1100", "1200 " + QString(R03)}
            << QStringList{"request No reply", "reply -", "|"};
        QTest::newRow("wrong CRC")
            << QStringList{"10 " + QString(Q07), "30 " + QString(R07Bad), "200"}
            << QStringList{"request -", "reply CRC error", "|"};
        // The verdict is there before the end mark: a broadcast's line does not wait for the
        // time-out.
        QTest::newRow("broadcast")
            << QStringList{"10 " + QString(Broadcast)} << QStringList{"request Broadcast", "|"};
        QTest::newRow("noise before anything")
            << QStringList{"10 " + QString(Noise), "100"} << QStringList{"noise -", "|"};
    }

    // Plays a row's chunks to the framer on a made-up clock. The framer's handlers pass frames and
    // verdicts to HeardLines, which calls back with each finished line, and the order of those
    // calls is what is compared.
    void verdictsOnTheirLines()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QStringList, lines);

        QStringList got;
        // Declared before the framer, whose handlers refer to it, so it is destroyed after it.
        HeardLines heard([&got](const HeardLine& l) {
            got << monitor::kindName(l.frame.kind) + u' ' +
                       (l.exchange ? l.exchange->outcome : QStringLiteral("-"));
        });
        BusFramer framer;
        // 9600 baud; the window's default silence and time-out.
        framer.setCharTime(1'041'666);
        framer.setSilenceGap(50 * Ms);
        framer.setReplyTimeout(1000 * Ms);
        // Frames and verdicts arrive by separate calls; HeardLines has to bring them together and
        // hold back a request's line while its verdict is still open.
        framer.setHandlers([&](const BusFrame& f) { heard.frame(f, wall(f.start)); },
                           [&](const BusExchange& e) { heard.exchange(e); });
        // Stands in for the timer: handles every deadline up to t at its own time, in order,
        // rather than all of them late at t. The loop ends only if each poll clears its deadline
        // or moves it on.
        const auto runTo = [&](qint64 t) {
            while (const auto due = framer.nextDeadline()) {
                if (*due > t)
                    break;
                framer.poll(*due);
            }
        };
        qint64 now = 0;
        for (const QString& c : chunks) {
            now = qint64(c.section(u' ', 0, 0).toDouble() * Ms);
            // Deadlines that fall before this chunk come first, so the framer meets events in the
            // order of time. With noise at 40 ms and a request at 100 ms, the 50 ms silence after
            // the noise is over before the request's bytes go in.
            runTo(now);
            if (c.contains(u' '))
                framer.received(QByteArray::fromHex(c.section(u' ', 1).toLatin1()), now);
            else
                framer.poll(now);
        }
        // A moment later (the silence ends the last frame), the listening stops.
        runTo(now + 60 * Ms);
        // The 60 ms just run exceed the silence gap of 50 but not the time-out of 1000. A request
        // at 100 ms is thus complete at 160 but not judged, and its line follows the mark as
        // "request -".
        got << QStringLiteral("|");
        // The framer goes first: what it still holds reaches HeardLines through the handlers, and
        // only then can heard.flush() let out every line that waits. The other way round, lines
        // could be left behind.
        framer.flush(now + 60 * Ms);
        heard.flush();
        QCOMPARE(got, lines);
        // A line still held here would be missing from a report without any other sign.
        QCOMPARE(heard.waiting(), std::size_t(0));
    }
};

// No application object is needed: time is passed in as numbers, and neither an event loop nor a
// real timer takes part.
QTEST_APPLESS_MAIN(tst_ListenOutput)
#include "tst_ListenOutput.moc"
