#include "monitor/ExchangeLog.h"

#include "modbus/Requests.h"
#include "monitor/WiringHint.h"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QTextBlock>
#include <QTextDocument>

#include <utility>

namespace monitor {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Windows-1252 glyphs of 80h-9Fh; the undefined bytes map to themselves.
constexpr char16_t cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QTextCharFormat plainFormat(const QColor& colour)
{
    QTextCharFormat format;
    format.setForeground(colour);
    format.setFontWeight(QFont::Normal);
    format.setFontItalic(false);
    format.setFontUnderline(false);
    format.setFontStrikeOut(false);
    return format;
}

const QEvent::Type turnEvent = QEvent::Type(QEvent::registerEventType());

// Pending text above this many characters is released after a flush rather than kept for
// the next turn (a 64 KiB read in hex view lays out about 200,000 characters).
constexpr qsizetype keptCapacity = 64 * 1024;

} // namespace

ExchangeLog::ExchangeLog(QTextDocument* doc, QObject* parent)
    : QObject(parent), m_doc(doc), m_cursor(doc), m_queryFormat(plainFormat(queryColour())),
      m_responseFormat(plainFormat(responseColour())), m_timeFormat(plainFormat(timeColour())),
      m_noiseFormat(plainFormat(noiseColour())), m_echoFormat(plainFormat(echoColour()))
{
    m_doc->setUndoRedoEnabled(false);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_flushTimer, &QTimer::timeout, this, &ExchangeLog::flush);
    // Coarse: a precise timer has the event loop poll without sleeping through its last
    // millisecond, and a heard frame may wait a millisecond more.
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setTimerType(Qt::CoarseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, &ExchangeLog::flush);
    connect(m_doc, &QTextDocument::contentsChanged, this, &ExchangeLog::documentEdited);
    m_lineStale = !m_doc->isEmpty();
}

QColor ExchangeLog::queryColour()
{
    return QColor(0, 0, 255);
}

QColor ExchangeLog::responseColour()
{
    return QColor(0, 128, 0);
}

QColor ExchangeLog::timeColour()
{
    return QColor(128, 128, 128);
}

QColor ExchangeLog::noiseColour()
{
    return QColor(128, 128, 128);
}

QColor ExchangeLog::echoColour()
{
    return QColor(128, 128, 128);
}

void ExchangeLog::setAsciiModeSource(std::function<bool()> ascii)
{
    m_asciiMode = std::move(ascii);
}

void ExchangeLog::setLineCap(int maxLines, int trimBatch)
{
    m_maxLines = qMax(1, maxLines);
    m_trimBatch = qMax(0, trimBatch);
}

QChar ExchangeLog::displayChar(quint8 b)
{
    if (b >= 0x80 && b < 0xa0)
        return QChar(cp1252High[b - 0x80]);
    return QChar(char16_t(b));
}

void ExchangeLog::clear()
{
    m_flushTimer.stop();
    m_frameTimer.stop();
    m_callsThisTurn = 0;
    m_lastFlushLarge = false;
    m_pending.clear();
    m_segments.clear();
    m_pendingLines = 0;
    m_line = 0;
    ++m_clears;
    if (m_doc) {
        Q_EMIT aboutToChange();
        m_editing = true;
        m_doc->clear();
        m_editing = false;
        m_cursor = QTextCursor(m_doc);
    }
    m_analyser = ReplyAnalyser{};
    m_queryNote.clear();
    m_querySlave = m_queryFunction = -1;
    m_runHead.clear();
    m_behindStray = ReplyAnalyser{};
    m_strayHint.clear();
    m_analyseBehindStray = false;
    m_heardStray.reset();
    m_lastHintNote.clear();
    LastDirection = 1;
    LogMark = 0;
    m_runFromStart = false;
    LineBreakPending = false;
    m_lineLength = 0;
    m_lineStamp = 0;
    m_stampDue = false;
    m_dropped = 0;
    m_lineStale = false;
    CalcWidthChar();
    Q_EMIT appended();
}

void ExchangeLog::setTimestamps(bool on)
{
    m_timestamps = on;
}

void ExchangeLog::setTimeSource(std::function<QTime()> now)
{
    m_now = std::move(now);
}

void ExchangeLog::CalcWidthChar()
{
    LineWidth = 24;
}

