#pragma once

#include "monitor/BusFramer.h"
#include "monitor/ReplyAnalyser.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTime>
#include <QTimer>

#include <functional>
#include <optional>

class QTextDocument;

namespace monitor {

// Writes the bytes of queries and responses into a text document, eight hex bytes or
// LineWidth characters per line, queries blue, responses green and an adapter's echo grey,
// and feeds response bytes to a ReplyAnalyser.
//
// Document model: an empty document is the log that holds no line. Lines are grouped into
// blocks of LinesPerBlock: inside a block they are separated by QChar::LineSeparator (U+2028),
// and every LinesPerBlock-th line ends the block. Both separators count as one character, so
// a document position is a log position and LogMark needs no offset; toPlainText(), copying
// and HTML export turn both into line breaks, and the edit (no wrapping) shows one line of the
// log per line of text. Code that walks the document block by block meets U+2028 inside the
// blocks' text. Why blocks of several lines: the document pays about 3 us to add or drop a
// block (two trees of about 100,000 nodes each), and at the line cap every added line also
// drops one; a line inside a block costs a few characters' copy. Each block also keeps a
// QTextLayout (about 300 bytes) once shown.
//
// Deferred insertion: what a call adds is laid out into a pending text at once, and the log's
// state (LastDirection, LogMark, LineBreakPending, the current line's length, the analyser)
// is exact when the call returns; positions count the pending text as if it were inserted.
// The document itself is brought up to date as follows. The first ImmediateCalls calls after
// the event loop has turned are inserted at once, each by itself, so that a few exchanges
// logged one after the other are in the document when their calls return; the calls that
// follow them before the loop turns again are gathered and inserted together when it does.
// An insertion into a QPlainTextEdit's document costs about 20-40 us whatever its size (the
// edit lays out the last lines again to place its scroll bar), so one-byte calls each
// inserted on their own cap the log near 30-50 KB/s; gathered, they cost what their
// characters cost. While large insertions (LargeInsertion characters or more, a flood) follow
// each other, they are spaced FloodInterval apart, which bounds how far the document lags.
// Readers of the document that may run between two insertions (export, copy) call flush()
// first; the view flushes before it handles input.
//
// Each insertion is already in the run's colour, so a call costs what its own bytes cost
// whatever the length of the run or the log. Text the operator types into a run is therefore
// not recoloured by later calls of that run.
//
// A LogMark of 0 means "begin a new run at the next call", except for the run that itself
// began at position 0 (the first after start-up or clear()): that one goes on like any other
// run, so that the first run does not depend on how its bytes were split into calls.
//
// The log keeps the newest lines only (see setLineCap). When the start of the current run is
// trimmed away, LogMark becomes -1: "the run began above the first line kept". Trimming never
// turns LogMark into 0, because 0 means "begin a new run at the next call"; a LogMark that is
// already 0 stays 0 for the same reason.
class ExchangeLog : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxLines = 100000;
    // Lines allowed above the cap before the oldest are removed, so that the removal (one edit
    // at the top of the document) happens once per TrimBatch lines rather than once per line.
    static constexpr int TrimBatch = 1000;
    // Lines per block of the document (see above). Shown blocks are laid out whole, so the
    // block being written is laid out again at each insertion: 20 lines of 24 characters.
    static constexpr int LinesPerBlock = 20;
    // Pending text of at least LargeInsertion characters goes into the document at most every
    // FloodInterval milliseconds (see flushOrWait).
    static constexpr qsizetype LargeInsertion = 4096;
    static constexpr qint64 FloodInterval = 10;
    // Heard frames (addFrame) go into the document at most every FrameInterval milliseconds,
    // the first after a pause at once: a busy bus brings one frame a read, hundreds a second,
    // and each insertion lays out and repaints the log. A frame is on screen within that
    // interval and one paint.
    static constexpr qint64 FrameInterval = 10;
    // Calls after each turn of the event loop that go into the document at once.
    static constexpr int ImmediateCalls = 16;
    // Pending text goes in once it reaches this many characters, whenever the loop turns.
    // QTextDocument keeps its characters in one buffer that only grows, and drops the text
    // of removed lines from it only when an edit ends with the buffer 90-100 % full: an
    // insertion larger than that last tenth steps over it and doubles the buffer instead.
    // At the line cap the buffer holds 2.5 million characters or more, so 128 K characters
    // per insertion keep it near twice the log's text (about 10 MB) where a burst of 200 K
    // characters or more per insertion grew it to 16 million characters (32 MB).
    static constexpr qsizetype LargestInsertion = 128 * 1024;

    // The document's undo history is switched off: it would keep every insertion and grow
    // without bound. A document shown by a QPlainTextEdit must be that edit's own document
    // (it needs a QPlainTextDocumentLayout).
    explicit ExchangeLog(QTextDocument* doc, QObject* parent = nullptr);

