#pragma once

#include "ReplyAnalyser.h"

#include <QObject>
#include <QTextCharFormat>
#include <QTextCursor>

#include <functional>

class QTextDocument;

namespace monitor {

// Writes the bytes of queries and responses into a text document, eight hex bytes or
// LineWidth characters per line, queries blue and responses green, and feeds response bytes
// to a ReplyAnalyser.
//
// Document model: an empty document is the log that holds no line; each block is a line and
// the last block is the current line. A block separator counts as one character, so a
// document position is a log position and LogMark needs no offset.
//
// Cost: each call builds its text in a QString and inserts it once, already in the run's
// colour, so a call costs what its own bytes cost whatever the length of the run or the log.
// Text the operator types into a run is therefore not recoloured by later calls of that run.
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

    // The document's undo history is switched off: it would keep every insertion and grow
    // without bound. A document shown by a QPlainTextEdit must be that edit's own document
    // (it needs a QPlainTextDocumentLayout).
    explicit ExchangeLog(QTextDocument* doc, QObject* parent = nullptr);

    QTextDocument* document() const { return m_doc; }

    // Read once for every byte drawn, so the mode can change in the middle of a chunk.
    // Without a source the log draws hexadecimal.
    void setAsciiModeSource(std::function<bool()> ascii);

    // direction: 1 for bytes sent, 0 for bytes received. Any other non-zero value is drawn
    // as a query.
    void DispatchExchange(const QByteArray& data, quint8 direction);
    // Adds one character, shown in Windows-1252, or one line break; a break that directly
    // follows a break is swallowed. CR and LF end a line in the document whatever lineBreak
    // says, so they are to be passed as lineBreak, never as a character.
    void ExchangeRichEditAdd(char character, bool lineBreak);
    // Ends the current line if it holds something and is not full.
    void ExchangeRichEditFeed();
    void CalcWidthChar();

    const ReplyAnalyser& analyser() const { return m_analyser; }

    // Empties the log and puts its run state back as at start-up, so that the next bytes are
    // laid out as in a fresh window.
    void clear();
    // When on, each new run of one direction starts on a line of its own with the local time
    // (hh:mm:ss.zzz) and a blank, in grey; the line width still counts the bytes only.
    void setTimestamps(bool on);
    bool timestamps() const { return m_timestamps; }
    // Brings the document up to date with every call made so far; readers of the document
    // (export, copy) call it first.
    void flush();

    // The log holds at most maxLines + trimBatch lines and drops down to maxLines when it
    // grows past that. Tests and benchmarks lower it to reach the cap quickly.
    void setLineCap(int maxLines, int trimBatch = TrimBatch);
    int maxLines() const { return m_maxLines; }

    // 20h-FFh as Windows-1252 shows them; 81h, 8Dh, 8Fh, 90h and 9Dh, which Windows-1252
    // leaves undefined, keep their own code point as Windows does.
    static QChar displayChar(quint8 b);

    quint8 LastDirection = 1;
    qint32 LogMark = 0;
    bool LineBreakPending = false;
    qint32 LineWidth = 0;

Q_SIGNALS:
    // After every call that stepped the analyser: the window refreshes its labels.
    void analysisChanged();
    // Once per call that may have added text: the view scrolls to the bottom.
    void appended();

private:
    // The text one call adds, and the length the current line will have once it is inserted.
    struct Pending
    {
        QString text;
        int lineLength = 0;
    };

    Pending beginPending() const;
    void add(Pending& p, QChar character, bool lineBreak);
    void addAscii(Pending& p, quint8 b);
    void addHex(Pending& p, quint8 b);
    void feed(Pending& p);
    void commit(const Pending& p);
    void trim();
    bool asciiMode() const;
    qint32 textLength() const;

    QTextDocument* m_doc;
    QTextCursor m_cursor;
    std::function<bool()> m_asciiMode;
    ReplyAnalyser m_analyser;
    QTextCharFormat m_queryFormat;
    QTextCharFormat m_responseFormat;
    int m_maxLines = MaxLines;
    int m_trimBatch = TrimBatch;
    bool m_timestamps = false;
};

} // namespace monitor