void ExchangeLog::DispatchExchange(const QByteArray& data, quint8 direction)
{
    syncLineFromDocument();
    // A LogMark of 0 asks for a new run, except where the current run itself began at 0 (the
    // first run after start-up or clear()): that run goes on like any other, so that a reply
    // read in two chunks stays one run.
    if (direction != LastDirection || (LogMark == 0 && !m_runFromStart)) {
        feed();
        LastDirection = direction;
        LogMark = textLength();
        m_runFromStart = LogMark == 0;
        m_stampDue = m_timestamps;
        if (direction == 0)
            startResponse();
    }

    const bool response = LastDirection == 0;
    // Each query comes in one call, the whole frame.
    if (direction == 1) {
        m_queryNote = modbus::longWriteText(data);
        m_querySlave = data.size() >= 1 ? quint8(data.at(0)) : -1;
        m_queryFunction = data.size() >= 2 ? quint8(data.at(1)) : -1;
    }
    for (const char c : data) {
        const auto b = quint8(c);
        if (asciiMode())
            addAscii(b);
        else
            addHex(b);
        if (response)
            stepResponse(b);
    }
    callDone();

    if (response && !data.isEmpty())
        Q_EMIT analysisChanged();
}

void ExchangeLog::startResponse()
{
    m_analyser.reset();
    m_runHead.clear();
    m_strayHint.clear();
    m_analyseBehindStray = false;
}

void ExchangeLog::stepResponse(quint8 b)
{
    m_analyser.step(b);
    // Only a run that begins with a stray value may hide a reply behind it.
    if (m_runHead.isEmpty() && !isStrayValue(b)) {
        m_runHead.append(char(b));
        return;
    }
    if (m_runHead.size() < 3) {
        m_runHead.append(char(b));
        if (m_runHead.size() == 1)
            m_behindStray.reset();
        if (m_runHead.size() == 3) {
            if (const auto stray = strayBeforeReply(m_runHead, m_querySlave, m_queryFunction)) {
                m_strayHint = strayByteHint(*stray, true);
                m_analyseBehindStray = true;
            }
        }
    }
    if (m_runHead.size() > 1 && isStrayValue(quint8(m_runHead.at(0))))
        m_behindStray.step(b);
}

QString ExchangeLog::analysisText() const
{
    QString text = analyser().AnalyseText;
    if (text.isEmpty() || (m_queryNote.isEmpty() && m_strayHint.isEmpty()))
        return text;
    text = text.trimmed();
    if (!m_queryNote.isEmpty())
        text += QStringLiteral(" - ") + m_queryNote;
    if (!m_strayHint.isEmpty())
        text += QStringLiteral(" - ") + m_strayHint;
    return text;
}

void ExchangeLog::ExchangeRichEditAdd(char character, bool lineBreak)
{
    syncLineFromDocument();
    add(displayChar(quint8(character)), lineBreak);
    callDone();
}

void ExchangeLog::ExchangeRichEditFeed()
{
    syncLineFromDocument();
    feed();
    callDone();
}

void ExchangeLog::put(QChar c, Ink ink)
{
    if (m_segments.isEmpty() || m_segments.constLast().ink != ink)
        m_segments.append({m_pending.size(), ink});
    m_pending += c;
}

void ExchangeLog::stampIfDue()
{
    if (!m_stampDue)
        return;
    m_stampDue = false;
    const QTime now = m_now ? m_now() : QTime::currentTime();
    stamp(now.toString(QStringLiteral("hh:mm:ss.zzz ")));
}

void ExchangeLog::stamp(const QString& text)
{
    for (const QChar c : text)
        put(c, Ink::Time);
    m_lineStamp = int(text.size());
}