    QTextDocument* document() const { return m_doc; }

    // Read once for every byte drawn, so the mode can change in the middle of a chunk.
    // Without a source the log draws hexadecimal.
    void setAsciiModeSource(std::function<bool()> ascii);

    // direction: 1 for bytes sent, 0 for bytes received, 2 for the adapter's echo of the
    // query (grey, never handed to the analyser: it is no reply). Any other non-zero value
    // is drawn as a query.
    void DispatchExchange(const QByteArray& data, quint8 direction);
    // Adds one character, shown in Windows-1252, or one line break; a break that directly
    // follows a break is swallowed. CR and LF end a line in the document whatever lineBreak
    // says, so they are to be passed as lineBreak, never as a character.
    void ExchangeRichEditAdd(char character, bool lineBreak);
    // Ends the current line if it holds something and is not full.
    void ExchangeRichEditFeed();

    // A frame heard on the bus (listening to another master), from the start of a line of its
    // own; one longer than a line goes on over the next ones, as any run does. With timestamps
    // on, the line begins with the time of the frame's first byte and the silence before it
    // in ms, one decimal ("09:14:03.127 +12.3 "), in grey; without a known silence, the time
    // alone. A request is drawn in the queries' blue, a reply in the responses' green, bytes
    // that form no frame in grey. A reply steps the analyser as a response does. The next
    // DispatchExchange begins a new run. Nothing for an empty frame.
    void addFrame(const QByteArray& bytes, BusFrame::Kind kind, const QTime& time,
                  std::optional<double> silenceMs);
    // A line of its own in grey, between runs: what the bytes alone do not tell (the tail of
    // a query that was discarded). The next DispatchExchange begins a new run.
    void addNote(const QString& text);
    // A heard frame's hint of the wiring (BusFrame::hint) as a note, at `at` (clock ticks,
    // ns). The same hint again within HintRepeatMs of the last time it was noted is left out:
    // a noisy bus would otherwise bring one note a frame. Nothing for an empty hint.
    void addHintNote(const QString& hint, qint64 at);
    static constexpr qint64 HintRepeatMs = 10'000;
    void CalcWidthChar();

    // A reply that came behind a lone stray 00h or FFh (the bytes of a response run: the
    // stray, then the queried slave and its function; or a heard reply right behind a noise
    // of that one byte) is analysed from the byte after the stray.
    const ReplyAnalyser& analyser() const
    {
        return m_analyseBehindStray ? m_behindStray : m_analyser;
    }
    // The analyser's summary of the reply, followed, when the query it answers was a print
    // longer than one Modbus write, by what is wrong with that query: "Slave:1 - Command:16
    // Ack - message of 1000 bytes: register and byte counts wrap; one Modbus write holds at
    // most 246 bytes", and by the wiring's hint where a lone stray byte came in front of the
    // reply: "Slave:1 - Command:3 Ack - a stray 00h before the reply: a line without bias
    // idles low; check the bias resistors". Empty while the analyser's is.
    QString analysisText() const;

    // Empties the log and puts its run state back as at start-up, so that the next bytes are
    // laid out as in a fresh window.
    void clear();
    // When on, each new run of one direction starts on a line of its own with the local time
    // (hh:mm:ss.zzz) and a blank, in grey; the line width still counts the bytes only. The
    // time is that of the run's first character; a run that adds nothing gets no time.
    void setTimestamps(bool on);
    bool timestamps() const { return m_timestamps; }
    // Where the times come from; the local clock by default. Tests set a fixed source.
    void setTimeSource(std::function<QTime()> now);
    // Brings the document up to date with every call made so far; readers of the document
    // (export, copy) call it first.
    void flush();
    // Characters laid out by calls but not yet in the document.
    qsizetype pendingLength() const { return m_pending.size(); }

    // The log holds at most maxLines + trimBatch - 1 lines: once it reaches maxLines +
    // trimBatch, whole batches of trimBatch lines are dropped from the top, counted from the
    // first line since start-up or clear(), so that the lines kept depend only on the lines
    // written and never on how the bytes were split into calls. Tests and benchmarks lower it
    // to reach the cap quickly.
    void setLineCap(int maxLines, int trimBatch = TrimBatch);
    int maxLines() const { return m_maxLines; }
    // Lines of the log, the pending text included; 1 for an empty log.
    qint64 lineCount() const { return m_line + 1 - m_dropped; }

    // A line of the log, kept to find it again later, counted from start-up or the last
    // clear().
    struct Mark
    {
        quint64 clears = 0;
        qint64 line = 0;
    };
    // The line the next run of bytes (a query about to be sent) begins on: a run of one
    // direction begins on a line of its own.
    Mark mark() const { return {m_clears, m_line + (m_lineLength > 0 ? 1 : 0)}; }
    // The document position where the marked line begins (the document brought up to date
    // first); none once the log has been cleared or the line trimmed away since.
    std::optional<int> position(const Mark& mark);

