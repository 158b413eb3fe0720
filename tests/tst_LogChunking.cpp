// The log must come out the same however the port splits the bytes into reads, and however
// often the event loop turns between the reads: same lines, same colours, same run starts,
// same analysis, and the same log state after every call.

#include "monitor/ExchangeLog.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include <functional>

using monitor::ExchangeLog;

namespace {

struct Segment
{
    quint8 direction;
    QByteArray bytes;
    // Set on the call that hands over the last bytes of a segment.
    bool last = true;
};

struct Stream
{
    QList<Segment> segments;
    // Byte numbers (counted over the whole stream from 0) at which "Ascii mode" flips; it
    // starts unchecked.
    QList<qsizetype> modeFlips;
    int maxLines = ExchangeLog::MaxLines;
    int trimBatch = ExchangeLog::TrimBatch;
    bool timestamps = false;
};

QByteArray hex(const char* s)
{
    return QByteArray::fromHex(s);
}

QByteArray pattern(qsizetype size, int step)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * step % 256);
    return bytes;
}

Stream namedStream(const QString& name)
{
    Stream s;
    const QByteArray status03 = hex("010300000001840a");
    if (name == u"polling") {
        s.segments = {{1, status03},          {0, hex("0103020085f9")},  {1, status03},
                      {0, hex("0183064131")}, {1, hex("01070041e2")},    {0, hex("010741e3e0")},
                      {1, status03},          {0, hex("0103020000b844")}};
    } else if (name == u"ascii text") {
        s.segments = {{1, status03},
                      {0, "Hello\r\nWorld\r\r\n\x1b[1m\x08\t\x0c\x7f\xff\x80\x9d\r"},
                      {0, QByteArray(24, 'A') + "\r" + QByteArray(23, 'B') + "\x1b\n\rC"},
                      {1, status03},
                      {0, "\r\nfirst byte is a break"},
                      {0, QByteArray(50, '\n') + QByteArray(30, 'x') + "\r\n\r\n"}};
        s.modeFlips = {8, 300};
    } else if (name == u"long reply, mode flipping") {
        s.segments = {{1, status03}, {0, pattern(5000, 7)}, {1, status03}, {0, pattern(777, 13)}};
        for (qsizetype at = 20; at < 5800; at += 37)
            s.modeFlips << at;
    } else if (name == u"unanswered queries, empty reads") {
        s.segments = {{1, hex("0102")},     {1, status03}, {1, hex("030405")}, {0, {}},
                      {0, hex("0107")},     {0, {}},       {0, hex("41e3")},   {1, {}},
                      {1, hex("0a0b0c0d")}, {0, {}}};
        s.modeFlips = {0, 9};
    } else if (name == u"line cap") {
        s.segments = {{1, status03}, {0, pattern(900, 3)}, {1, status03}, {0, pattern(1333, 5)}};
        s.modeFlips = {1200, 1500};
        s.maxLines = 20;
        s.trimBatch = 4;
    } else if (name == u"line cap, no batch") {
        s.segments = {{1, status03}, {0, pattern(700, 3)}, {1, status03}, {0, pattern(300, 5)}};
        s.maxLines = 7;
        s.trimBatch = 0;
    } else if (name == u"reply first") {
        // As after start-up or Log > Clear: a reply (or bytes nobody asked for) comes first.
        s.segments = {{0, hex("0103020085f9")}, {1, status03}, {0, hex("0103020000b844")}};
    } else if (name == u"timestamps") {
        s = namedStream(QStringLiteral("ascii text"));
        s.segments += namedStream(QStringLiteral("unanswered queries, empty reads")).segments;
        s.timestamps = true;
    }
    return s;
}

// The log with the mode flipping at fixed byte numbers: the mode source is read once per byte
// drawn, so the n-th read is the n-th byte whatever the calls.
struct Log
{
    QTextDocument doc;
    ExchangeLog log{&doc};
    qsizetype modeReads = 0;
    int times = 0;

    explicit Log(const Stream& s)
    {
        log.CalcWidthChar();
        log.setLineCap(s.maxLines, s.trimBatch);
        log.setTimestamps(s.timestamps);
        log.setTimeSource([this] { return QTime(9, 59, 59).addMSecs(times++); });
        const QList<qsizetype> flips = s.modeFlips;
        log.setAsciiModeSource([this, flips] {
            const qsizetype at = modeReads++;
            const auto flipsSoFar =
                std::count_if(flips.begin(), flips.end(), [at](qsizetype f) { return f <= at; });
            return flipsSoFar % 2 == 1;
        });
    }