void ExchangeLog::addFrame(const QByteArray& bytes, BusFrame::Kind kind, const QTime& time,
                           std::optional<double> silenceMs)
{
    if (bytes.isEmpty())
        return;
    syncLineFromDocument();
    // From the start of a line; as after a run's feed, a CR or LF that follows at once is
    // swallowed.
    feed();
    m_stampDue = false;
    LastDirection = kind == BusFrame::Kind::Request ? 1 : 0;
    m_frameInk = kind == BusFrame::Kind::Request ? Ink::Query
                 : kind == BusFrame::Kind::Reply ? Ink::Response
                                                 : Ink::Noise;
    if (m_timestamps) {
        QString text = (time.isValid() ? time
                        : m_now        ? m_now()
                                       : QTime::currentTime())
                           .toString(QStringLiteral("hh:mm:ss.zzz "));
        if (silenceMs)
            text += u'+' + QString::number(*silenceMs, 'f', 1) + u' ';
        stamp(text);
    }
    const bool reply = kind == BusFrame::Kind::Reply;
    // A reply right behind a lone stray byte carries the wiring's hint; the stray itself came
    // as noise of its own.
    const std::optional<quint8> stray = std::exchange(m_heardStray, std::nullopt);
    if (reply) {
        m_analyser.reset();
        m_analyseBehindStray = false;
        m_strayHint = stray ? strayByteHint(*stray, true) : QString();
    } else if (kind == BusFrame::Kind::Request) {
        m_queryNote = modbus::longWriteText(bytes);
    } else if (bytes.size() == 1 && isStrayValue(quint8(bytes.at(0)))) {
        m_heardStray = quint8(bytes.at(0));
    }
    for (const char c : bytes) {
        const auto b = quint8(c);
        if (asciiMode())
            addAscii(b);
        else
            addHex(b);
        if (reply)
            m_analyser.step(b);
    }
    // The frame's last line is ended by the next frame, or by the next run.
    m_frameInk.reset();
    LogMark = 0;
    frameDone();
    if (reply)
        Q_EMIT analysisChanged();
}

void ExchangeLog::addNote(const QString& text)
{
    if (text.isEmpty())
        return;
    syncLineFromDocument();
    feed();
    m_stampDue = false;
    m_frameInk = Ink::Time;
    for (const QChar c : text)
        put(c, Ink::Time);
    m_lineLength = int(text.size());
    endLine();
    m_frameInk.reset();
    LineBreakPending = false;
    LogMark = 0;
    callDone();
}

void ExchangeLog::addHintNote(const QString& hint, qint64 at)
{
    if (hint.isEmpty())
        return;
    if (hint == m_lastHintNote && at - m_lastHintAt < HintRepeatMs * 1'000'000)
        return;
    m_lastHintNote = hint;
    m_lastHintAt = at;
    addNote(hint);
}

void ExchangeLog::add(QChar character, bool lineBreak)
{
    if (lineBreak && LineBreakPending) {
        LineBreakPending = false;
        return;
    }
    stampIfDue();
    LineBreakPending = lineBreak;
    if (!lineBreak) {
        put(character, runInk());
        ++m_lineLength;
    }
    // A full line ends without setting LineBreakPending: a CR right after it still breaks.
    if (lineBreak || m_lineLength >= LineWidth)
        endLine();
}

void ExchangeLog::endLine()
{
    // Numbered from the first line ever written, so that where blocks end depends only on the
    // lines written, not on the calls.
    const bool endsBlock = (m_line + 1) % LinesPerBlock == 0;
    put(endsBlock ? QChar(u'\n') : QChar(QChar::LineSeparator), runInk());
    ++m_line;
    ++m_pendingLines;
    m_lineLength = 0;
    m_lineStamp = 0;
}

void ExchangeLog::addHex(quint8 b)
{
    add(QLatin1Char(' '), false);
    add(QLatin1Char(hexDigits[b >> 4]), false);
    add(QLatin1Char(hexDigits[b & 0x0f]), false);
}

void ExchangeLog::addAscii(quint8 b)
{
    switch (b) {
    case 0x08:
        add(QLatin1Char('b'), false);
        break;
    case 0x09:
        add(QLatin1Char('t'), false);
        break;
    case 0x0a:
    case 0x0d:
        add(QChar(), true);
        break;
    case 0x0c:
        add(QLatin1Char('f'), false);
        break;
    default:
        if (b < 0x20) {
            add(QLatin1Char('$'), false);
            add(QLatin1Char(hexDigits[b >> 4]), false);
            add(QLatin1Char(hexDigits[b & 0x0f]), false);
        } else {
            add(displayChar(b), false);
        }
        break;
    }
}

void ExchangeLog::feed()
{
    if (m_lineLength > 0 && m_lineLength < LineWidth) {
        endLine();
        LineBreakPending = true;
    }
}