    // 20h-FFh as Windows-1252 shows them; 81h, 8Dh, 8Fh, 90h and 9Dh, which Windows-1252
    // leaves undefined, keep their own code point as Windows does.
    static QChar displayChar(quint8 b);

    static QColor queryColour();
    static QColor responseColour();
    static QColor timeColour();
    static QColor noiseColour();
    static QColor echoColour();

    quint8 LastDirection = 1;
    qint32 LogMark = 0;
    bool LineBreakPending = false;
    qint32 LineWidth = 0;

Q_SIGNALS:
    // After every call that stepped the analyser: the window refreshes its labels.
    void analysisChanged();
    // Before the log changes its document (inserts, drops old lines or clears).
    void aboutToChange();
    // After the document has taken new text (or was cleared): the view scrolls to the bottom.
    void appended();

protected:
    bool event(QEvent* e) override;

private:
    enum class Ink : quint8 { Query, Response, Time, Noise, Echo };
    // Where a colour starts in m_pending; it lasts until the next segment or the end.
    struct Segment
    {
        qsizetype start;
        Ink ink;
    };

    void put(QChar c, Ink ink);
    void endLine();
    void add(QChar character, bool lineBreak);
    void addAscii(quint8 b);
    void addHex(quint8 b);
    void feed();
    void stampIfDue();
    void stamp(const QString& text);
    void callDone();
    void flushOrWait();
    void frameDone();
    void syncLineFromDocument();
    void trim();
    bool trimDue() const;
    qsizetype lineStart(qint64 line) const;
    bool asciiMode() const;
    qint32 textLength() const;
    Ink runInk() const
    {
        return m_frameInk           ? *m_frameInk
               : LastDirection == 0 ? Ink::Response
               : LastDirection == 2 ? Ink::Echo
                                    : Ink::Query;
    }
    const QTextCharFormat& format(Ink ink) const;
    void documentEdited();

    QPointer<QTextDocument> m_doc;
    QTextCursor m_cursor;
    std::function<bool()> m_asciiMode;
    std::function<QTime()> m_now;
    ReplyAnalyser m_analyser;
    // modbus::longWriteText of the last query.
    QString m_queryNote;
    // The last query's slave and function (-1: none), the first bytes of the response run,
    // the analyser that starts at its second byte, and the hint once a lone stray byte shows.
    int m_querySlave = -1;
    int m_queryFunction = -1;
    QByteArray m_runHead;
    ReplyAnalyser m_behindStray;
    QString m_strayHint;
    bool m_analyseBehindStray = false;
    // The hint noted last, and when.
    QString m_lastHintNote;
    qint64 m_lastHintAt = 0;
    // The last heard frame was noise of one stray byte: that byte.
    std::optional<quint8> m_heardStray;
    void startResponse();
    void stepResponse(quint8 b);
    QTextCharFormat m_queryFormat;
    QTextCharFormat m_responseFormat;
    QTextCharFormat m_timeFormat;
    QTextCharFormat m_noiseFormat;
    QTextCharFormat m_echoFormat;
    // The ink of the frame being added (addFrame); none for a run of DispatchExchange.
    std::optional<Ink> m_frameInk;
    int m_maxLines = MaxLines;
    int m_trimBatch = TrimBatch;
    bool m_timestamps = false;

    // Text laid out but not yet inserted, with its colours.
    QString m_pending;
    QList<Segment> m_segments;
    // Number of the current line, counted from the first line since start-up or clear().
    qint64 m_line = 0;
    // Line ends in m_pending.
    qint64 m_pendingLines = 0;
    // Characters of the current line, the time in front of it not counted.
    int m_lineLength = 0;
    // Characters of the time in front of the current line.
    int m_lineStamp = 0;
    // The next character of the run is to be preceded by the time.
    bool m_stampDue = false;
    // Lines dropped from the top since start-up or clear().
    qint64 m_dropped = 0;
    quint64 m_clears = 0; // clear() calls
    // A call has been handled since the event loop last turned: a flush event is posted.
    bool m_turnMarked = false;
    // Calls since the loop last turned (or since clear()).
    int m_callsThisTurn = 0;
    // The last insertion was of LargeInsertion characters or more.
    bool m_lastFlushLarge = false;
    QElapsedTimer m_lastFlush;
    QTimer m_flushTimer;
    QTimer m_frameTimer; // heard frames (see FrameInterval)
    // The document changed under the log (the operator's edit): the current line's length and
    // the number of lines are to be measured again.
    bool m_lineStale = false;
    // Set while the log edits its own document.
    bool m_editing = false;
    // The current run began at position 0: its LogMark of 0 marks that start, not a new run
    // due.
    bool m_runFromStart = false;
};

} // namespace monitor