    // Each line as its text with a colour mark wherever the colour changes: {B} blue,
    // {G} green, {T} grey, {?} anything else, {!} not plain. Lines end at block ends and at
    // U+2028 inside blocks.
    QStringList document()
    {
        log.flush();
        QStringList out;
        QString line;
        QString mark;
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat f = it.fragment().charFormat();
                const QColor c = f.foreground().color();
                QString m = c == ExchangeLog::queryColour()      ? QStringLiteral("{B}")
                            : c == ExchangeLog::responseColour() ? QStringLiteral("{G}")
                            : c == ExchangeLog::timeColour()     ? QStringLiteral("{T}")
                                                                 : QStringLiteral("{?}");
                if (f.font().bold() || f.font().italic() || f.font().underline() ||
                    f.font().strikeOut())
                    m = QStringLiteral("{!}");
                for (const QChar ch : it.fragment().text()) {
                    if (ch == QChar::LineSeparator) {
                        out << std::exchange(line, QString());
                        mark.clear();
                        continue;
                    }
                    if (m != mark)
                        line += m;
                    mark = m;
                    line += ch;
                }
            }
            out << std::exchange(line, QString());
            mark.clear();
        }
        return out;
    }

    // Everything a caller can read after a call, with the text length counted as the log
    // counts it.
    QString state() const
    {
        const ReplyAnalyserView a{log.analyser()};
        return QStringLiteral("LogMark %1 LastDirection %2 LineBreakPending %3 length %4 | %5")
            .arg(log.LogMark)
            .arg(log.LastDirection)
            .arg(log.LineBreakPending)
            .arg(doc.characterCount() - 1 + log.pendingLength())
            .arg(a.text());
    }

    struct ReplyAnalyserView
    {
        const monitor::ReplyAnalyser& a;
        QString text() const
        {
            return QStringLiteral("%1 [%2] [%3] %4 %5")
                .arg(a.ReplyByteIndex)
                .arg(a.AnalyseText, a.StatusText)
                .arg(a.ReplyIsError)
                .arg(a.ReplyCommand);
        }
    };
};

// The calls of a stream in chunks of at most `chunk` bytes, the very first call included: the
// first run of the log is a run like any other.
QList<Segment> chunked(const Stream& s, qsizetype chunk)
{
    QList<Segment> calls;
    for (const Segment& seg : s.segments) {
        if (seg.bytes.isEmpty()) {
            calls << seg;
            continue;
        }
        for (qsizetype at = 0; at < seg.bytes.size(); at += chunk)
            calls << Segment{seg.direction, seg.bytes.mid(at, chunk),
                             at + chunk >= seg.bytes.size()};
    }
    return calls;
}

} // namespace

class tst_LogChunking : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameLogWhateverTheChunks_data();
    void sameLogWhateverTheChunks();
};

void tst_LogChunking::sameLogWhateverTheChunks_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<int>("chunk");
    // 0: the event loop never runs during the stream; n: it turns after every n-th call.
    QTest::addColumn<int>("turnEvery");

    for (const char* stream :
         {"polling", "ascii text", "long reply, mode flipping", "unanswered queries, empty reads",
          "line cap", "line cap, no batch", "reply first", "timestamps"}) {
        for (const int chunk : {1, 2, 7, 4096}) {
            for (const int turnEvery : {0, 3}) {
                QTest::addRow("%s, chunks of %d, loop %s", stream, chunk,
                              turnEvery ? "turning" : "idle")
                    << QString::fromLatin1(stream) << chunk << turnEvery;
            }
        }
    }
}

void tst_LogChunking::sameLogWhateverTheChunks()
{
    QFETCH(QString, stream);
    QFETCH(int, chunk);
    QFETCH(int, turnEvery);

    const Stream s = namedStream(stream);
    QVERIFY(!s.segments.isEmpty());

    // Reference: one call per segment, each inserted at once.
    Log reference(s);
    QStringList referenceLabels;
    for (const Segment& seg : s.segments) {
        reference.log.DispatchExchange(seg.bytes, seg.direction);
        reference.log.flush();
        referenceLabels << Log::ReplyAnalyserView{reference.log.analyser()}.text();
    }

    // The log under test beside a twin that inserts after every call: after each call both
    // show the same state, so what is not yet inserted makes no difference to any reader of
    // the state.
    Log gathered(s);
    Log immediate(s);
    const QList<Segment> calls = chunked(s, chunk);
    int done = 0;
    qsizetype segment = 0;
    for (const Segment& call : calls) {
        gathered.log.DispatchExchange(call.bytes, call.direction);
        immediate.log.DispatchExchange(call.bytes, call.direction);
        immediate.log.flush();
        QCOMPARE(immediate.log.pendingLength(), 0);
        QCOMPARE(gathered.state(), immediate.state());
        // The labels as the window shows them once a segment is through.
        if (call.last)
            QCOMPARE(Log::ReplyAnalyserView{gathered.log.analyser()}.text(),
                     referenceLabels.at(segment++));
        if (turnEvery && ++done % turnEvery == 0)
            QCoreApplication::processEvents();
    }

    const QStringList doc = gathered.document();
    QCOMPARE(doc, reference.document());
    // Where blocks end is the same too.
    QCOMPARE(gathered.doc.toRawText(), reference.doc.toRawText());
    QCOMPARE(gathered.doc.blockCount(), reference.doc.blockCount());
    QCOMPARE(immediate.document(), doc);
    QCOMPARE(gathered.state(), reference.state());
    QCOMPARE(segment, s.segments.size());
    QCOMPARE(gathered.modeReads, reference.modeReads);
    if (s.maxLines < ExchangeLog::MaxLines)
        QVERIFY(doc.size() < s.maxLines + qMax(1, s.trimBatch));
}

QTEST_MAIN(tst_LogChunking)
#include "tst_LogChunking.moc"