void ExchangeLog::callDone()
{
    if (m_pending.isEmpty())
        return;
    // Trimming is decided call by call, so that LogMark is exact when the call returns. It
    // takes lines off the top of the document and leaves the pending text as it is.
    trim();
    if (m_pending.size() >= LargestInsertion) {
        flush();
        return;
    }
    if (!m_turnMarked) {
        // Marks the turn of the loop: the event arrives when it turns.
        m_turnMarked = true;
        QCoreApplication::postEvent(this, new QEvent(turnEvent));
    }
    // The first calls since the loop turned go in at once, so that a few exchanges logged
    // one after the other are in the document when the calls return; calls beyond those are
    // gathered until the loop turns.
    if (!m_flushTimer.isActive() && m_callsThisTurn++ < ImmediateCalls)
        flushOrWait();
}

void ExchangeLog::frameDone()
{
    if (m_pending.size() >= LargestInsertion) {
        flush();
        return;
    }
    if (m_flushTimer.isActive() || m_frameTimer.isActive())
        return;
    const qint64 since = m_lastFlush.isValid() ? m_lastFlush.elapsed() : FrameInterval;
    if (since >= FrameInterval)
        flush();
    else
        m_frameTimer.start(int(FrameInterval - since));
}

void ExchangeLog::flushOrWait()
{
    // A flood's reads each lay out thousands of characters, and each insertion also has the
    // edit lay out the lines it shows and paint them: at 4 KB per read, every 2-3 ms. While
    // large insertions follow each other, they go in at most every FloodInterval, which
    // gathers several reads into one insertion. A single large frame after small ones goes
    // in at once.
    const qint64 since = m_lastFlush.isValid() ? m_lastFlush.elapsed() : FloodInterval;
    if (m_pending.size() >= LargeInsertion && m_lastFlushLarge && since < FloodInterval)
        m_flushTimer.start(int(FloodInterval - since));
    else
        flush();
}

bool ExchangeLog::event(QEvent* e)
{
    if (e->type() == turnEvent) {
        m_turnMarked = false;
        m_callsThisTurn = 0;
        if (!m_flushTimer.isActive())
            flushOrWait();
        return true;
    }
    return QObject::event(e);
}

void ExchangeLog::flush()
{
    m_flushTimer.stop();
    m_frameTimer.stop();
    if (m_pending.isEmpty() || !m_doc)
        return;
    Q_EMIT aboutToChange();
    m_editing = true;
    m_lastFlushLarge = m_pending.size() >= LargeInsertion;
    QTextBlock touched = m_doc->lastBlock();
    const int blocksBefore = m_doc->blockCount();
    // The cursor normally sits at the end already: it moves along with its own insertions.
    // setPosition inside an edit block skips working out the cursor's x, which would lay out
    // the last line once more; movePosition(End) would do that layout too.
    m_cursor.beginEditBlock();
    if (const int end = m_doc->characterCount() - 1; m_cursor.position() != end)
        m_cursor.setPosition(end);
    // insertText turns each '\n' into a block separator and keeps U+2028 as a character; no
    // other character that reaches here is a separator (the log's characters are 20h-FFh,
    // blanks, digits and the time).
    if (m_segments.size() == 1) {
        m_cursor.insertText(m_pending, format(m_segments.constFirst().ink));
    } else {
        for (qsizetype i = 0; i < m_segments.size(); ++i) {
            const qsizetype start = m_segments.at(i).start;
            const qsizetype end =
                i + 1 < m_segments.size() ? m_segments.at(i + 1).start : m_pending.size();
            m_cursor.insertText(m_pending.mid(start, end - start), format(m_segments.at(i).ink));
        }
    }
    // The plain-text layout counts a block that it has not laid out as one line, and the
    // edit's scroll bar counts lines: when new blocks were written, give them (and the block
    // they continue) their true count before the edit ends and the layout hears of it. When
    // the text went into the last block only, the layout lays that block out at once and
    // tells the edit that the count changed, which it would not if the count were set here.
    if (m_doc->blockCount() != blocksBefore) {
        for (; touched.isValid(); touched = touched.next())
            touched.setLineCount(int(touched.text().count(QChar::LineSeparator)) + 1);
    }
    m_cursor.endEditBlock();
    if (m_pending.capacity() > keptCapacity)
        m_pending = QString();
    else
        m_pending.truncate(0);
    m_segments.clear();
    m_pendingLines = 0;
    trim();
    m_editing = false;
    m_lastFlush.start();
    Q_EMIT appended();
}

void ExchangeLog::syncLineFromDocument()
{
    if (!m_lineStale)
        return;
    flush();
    m_lineStale = false;
    if (!m_doc)
        return;
    const QString last = m_doc->lastBlock().text();
    const qsizetype lineStart = last.lastIndexOf(QChar::LineSeparator) + 1;
    m_lineLength = qMax(0, int(last.size() - lineStart) - m_lineStamp);
    const QString raw = m_doc->toRawText();
    m_line = m_dropped + raw.count(QChar::LineSeparator) + raw.count(QChar::ParagraphSeparator);
}

void ExchangeLog::documentEdited()
{
    if (!m_editing)
        m_lineStale = true;
}

bool ExchangeLog::trimDue() const
{
    return lineCount() >= qint64(m_maxLines) + qMax(1, m_trimBatch);
}

std::optional<int> ExchangeLog::position(const Mark& mark)
{
    if (mark.clears != m_clears || mark.line < m_dropped || mark.line > m_line || !m_doc)
        return std::nullopt;
    flush();
    return int(std::min<qsizetype>(lineStart(mark.line - m_dropped), m_doc->characterCount() - 1));
}

qsizetype ExchangeLog::lineStart(qint64 line) const
{
    qint64 before = 0;
    for (QTextBlock b = m_doc->begin(); b.isValid(); b = b.next()) {
        const QString text = b.text();
        const qint64 lines = text.count(QChar::LineSeparator) + 1;
        if (before + lines > line) {
            qsizetype at = 0;
            for (qint64 skip = line - before; skip > 0; --skip)
                at = text.indexOf(QChar::LineSeparator, at) + 1;
            return b.position() + at;
        }
        before += lines;
    }
    return m_doc->characterCount() - 1;
}

void ExchangeLog::trim()
{
    if (!trimDue() || !m_doc)
        return;
    // Whole batches counted from the first line ever written: the lines kept are then the
    // same however the bytes were split into calls.
    const qint64 written = m_line + 1;
    const qint64 target =
        m_trimBatch > 0 ? (written - m_maxLines) / m_trimBatch * m_trimBatch : written - m_maxLines;
    const qint64 drop = qBound(qint64(0), target - m_dropped, lineCount() - 1);
    if (drop == 0)
        return;
    // The lines to drop reach into the pending text only when one call brought more than the
    // cap: insert it first.
    if (drop >= lineCount() - m_pendingLines) {
        flush();
        return;
    }
    Q_EMIT aboutToChange();
    const bool editing = std::exchange(m_editing, true);
    const int removed = int(lineStart(drop));
    const int blocksBefore = m_doc->blockCount();
    // A separate edit from the insertion: merged into one, the layout would see a change
    // spanning the whole document. Inside an edit block setPosition does not lay out the line
    // it lands on; outside, that layout can set off the plain-text layout's search for the
    // widest block, which gives every block of the log a QTextLayout.
    QTextCursor cut(m_doc);
    cut.beginEditBlock();
    cut.setPosition(removed, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    // A cut inside a block leaves that block with fewer lines; as in flush(), its count is
    // set when blocks went, and left to the layout when they did not.
    if (m_doc->blockCount() != blocksBefore) {
        QTextBlock first = m_doc->begin();
        first.setLineCount(int(first.text().count(QChar::LineSeparator)) + 1);
    }
    cut.endEditBlock();
    m_editing = editing;
    m_dropped += drop;
    if (LogMark != 0)
        LogMark = LogMark > removed ? LogMark - removed : -1;
}

bool ExchangeLog::asciiMode() const
{
    return m_asciiMode && m_asciiMode();
}

qint32 ExchangeLog::textLength() const
{
    // characterCount() includes the separator QTextDocument keeps after its last block.
    return qint32(m_doc ? m_doc->characterCount() - 1 + m_pending.size() : m_pending.size());
}

const QTextCharFormat& ExchangeLog::format(Ink ink) const
{
    switch (ink) {
    case Ink::Response:
        return m_responseFormat;
    case Ink::Time:
        return m_timeFormat;
    case Ink::Noise:
        return m_noiseFormat;
    case Ink::Echo:
        return m_echoFormat;
    case Ink::Query:
        break;
    }
    return m_queryFormat;
}

} // namespace monitor
